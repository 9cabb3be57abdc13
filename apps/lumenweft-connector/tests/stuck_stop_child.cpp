// Test helper program: the whole program (run_program) with a run whose
// runtime thread spins, so that a test can show that SIGTERM still ends it.
//   lw_stuck_stop_child serving|adapter <config home> <ready fd>
// serving: the runtime spins from the start, so the run's own signal handler
// never runs; adapter: the run sees SIGTERM and its shutdown spins in the
// adapter's stage. One byte goes to <ready fd> once SIGTERM would reach the
// program's handlers. The stop bound is 300 ms for serving; 3 s for
// adapter, where the run must first see the signal and begin its shutdown
// within the bound (under an emulator on a loaded machine that alone has
// taken more than 300 ms).
//   lw_stuck_stop_child between-runs <config home> <ready fd> <go fd>
// The real runs (setup mode, the page on a port of the system's choice): the
// first is restarted once its page listens; once it has ended, with its
// signal handlers gone, one byte goes to <ready fd> and the connector thread
// waits for a byte on <go fd> (the test's signal is sent by then) before it
// goes on to the next run. The stop bound is 20 s, far beyond a prompt stop.
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "lw/app/entry.hpp"
#include "lw/app/run.hpp"
#include "lw/app/shutdown.hpp"
#include "lw/app/stop_sources.hpp"
#include "lw/app/stop_watchdog.hpp"
#include "lw/core/blocking_pool.hpp"
#include "lw/log/supervise.hpp"
#include "lw/platform/opener.hpp"
#include "lw/platform/tray_host.hpp"

namespace {

using namespace std::chrono_literals;

// A loop that never yields, as a coroutine stuck in a busy loop would.
void spin_for_good() {
  std::atomic<bool> never{false};
  while (!never.load(std::memory_order_relaxed)) {
  }
}

boost::asio::awaitable<void> spin_once_stopped(lw::core::CancelToken token) {
  auto waiting = token.cancelled();
  co_await std::move(waiting);
  spin_for_good();
}

boost::asio::awaitable<void> stuck_body(lw::app::StopSignals signals, lw::core::CancelToken root,
                                        lw::app::RunShutdown shutdown, lw::app::TrayStatusHandle tray,
                                        lw::core::BlockingPool* pool, bool spin_at_once, int ready) {
  (void)::write(ready, "r", 1);
  if (spin_at_once) spin_for_good();
  auto waiting = lw::app::stop_signal(std::move(signals), std::move(root));
  const lw::app::StopEvent event = co_await std::move(waiting);
  (void)lw::app::log_stop_event(event);
  auto stopping = lw::app::shut_down_run(std::move(shutdown), std::move(tray), lw::core::real_time(), *pool);
  co_await std::move(stopping);
}

lw::app::RunOutcome stuck_run(const lw::app::RunInputs& inputs, bool spin_at_once, int ready) {
  boost::asio::io_context io;
  lw::core::BlockingPool pool(1);
  lw::app::StopSignals signals = lw::app::subscribe_stop_signals(*inputs.tray);
  const lw::app::ProcessSignals process_signals(io.get_executor(), signals.ctrl_c, signals.sigterm);
  const lw::core::CancelToken root;
  const auto scope = lw::core::TaskScope::make(io.get_executor(), root, lw::log::task_ending_logger());
  const lw::app::RunTokens tokens = lw::app::RunTokens::children_of(root);
  lw::app::publish_stop_stage(lw::app::kRunServingStage);
  scope->spawn(std::string(lw::app::kAdapterTaskName), spin_once_stopped(tokens.adapter), {.stop = tokens.adapter});
  bool ended = false;
  boost::asio::co_spawn(io,
                        stuck_body(std::move(signals), root, lw::app::RunShutdown{scope, tokens, nullptr},
                                   inputs.tray, &pool, spin_at_once, ready),
                        [&ended](const std::exception_ptr&) { ended = true; });
  io.run();
  // Reached only when the watchdog let the process live on.
  std::_Exit(ended ? 90 : 91);
}

// Asks for a restart once the page listens: the run has subscribed to its
// stop sources by then.
void restart_once_listening(const lw::app::TrayStatusHandle& tray) {
  while (tray->page_port.load() == 0) std::this_thread::yield();
  lw::app::request_restart(*tray);
}

lw::app::RunOutcome real_run(const lw::app::RunInputs& inputs, int run_number, int ready, int go) {
  lw::config::ConnectorConfig config = inputs.config;
  config.web_port = 0;
  for (std::optional<std::string>* url : {&config.site_url, &config.bootstrap_url, &config.support_url, &config.fpp_api_url}) {
    *url = "http://127.0.0.1:1";
  }
  const lw::app::RunInputs own{config,           inputs.config_path, inputs.log_filter,
                               inputs.log_buffer, inputs.tray,        inputs.detected_players};
  lw::app::RunEnvironment env;
  env.fpp_media_dir = inputs.config_path.parent_path() / "no-fpp-here";
  if (run_number > 0) return lw::app::run_connector_blocking(own, env);
  std::thread restarter(restart_once_listening, inputs.tray);
  const lw::app::RunOutcome outcome = lw::app::run_connector_blocking(own, env);
  restarter.join();
  // Between the runs: this run's handlers are gone, the next has none yet.
  (void)::write(ready, "r", 1);
  char byte = 0;
  while (::read(go, &byte, 1) < 0 && errno == EINTR) {
  }
  return outcome;
}

lw::app::ProgramParts program_parts(lw::platform::TrayHost& host, lw::platform::Opener& opener,
                                    const std::string& config_home, lw::app::RunConnector run,
                                    std::chrono::milliseconds stop_bound) {
  lw::app::ProgramParts parts{host, opener,
                              lw::app::Autostart(config_home + "/autostart",
                                                 [] {
                                                   return std::expected<std::filesystem::path, std::error_code>(
                                                       std::filesystem::path("/usr/bin/lumenweft-connector"));
                                                 }),
                              nullptr, std::move(run)};
  parts.fpp_media_dir = config_home + "/no-fpp-here";
  parts.stop_bound = stop_bound;
  return parts;
}

int between_runs(const std::string& config_home, int ready, int go) {
  lw::platform::HeadlessTrayHost host;
  lw::platform::RecordingOpener opener;
  int runs = 0;
  auto run = [&](const lw::app::RunInputs& inputs) { return real_run(inputs, runs++, ready, go); };
  return lw::app::run_program(lw::app::CommandLine{}, program_parts(host, opener, config_home, run, 20s));
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) return 2;
  const std::string_view where = argv[1];
  ::setenv("XDG_CONFIG_HOME", argv[2], 1);
  ::unsetenv("SPDLOG_LEVEL");
  const int ready = std::atoi(argv[3]);
  if (where == "between-runs") return argc == 5 ? between_runs(argv[2], ready, std::atoi(argv[4])) : 2;
  if (argc != 4) return 2;
  const bool spin_at_once = where == "serving";
  lw::platform::HeadlessTrayHost host;
  lw::platform::RecordingOpener opener;
  auto run = [&](const lw::app::RunInputs& inputs) { return stuck_run(inputs, spin_at_once, ready); };
  const std::chrono::milliseconds bound = spin_at_once ? 300ms : 3000ms;
  // Reached only when the program ended without the watchdog.
  return 100 + lw::app::run_program(lw::app::CommandLine{}, program_parts(host, opener, argv[2], run, bound));
}
