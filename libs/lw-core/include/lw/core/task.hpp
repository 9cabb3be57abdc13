#pragma once
// Tasks: a coroutine spawned on its own strand, with a handle to join it.
//
//   Task<int> task = spawn(io.get_executor(), compute(42));
//   std::expected<int, TaskFailure> r = co_await task.join();
//
// An exception escaping the task is its failure: it is kept and reported by
// join() as TaskFailure::Kind::exception, never swallowed. abort() cancels the task
// through its cancellation slot (terminal cancellation: the task's pending
// operation ends with operation_aborted); a task that ends by that error after
// abort() is reported as TaskFailure::Kind::cancelled. A task whose runtime is
// destroyed before it ends is reported as cancelled too.
//
// Dropping every handle does not stop the task: it runs on by itself. Every
// task must have an owner that joins it (lw::core::TaskScope), so the handle
// and spawn are [[nodiscard]]: a dropped one does not compile. As a last
// safety net, a task that threw and whose result nobody ever took (no
// join, no take_result) reports its exception, when its last handle goes, to
// the unjoined-failure reporter (set_unjoined_failure_reporter).
// The handle is thread-safe: join, abort and query it from any thread.
#include <exception>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include "lw/core/strandless.hpp"
#include "lw/core/time.hpp"
#include "lw/core/waiter.hpp"

namespace lw::core {

// The text of an exception: its what(), or "an exception that is no
// std::exception". The one place an exception becomes a log field.
std::string exception_text(const std::exception_ptr& exception);

// How a task or a blocking job failed, as a value.
class TaskFailure {
 public:
  enum class Kind { exception, cancelled };

  static TaskFailure threw(std::exception_ptr exception) { return TaskFailure(Kind::exception, std::move(exception)); }
  static TaskFailure cancelled() { return TaskFailure(Kind::cancelled, nullptr); }

  Kind kind() const noexcept { return kind_; }
  bool threw() const noexcept { return kind_ == Kind::exception; }
  bool is_cancelled() const noexcept { return kind_ == Kind::cancelled; }
  // The exception that escaped the task; null when cancelled.
  const std::exception_ptr& exception() const noexcept { return exception_; }
  // `task threw "<what()>"`, "task threw an exception that is no
  // std::exception", or "task was cancelled".
  std::string to_string() const;
  // The exception's text (exception_text), or "cancelled".
  std::string what() const;
  // Passes the failure on as an exception, for a caller that has no answer
  // of its own to it: the exception, or operation_aborted when cancelled.
  [[noreturn]] void rethrow() const;

 private:
  TaskFailure(Kind kind, std::exception_ptr exception) : kind_(kind), exception_(std::move(exception)) {}
  Kind kind_;
  std::exception_ptr exception_;
};

// How a bounded wait for tasks ended. `no_such_task` is an error, given only
// by TaskScope::stop for a name the scope never had.
enum class JoinStatus { finished, running, no_such_task };

// Where the exception of a task that threw and that nobody joined goes. The
// program installs one that logs it; without one it is written to standard
// error. Called on whichever thread drops the task's last reference; must
// not throw.
using UnjoinedFailureReporter = void (*)(const TaskFailure& error) noexcept;
// Installs `reporter` (null: standard error) and returns the one before.
UnjoinedFailureReporter set_unjoined_failure_reporter(UnjoinedFailureReporter reporter) noexcept;

namespace detail {

// The part of a task's shared state that does not depend on its result type.
class TaskCore : public std::enable_shared_from_this<TaskCore> {
 public:
  explicit TaskCore(boost::asio::any_io_executor strand) : strand_(std::move(strand)) {}
  virtual ~TaskCore() = default;

  // True when finished, otherwise registers `waiter` (if any).
  // The task's cancellation signal. It belongs to the spawn's completion
  // handler, so that it (and what asio parks in its slot, which holds the
  // strand) goes away with the operation; the core keeps it weakly for abort.
  struct Signal {
    boost::asio::cancellation_signal signal;  // touched only on the strand
  };

  bool poll_done(const std::shared_ptr<Waiter>& waiter);
  void request_abort();
  bool abort_requested() const;
  void set_signal(const std::shared_ptr<Signal>& signal) { signal_ = signal; }
  // How an exception that ended the task is reported.
  TaskFailure classify(std::exception_ptr exception) const;

