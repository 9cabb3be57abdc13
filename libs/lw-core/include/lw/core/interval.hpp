#pragma once
// A periodic tick on a TimeSource. The next tick is due one period after the
// moment a tick actually fired, so a tick that comes late (the task was busy,
// the machine stalled) delays the ones after it: missed ticks are neither
// made up in a burst nor counted.
//
// Used by one task at a time (not thread-safe). tick() resumes on the
// awaiting coroutine's executor; cancelling it (operation_aborted, thrown)
// consumes no tick.
#include <optional>

#include <boost/asio/awaitable.hpp>

#include "lw/core/time.hpp"

namespace lw::core {

class Interval {
 public:
  // The first tick is due at once.
  Interval(TimeSource& time, SteadyClock::duration period);
  // The first tick is due at `first`.
  Interval(TimeSource& time, SteadyClock::duration period, SteadyTime first);

  // Waits until a tick is due, fires it and returns the steady time it
  // fired at; the next is due `period` later. The Interval must outlive the
  // wait.
  boost::asio::awaitable<SteadyTime> tick() { return wait_tick(this); }

  // The next tick is due one period from now.
  void reset();

  SteadyTime next_due() const { return due_; }
  SteadyClock::duration period() const { return period_; }
  TimeSource& time() const { return *time_; }

  // For select: fires and returns the time when a tick is due, else nullopt.
  std::optional<SteadyTime> poll_tick();

 private:
  static boost::asio::awaitable<SteadyTime> wait_tick(Interval* self);

  TimeSource* time_;
  SteadyClock::duration period_;
  SteadyTime due_;
};

}  // namespace lw::core
