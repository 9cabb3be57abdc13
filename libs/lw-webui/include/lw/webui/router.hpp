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
// A request with two Host, Sec-Fetch-Site or Origin headers gets 400 (the
// guards would judge it by the first only). Every route above passes
// host_guard (403 unknown_host); every POST also passes cross_site_guard
// (403) and must carry a JSON content type (415), body or not, before its
// handler runs. The support upload waits on the network for up to a minute
// and runs one at a time: another one meanwhile gets 429 {"message": "a
// support upload is already running; try again once it has finished"}
// (logged through the state's `refusals` gate, INFO "page request refused:
// its route is busy" with `route`), so that such requests never hold every
// page connection. The rollback runs one at a time by its own lock (409). A listed path with another method gets 405. The asset
// fallback (the page's own files, which hold nothing private) answers any
// Host, so that a page opened by a wrong name can say which to use. No CORS
// headers are ever sent.
#include <cstddef>
#include <memory>
#include <optional>

#include <boost/asio/awaitable.hpp>

#include "lw/config/save.hpp"
#include "lw/core/blocking_pool.hpp"
#include "lw/webui/http.hpp"
#include "lw/webui/state.hpp"

namespace lw::webui {

class Router {
 public:
  // Answers one request on the calling coroutine's executor. The guards and
  // the route choice run inline; a route's blocking work (file reads, the
  // status reader) runs on `blocking`; the routes that save the
  // configuration (save-token, save-network, log-level, POST /api/config)
  // run on `saves` instead, which should have one thread: saves wait for
  // the file's lock one at a time anyway, and there a client saving in a
  // loop queues behind its own saves, never ahead of the page's reads. A
  // supplied route (the support upload, the rollback) runs on the coroutine
  // itself, so a peer that never answers holds no thread. Thread-safe:
  // requests may be handled at once. Both pools must outlive the coroutine.
  boost::asio::awaitable<Response> async_handle(Request request, core::BlockingPool& blocking,
                                                core::BlockingPool& saves) const;

  // Configuration saves this router (and its copies) has taken and not yet
  // answered: queued for the saves' pool or running there.
  std::size_t saves_under_way() const;

  // The same answer, to its end on the calling thread (tests, tools): the
  // blocking work inline, a supplied route through run_route_blocking.
  Response handle(const Request& request) const;

  const WebState& state() const { return *state_; }

 private:
  // What answers a request: the router itself (a refusal, 405, a bad
  // request), a blocking route, or a supplied one.
  struct Dispatch;
  struct Running;
  class Slot;
  Dispatch dispatch(const Request& request) const;

  friend Router build_router(WebState state);
  explicit Router(std::shared_ptr<const WebState> state);
  std::shared_ptr<const WebState> state_;
  std::shared_ptr<Running> running_;  // shared by copies: the limits hold across them
};

// Runs a supplied route to its end on the calling thread: its waits on a
// private io_context, its blocking steps on a private pool. Blocking.
Response run_route_blocking(const RouteHandler& handler, const Request& request);

// Removes a staged download an earlier rollback left behind, then builds the
// router over the state; an empty `upload_support` slot gets the support
// upload over the state (support_bundle.hpp). Never fails.
Router build_router(WebState state);

// Deletes "<folder>/.lumenweft-connector.staged"; logs (target
// lw_webui::release) INFO "removed an orphaned download" when it did, DEBUG
// "orphaned download not removed" on a failure other than absence.
void remove_orphaned_download(const std::filesystem::path& folder);

// (status, text) for a failed configuration save: 413 "{path} was not
// changed: {warning}" when the saved file would be longer than the reader
// takes, and for a file already longer than that, with what to do
// ("...; shorten it by hand, or move it aside to start afresh, then save
// again"); 422 "{path} was not changed because it is malformed: {warning}"
// for a file that does not parse or is not UTF-8; 503 "{path} was not
// changed: another program is changing the settings file; try again" while
// another program holds the folder's save lock; 409 "{path} was not changed:
// ..." with what to do for a folder in the file's place, or anything else
// there that the program does not follow or replace (a link in a folder
// others may write); 500 with the warning's text for any other read or
// write failure.
std::pair<std::uint16_t, std::string> config_save_reply(const std::filesystem::path& path,
                                                        const config::ConfigWarning& warning);

// The options of a save the page asks for: the default bounded wait for
// another program's lock on the folder, given up at once when the page's
// server stops (WebState::stopping).
config::SaveOptions page_save_options(const WebState& state);

// The longest texts the page may save. Each is far above what a real value
// needs and far below the configuration reader's cap (1 MiB), so that no
// save, however often repeated with other fields, makes a file the
// connector cannot read back.
// A connector token is a signed token of a few hundred bytes; 8 KiB leaves
// room for any claims a service adds.
inline constexpr std::size_t kMaxTokenBytes = 8192;
// Interface names are 15 bytes on Linux; Windows' friendly names (the
// adapter's name as the user gave it) end at 255 characters.
inline constexpr std::size_t kMaxInterfaceBytes = 255;
// A folder path: Linux's PATH_MAX, far more than a show folder's path.
inline constexpr std::size_t kMaxFolderPathBytes = 4096;

// The handlers, each a plain function of the request and the state. The
// POST handlers expect the router's guard and content-type check done. The
// save routes refuse a text past its limit above with their length refusal
// ("Invalid token length", "Invalid interface length": 400; the settings
// route's 422 naming the field) and log what they saved through the state's
// `saves` gate.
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
