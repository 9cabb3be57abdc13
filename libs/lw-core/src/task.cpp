/*
 * Describes and rethrows task failures, requests aborts and lets coroutines wait for a task's end.
 * TaskCore keeps the done flag, the abort flag and the joiners under one mutex; a waiting
 * coroutine files a Waiter there, parks, and asks again after each wake.
 */
#include "lw/core/task.hpp"

#include <atomic>
#include <cstdio>

#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/system/system_error.hpp>

namespace lw::core {

namespace asio = boost::asio;

std::string exception_text(const std::exception_ptr& exception) {
  try {
    std::rethrow_exception(exception);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
  }
  return "an exception that is no std::exception";
}

// A std::exception's text is quoted, the fallback text is not: task threw "disk full", but task
// threw an exception that is no std::exception.
std::string TaskFailure::to_string() const {
  if (kind_ == Kind::cancelled) return "task was cancelled";
  try {
    std::rethrow_exception(exception_);
  } catch (const std::exception& e) {
    return std::string("task threw \"") + e.what() + "\"";
  } catch (...) {
  }
  return "task threw " + exception_text(exception_);
}

std::string TaskFailure::what() const { return kind_ == Kind::cancelled ? "cancelled" : exception_text(exception_); }

void TaskFailure::rethrow() const {
  if (exception_) std::rethrow_exception(exception_);
  throw boost::system::system_error(asio::error::operation_aborted);
}

namespace {

std::atomic<UnjoinedFailureReporter> unjoined_failure_reporter{nullptr};

}  // namespace

UnjoinedFailureReporter set_unjoined_failure_reporter(UnjoinedFailureReporter reporter) noexcept {
  return unjoined_failure_reporter.exchange(reporter);
}

namespace detail {

void report_unjoined_failure(const TaskFailure& error) noexcept {
  if (UnjoinedFailureReporter reporter = unjoined_failure_reporter.load()) {
    reporter(error);
    return;
  }
  // Building the line may throw for lack of memory, and an exception leaving this noexcept
  // function would end the process.
  try {
    const std::string line = "a task that nobody joined ended: " + error.to_string() + "\n";
    std::fputs(line.c_str(), stderr);
  } catch (...) {
  }
}

// The flag is read and the waiter filed under one lock, so an end recorded under that lock cannot
// fall between the two. A null waiter only asks.
bool TaskCore::poll_done(const std::shared_ptr<Waiter>& waiter) {
  std::lock_guard lock(mutex_);
  if (done_) return true;
  if (waiter) joiners_.add(waiter);
  return false;
}

void TaskCore::request_abort() {
  asio::any_io_executor strand;
  {
    std::lock_guard lock(mutex_);
    if (done_) return;
    abort_requested_ = true;
    strand = strand_;
  }
  // Posted because a cancellation signal is not thread-safe: it is emitted on the task's strand,
  // or not at all once the signal is gone.
  asio::post(strand, [weak = signal_] {
    if (auto signal = weak.lock()) signal->signal.emit(asio::cancellation_type::terminal);
  });
}

bool TaskCore::abort_requested() const {
  std::lock_guard lock(mutex_);
  return abort_requested_;
}

// An operation_aborted error counts as cancellation only after an abort was requested; the same
// error from a timer the body cancelled itself is reported as thrown.
TaskFailure TaskCore::classify(std::exception_ptr exception) const {
  if (abort_requested()) {
    try {
      std::rethrow_exception(exception);
    } catch (const boost::system::system_error& e) {
      if (e.code() == asio::error::operation_aborted) return TaskFailure::cancelled();
    } catch (...) {
    }
  }
  return TaskFailure::threw(std::move(exception));
}

asio::awaitable<void> wait_done(std::shared_ptr<TaskCore> core) {
  asio::any_io_executor ex = co_await asio::this_coro::executor;
  for (;;) {
    // A waiter can be woken only once, so each pass needs a new one.
    std::shared_ptr<Waiter> waiter = make_waiter(ex);
    if (core->poll_done(waiter)) co_return;
    co_await wait(waiter);
  }
}

asio::awaitable<JoinStatus> wait_done_for(std::shared_ptr<TaskCore> core, TimeSource& time, SteadyClock::duration d) {
  asio::any_io_executor ex = co_await asio::this_coro::executor;
  const SteadyTime deadline = saturating_add(time.steady_now(), d);
  for (;;) {
    std::shared_ptr<Waiter> waiter = make_waiter(ex);
    // Asked before the clock, so a finished task gives finished even when d is zero.
    if (core->poll_done(waiter)) co_return JoinStatus::finished;
    if (time.steady_now() >= deadline) co_return JoinStatus::running;
    co_await wait_until(waiter, time, deadline);
  }
}

}  // namespace detail
}  // namespace lw::core
