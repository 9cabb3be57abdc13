#pragma once
// The `connector` thread: a first run writes a new configuration file with
// the detected player, then the connector runs in a loop of runs until a run
// ends with Quit (or Quit comes during the pause after an internal failure,
// or a stop is found already received before a run starts: it is logged as
// a run logs it, and no run starts).
// Between runs the configuration is read again and the log level re-applied,
// so what the setup page or the user changed takes effect with the next run.
#include <chrono>
#include <exception>
#include <filesystem>
#include <functional>
#include <optional>
#include <thread>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "lw/app/detect.hpp"
#include "lw/app/stop_sources.hpp"
#include "lw/app/tray_status.hpp"
#include "lw/config/config.hpp"
#include "lw/config/edit.hpp"
#include "lw/core/time.hpp"
#include "lw/log/buffer.hpp"
#include "lw/log/setup.hpp"

namespace lw::app {

// What player detection found once per process: every detected player, and
// the one chosen for a first run's configuration (none without a clear choice).
// What one run is given; valid for the call.
struct RunInputs {
  const config::ConnectorConfig& config;
  const std::filesystem::path& config_path;
  const log::LogFilterHandle& log_filter;
  const log::LogBuffer& log_buffer;
  const TrayStatusHandle& tray;
  const std::vector<config::PlayerKind>& detected_players;
};

// One run, blocking the calling thread until it ends: builds its own runtime,
// serves, waits for its stop sources and shuts down. An exception is a bug
// and ends the connector thread.
using RunConnector = std::function<RunOutcome(const RunInputs&)>;

// The pause after an internal failure.
inline constexpr std::chrono::seconds internal_failure_pause{5};

// Everything the connector thread needs for the life of the process.
struct ConnectorThreadStart {
  config::ConnectorConfig config;  // as loaded at start
  std::filesystem::path config_path;
  log::LogFilterHandle log_filter;
  log::LogBuffer log_buffer;
  TrayStatusHandle tray;
  std::function<DetectedPlayers()> detect_players;
  RunConnector run;
  // Blocks for the given time; null: pause_unless_stopped on the tray.
  std::function<void(std::chrono::seconds)> pause;
};

// Waits `d` on `time`, or until a stop comes (SIGTERM, ctrl-c or the tray's
// Quit, as the tray's tokens hold them), whichever is first: the pause after
// an internal failure never holds a stop back. Resumes on the awaiting
// coroutine's executor; `tray` and `time` must outlive the wait.
boost::asio::awaitable<void> wait_unless_stopped(TrayStatus& tray, std::chrono::seconds d, core::TimeSource& time);

// wait_unless_stopped on the real clocks, blocking the calling thread.
void pause_unless_stopped(TrayStatus& tray, std::chrono::seconds d);

// The forgiving loader the entry and the connector thread share; never
// fails. A missing file gives the default configuration silently; any other
// failure writes "warning: failed to load config from {path}: {error}; using
// defaults" to standard error, logs warn "config not loaded; using defaults"
// {path, error} and gives the default configuration.
config::ConnectorConfig load_config(const std::filesystem::path& path);

// A first run's settings: LogLevel "INFO" and, when a player was chosen,
// [v2] player with its word.
std::vector<config::ConfigEdit> first_run_edits(std::optional<config::PlayerKind> chosen);

// The thread's body (without the end notice): detection, the first-run
// write, then the loop of runs. Returns when the thread is to end.
void run_connector_thread(ConnectorThreadStart start);

// The `connector` thread itself. `on_end` runs on it once
// run_connector_thread has returned or thrown, so the tray's loop always
// ends.
class ConnectorThread {
 public:
  ConnectorThread(ConnectorThreadStart start, std::function<void()> on_end);
  ~ConnectorThread();  // joins when not joined yet
  ConnectorThread(const ConnectorThread&) = delete;
  ConnectorThread& operator=(const ConnectorThread&) = delete;

  // Waits for the thread. Returns the exception that ended it, if any.
  std::exception_ptr join();

 private:
  std::exception_ptr failure_;
  std::thread thread_;
};

}  // namespace lw::app
