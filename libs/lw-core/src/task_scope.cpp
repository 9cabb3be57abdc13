/*
 * Runs named tasks and pairs each valid one with a watcher task that joins it, reports its ending
 * and cancels the root token when that ending ends the run. Waiting goes by the watchers, so a
 * task counts as finished only once its reporter has returned. The entries and names are shared
 * under mutex_, which is released before a token is cancelled, a task aborted or a watcher
 * awaited.
 */
#include "lw/core/task_scope.hpp"

#include <algorithm>
#include <iterator>

namespace lw::core {

namespace asio = boost::asio;

std::shared_ptr<TaskScope> TaskScope::make(asio::any_io_executor ex, CancelToken root, TaskEndingReporter report) {
  return std::make_shared<TaskScope>(std::move(ex), std::move(root), std::move(report));
}

TaskScope::TaskScope(asio::any_io_executor ex, CancelToken root, TaskEndingReporter report)
    : ex_(std::move(ex)), root_(std::move(root)), report_(std::move(report)) {}

ScopedTask TaskScope::spawn(std::string name, asio::awaitable<void> body, TaskOptions options) {
  Task<void> task = core::spawn(ex_, std::move(body));
  return adopt(std::move(name), std::move(task), std::move(options));
}

ScopedTask TaskScope::adopt(std::string name, Task<void> task, TaskOptions options) {
  if (!task.valid()) return ScopedTask(std::move(task));
  // A task without a stop token of its own gets the root's, so stop() on its name cancels the root
  // token.
  CancelToken stop = options.stop.value_or(root_);
  Task<void> watcher = core::spawn(ex_, watch(report_, root_, name, task, stop, options.supervision));
  std::vector<Entry> ended;  // destroyed after the unlock: a last task handle reports an unread exception
  std::lock_guard lock(mutex_);
  // Sweeps out entries whose watcher has ended, not merely their task, so that an ending still
  // being reported can be waited for. With A and C running and B ended, entries_ keeps A, C in
  // order and B moves to ended.
  auto ended_begin = std::stable_partition(entries_.begin(), entries_.end(),
                                           [](const Entry& e) { return !e.watcher.is_finished(); });
  std::move(ended_begin, entries_.end(), std::back_inserter(ended));
  entries_.erase(ended_begin, entries_.end());
  // Names stay after their entries are swept, which lets stop() tell a task that has ended from
  // one that never existed.
  names_.insert(name);
  entries_.push_back(Entry{std::move(name), std::move(stop), std::move(options), task, std::move(watcher)});
  return ScopedTask(std::move(task));
}

// Works on its parameters alone and touches no member, so it does not need the scope to stay
// alive.
asio::awaitable<void> TaskScope::watch(TaskEndingReporter report, CancelToken root, std::string name,
                                       Task<void> task, CancelToken stop, Supervision supervision) {
  const std::expected<void, TaskFailure> result = co_await task.join();
  // Read once, after the end: a task that ends because it was told to (or
  // because the root went) counts as stopped, one that ends first does not.
  const TaskEnding ending{name, result, stop.is_cancelled(), supervision};
  // Reported before the root is cancelled, so the ending that caused the run to end is reported
  // ahead of the stops it sets off.
  if (report) report(ending);
  if (ending.ends_run()) root.cancel();
}

std::vector<Task<void>> TaskScope::watchers_where(const std::function<bool(const Entry&)>& pred) const {
  std::vector<Task<void>> watchers;
  std::lock_guard lock(mutex_);
  for (const Entry& e : entries_) {
    if (pred(e)) watchers.push_back(e.watcher);
  }
  return watchers;
}

// The deadline is one budget for the whole list, not one per watcher: with 10 s given and 7 s
// spent on the first, the second gets 3 s. An empty list is finished at once.
asio::awaitable<JoinStatus> TaskScope::wait_watchers(std::vector<Task<void>> watchers, SteadyClock::duration deadline,
                                                     TimeSource& time) {
  const SteadyTime until = saturating_add(time.steady_now(), deadline);
  for (const Task<void>& watcher : watchers) {
    const SteadyClock::duration left = std::max(SteadyClock::duration::zero(), until - time.steady_now());
    auto waiting = watcher.join_for(left, time);
    if (co_await std::move(waiting) == JoinStatus::running) co_return JoinStatus::running;
  }
  co_return JoinStatus::finished;
}

asio::awaitable<JoinStatus> TaskScope::stop(std::string name, SteadyClock::duration deadline, TimeSource& time) {
  std::vector<CancelToken> tokens;
  bool known = false;
  {
    std::lock_guard lock(mutex_);
    known = names_.contains(name);
    for (const Entry& e : entries_) {
      if (e.name == name) tokens.push_back(e.stop);
    }
  }
  if (!known) co_return JoinStatus::no_such_task;
  for (const CancelToken& token : tokens) token.cancel();
  std::vector<Task<void>> watchers = watchers_where([&name](const Entry& e) { return e.name == name; });
  auto waiting = wait_watchers(std::move(watchers), deadline, time);
  co_return co_await std::move(waiting);
}

// Several entries may share a name, and each of their tasks is aborted. An unknown name does
// nothing, and nothing here waits for the tasks to end.
void TaskScope::abort(const std::string& name) {
  std::vector<Task<void>> tasks;
  {
    std::lock_guard lock(mutex_);
    for (const Entry& e : entries_) {
      if (e.name == name) tasks.push_back(e.task);
    }
  }
  for (const Task<void>& task : tasks) task.abort();
}

asio::awaitable<JoinStatus> TaskScope::wait_for_state_writers(SteadyClock::duration deadline, TimeSource& time) {
  std::vector<Task<void>> watchers = watchers_where([](const Entry& e) { return e.options.writes_state; });
  auto waiting = wait_watchers(std::move(watchers), deadline, time);
  co_return co_await std::move(waiting);
}

// Asks the task, not its watcher: a task whose ending is still being reported is no longer listed,
// though stop() would still wait for it.
std::vector<std::string> TaskScope::running() const {
  std::vector<std::string> names;
  std::lock_guard lock(mutex_);
  for (const Entry& e : entries_) {
    if (!e.task.is_finished()) names.push_back(e.name);
  }
  return names;
}

}  // namespace lw::core
