#pragma once
// The request guards. A browser lets any page it shows send requests to this
// server, and a page whose DNS name an attacker re-points at this machine
// (DNS rebinding) may even read the answers. So:
//  - every route (reads included) answers only a `Host` that an attacker
//    cannot point at this machine: any IP literal (IPv4, or IPv6 in
//    brackets, with or without a port: rebinding needs a DNS name, so a
//    literal is never one), localhost, the machine's host name, a
//    single-label name ("fpp"), a name under a suffix no one can register
//    publicly (.local, .lan, .home.arpa, .internal, .localdomain, .home,
//    .localhost), and whatever the allow list adds. Names are letters,
//    digits, '-' and '_' in labels. A request for another name gets 403
//    {"error": "unknown_host", "message": which addresses to open the page
//    at};
//  - every state-changing /api/ route also lets through only what the page
//    itself (or a program that is not a browser) sends: `Sec-Fetch-Site`
//    absent, or exactly "same-origin" or "none" (a same-site page on another
//    port is another origin and is refused), and `Origin`, when present,
//    "http://" or "https://" (a TLS front end) and a host the same rule
//    accepts, on any port. It need not
//    equal the Host: a proxy in front of the page (FPP's plugin page) keeps
//    the browser's Origin and rewrites Host.
// Header values compare ignoring ASCII case only where the standard says so
// (host names); a value holding bytes other than tab and visible ASCII never
// passes. The JSON content type that the router also asks of every such
// request keeps cross-site "simple" requests (forms) out.
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <string_view>
#include <system_error>
#include <vector>

#include "lw/config/config.hpp"
#include "lw/log/repeat.hpp"
#include "lw/platform/net_interfaces.hpp"
#include "lw/webui/http.hpp"

namespace lw::webui {

using InterfaceLister = std::function<std::expected<std::vector<platform::Ipv4Interface>, std::error_code>()>;

class HostAllowList {
 public:
  // Any IP literal, localhost and the local-only names above.
  HostAllowList();
  // This machine: the above, and its host name with and without ".local",
  // as the system names it when a request arrives (a renamed machine answers
  // to its new name at once).
  static HostAllowList for_this_machine();

  // A host name as a Host header carries it without the port. Compared
  // ignoring ASCII case.
  void add(std::string_view host);
  // Whether a Host header value (host, optionally ":" and a port) names an
  // allowed host.
  bool allows(std::string_view host_header) const;

  const std::vector<std::string>& hosts() const { return hosts_; }

  // The settings file whose [v2] web_hosts adds names: a refusal says to add
  // the name there, naming the file by its name alone (the answer reaches
  // any client of the network). Empty (the default): the refusal names no
  // file.
  void set_settings_file(std::string path) { settings_file_ = std::move(path); }
  const std::string& settings_file() const { return settings_file_; }

 private:
  std::vector<std::string> hosts_;  // lower case
  bool machine_name_ = false;       // also the live host name
  std::string settings_file_;
};

// Adds the names of [v2] web_hosts (config::web_host_names: an entry with a
// port or a final dot names its host) to `list`. An entry that names no host
// is left out with a WARN line (target lw_webui) "web_hosts entry names no
// host; left out" with `entry`; called once per start of the page, so each
// such entry is logged once.
void add_web_hosts(HostAllowList& list, const config::ConnectorConfig& config);

// Whether `host` (no port; IPv6 in brackets) is an IPv4 address in dotted
// decimal or a bracketed IPv6 address.
bool is_ip_literal(std::string_view host);

// None when the request's Host is allowed; otherwise 403 {"error":
// "unknown_host", "message": "..."} whose message names the refused host
// (when the Host holds a host name, without a final dot, or an address; any
// other value is not repeated back) and the addresses to open the page at
// instead: http://127.0.0.1 and each address `interfaces`
// lists (called only for a refusal; loopback left out), with the port the
// request came to (`local_port`; without it the Host's port, if any), and,
// when the allow list knows its settings file, where to add the name
// (web_hosts in that file's [v2] section; the file by its name alone). Logged (target
// lw_webui) "refused: unknown host" with `route` and the `host` named, at WARN for a
// state-changing request and at DEBUG for a read (a page opened by the wrong
// name polls; one line per poll would flood the log). With `repeats`, the
// WARN lines go through it, the route as their source: a LAN client can send
// refused requests at will.
std::optional<Response> host_guard(const Request& request, std::string_view route,
                                   const HostAllowList& allowed_hosts, const InterfaceLister& interfaces,
                                   log::RepeatGate* repeats = nullptr);

// None when the request may proceed; otherwise the refusal: 403
// {"error": "cross_site_request"}, logged at WARN (target lw_webui) as
// "refused: cross-site request" with the fields `route` and `reason`. The
// Host is host_guard's to check; an Origin's host is checked against
// `allowed_hosts`. An Origin of the form "http://host[:port]" or
// "https://host[:port]" whose host the list refuses is answered with a
// `message` as well, which names that host (a final dot left out) and, when the list knows its
// settings file, the web_hosts setting in that file (by its name, not its
// folder) that admits it; its log line adds the field `host`. With
// `repeats`, the line goes through it as host_guard's.
std::optional<Response> cross_site_guard(const Request& request, std::string_view route,
                                         const HostAllowList& allowed_hosts, log::RepeatGate* repeats = nullptr);

}  // namespace lw::webui
