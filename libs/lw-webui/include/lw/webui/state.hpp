#pragma once
// WebState: what every route of one web UI start works on. Members are values
// fixed at start or shared handles (hooks that may be called from any request
// at once); a copy shares the handles, not what they refer to. The setup-only
// web UI (before a show player is chosen) leaves the optional hooks empty.
#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <system_error>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "lw/config/config.hpp"
#include "lw/core/blocking_pool.hpp"
#include "lw/config/machine.hpp"
#include "lw/log/buffer.hpp"
#include "lw/platform/net_interfaces.hpp"
#include "lw/uplink/link_status.hpp"
#include "lw/webui/assets.hpp"
#include "lw/webui/guard.hpp"
#include "lw/webui/http.hpp"
#include "lw/wire/value.hpp"

namespace lw::webui {

// The settings whose change needs a restart, as one configuration gives them.
struct ResolvedSettings {
  std::optional<config::PlayerKind> player;
  std::optional<std::filesystem::path> media_dir;
  std::optional<std::filesystem::path> videos_dir;
  std::optional<std::filesystem::path> show_dir;
};

// The settings context a run builds for the settings routes.
struct WebContext {
  std::vector<config::PlayerKind> detected;  // found on this computer, in the detection's order
  ResolvedSettings startup;                  // what the run started with
  std::optional<std::string> show_dir_default;
  // The port the page is served on, 0 while the web UI does not listen;
  // shared with the tray.
  std::shared_ptr<std::atomic<std::uint16_t>> page_port = std::make_shared<std::atomic<std::uint16_t>>(0);
  // Restarts the connector in place; returns at once. Empty: not available.
  std::function<void()> restart_hook;
  // The Windows edition: no FPP player, Windows folder paths.
  bool windows = false;
  // Which players the page offers and what an absent player setting means:
  // FPP is the default on an FPP box, refused on Windows, and elsewhere runs
  // only when the file names it (the page does not offer it there).
  config::FppSupport fpp = config::FppSupport::default_player;
};

// A copy of the service link's status, as the page reads it.
struct LinkSummary {
  std::string session_state;  // "active", "backing_off", "unlinked", ...
  std::string credential_mode;
  std::optional<std::string> display_id;
  std::optional<std::string> connector_id;
  std::optional<std::string> display_name;
  std::optional<std::string> disconnect_reason;
  bool unlinked = false;
};

LinkSummary link_summary_of(const uplink::LinkStatus& status);

struct LinkHooks {
  std::function<LinkSummary()> read_link_summary;
  // None when accepted; otherwise the remaining wait in whole milliseconds.
  std::function<std::optional<std::uint64_t>()> request_link_retry;
};

// The pairing service's state, as the page shows it.
namespace pairing {
struct Idle {};
struct Requesting {};
struct AwaitingApproval {
  std::string user_code;
  std::string verification_uri_complete;
  std::uint64_t expires_at = 0;  // ms since the Unix epoch; 0: no expiry given
};
struct Succeeded {
  std::string display_id;
};
struct Failed {
  std::string reason;
};
}  // namespace pairing
using PairingState = std::variant<pairing::Idle, pairing::Requesting, pairing::AwaitingApproval,
                                  pairing::Succeeded, pairing::Failed>;

// The pairing service the page drives. Thread-safe.
class PairingService {
 public:
  virtual ~PairingService() = default;
  // Replaces the current pairing run with a new one; returns its state.
  virtual PairingState start_pairing() = 0;
  virtual PairingState pairing_status() = 0;
};

// Auto-provisioning as the page shows it.
struct AutoProvisionView {
  std::string state;  // "idle", "pending", "pairing_in_progress", ...
  std::optional<std::uint64_t> retry_in_s;
  std::optional<std::string> reason;  // in "failed" only
};

// The FPP integration's local switch of viewer control: (disabled,
// preserve_resident_winner) -> whether anything changed, or a failure text.
using ViewerControlHook = std::function<std::expected<bool, std::string>(bool, bool)>;

// A route that another part of the connector supplies (the rollback, the
// support upload): long network work, so it runs as a coroutine on the
// request's task and holds no thread while it waits; its blocking steps
// (file reads, building a bundle) go to `blocking`, the page's own pool. It
// runs after the router's guards and content-type check.
using RouteHandler = std::function<boost::asio::awaitable<Response>(Request request, core::BlockingPool& blocking)>;

struct WebState {
  std::filesystem::path config_path;
  std::string support_url;
  std::string site_url;
  std::filesystem::path restart_script;
  std::string release_base_url;
  std::filesystem::path plugin_dir;
  std::filesystem::path fpp_media_dir;  // RollbackSettings::fpp_media_dir
  std::string prod_release_base_url;
  std::optional<WebContext> context;
  std::function<wire::Value()> status_reader;
  log::LogBuffer log_buffer{log::LogBuffer::default_capacity};
  // Refused requests are input a LAN client repeats at will: each refusal
  // is logged five times a minute per route, then counted. Tests may give
  // one on their own clock.
  std::shared_ptr<log::RepeatGate> refusals =
      std::make_shared<log::RepeatGate>(core::real_time(), log::RepeatGate::Options{.lines = 5});
  // Saves from the page are also input a LAN client repeats at will (a
  // script saving a token in a loop): each kind of save line is logged five
  // times a minute, then counted. Tests may give one on their own clock.
  std::shared_ptr<log::RepeatGate> saves =
      std::make_shared<log::RepeatGate>(core::real_time(), log::RepeatGate::Options{.lines = 5});
  // Set once the page's server is told to stop: a configuration save still
  // waiting for another program's hold on the file's folder gives up at
  // once (config::SaveOptions::stopping), so a stop never waits on it.
  std::shared_ptr<std::atomic<bool>> stopping = std::make_shared<std::atomic<bool>>(false);
  ViewerControlHook viewer_control;              // empty: absent
  std::shared_ptr<PairingService> provisioner;   // null: absent
  std::optional<LinkHooks> link_hooks;
  std::function<AutoProvisionView()> auto_provision_status;  // empty: absent
  config::PlayerKind player_kind = config::PlayerKind::Fpp;

  RouteHandler rollback;        // empty: the route answers 404
  RouteHandler upload_support;  // empty: build_router fills in the support upload

  // Host names a request may name besides IP literals (see guard.hpp).
  // localhost only by default; a run passes HostAllowList::for_this_machine()
  // so that the page also answers to the machine's name.
  HostAllowList allowed_hosts;
  // The computer's interfaces; the platform's by default.
  InterfaceLister interfaces = platform::ipv4_interfaces;
  // Whether a new listener could take a port now; web_port_available by
  // default (server.hpp).
  std::function<bool(std::uint16_t)> port_available;
  // The page's files; the ones compiled into the program by default.
  std::span<const Asset> assets = embedded_assets();
};

}  // namespace lw::webui
