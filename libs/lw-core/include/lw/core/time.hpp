#pragma once
// The injectable time source: every component that reads the time or waits
// takes a TimeSource&, so that back-off, deadlines, ticks and long waits are
// tested on virtual time without sleeping.
#include <chrono>
#include <memory>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "lw/core/saturating_time.hpp"

namespace lw::core {

using WallClock = std::chrono::system_clock;
using SteadyClock = std::chrono::steady_clock;
using WallTime = WallClock::time_point;      // for timestamps shown or sent
using SteadyTime = SteadyClock::time_point;  // for intervals and deadlines

class TimeSource {
 public:
  virtual ~TimeSource() = default;

  virtual WallTime wall_now() const = 0;
  virtual SteadyTime steady_now() const = 0;

  // Suspends the calling coroutine until steady_now() >= deadline: true. A
  // deadline of kNever is never reached: only cancellation ends the sleep.
  // Cancellation: honours the awaiting operation's cancellation slot (so it
  // works under `||`, select and CancelToken); a cancelled sleep returns
  // false, without an exception, so that a sleep that loses a race (the
  // usual end of a time limit) costs no unwinding. The caller decides what a
  // cancellation means; a coroutine that was cancelled throws at its next
  // co_await anyway. Resumes on the awaiting coroutine's executor.
  virtual boost::asio::awaitable<bool> try_sleep_until(SteadyTime deadline) = 0;

  // As try_sleep_until, but a cancelled sleep throws
  // boost::system::system_error(asio::error::operation_aborted): for a task
  // that sleeps and must end when it is stopped.
  boost::asio::awaitable<void> sleep_until(SteadyTime deadline);

  // A duration too long for the clock sleeps until kNever: it never ends on
  // its own.
  boost::asio::awaitable<void> sleep_for(SteadyClock::duration d) {
    return sleep_until(saturating_add(steady_now(), d));
  }
};

// The real clocks; sleeps on an asio steady_timer. Thread-safe, stateless.
TimeSource& real_time();

}  // namespace lw::core
