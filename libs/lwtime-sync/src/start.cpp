#include "lw/timesync/start.hpp"

#include <exception>
#include <string>
#include <string_view>
#include <utility>

#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>

#include "lw/clock/real_clock.hpp"
#include "lw/core/first_of.hpp"
#include "lw/core/select.hpp"
#include "lw/log/log.hpp"
#include "lw/timesync/sync/run_loop.hpp"

namespace lw::timesync {

namespace asio = boost::asio;

namespace {

void log_engine_fault(std::string_view what) {
  log::warn(real_clock_log_target, "lwtime-sync engine exited", {{"error", std::string(what)}});
}

}  // namespace

asio::awaitable<void> run_sync_engine_task(std::unique_ptr<SyncEngine> engine,
                                           std::shared_ptr<clock::SnapshotCell> snapshot, Connectors connectors,
                                           core::CancelToken token) {
  // A start stopped before its task first ran: the loop would otherwise
  // begin its first connect before the cancellation is seen.
  if (token.is_cancelled()) co_return;

  auto loop = run_loop(*engine, std::move(snapshot), std::move(connectors));
  auto cancelled = core::on_cancelled(token);
  // first_of, not `||`: a fault escaping the loop ends the task at once
  // (logged, and reported to the join) instead of waiting for the token.
  auto first = core::first_of<"ended", "stop">(std::move(loop), std::move(cancelled));
  try {
    auto ended = co_await std::move(first);
    if (ended.is<"stop">()) co_return;
  } catch (const boost::system::system_error& e) {
    // The task itself was aborted: not an exit of the engine.
    if (e.code() == asio::error::operation_aborted) throw;
    log_engine_fault(e.what());
    throw;
  } catch (const std::exception& e) {
    log_engine_fault(e.what());
    throw;
  } catch (...) {
    log_engine_fault("unknown exception");
    throw;
  }
  // The loop has no way to end by itself; should it ever return, the clock
  // stays frozen from here on, and that is said.
  log::warn(real_clock_log_target, "lwtime-sync engine exited");
}

RealClockStart start_real_clock(asio::any_io_executor executor, const ClientConfigSource& source,
                                core::CancelToken token, StartOptions options) {
  core::TimeSource& time = options.time ? *options.time : core::real_time();
  core::RandomSource& random = options.random ? *options.random : core::system_random();
  StartSettings start = settings_at_start(source, options.hosts);

  auto engine = std::make_unique<SyncEngine>(new_engine_state(start.settings, time, random, options.hosts));
  auto snapshot = std::make_shared<clock::SnapshotCell>();
  auto clock = std::make_shared<clock::RealClock>(engine->model, snapshot);
  std::shared_ptr<PendingEnvelope> slot = engine->pending_envelope;
  Connectors connectors =
      options.connectors ? std::move(*options.connectors) : default_connectors(time, {}, {}, engine->attempt_log);

  core::Task<void> engine_task =
      core::spawn(executor, run_sync_engine_task(std::move(engine), std::move(snapshot), std::move(connectors), token));

  ConfigRefresh refresh{
      .source = source,
      .settings = std::move(start.settings),
      .current_summary = std::move(start.summary),
      .initial_backoff = config_initial_backoff,
      .offer_envelope = [slot](std::string text) { slot->offer_envelope(std::move(text)); },
      .token = token,
      .hosts = options.hosts,
  };
  core::Task<void> refresh_task =
      core::spawn(executor, run_config_refresh(std::move(refresh), time, std::move(options.refresh)));

  return RealClockStart{std::move(clock), std::move(engine_task), std::move(refresh_task)};
}

}  // namespace lw::timesync