 protected:
  mutable KitMutex mutex_;
  bool done_ = false;  // guarded by mutex_
  WaitList joiners_;   // guarded by mutex_
  // Guarded by mutex_; dropped when the task ends, since a strand must not
  // outlive its io_context and handles may.
  boost::asio::any_io_executor strand_;

 private:
  std::weak_ptr<Signal> signal_;  // set before the task starts
  bool abort_requested_ = false;             // guarded by mutex_
};

boost::asio::awaitable<void> wait_done(std::shared_ptr<TaskCore> core);
void report_unjoined_failure(const TaskFailure& error) noexcept;
boost::asio::awaitable<JoinStatus> wait_done_for(std::shared_ptr<TaskCore> core, TimeSource& time,
                                                 SteadyClock::duration d);

template <class T>
class TaskState final : public TaskCore {
 public:
  using TaskCore::TaskCore;
  TaskState(const TaskState&) = delete;
  TaskState& operator=(const TaskState&) = delete;
  ~TaskState() override {
    // No lock: nobody else holds the state any more.
    if (!taken_ && result_ && !result_->has_value() && result_->error().threw())
      report_unjoined_failure(result_->error());
  }

  void finish(std::expected<T, TaskFailure> result) {
    boost::asio::any_io_executor strand;  // released after the lock
    Wakes wakes;                          // given after the unlock
    std::lock_guard lock(mutex_);
    if (done_) return;
    result_.emplace(std::move(result));
    done_ = true;
    strand = std::move(strand_);
    joiners_.wake_all(wakes);
  }

  [[nodiscard]] std::expected<T, TaskFailure> result() {
    std::lock_guard lock(mutex_);
    taken_ = true;
    if constexpr (std::is_void_v<T> || std::is_copy_constructible_v<T>) {
      return *result_;
    } else {
      return std::move(*result_);
    }
  }

 private:
  std::optional<std::expected<T, TaskFailure>> result_;  // guarded by mutex_
  bool taken_ = false;                                   // guarded by mutex_: someone read the result
};

// Reports "cancelled" when the frame is destroyed without finishing (its
// runtime went away). A parameter of the task's frame, not a local: a frame
// destroyed before it ever ran (still queued on its strand when the runtime
// went) reports it too.
template <class T>
struct FinishGuard {
  explicit FinishGuard(std::shared_ptr<TaskState<T>> s) : state(std::move(s)) {}
  FinishGuard(FinishGuard&& other) noexcept = default;
  FinishGuard(const FinishGuard&) = delete;
  FinishGuard& operator=(const FinishGuard&) = delete;
  FinishGuard& operator=(FinishGuard&&) = delete;
  ~FinishGuard() {
    if (state) state->finish(std::unexpected(TaskFailure::cancelled()));
  }
  std::shared_ptr<TaskState<T>> state;  // null once moved from
};

template <class T>
boost::asio::awaitable<void> run_task(boost::asio::awaitable<T> body, FinishGuard<T> guard) {
  const std::shared_ptr<TaskState<T>>& state = guard.state;
  std::exception_ptr failure;
  try {
    // co_spawn runs a coroutine at once when it is called on the thread
    // that runs its executor (a new strand of a running io_context): the
    // body would start inside spawn, before the caller holds the handle
    // or has set up what the body reads. One pass through the strand's
    // queue keeps the start after spawn returns. An abort meanwhile ends
    // the task at the body's first wait, as it would a started one.
    co_await boost::asio::post(boost::asio::use_awaitable);
    if constexpr (std::is_void_v<T>) {
      co_await std::move(body);
      state->finish(std::expected<void, TaskFailure>());
    } else {
      T value = co_await std::move(body);
      state->finish(std::expected<T, TaskFailure>(std::move(value)));
    }
  } catch (...) {
    failure = std::current_exception();
  }
  // Finished once the catch has ended, as a blocking job delivers
  // (blocking_pool.hpp): a joiner on another thread, woken at once, may be
  // done with the exception before the catch would end.
  if (failure) state->finish(std::unexpected(state->classify(std::move(failure))));
}

template <class T>
struct TaskCompletion {
  std::shared_ptr<TaskState<T>> state;
  std::shared_ptr<TaskCore::Signal> signal;
  void operator()(std::exception_ptr e) {
    if (e) state->finish(std::unexpected(TaskFailure::threw(e)));
  }
};

}  // namespace detail

template <class T>
class [[nodiscard]] Task {
 public:
  Task() = default;  // an empty handle; valid() is false
  explicit Task(std::shared_ptr<detail::TaskState<T>> state) : state_(std::move(state)) {}

