#pragma once
// The owner of a run's tasks: every task is spawned into (or adopted by) a
// scope under a name, and the scope joins each one, so no task's end goes
// unseen and no exception escaping a task is lost.
//
//   auto scope = TaskScope::make(ex, root, report);
//   scope->spawn("catalogue refresh", refresh(...));
//   scope->adopt("adapter", spawn_adapter(...), {.stop = adapter_token});
//   ...
//   co_await scope->stop("adapter", 5s, time);      // one stage of a shutdown
//   root.cancel();                                  // every other task
//   co_await scope->wait_for_state_writers(2s, time);
//
// Each task has a stop token (the token that tells it to stop; the scope's
// root when none is given). When a task ends, the scope reads that token
// once and hands the ending to the reporter (which logs it; the scope itself
// cannot, it sits below logging). The scope then cancels the root, so that
// the whole run ends, when the task ended while nobody told it to stop and
//   - it threw (an exception escaped it), whatever its supervision, or
//   - it is a `lifetime` task (it must run as long as the run) and ended at
//     all.
// A task ended by abort() (cancelled) ends nothing: its owner asked for it.
//
// stop() cancels one task's stop token and waits a bounded time for it to
// end and for its ending to be reported; a task past the deadline is left
// running (abort() aborts it). wait_for_state_writers() waits a bounded time
// for the tasks spawned with `writes_state` (those whose last file write
// must land before the process ends).
//
// The scope is shared (std::shared_ptr) by whoever spawns into it: closures
// that start tasks later (a hook of the page) keep it alive. Thread-safe:
// spawn, stop and query from any thread. Destroying the scope stops nothing;
// its tasks end with their tokens or with the runtime.
#include <cstddef>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "lw/core/cancel.hpp"
#include "lw/core/task.hpp"
#include "lw/core/time.hpp"

namespace lw::core {

enum class Supervision {
  // May end at any time; only an exception outside a stop ends the run.
  failures,
  // Must run until told to stop: any end outside a stop ends the run.
  lifetime,
};

struct TaskOptions {
  // Tells the task to stop; none: the scope's root.
  std::optional<CancelToken> stop;
  Supervision supervision = Supervision::failures;
  // Its last save must complete before the process ends
  // (wait_for_state_writers).
  bool writes_state = false;
};

// How one task of a scope ended, as the reporter sees it.
struct TaskEnding {
  const std::string& name;
  const std::expected<void, TaskFailure>& result;
  bool told_to_stop = false;  // its stop token was cancelled when it ended
  Supervision supervision = Supervision::failures;

  bool threw() const { return !result && result.error().threw(); }
  // Whether this ending ends the run (the scope cancels its root).
  bool ends_run() const {
    if (told_to_stop) return false;
    if (supervision == Supervision::lifetime) return true;
    return threw();
  }
};

// The handle a scope gives back for a task it took. Unlike a bare Task it
// may be dropped: the scope owns the task, joins it and reports its ending.
class ScopedTask : public Task<void> {
 public:
  ScopedTask() = default;
  explicit ScopedTask(Task<void> task) : Task<void>(std::move(task)) {}
};

// Called once per task, on the task's watcher strand, after the task ended
// and before the root is cancelled. Must not throw.
using TaskEndingReporter = std::function<void(const TaskEnding&)>;

class TaskScope {
 public:
  static std::shared_ptr<TaskScope> make(boost::asio::any_io_executor ex, CancelToken root,
                                         TaskEndingReporter report);

  TaskScope(const TaskScope&) = delete;
  TaskScope& operator=(const TaskScope&) = delete;

  const boost::asio::any_io_executor& executor() const noexcept { return ex_; }
  const CancelToken& root() const noexcept { return root_; }

  // Spawns `body` on its own strand as the task `name`; returns its handle.
  ScopedTask spawn(std::string name, boost::asio::awaitable<void> body, TaskOptions options = {});

  // Takes a task spawned elsewhere (a component's spawn function) into the
  // scope: it is watched and reported like a spawned one. An empty handle
  // is ignored.
  ScopedTask adopt(std::string name, Task<void> task, TaskOptions options = {});

  // Cancels the stop token of every task named `name` and waits at most
  // `deadline` on `time` (which must outlive the wait) for all of them to
  // end and be reported. `running` leaves them running. A name the scope
  // never had a task of is an error, `no_such_task` at once (a misspelt
  // stage must not pass for a finished one); a known task that ended long
  // ago is `finished`.
  boost::asio::awaitable<JoinStatus> stop(std::string name, SteadyClock::duration deadline, TimeSource& time);

  // Aborts every task named `name` (terminal cancellation); returns at once.
  void abort(const std::string& name);

  // Waits at most `deadline` for every task spawned with `writes_state` to
  // end and be reported.
  boost::asio::awaitable<JoinStatus> wait_for_state_writers(SteadyClock::duration deadline, TimeSource& time);

  // The names of the tasks that have not ended (in spawn order), for tests
  // and diagnostics.
  std::vector<std::string> running() const;

  TaskScope(boost::asio::any_io_executor ex, CancelToken root, TaskEndingReporter report);

 private:
  struct Entry {
    std::string name;
    CancelToken stop;
    TaskOptions options;
    Task<void> task;
    Task<void> watcher;  // joins the task and reports it
  };

  static boost::asio::awaitable<void> watch(TaskEndingReporter report, CancelToken root, std::string name,
                                            Task<void> task, CancelToken stop, Supervision supervision);
  // Waits for every one of `watchers`, at most `deadline` in all.
  static boost::asio::awaitable<JoinStatus> wait_watchers(std::vector<Task<void>> watchers,
                                                          SteadyClock::duration deadline, TimeSource& time);
  // The watchers of the entries that `pred` picks.
  std::vector<Task<void>> watchers_where(const std::function<bool(const Entry&)>& pred) const;

  boost::asio::any_io_executor ex_;
  CancelToken root_;
  TaskEndingReporter report_;
  mutable detail::KitMutex mutex_;
  std::vector<Entry> entries_;  // guarded by mutex_; ended ones are pruned as new ones come
  // Guarded by mutex_: every name a task was ever given here (a run's task
  // names are a fixed handful), so that stop() tells an ended task from a
  // name it never had.
  std::set<std::string, std::less<>> names_;
};

}  // namespace lw::core
