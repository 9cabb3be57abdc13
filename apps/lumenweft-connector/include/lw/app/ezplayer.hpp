#pragma once
// The EZPlayer integration: the status follower (finds EZPlayer's web port
// from its files, holds the status WebSocket and reconnects with back-off),
// one status session on an open connection (subscribe, keep-alive answers,
// snapshots into show folder, songs and follower reports), and the check of
// EZPlayer's MultiSync output, switched on through its web API when it does
// not reach this connector. Log target "lumenweft_connector::ezplayer";
// messages begin with "ezplayer: ".
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "lw/app/ezplayer_state.hpp"
#include "lw/core/cancel.hpp"
#include "lw/core/channel.hpp"
#include "lw/core/task.hpp"
#include "lw/core/time.hpp"
#include "lw/multisync/listener.hpp"
#include "lw/multisync/machine.hpp"
#include "lw/net/http_client.hpp"
#include "lw/net/websocket.hpp"
#include "lw/wire/value.hpp"

namespace lw::app {

// ---- MultiSync check and turn-on

struct MultisyncReaches {
  friend bool operator==(const MultisyncReaches&, const MultisyncReaches&) = default;
};
// The settings object to send.
struct MultisyncTurnOn {
  wire::Value settings;
  friend bool operator==(const MultisyncTurnOn&, const MultisyncTurnOn&) = default;
};
// Multicast this connector does not hear.
struct MultisyncProblem {
  std::string text;
  friend bool operator==(const MultisyncProblem&, const MultisyncProblem&) = default;
};
using MultisyncCheck = std::variant<MultisyncReaches, MultisyncTurnOn, MultisyncProblem>;

enum class MultisyncState { Unchecked, TurnedOn, Reaching, ProblemReported };

// Judges EZPlayer's "/sync/multisync" object (null: missing) against the
// listen port and this computer's addresses. No side effects.
MultisyncCheck check_ezplayer_multisync(const wire::Value* settings, std::uint16_t listen_port,
                                        const multisync::Ipv4Set& addresses);

// Whether one unicast target ("host" or "host:port") reaches this connector.
// Host names other than localhost are not resolved.
bool multisync_remote_reaches(std::string_view remote, std::uint16_t default_port, std::uint16_t listen_port,
                              const multisync::Ipv4Set& addresses);

// The request body: compact JSON, keys in ascending byte order at every level.
std::string multisync_request_body(const wire::Value& settings);

// ---- Status session

// What the follower hands to a session; borrowed for the session's length.
struct EzplayerSession {
  std::string settings_url;  // "http://127.0.0.1:{port}/api/ezp/playback-settings"
  net::HttpClientPtr client;
  core::Sender<multisync::FollowerReport>* reports = nullptr;
  EzplayerStatePublisher* state = nullptr;
  ShowFolderSender* show_folder = nullptr;  // only without show_dir
  std::uint16_t listen_port = multisync::kDefaultMultisyncPort;
  core::TimeSource* time = &core::real_time();
  std::function<multisync::Ipv4Set()> addresses = multisync::local_ipv4_addresses;
};

// Sequence id -> base name of its audio file.
using EzplayerSongMap = std::unordered_map<std::string, std::string>;
EzplayerSongMap read_ezplayer_songs(const wire::Value* sequences);

// The report for a "pStatus" object, or nothing for an unknown status.
// `now_ms` is the wall clock in ms since the Unix epoch, `now` the monotonic
// instant it was taken at.
std::optional<multisync::FollowerReport> read_ezplayer_now_playing(const wire::Value& status,
                                                                   const EzplayerSongMap& songs, double now_ms,
                                                                   core::SteadyTime now);

// One MultiSync step for a snapshot's "playbackSettings": judges, logs once
// per change and may switch MultiSync on. Returns the new state.
boost::asio::awaitable<MultisyncState> manage_multisync_step(wire::Value playback_settings, EzplayerSession* session,
                                                             std::optional<std::filesystem::path> show,
                                                             MultisyncState previous);

enum class SessionEnd { stop, closed };

// Runs one status session on an open connection until the stop token, a
// closed report channel (stop) or the connection's end or a kick (closed).
boost::asio::awaitable<SessionEnd> manage_ezplayer_multisync(net::WebSocket* socket, EzplayerSession* session,
                                                             core::CancelToken stop);

// ---- Status follower

using ProcessAlive = std::function<bool(std::uint64_t pid)>;

// The web port in a show folder's .ezplayer-folder.lock, unless its process
// is gone.
std::optional<std::uint16_t> read_ezplayer_folder_lock(const std::filesystem::path& folder,
                                                       const ProcessAlive& alive);

// Candidate web ports, best first, never empty (3000 last).
std::vector<std::uint16_t> read_ezplayer_config(const std::optional<std::filesystem::path>& override_folder,
                                                const std::optional<std::filesystem::path>& settings_folder,
                                                const ProcessAlive& alive);

// 2, 4, 8, 16, 30, 30, ... with the default settings.
std::chrono::nanoseconds next_ezplayer_backoff(std::chrono::nanoseconds delay, std::chrono::nanoseconds cap);

// What the EZPlayer follower starter owns.
struct EzplayerFollower {
  std::optional<std::filesystem::path> override_folder;  // [v2] show_dir
  std::optional<std::filesystem::path> settings_folder;  // APPDATA\EZPlayer
  EzplayerStatePublisher state;
  std::optional<ShowFolderSender> show_folder;
  std::uint16_t listen_port = multisync::kDefaultMultisyncPort;
};

struct EzplayerFollowerSettings {
  core::TimeSource* time = &core::real_time();
  std::chrono::nanoseconds request_timeout = std::chrono::seconds(5);
  std::chrono::nanoseconds open_timeout = std::chrono::seconds(5);
  std::chrono::nanoseconds first_backoff = std::chrono::seconds(2);
  std::chrono::nanoseconds max_backoff = std::chrono::seconds(30);
  ProcessAlive alive;  // empty: the platform's liveness check
  std::function<multisync::Ipv4Set()> addresses = multisync::local_ipv4_addresses;
};

boost::asio::awaitable<void> run_ezplayer_status(EzplayerFollower follower,
                                                 core::Sender<multisync::FollowerReport> reports,
                                                 core::CancelToken stop, EzplayerFollowerSettings settings);

core::Task<void> spawn_ezplayer_status(boost::asio::any_io_executor executor, EzplayerFollower follower,
                                       core::Sender<multisync::FollowerReport> reports, core::CancelToken stop,
                                       EzplayerFollowerSettings settings);

}  // namespace lw::app
