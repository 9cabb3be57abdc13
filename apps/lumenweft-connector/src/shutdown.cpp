#include "lw/app/shutdown.hpp"

#include <chrono>
#include <string>
#include <string_view>
#include <utility>

#include "lw/app/stop_watchdog.hpp"
#include "lw/app/web_start.hpp"
#include "lw/log/log.hpp"
#include "lw/media/index.hpp"

namespace lw::app {

namespace {

constexpr std::string_view kShutdownTarget = log::kProgramTarget;

boost::asio::awaitable<void> save_on_pool(std::function<void()> save, core::BlockingPool* pool) {
  auto saving = pool->run(std::move(save));
  const std::expected<void, core::TaskFailure> saved = co_await std::move(saving);
  if (!saved) saved.error().rethrow();
}

}  // namespace

void note_stage(core::JoinStatus status, std::string_view stage, core::SteadyClock::duration deadline) {
  if (status == core::JoinStatus::finished) return;
  if (status == core::JoinStatus::no_such_task) {
    // Not every run starts every stage (no media folder, no watcher); the
    // stage names are the constants the tasks were spawned under, so this
    // is never a misspelt stage that would otherwise read as stopped.
    log::debug(kShutdownTarget, "shutdown stage has no task in this run", {{"stage", std::string(stage)}});
    return;
  }
  const auto deadline_ms = std::chrono::duration_cast<std::chrono::milliseconds>(deadline).count();
  log::warn(kShutdownTarget, "shutdown stage past its deadline; left running",
            {{"stage", std::string(stage)}, {"deadline_ms", deadline_ms}});
}

RunTokens RunTokens::children_of(const core::CancelToken& root) {
  return RunTokens{root.child(), root.child(), root.child(), root.child(), root.child(), root.child()};
}

std::function<void()> hash_cache_saver(std::shared_ptr<media::MediaIndex> index) {
  return [index = std::move(index)] { index->save_hash_cache(); };
}

boost::asio::awaitable<void> shut_down_run(RunShutdown run, TrayStatusHandle tray, core::TimeSource& time,
                                           core::BlockingPool& pool) {
  core::TaskScope& scope = *run.scope;
  run.tokens.shutting_down.cancel();
  log::info(kShutdownTarget, "shutting down: adapter \u2192 driver \u2192 uplink \u2192 web UI");
  // Each stage cancels its task's token; a task past its deadline is left
  // to itself, and its ending is still reported by the scope.
  for (const std::string_view stage : {kAdapterTaskName, kDriverTaskName, kUplinkTaskName}) {
    publish_stop_stage(stage);
    auto stopping = scope.stop(std::string(stage), kStageDeadline, time);
    note_stage(co_await std::move(stopping), stage, kStageDeadline);
  }
  auto web_stage = stop_web_ui(run.scope, tray, time);  // notes its own stage
  co_await std::move(web_stage);
  scope.root().cancel();
  publish_stop_stage(kMediaWatcherTaskName);
  auto watcher_wait = scope.stop(std::string(kMediaWatcherTaskName), kWatcherDeadline, time);
  note_stage(co_await std::move(watcher_wait), kMediaWatcherTaskName, kWatcherDeadline);
  if (run.save_hash_cache) {
    scope.spawn(std::string(kHashCacheSaveTaskName), save_on_pool(std::move(run.save_hash_cache), &pool),
                {.writes_state = true});
  }
  // The cache save and the last saves of the tasks that write state files,
  // which the root's cancellation let finish: a save that hangs on a slow
  // disk is left behind after the deadline, the run still ends.
  publish_stop_stage(kStateSavesStageName);
  auto saves = scope.wait_for_state_writers(kCacheSaveDeadline, time);
  note_stage(co_await std::move(saves), kStateSavesStageName, kCacheSaveDeadline);
  log::info(kShutdownTarget, "shutdown complete");
}

}  // namespace lw::app
