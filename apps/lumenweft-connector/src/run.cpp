#include "lw/core/version.hpp"
#include "lw/app/run.hpp"

#include <exception>
#include <string>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/this_coro.hpp>

#include "lw/app/endpoints.hpp"
#include "lw/app/stop_watchdog.hpp"
#include "lw/app/web_context.hpp"
#include "lw/app/web_start.hpp"
#include "lw/core/io_thread.hpp"
#include "lw/core/ulid.hpp"
#include "lw/core/task_scope.hpp"
#include "lw/log/log.hpp"
#include "lw/log/supervise.hpp"
#include "lw/webui/rollback.hpp"
#include "lw/webui/router.hpp"

namespace lw::app {

namespace {

constexpr std::string_view kRunTarget = log::kProgramTarget;

std::string detected_list(const std::vector<config::PlayerKind>& players) {
  std::string text = "[";
  for (std::size_t i = 0; i < players.size(); ++i) {
    if (i > 0) text += ", ";
    switch (players[i]) {
      case config::PlayerKind::Fpp: text += "Fpp"; break;
      case config::PlayerKind::Xschedule: text += "Xschedule"; break;
      case config::PlayerKind::Ezplayer: text += "Ezplayer"; break;
      case config::PlayerKind::Lor: text += "Lor"; break;
    }
  }
  return text + "]";
}

}  // namespace

std::optional<config::PlayerKind> check_player_choice(const config::ConnectorConfig& config,
                                                     config::FppSupport support) {
  if (!config.player) {
    if (support == config::FppSupport::default_player) return config::PlayerKind::Fpp;
    return std::nullopt;
  }
  const auto parsed = config::parse_player_kind(*config.player);
  if (!parsed) {
    // An FPP box runs FPP whatever the text says: its connector is the
    // plugin's, and a show must not stop on a typo. Elsewhere there is no
    // player to fall back on, and the setup page shows the choice and this
    // error.
    if (support == config::FppSupport::default_player) {
      log::warn(kRunTarget, "running as an FPP connector", {{"error", parsed.error().display()}});
      return config::PlayerKind::Fpp;
    }
    log::warn(kRunTarget, "choose the show player on the setup page", {{"error", parsed.error().display()}});
    return std::nullopt;
  }
  if (*parsed == config::PlayerKind::Fpp && support == config::FppSupport::none) {
    log::warn(kRunTarget,
              "[v2] player is fpp, which does not run on Windows: choose xSchedule, EZPlayer or Light-O-Rama on the "
              "setup page");
    return std::nullopt;
  }
  return *parsed;
}

config::FppSupport fpp_support_of(const RunEnvironment& env) {
  return config::fpp_support(env.on_windows, !env.on_windows && config::is_fpp_box(env.fpp_media_dir));
}

webui::WebState page_state(const RunArgs& args, const RunSettings& settings, const RunEnvironment& env,
                           std::shared_ptr<core::TaskScope> scope) {
  const RestartPaths restart = restart_paths(settings.player, settings.state_dir, env.fpp_plugin_dir);
  webui::WebState state;
  state.config_path = args.config_path;
  state.support_url = settings.support_url;
  state.site_url = settings.site_url;
  state.restart_script = restart.restart_script;
  state.release_base_url = settings.release_api_base;
  state.prod_release_base_url = settings.release_api_base;
  state.plugin_dir = restart.plugin_dir;
  if (settings.player == config::PlayerKind::Fpp) state.fpp_media_dir = env.fpp_media_dir;
  state.context = build_web_context(args.config, args.tray, args.detected_players, env.on_windows,
                                    env.xschedule_show_folder, make_restart_hook(std::move(scope), args.tray, *env.time),
                                    fpp_support_of(env));
  state.log_buffer = args.log_buffer;
  // The page also serves the other computers of the network.
  state.allowed_hosts = webui::HostAllowList::for_this_machine();
  // Names the network gives this computer that the built-in rule cannot
  // know to be local (a router's own domain, a VPN's names).
  webui::add_web_hosts(state.allowed_hosts, args.config);
  state.allowed_hosts.set_settings_file(args.config_path.string());
  // One rollback at a time for this start of the page.
  state.rollback = webui::make_rollback_handler(webui::rollback_settings(state));
  return state;
}

core::ScopedTask serve_page(core::TaskScope& scope, webui::WebState state, const RunArgs& args,
                            const RunSettings& settings, const RunEnvironment& env, core::CancelToken web_token) {
  WebUiStart start{webui::build_router(std::move(state)),
                   args.config_path,
                   args.config.web_port,
                   settings.web_port,
                   args.tray,
                   std::move(web_token),
                   env.opener,
                   env.time};
  return start_web_ui(scope, std::move(start));
}

boost::asio::awaitable<RunOutcome> run_setup_mode(RunArgs args, RunEnvironment env) {
  const boost::asio::any_io_executor ex = co_await boost::asio::this_coro::executor;
  set_tray_status(*args.tray, std::nullopt, std::nullopt, TrayStatusCode::NotSetUp);
  log::info(kRunTarget, "lumenweft-connector starting: no show player chosen yet; choose one on the setup page",
            {{"version", std::string(core::kVersion)}, {"detected", detected_list(args.detected_players)}});

  // Only its paths and addresses are used here, which no player changes.
  const RunSettings settings = default_service_endpoints(args.config, config::PlayerKind::Lor);
  // The page's tasks: an exception is logged with the task's name; the page
  // stays until a stop source ends the mode.
  const core::CancelToken root;
  const auto scope = core::TaskScope::make(ex, root, log::task_ending_logger());
  webui::WebState state = page_state(args, settings, env, scope);
  state.status_reader = [config = args.config, run_id = core::new_ulid()] {
    return setup_mode_status_json(config, run_id);
  };

  serve_page(*scope, std::move(state), args, settings, env, root.child());

  auto waiting = setup_stop_signal(std::move(args.signals));
  const StopEvent event = co_await std::move(waiting);
  // The stop is logged as a run logs it, so that the log says why the
  // program went away.
  const RunOutcome outcome = log_stop_event(event);
  auto stopping = stop_web_ui(scope, args.tray, *env.time);
  co_await std::move(stopping);
  root.cancel();
  log::info(kRunTarget, "shutdown complete");
  co_return outcome;
}

boost::asio::awaitable<RunOutcome> start_connector(RunArgs args, RunEnvironment env) {
  const std::optional<config::PlayerKind> player = check_player_choice(args.config, fpp_support_of(env));
  if (player) {
    auto running = run_connector(std::move(args), *player, std::move(env));
    const RunOutcome outcome = co_await std::move(running);
    co_return outcome;
  }
  args.tray->open_page_pending.store(true);
  auto setup = run_setup_mode(std::move(args), std::move(env));
  const RunOutcome outcome = co_await std::move(setup);
  co_return outcome;
}

namespace {

// Waits until `pool` has delivered every job it took, each result handed
// to its runtime. A job past `allowance` is logged once and still waited
// for: its result is posted to the runtime, which must not be destroyed
// while a job may be inside that post (the post would reach a strand and
// services already freed). A job that never ends holds the run's end as
// the run's own pool's join does; the stop watchdog bounds a stop.
void wait_for_posting_pool(const core::BlockingPool& pool, std::chrono::steady_clock::duration allowance) {
  if (pool.wait_idle(allowance)) return;
  log::warn(kRunTarget, "blocking work outlived its run",
            {{"bound_ms", std::chrono::duration_cast<std::chrono::milliseconds>(allowance).count()}});
  while (!pool.wait_idle(std::chrono::seconds(1))) {
  }
}

}  // namespace

RunOutcome run_until_outcome(boost::asio::io_context& io, boost::asio::awaitable<RunOutcome> start,
                             core::BlockingPool* pool, RuntimeEnd end) {
  std::optional<RunOutcome> outcome;
  std::exception_ptr failure;
  boost::asio::co_spawn(io, std::move(start), [&](std::exception_ptr error, RunOutcome result) {
    failure = error;
    if (!error) outcome = result;
    // Tasks left behind after their deadlines end with this run's runtime.
    io.stop();
  });
  // The run's runtime: this thread alone. Its tasks only wait (blocking
  // work goes to the pool, HTTP to the client's driver), so a second thread
  // would add no throughput and would double every wake-up of the idle
  // program: an io_context wakes an idle thread to run the reactor whenever
  // the one that was in it has a handler to run.
  {
    core::IoThreadScope scope;
    io.run();
  }
  // Blocking work still under way (a file being written) gets its allowance,
  // so that it lands before the next run starts instead of beside it. The
  // run's own pool joins what outlasts it when it goes, before `io`.
  publish_stop_stage(kPoolAllowanceStage);
  if (pool != nullptr) (void)pool->shutdown(end.allowance);
  // Some parts hand their jobs to the process's own pool (or to a pool the
  // caller shares), which outlives the run: each job posts its result to
  // this run's runtime, which must not go while a job is still inside that
  // post.
  wait_for_posting_pool(core::default_blocking_pool(), end.allowance);
  if (end.shared_pool != nullptr && end.shared_pool != pool) wait_for_posting_pool(*end.shared_pool, end.allowance);
  publish_stop_stage(kProgramEndStage);
  if (failure) std::rethrow_exception(failure);
  return *outcome;
}

RunOutcome run_connector_blocking(const RunInputs& inputs, const RunEnvironment& env) {
  publish_stop_stage(kRunServingStage);
  boost::asio::io_context io;
  // Each run has a blocking pool of its own unless the caller shares one.
  std::optional<core::BlockingPool> own_pool;
  RunEnvironment run_env = env;
  if (run_env.pool == nullptr) run_env.pool = &own_pool.emplace();
  RunArgs args{inputs.config,     inputs.config_path, inputs.log_filter,
               inputs.log_buffer, inputs.tray,        inputs.detected_players,
               subscribe_stop_signals(*inputs.tray)};
  ProcessSignals process_signals(io.get_executor(), args.signals.ctrl_c, args.signals.sigterm);
  return run_until_outcome(io, start_connector(std::move(args), run_env), own_pool ? &*own_pool : nullptr,
                           RuntimeEnd{.shared_pool = own_pool ? nullptr : env.pool});
}

}  // namespace lw::app