  bool valid() const noexcept { return state_ != nullptr; }
  bool is_finished() const { return state_->poll_done(nullptr); }

  // Waits for the task to end: its value, or how it failed. May be awaited
  // more than once when T is copyable; otherwise the first join takes the
  // value. Cancellation of the join (operation_aborted, thrown) leaves the
  // task running.
  [[nodiscard]] boost::asio::awaitable<std::expected<T, TaskFailure>> join() const { return join_state(state_); }

  // Waits at most `d` on `time` (which must outlive the wait). `running`
  // leaves the task running: it is neither aborted nor detached, and may be
  // joined again.
  boost::asio::awaitable<JoinStatus> join_for(SteadyClock::duration d, TimeSource& time = real_time()) const {
    return detail::wait_done_for(state_, time, d);
  }

  // Requests terminal cancellation of the task. Returns at once; join() tells
  // how it ended. Aborting a finished task changes nothing.
  void abort() const { state_->request_abort(); }

  // For select: true when finished, otherwise registers `waiter`.
  bool poll_done(const std::shared_ptr<detail::Waiter>& waiter) const { return state_->poll_done(waiter); }
  // The result of a finished task (as join() gives it).
  [[nodiscard]] std::expected<T, TaskFailure> take_result() const { return state_->result(); }

 private:
  [[nodiscard]] static boost::asio::awaitable<std::expected<T, TaskFailure>> join_state(std::shared_ptr<detail::TaskState<T>> state) {
    co_await detail::wait_done(state);
    co_return state->result();
  }

  std::shared_ptr<detail::TaskState<T>> state_;
};

// Spawns `body` on `strand` itself rather than on a new one: for a task
// that must run serialised with other work of one object (a connection's
// operations, which share its strand). The body starts after spawn_on
// returns (never inside it); abort() cancels it on that strand.
template <class T, class Inner>
[[nodiscard]] Task<T> spawn_on(boost::asio::strand<Inner> strand, boost::asio::awaitable<T> body) {
  auto state = std::make_shared<detail::TaskState<T>>(strand);
  auto signal = std::make_shared<detail::TaskCore::Signal>();
  state->set_signal(signal);
  boost::asio::cancellation_slot slot = signal->signal.slot();
  boost::asio::co_spawn(strand, detail::run_task<T>(std::move(body), detail::FinishGuard<T>(state)),
                        boost::asio::bind_cancellation_slot(slot, detail::TaskCompletion<T>{state, signal}));
  return Task<T>(state);
}

// Spawns `body` on a new strand of `ex` and returns its handle. The body
// starts after spawn returns (never inside it). On an io_context (the
// runtime's) the strand is a TaskStrand beside any strand `ex` is on
// (strandless.hpp).
template <class T>
[[nodiscard]] Task<T> spawn(boost::asio::any_io_executor ex, boost::asio::awaitable<T> body) {
  if (const auto io = io_executor_of(ex)) return spawn_on(boost::asio::make_strand(*io), std::move(body));
  return spawn_on(boost::asio::make_strand(ex), std::move(body));
}

// The value of a task that ended, for a caller to whom its failure is its
// own: the exception that escaped the task is rethrown, a cancelled task
// (aborted, or its runtime gone) throws operation_aborted.
template <class T>
T value_or_rethrow(std::expected<T, TaskFailure> ended) {
  if (!ended) {
    if (ended.error().threw()) std::rethrow_exception(ended.error().exception());
    throw boost::system::system_error(boost::asio::error::operation_aborted);
  }
  if constexpr (std::is_void_v<T>) {
    return;
  } else {
    return std::move(*ended);
  }
}

// The same on an execution context (an io_context), for convenience.
template <class Context, class T>
  requires std::is_convertible_v<Context&, boost::asio::execution_context&>
[[nodiscard]] Task<T> spawn(Context& context, boost::asio::awaitable<T> body) {
  return spawn(boost::asio::any_io_executor(context.get_executor()), std::move(body));
}

}  // namespace lw::core
