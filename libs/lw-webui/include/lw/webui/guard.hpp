#pragma once
// The request guard of every state-changing /api/ route. A browser lets any
// page it shows send requests to this server; the guard lets through only
// what the page itself (or a program that is not a browser) sends:
//  - `Sec-Fetch-Site` absent, or exactly "same-origin" or "none" (a
//    same-site page on another port is another origin and is refused);
//  - `Origin`, when present, equal to "http://" + the request's Host;
//  - `Host` naming this machine (localhost, 127.0.0.1, [::1], its own
//    addresses and name, with any port), so that a foreign name that a DNS
//    rebinding points at this machine is refused.
// Header values compare ignoring ASCII case only where the standard says so
// (host names); a value holding bytes other than tab and visible ASCII never
// passes. The JSON content type that the router also asks of every such
// request keeps cross-site "simple" requests (forms) out.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lw/webui/http.hpp"

namespace lw::webui {

class HostAllowList {
 public:
  // localhost, 127.0.0.1 and [::1].
  HostAllowList();
  // This machine: the above, its host name (and that name under ".local"),
  // and every IPv4 address of its interfaces. Blocking but short.
  static HostAllowList for_this_machine();

  // A host name or address as a Host header carries it without the port
  // (IPv6 in brackets). Compared ignoring ASCII case.
  void add(std::string_view host);
  // Whether a Host header value (host, optionally ":" and a port) names an
  // allowed host.
  bool allows(std::string_view host_header) const;

  const std::vector<std::string>& hosts() const { return hosts_; }

 private:
  std::vector<std::string> hosts_;  // lower case
};

// None when the request may proceed; otherwise the refusal: 403
// {"error": "cross_site_request"}, logged at WARN (target lw_webui) as
// "refused: cross-site request" with the fields `route` and `reason`.
std::optional<Response> cross_site_guard(const Request& request, std::string_view route,
                                         const HostAllowList& allowed_hosts);

}  // namespace lw::webui
