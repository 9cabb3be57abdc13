#pragma once
// The web UI's router: the route table, the request guard on every
// state-changing /api/ route, and the asset fallback.
//
//   GET  /api/status            GET  /api/get-logs       GET  /api/get-networks
//   POST /api/save-token        POST /api/save-network   POST /api/log-level
//   POST /api/upload-support    POST /api/viewer-control GET  /api/switch-state
//   POST /api/rollback          POST /api/provision/start
//   GET  /api/provision/status  POST /api/link/recheck
//   GET  /api/config            POST /api/config         POST /api/restart
//   anything else: serve_asset
//
// Every POST above passes cross_site_guard (403) and must carry a JSON
// content type (415), body or not, before its handler runs. A listed path
// with another method gets 405. No CORS headers are ever sent.
#include <memory>

#include "lw/webui/http.hpp"
#include "lw/webui/state.hpp"

namespace lw::webui {

class Router {
 public:
  // Answers one request. Blocking (file reads and saves): run it where
  // blocking is allowed. Thread-safe: requests may be handled at once.
  Response handle(const Request& request) const;

  const WebState& state() const { return *state_; }

 private:
  friend Router build_router(WebState state);
  explicit Router(std::shared_ptr<const WebState> state) : state_(std::move(state)) {}
  std::shared_ptr<const WebState> state_;
};

// Removes a staged download an earlier rollback left behind, then builds the
// router over the state; an empty `upload_support` slot gets the support
// upload over the state (support_bundle.hpp). Never fails.
Router build_router(WebState state);

// Deletes "<folder>/.lumenweft-connector.staged"; logs (target
// lw_webui::release) INFO "removed an orphaned download" when it did, DEBUG
// "orphaned download not removed" on a failure other than absence.
void remove_orphaned_download(const std::filesystem::path& folder);

// (status, text) for a failed configuration save: 422 "{path} was not changed
// because it is malformed: {warning}" for a file that does not parse, 500
// with the warning's text for a read or write failure.
std::pair<std::uint16_t, std::string> config_save_reply(const std::filesystem::path& path,
                                                        const config::ConfigWarning& warning);

// The handlers, each a plain function of the request and the state. The
// POST handlers expect the router's guard and content-type check done.
Response status_handler(const WebState& state);
Response get_logs_handler(const WebState& state);
Response get_networks_handler(const WebState& state);
Response save_token_handler(const Request& request, const WebState& state);
Response save_network_handler(const Request& request, const WebState& state);
Response log_level_handler(const Request& request, const WebState& state);
Response viewer_control_handler(const Request& request, const WebState& state);
Response switch_state_handler(const WebState& state);
Response provision_start_handler(const WebState& state);
Response provision_status_handler(const WebState& state);
Response link_recheck_handler(const WebState& state);
Response get_settings_handler(const WebState& state);
Response save_settings_handler(const Request& request, const WebState& state);
Response restart_handler(const Request& request, const WebState& state);

// The computer's IPv4 interfaces for the page: loopback (127/8) left out, the
// first address of each interface name only, in the platform's order. A
// failed enumeration gives an empty list.
struct NetInterface {
  std::string name;
  std::string ip;
  friend bool operator==(const NetInterface&, const NetInterface&) = default;
};
std::vector<NetInterface> list_network_interfaces(const InterfaceLister& lister);

// The `sub` claim of a three-part token (payload base64url JSON), trimmed;
// none when the token is not of that shape or the claim is absent or blank.
// No signature is checked.
std::optional<std::string> token_connector_id(std::string_view token);

// Strict base64url without padding (RFC 4648 section 5); none on any invalid
// character, length or non-zero trailing bits.
std::optional<std::string> decode_base64url(std::string_view text);

}  // namespace lw::webui
