#include "lw/webui/guard.hpp"

#include <arpa/inet.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <climits>
#include <filesystem>

#include "lw/core/text.hpp"
#include "lw/log/log.hpp"
#include "log_target.hpp"
#include "refusal.hpp"

namespace lw::webui {
namespace {

bool visible_ascii(std::string_view value) {
  return std::all_of(value.begin(), value.end(), [](char c) {
    const auto b = static_cast<unsigned char>(c);
    return b == '\t' || (b >= 0x20 && b <= 0x7E);
  });
}

bool all_digits(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

struct HostPort {
  std::string_view host;  // IPv6 with its brackets
  std::string_view port;  // empty when none
};

// A Host header value: "name", "name:port", "[v6]" or "[v6]:port". None when
// the value is not of that shape.
std::optional<HostPort> split_host(std::string_view value) {
  if (value.empty()) return std::nullopt;
  std::string_view host = value;
  std::string_view port;
  if (value.front() == '[') {
    std::size_t close = value.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    host = value.substr(0, close + 1);
    std::string_view rest = value.substr(close + 1);
    if (!rest.empty()) {
      if (rest.front() != ':' || rest.size() == 1) return std::nullopt;
      port = rest.substr(1);
    }
  } else if (std::size_t colon = value.find(':'); colon != std::string_view::npos) {
    host = value.substr(0, colon);
    port = value.substr(colon + 1);
    if (port.empty()) return std::nullopt;
  }
  if (!all_digits(port) || port.size() > 5) return std::nullopt;
  if (host.empty()) return std::nullopt;
  return HostPort{host, port};
}

// Suffixes no one can register in the public DNS: names under them are
// given out on the local network only (mDNS, a home router's DHCP names,
// special-use and private-use domains), so a web site cannot point one of
// them at this machine. Lower case, each with its leading dot.
constexpr std::array<std::string_view, 7> kLocalOnlySuffixes{".local", ".lan",         ".home.arpa", ".internal",
                                                             ".localdomain", ".home", ".localhost"};

// A DNS name of letters, digits, hyphens and underscores in labels of 1 to
// 63 characters; `lower` is already lower case and without a trailing dot.
bool plain_dns_name(std::string_view lower) {
  if (lower.empty() || lower.size() > 253) return false;
  std::size_t label = 0;
  for (char c : lower) {
    if (c == '.') {
      if (label == 0) return false;
      label = 0;
      continue;
    }
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_')) return false;
    if (++label > 63) return false;
  }
  return label != 0;
}

// A name only the local network can give: one label ("fpp", resolved by the
// LAN's own DNS, mDNS or NetBIOS), or one under a local-only suffix.
bool local_only_name(std::string_view lower) {
  if (!plain_dns_name(lower)) return false;
  if (lower.find('.') == std::string_view::npos) return true;
  return std::any_of(kLocalOnlySuffixes.begin(), kLocalOnlySuffixes.end(),
                     [&](std::string_view suffix) { return lower.ends_with(suffix); });
}

// The machine's name as the system gives it now; empty when it gives none.
std::string live_host_name() {
  char name[HOST_NAME_MAX + 1] = {};
  if (::gethostname(name, sizeof name - 1) != 0) return {};
  return core::ascii_lower(name);
}

Response refuse(std::string_view route, std::string_view reason, log::RepeatGate* repeats) {
  warn_refusal(repeats, "refused: cross-site request", route, {{"route", route}, {"reason", reason}});
  return error_json(403, "cross_site_request");
}

// Where a name is added for the page to answer to it. The file's name only:
// the answer reaches any client of the network, which has no business with
// the folders of this computer.
std::string web_hosts_advice(std::string_view lead, const std::string& settings_file) {
  const std::string file = std::filesystem::path(settings_file).filename().string();
  return std::string(lead) + ", add that name to web_hosts in the [v2] section of the connector's settings file, " +
         file + " (several names separated by commas, for example web_hosts = fpp.fritz.box), and restart the connector.";
}

// The refusal of a change sent from a page whose origin names a host this
// connector does not answer to: the page opened by a name that a proxy in
// front of it (FPP's own web server) hides from the Host check, so reads
// work and only the changes are refused. The answer names the host and the
// setting that admits it, so the page can tell the user what to do.
Response refuse_origin_host(std::string_view route, std::string_view host, const HostAllowList& allowed_hosts,
                            log::RepeatGate* repeats) {
  warn_refusal(repeats, "refused: cross-site request", route, {{"route", route}, {"reason", "origin"}, {"host", host}});
  std::string message = "This connector does not answer to the name " + std::string(host) +
                        ", by which this page was opened, so it refused the change (a web page of another site could "
                        "use such a name to reach it).";
  if (!allowed_hosts.settings_file().empty()) {
    message += web_hosts_advice(" To make changes from a page opened by this name", allowed_hosts.settings_file());
  } else {
    message += " Open the page by this computer's address instead.";
  }
  return json_response(
      403, object({{"error", wire::Value("cross_site_request")}, {"message", wire::Value(std::move(message))}}));
}

// The host a refusal names back: a host name, without the final dot a fully
// qualified name may end in (it names the same host, and web_hosts takes it
// either way), or an address; none for anything else, which is no name a
// page can have been opened by and is not repeated to whoever sent it.
std::optional<std::string> nameable_host(std::string_view host) {
  if (is_ip_literal(host)) return std::string(host);
  std::string_view name = host;
  if (name.size() > 1 && name.back() == '.') name.remove_suffix(1);
  if (!plain_dns_name(core::ascii_lower(name))) return std::nullopt;
  return std::string(name);
}

// The host of an Origin "http://host[:port]" or "https://host[:port]", with
// the port; none for any other form (another scheme, a path, "null").
std::optional<std::string_view> origin_host(std::string_view origin) {
  if (!visible_ascii(origin)) return std::nullopt;
  for (std::string_view scheme : {std::string_view("http://"), std::string_view("https://")}) {
    if (origin.size() > scheme.size() && core::ascii_iequals(origin.substr(0, scheme.size()), scheme))
      return origin.substr(scheme.size());
  }
  return std::nullopt;
}

// Where the page can be opened instead: the loopback address, then the
// machine's other IPv4 addresses as they are now. `named`: the refused name,
// when it is one a page can have been opened by.
std::string open_instead_text(std::string_view port, const InterfaceLister& interfaces,
                              const std::optional<std::string>& named) {
  const std::string suffix = port.empty() ? "/" : ":" + std::string(port) + "/";
  std::string text = named ? "This connector does not answer to the name " + *named + ", by which this page was opened"
                           : std::string("This connector does not answer to the name this page was opened by");
  text += " (a web page of another site could use such a name to reach it). Open the page at http://127.0.0.1" +
          suffix + " on this computer";
  std::vector<std::string> others;
  if (interfaces) {
    if (auto listed = interfaces()) {
      for (const auto& i : *listed) {
        if (i.loopback) continue;
        std::string url = "http://" + platform::to_dotted(i.address) + suffix;
        if (std::find(others.begin(), others.end(), url) == others.end()) others.push_back(std::move(url));
      }
    }
  }
  for (std::size_t n = 0; n < others.size(); ++n) text += (n == 0 ? ", or at " : " or ") + others[n];
  if (!others.empty()) text += " from another computer";
  return text + ".";
}

}  // namespace

bool is_ip_literal(std::string_view host) {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    const std::string inner(host.substr(1, host.size() - 2));
    in6_addr v6{};
    return ::inet_pton(AF_INET6, inner.c_str(), &v6) == 1;
  }
  // inet_pton takes dotted decimal with four parts only (no "0x7f.1").
  const std::string text(host);
  in_addr v4{};
  return !text.empty() && ::inet_pton(AF_INET, text.c_str(), &v4) == 1;
}

HostAllowList::HostAllowList() : hosts_{"localhost"} {}

void add_web_hosts(HostAllowList& list, const config::ConnectorConfig& config) {
  for (const std::string& name : config::web_host_names(config)) list.add(name);
  for (const std::string& entry : config::unusable_web_hosts(config))
    log::warn(kWebUiLogTarget, "web_hosts entry names no host; left out", {{"entry", entry}});
}

HostAllowList HostAllowList::for_this_machine() {
  HostAllowList list;
  list.machine_name_ = true;
  return list;
}

void HostAllowList::add(std::string_view host) {
  std::string lower = core::ascii_lower(host);
  if (lower.empty() || std::find(hosts_.begin(), hosts_.end(), lower) != hosts_.end()) return;
  hosts_.push_back(std::move(lower));
}

bool HostAllowList::allows(std::string_view host_header) const {
  if (!visible_ascii(host_header)) return false;
  const std::optional<HostPort> split = split_host(host_header);
  if (!split) return false;
  if (is_ip_literal(split->host)) return true;
  std::string lower = core::ascii_lower(split->host);
  // A fully qualified name may end in a dot; it names the same host.
  if (lower.size() > 1 && lower.back() == '.') lower.pop_back();
  if (std::find(hosts_.begin(), hosts_.end(), lower) != hosts_.end()) return true;
  if (local_only_name(lower)) return true;
  if (!machine_name_) return false;
  const std::string name = live_host_name();
  return !name.empty() && (lower == name || lower == name + ".local");
}

std::optional<Response> host_guard(const Request& request, std::string_view route,
                                   const HostAllowList& allowed_hosts, const InterfaceLister& interfaces,
                                   log::RepeatGate* repeats) {
  const std::string* host = request.header("host");
  if (host != nullptr && allowed_hosts.allows(*host)) return std::nullopt;
  std::optional<HostPort> split;
  if (host != nullptr && visible_ascii(*host)) split = split_host(*host);
  const std::optional<std::string> named = split ? nameable_host(split->host) : std::nullopt;
  const bool reads = request.method == "GET" || request.method == "HEAD";
  auto log_refused = [&](std::initializer_list<log::Field> fields) {
    if (reads) {
      log::event(log::Level::debug, kWebUiLogTarget, "refused: unknown host", fields);
    } else {
      warn_refusal(repeats, "refused: unknown host", route, fields);
    }
  };
  if (named) {
    log_refused({{"route", route}, {"host", *named}});
  } else {
    log_refused({{"route", route}});
  }
  // The port the request reached: the listener's own. A request the server
  // did not hand over (a test, a tool) may still name it in its Host.
  std::string port;
  if (request.local_port != 0) {
    port = std::to_string(request.local_port);
  } else if (split) {
    port = std::string(split->port);
  }
  std::string message = open_instead_text(port, interfaces, named);
  if (!allowed_hosts.settings_file().empty())
    message += web_hosts_advice(" To open it by the name you used", allowed_hosts.settings_file());
  return json_response(403, object({{"error", wire::Value("unknown_host")}, {"message", wire::Value(message)}}));
}

std::optional<Response> cross_site_guard(const Request& request, std::string_view route,
                                         const HostAllowList& allowed_hosts, log::RepeatGate* repeats) {
  if (const std::string* site = request.header("sec-fetch-site")) {
    // Byte for byte: a browser sends these words in lower case, and any other
    // spelling is not one it sends for the page's own requests.
    if (*site != "same-origin" && *site != "none") return refuse(route, "sec-fetch-site", repeats);
  }
  // The page's own origin, or one a proxy in front of it keeps while it
  // rewrites Host (FPP's plugin page, also behind a TLS front end): any name
  // this server answers to, on any port. A site on the internet has a
  // public name, which is refused.
  if (const std::string* origin = request.header("origin")) {
    const std::optional<std::string_view> host = origin_host(*origin);
    if (!host) return refuse(route, "origin", repeats);
    if (!allowed_hosts.allows(*host)) {
      const std::optional<HostPort> split = split_host(*host);
      const std::optional<std::string> named = split ? nameable_host(split->host) : std::nullopt;
      if (!named) return refuse(route, "origin", repeats);
      return refuse_origin_host(route, *named, allowed_hosts, repeats);
    }
  }
  return std::nullopt;
}

void warn_refusal(log::RepeatGate* repeats, std::string_view message, std::string_view route,
                  std::initializer_list<log::Field> fields) {
  if (repeats != nullptr) {
    repeats->warn(kWebUiLogTarget, message, route, fields);
  } else {
    log::event(log::Level::warn, kWebUiLogTarget, message, fields);
  }
}

}  // namespace lw::webui
