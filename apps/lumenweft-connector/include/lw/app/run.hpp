#pragma once
// One run of the connector: the start-up future checks the configured show
// player and either runs the connector with it or, when none is usable,
// serves the setup page alone until the first stop source. Either way it
// yields the run's outcome for the connector thread.
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>

#include "lw/app/clock_control.hpp"
#include "lw/app/connector_thread.hpp"
#include "lw/app/endpoints.hpp"
#include "lw/app/fpp_extras.hpp"
#include "lw/app/run_services.hpp"
#include "lw/app/stop_sources.hpp"
#include "lw/app/tray_status.hpp"
#include "lw/config/config.hpp"
#include "lw/config/machine.hpp"
#include "lw/core/blocking_pool.hpp"
#include "lw/core/random.hpp"
#include "lw/core/task.hpp"
#include "lw/core/task_scope.hpp"
#include "lw/core/time.hpp"
#include "lw/log/buffer.hpp"
#include "lw/log/setup.hpp"
#include "lw/platform/opener.hpp"
#include "lw/provision/credentials.hpp"
#include "lw/uplink/session.hpp"
#include "lw/webui/state.hpp"

namespace lw::app {

#ifdef _WIN32
inline constexpr bool kOnWindows = true;
#else
inline constexpr bool kOnWindows = false;
#endif

// The outside world of a run; tests replace its parts.
struct RunEnvironment {
  platform::Opener* opener = nullptr;  // opens the page when the tray asks; null: never
  core::TimeSource* time = &core::real_time();
  // Where request handlers and file work run; null: the process's pool
  // (run_connector_blocking gives each run a pool of its own instead). A
  // pool given here outlives the run; the run's end waits for its jobs.
  core::BlockingPool* pool = nullptr;
  // The Windows edition refuses fpp and takes no player setting as none.
  bool on_windows = kOnWindows;
  // xSchedule's show folder for the settings page.
  std::optional<std::filesystem::path> xschedule_show_folder;
  // The service link's seams (resolver, trusted roots, randomness); its
  // time is `time`.
  uplink::SessionEnvironment session;
  // FPP only: the integration's start-up, raced against the stop sources so
  // that a run never sits deaf to them; empty: run_fpp_extras.
  std::function<boost::asio::awaitable<FppExtras>(FppExtrasInputs)> fpp_handoff;
  // Starts clock synchronisation; empty: the service's engine.
  ClockStarter start_clock;
  // Pairing's and auto-provisioning's HTTP client and randomness.
  provision::ProvisionClientFactory provision_client = provision::provision_http_client;
  core::RandomSource* random = &core::system_random();
  // The FPP plugin's folder (its restart script marks a plugin install).
  std::filesystem::path fpp_plugin_dir{fpp::kFppPluginDir};
  // FPP's media folder: where it exists, this machine is an FPP box and a
  // configuration without a player runs FPP.
  std::filesystem::path fpp_media_dir{config::kFppMediaFolder};
};

// What FPP means on the run's machine: none on Windows, the default player on
// an FPP box, a player that runs only when chosen elsewhere. Looks at the disk.
config::FppSupport fpp_support_of(const RunEnvironment& env);

// What a run owns of its inputs: copies and shared handles.
struct RunArgs {
  config::ConnectorConfig config;
  std::filesystem::path config_path;
  log::LogFilterHandle log_filter;
  log::LogBuffer log_buffer;
  TrayStatusHandle tray;
  std::vector<config::PlayerKind> detected_players;
  StopSignals signals;  // subscribed by the caller when the run starts
};

// The local page's state common to a run and the setup-only mode: the
// configuration file, the service addresses, the paths of the restart script
// (nothing is created), the settings context with its restart hook, the log
// lines, the rollback. The status hook and the link hooks are the caller's.
// The restart hook's delayed request is a task of `scope`.
webui::WebState page_state(const RunArgs& args, const RunSettings& settings, const RunEnvironment& env,
                           std::shared_ptr<core::TaskScope> scope);

// Starts the page's web UI task in `scope` with the run's port settings.
core::ScopedTask serve_page(core::TaskScope& scope, webui::WebState state, const RunArgs& args,
                            const RunSettings& settings, const RunEnvironment& env, core::CancelToken web_token);

// The player to run with, or none (setup-only mode). An absent setting is
// fpp only on an FPP box. Warnings, target lumenweft_connector:
//   fpp on Windows: "[v2] player is fpp, which does not run on Windows:
//     choose xSchedule, EZPlayer or Light-O-Rama on the setup page"
//   unknown text on an FPP box: "running as an FPP connector" {error}, and
//     fpp;
//   unknown text elsewhere: "choose the show player on the setup page"
//     {error}, and none.
std::optional<config::PlayerKind> check_player_choice(const config::ConnectorConfig& config,
                                                     config::FppSupport support);

// The setup-only mode: serves the setup page until ctrl-c, the termination
// signal, Quit (outcome Quit) or a restart request (Restart).
boost::asio::awaitable<RunOutcome> run_setup_mode(RunArgs args, RunEnvironment env);

// The run with a player: its tasks, the stop wait and the ordered shutdown.
boost::asio::awaitable<RunOutcome> run_connector(RunArgs args, config::PlayerKind player, RunEnvironment env);

// The start-up future of one run.
boost::asio::awaitable<RunOutcome> start_connector(RunArgs args, RunEnvironment env);

// How long blocking work of a run may go on once the run has yielded its
// outcome before a warning says it outlived the run.
inline constexpr std::chrono::seconds kRuntimeShutdownAllowance{3};

// What the end of a run's runtime waits for besides the run's own pool.
struct RuntimeEnd {
  // A pool the caller shares with the run (RunEnvironment::pool): its jobs
  // post their results to the run's runtime too. Null: none.
  core::BlockingPool* shared_pool = nullptr;
  std::chrono::steady_clock::duration allowance = kRuntimeShutdownAllowance;
};

// Runs `start` on `io` with this thread until it yields; then the runtime
// stops (its pending tasks are dropped with `io`) and work still running on
// `pool` (null: none) gets at most `end.allowance` to end, after which the
// pool's own destructor joins it (the caller destroys the pool before
// `io`). Work on the process's pool (core::default_blocking_pool) and on
// `end.shared_pool`, whose results are posted to `io`, is waited for until
// it has ended: `io` must not go while a job may still be inside that post.
// Such work still running after the allowance logs "blocking work outlived
// its run" (warn, `bound_ms`) once per pool and is still waited for.
// Rethrows an exception of `start`.
RunOutcome run_until_outcome(boost::asio::io_context& io, boost::asio::awaitable<RunOutcome> start,
                             core::BlockingPool* pool, RuntimeEnd end = {});

// The connector thread's run: a runtime and a blocking pool of its own for
// this run (unless `env` names a pool), the process signals,
// start_connector; blocks until the run ends and every job that posts into
// its runtime has ended (see run_until_outcome).
RunOutcome run_connector_blocking(const RunInputs& inputs, const RunEnvironment& env);

}  // namespace lw::app
