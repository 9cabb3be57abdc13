#include "lw/webui/guard.hpp"

#include <unistd.h>

#include <algorithm>
#include <climits>

#include "lw/core/text.hpp"
#include "lw/log/log.hpp"
#include "lw/platform/net_interfaces.hpp"

namespace lw::webui {
namespace {

constexpr std::string_view kGuardTarget = "lw_webui";

bool visible_ascii(std::string_view value) {
  return std::all_of(value.begin(), value.end(), [](char c) {
    const auto b = static_cast<unsigned char>(c);
    return b == '\t' || (b >= 0x20 && b <= 0x7E);
  });
}

// The host part of a Host header value: "name", "name:port", "[v6]" or
// "[v6]:port". None when the value is not of that shape.
std::optional<std::string_view> host_part(std::string_view value) {
  if (value.empty()) return std::nullopt;
  std::string_view host = value;
  std::string_view port;
  if (value.front() == '[') {
    std::size_t close = value.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    host = value.substr(0, close + 1);
    std::string_view rest = value.substr(close + 1);
    if (!rest.empty()) {
      if (rest.front() != ':') return std::nullopt;
      port = rest.substr(1);
    }
  } else if (std::size_t colon = value.find(':'); colon != std::string_view::npos) {
    host = value.substr(0, colon);
    port = value.substr(colon + 1);
    if (port.empty()) return std::nullopt;
  }
  if (!std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; })) return std::nullopt;
  if (host.empty()) return std::nullopt;
  return host;
}

Response refuse(std::string_view route, std::string_view reason) {
  log::warn(kGuardTarget, "refused: cross-site request", {{"route", route}, {"reason", reason}});
  return error_json(403, "cross_site_request");
}

}  // namespace

HostAllowList::HostAllowList() : hosts_{"localhost", "127.0.0.1", "[::1]"} {}

HostAllowList HostAllowList::for_this_machine() {
  HostAllowList list;
  char name[HOST_NAME_MAX + 1] = {};
  if (::gethostname(name, sizeof name - 1) == 0 && name[0] != '\0') {
    list.add(name);
    // The name other computers reach it by on the local network (mDNS).
    list.add(std::string(name) + ".local");
  }
  if (auto interfaces = platform::ipv4_interfaces())
    for (const auto& i : *interfaces) list.add(platform::to_dotted(i.address));
  return list;
}

void HostAllowList::add(std::string_view host) {
  std::string lower = core::ascii_lower(host);
  if (lower.empty() || std::find(hosts_.begin(), hosts_.end(), lower) != hosts_.end()) return;
  hosts_.push_back(std::move(lower));
}

bool HostAllowList::allows(std::string_view host_header) const {
  if (!visible_ascii(host_header)) return false;
  std::optional<std::string_view> host = host_part(host_header);
  if (!host) return false;
  std::string lower = core::ascii_lower(*host);
  return std::find(hosts_.begin(), hosts_.end(), lower) != hosts_.end();
}

std::optional<Response> cross_site_guard(const Request& request, std::string_view route,
                                         const HostAllowList& allowed_hosts) {
  if (const std::string* site = request.header("sec-fetch-site")) {
    // Byte for byte: a browser sends these words in lower case, and any other
    // spelling is not one it sends for the page's own requests.
    if (*site != "same-origin" && *site != "none") return refuse(route, "sec-fetch-site");
  }
  const std::string* host = request.header("host");
  if (host == nullptr || !allowed_hosts.allows(*host)) return refuse(route, "host");
  if (const std::string* origin = request.header("origin")) {
    if (!visible_ascii(*origin) || !core::ascii_iequals(*origin, "http://" + *host)) return refuse(route, "origin");
  }
  return std::nullopt;
}

}  // namespace lw::webui
