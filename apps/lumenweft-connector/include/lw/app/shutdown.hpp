#pragma once
// The ordered end of a run with a player: after the stop event the run stops
// the adapter, the driver, the service link and the web UI one after another,
// each within its deadline, then cancels the root token (which ends every
// other task of the run unawaited), waits a little for the media-folder
// watcher and saves the hash cache. A stage whose task outlives its deadline
// is left to itself; only the web UI is aborted. Log target:
// lumenweft_connector.
#include <chrono>
#include <functional>
#include <memory>

#include <boost/asio/awaitable.hpp>

#include "lw/app/tray_status.hpp"
#include "lw/core/blocking_pool.hpp"
#include "lw/core/cancel.hpp"
#include "lw/core/task.hpp"
#include "lw/core/time.hpp"

namespace lw::media {
class MediaIndex;
}

namespace lw::app {

inline constexpr std::chrono::seconds kStageDeadline{5};
inline constexpr std::chrono::seconds kWatcherDeadline{2};
inline constexpr std::chrono::seconds kCacheSaveDeadline{2};

// A task the shutdown waits for, whatever its result; empty: nothing to wait
// for (the stage only cancels its token).
class StageTask {
 public:
  StageTask() = default;
  template <class T>
  StageTask(core::Task<T> task)  // NOLINT(google-explicit-constructor): any task handle serves
      : wait_([task](core::SteadyClock::duration d, core::TimeSource& time) { return task.join_for(d, time); }) {}

  // Waits at most `d`; true when the task ended (or there is none).
  boost::asio::awaitable<bool> ended_within(core::SteadyClock::duration d, core::TimeSource& time) const;

 private:
  std::function<boost::asio::awaitable<core::JoinStatus>(core::SteadyClock::duration, core::TimeSource&)> wait_;
};

// What the shutdown stops, token by token.
struct RunShutdown {
  core::CancelToken root;
  core::CancelToken shutting_down;  // the media-folder watcher's
  core::CancelToken adapter;
  core::CancelToken driver;
  core::CancelToken uplink;
  core::CancelToken web;
  StageTask adapter_task;
  StageTask driver_task;
  StageTask uplink_supervisor;
  core::Task<void> web_task;  // empty: the web UI never started
  StageTask media_watcher;
  // Saves the hash cache (blocking); empty: nothing to save.
  std::function<void()> save_hash_cache;
};

// The hash-cache save of `index` for RunShutdown.
std::function<void()> hash_cache_saver(std::shared_ptr<media::MediaIndex> index);

// Runs the shutdown; logs "shutting down: adapter → driver → uplink → web UI"
// first and "shutdown complete" last.
boost::asio::awaitable<void> shut_down_run(RunShutdown run, TrayStatusHandle tray, core::TimeSource& time,
                                           core::BlockingPool& pool);

}  // namespace lw::app
