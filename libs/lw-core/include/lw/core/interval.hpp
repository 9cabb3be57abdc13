#pragma once
// A periodic tick on a TimeSource. The next tick is due one period after the
// moment a tick actually fired, so a tick that comes late (the task was busy,
// the machine stalled) delays the ones after it: missed ticks are neither
// made up in a burst nor counted. A period too long for the clock (an
// outside value of years) makes the tick after the first one kNever: it
// never comes, and a wait for it never ends on its own.
//
// Used by one task at a time (not thread-safe). tick() resumes on the
// awaiting coroutine's executor; cancelling it (operation_aborted, thrown)
// consumes no tick.
#include <optional>

#include <boost/asio/awaitable.hpp>

#include "lw/core/time.hpp"

namespace lw::core {

// The tick of `period`'s grid (its whole multiples on the steady clock)
// nearest to `t`, ties going later; kNever when that lies past the clock's
// range.
SteadyTime grid_tick_near(SteadyTime t, SteadyClock::duration period);

// When a periodic check that last ran at `from` runs next: the grid tick
// nearest to one period later. Waiting for it instead of from + period keeps
// the check's rate but wakes it together with every other such check whose
// period is a multiple of its own: an idle program then wakes once per grid
// step, not once per task. A period too long for the clock gives kNever.
inline SteadyTime next_grid_tick(SteadyTime from, SteadyClock::duration period) {
  const SteadyTime later = saturating_add(from, period);
  return is_never(later) ? later : grid_tick_near(later, period);
}

class Interval {
 public:
  // How the next tick is placed after one fires: `after_firing` one period
  // after the firing (the class comment), `on_grid` at the grid tick nearest
  // to that (next_grid_tick), for checks whose phase does not matter.
  enum class Phase { after_firing, on_grid };

  // The first tick is due at once.
  Interval(TimeSource& time, SteadyClock::duration period, Phase phase = Phase::after_firing);
  // The first tick is due at `first`.
  Interval(TimeSource& time, SteadyClock::duration period, SteadyTime first);

  // Waits until a tick is due, fires it and returns the steady time it
  // fired at; the next is due `period` later. The Interval must outlive the
  // wait.
  boost::asio::awaitable<SteadyTime> tick() { return wait_tick(this); }

  // The next tick is due one period from now (on the grid: the grid tick
  // nearest to that).
  void reset();

  SteadyTime next_due() const { return due_; }
  SteadyClock::duration period() const { return period_; }
  TimeSource& time() const { return *time_; }

  // For select: fires and returns the time when a tick is due, else nullopt.
  std::optional<SteadyTime> poll_tick();

 private:
  static boost::asio::awaitable<SteadyTime> wait_tick(Interval* self);
  SteadyTime next_after(SteadyTime fired) const;

  TimeSource* time_;
  SteadyClock::duration period_;
  SteadyTime due_;
  Phase phase_ = Phase::after_firing;
};

}  // namespace lw::core
