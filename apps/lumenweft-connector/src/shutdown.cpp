#include "lw/app/shutdown.hpp"

#include <utility>

#include <boost/asio/this_coro.hpp>

#include "lw/app/web_start.hpp"
#include "lw/log/log.hpp"
#include "lw/media/index.hpp"

namespace lw::app {

namespace {

constexpr std::string_view kShutdownTarget = log::kProgramTarget;

boost::asio::awaitable<void> save_on_pool(std::function<void()> save, core::BlockingPool* pool) {
  auto saving = pool->run(std::move(save));
  co_await std::move(saving);
}

// Cancels `token`, then gives `task` at most `deadline`; a task still running
// is left to itself.
boost::asio::awaitable<void> stop_stage(core::CancelToken token, StageTask task, core::SteadyClock::duration deadline,
                                        core::TimeSource& time) {
  token.cancel();
  auto waiting = task.ended_within(deadline, time);
  (void)co_await std::move(waiting);
}

}  // namespace

boost::asio::awaitable<bool> StageTask::ended_within(core::SteadyClock::duration d, core::TimeSource& time) const {
  if (!wait_) co_return true;
  auto waiting = wait_(d, time);
  const core::JoinStatus status = co_await std::move(waiting);
  co_return status == core::JoinStatus::finished;
}

std::function<void()> hash_cache_saver(std::shared_ptr<media::MediaIndex> index) {
  return [index = std::move(index)] { index->save_hash_cache(); };
}

boost::asio::awaitable<void> shut_down_run(RunShutdown run, TrayStatusHandle tray, core::TimeSource& time,
                                           core::BlockingPool& pool) {
  run.shutting_down.cancel();
  log::info(kShutdownTarget, "shutting down: adapter \u2192 driver \u2192 uplink \u2192 web UI");
  auto adapter_stage = stop_stage(run.adapter, run.adapter_task, kStageDeadline, time);
  co_await std::move(adapter_stage);
  auto driver_stage = stop_stage(run.driver, run.driver_task, kStageDeadline, time);
  co_await std::move(driver_stage);
  auto uplink_stage = stop_stage(run.uplink, run.uplink_supervisor, kStageDeadline, time);
  co_await std::move(uplink_stage);
  if (run.web_task.valid()) {
    auto web_stage = stop_web_ui(run.web, run.web_task, tray, time);
    co_await std::move(web_stage);
  } else {
    run.web.cancel();
  }
  run.root.cancel();
  auto watcher_wait = run.media_watcher.ended_within(kWatcherDeadline, time);
  (void)co_await std::move(watcher_wait);
  if (run.save_hash_cache) {
    // The save runs on the blocking pool; a save that hangs on a slow disk is
    // left behind after its deadline, the run still ends.
    const boost::asio::any_io_executor ex = co_await boost::asio::this_coro::executor;
    core::Task<void> save = core::spawn(ex, save_on_pool(std::move(run.save_hash_cache), &pool));
    auto save_wait = save.join_for(kCacheSaveDeadline, time);
    (void)co_await std::move(save_wait);
  }
  log::info(kShutdownTarget, "shutdown complete");
}

}  // namespace lw::app
