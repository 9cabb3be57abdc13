#pragma once
// The ordered end of a run with a player: after the stop event the run stops
// the adapter, the driver, the service link and the web UI one after another,
// each within its deadline, then cancels the root token (which tells every
// other task of the run to stop), waits a little for the media-folder
// watcher, and saves the hash cache while the tasks that write state files
// (the directive shell, the upload executor, a preserved-directive record)
// finish their last save, all within the cache save's deadline. A stage
// whose task outlives its deadline is left to itself (warn "shutdown stage
// past its deadline; left running" with the stage's name); only the web UI is
// aborted. Every task's ending, an exception included, is reported by the run's
// scope with the task's name. Log target: lumenweft_connector.
#include <chrono>
#include <functional>
#include <memory>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "lw/app/tray_status.hpp"
#include "lw/core/blocking_pool.hpp"
#include "lw/core/cancel.hpp"
#include "lw/core/task.hpp"
#include "lw/core/task_scope.hpp"
#include "lw/core/time.hpp"

namespace lw::media {
class MediaIndex;
}

namespace lw::app {

inline constexpr std::chrono::seconds kStageDeadline{5};
inline constexpr std::chrono::seconds kWatcherDeadline{2};
inline constexpr std::chrono::seconds kCacheSaveDeadline{2};

// The names under which the run's scope holds the tasks the shutdown stops
// one by one.
inline constexpr std::string_view kAdapterTaskName = "adapter";
inline constexpr std::string_view kDriverTaskName = "driver";
inline constexpr std::string_view kUplinkTaskName = "uplink task";
inline constexpr std::string_view kMediaWatcherTaskName = "media-folder watcher";
inline constexpr std::string_view kHashCacheSaveTaskName = "hash-cache save";
// The last stage: the hash-cache save and every task that writes state.
inline constexpr std::string_view kStateSavesStageName = "last saves";

// The children of the run's root token that tell one part of the run to
// stop; the shutdown cancels them in its order.
struct RunTokens {
  core::CancelToken uploads;        // the upload intake and executor
  core::CancelToken shutting_down;  // the media-folder watcher
  core::CancelToken adapter;
  core::CancelToken driver;
  core::CancelToken uplink;
  core::CancelToken web;
  static RunTokens children_of(const core::CancelToken& root);
};

// What the shutdown stops: the run's scope (whose root is the run's root
// token) holding the tasks named above and the web UI (kWebUiTaskName), and
// the tokens.
struct RunShutdown {
  std::shared_ptr<core::TaskScope> scope;
  RunTokens tokens;
  // Saves the hash cache (blocking); empty: nothing to save.
  std::function<void()> save_hash_cache;
};

// Logs a stage that is still `running` past `deadline` (warn "shutdown
// stage past its deadline; left running", `stage`, `deadline_ms`), so that a
// slow shutdown says what it waited for; a finished stage logs nothing.
void note_stage(core::JoinStatus status, std::string_view stage, core::SteadyClock::duration deadline);

// The hash-cache save of `index` for RunShutdown.
std::function<void()> hash_cache_saver(std::shared_ptr<media::MediaIndex> index);

// Runs the shutdown; logs "shutting down: adapter → driver → uplink → web UI"
// first and "shutdown complete" last.
boost::asio::awaitable<void> shut_down_run(RunShutdown run, TrayStatusHandle tray, core::TimeSource& time,
                                           core::BlockingPool& pool);

}  // namespace lw::app
