#include "lw/timesync/start.hpp"

#include <utility>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "lw/clock/real_clock.hpp"
#include "lw/log/log.hpp"
#include "lw/timesync/sync/run_loop.hpp"

namespace lw::timesync {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

asio::awaitable<void> run_sync_engine_task(std::unique_ptr<SyncEngine> engine,
                                           std::shared_ptr<clock::SnapshotCell> snapshot, Connectors connectors,
                                           core::CancelToken token) {
  // Named awaitables: GCC 12 mishandles temporaries inside co_await.
  auto loop = run_loop(*engine, std::move(snapshot), std::move(connectors));
  auto cancelled = token.cancelled();
  auto first = std::move(loop) || std::move(cancelled);
  auto ended = co_await std::move(first);
  if (ended.index() == 0) log::warn(real_clock_log_target, "lwtime-sync engine exited");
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
  Connectors connectors = options.connectors ? std::move(*options.connectors) : default_connectors(time);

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
  core::spawn(executor, run_config_refresh(std::move(refresh), time, std::move(options.refresh)));

  return RealClockStart{std::move(clock), std::move(engine_task)};
}

}  // namespace lw::timesync
