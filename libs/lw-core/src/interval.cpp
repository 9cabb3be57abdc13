/*
 * Yields periodic ticks: a poll at or after the due time fires and sets the next due time from the
 * current time, so missed ticks merge into one.
 */
#include "lw/core/interval.hpp"

#include <cassert>

namespace lw::core {

SteadyTime grid_tick_near(SteadyTime t, SteadyClock::duration period) {
  assert(period > SteadyClock::duration::zero());
  const SteadyClock::duration shifted = saturating_sum(t.time_since_epoch(), period / 2);
  if (shifted == SteadyClock::duration::max()) return kNever;  // the grid's next tick lies past the clock
  SteadyClock::duration whole = shifted - shifted % period;
  if (shifted % period < SteadyClock::duration::zero()) {
    // With period 10, t = -7 shifts to -2, which % truncates to 0; this step gives -10.
    whole = saturating_sum(whole, -period);  // before the epoch: round down too
  }
  return SteadyTime(whole);
}

Interval::Interval(TimeSource& time, SteadyClock::duration period, Phase phase)
    : Interval(time, period, time.steady_now()) {
  phase_ = phase;
}

Interval::Interval(TimeSource& time, SteadyClock::duration period, SteadyTime first)
    : time_(&time), period_(period), due_(first) {
  assert(period > SteadyClock::duration::zero());
}

SteadyTime Interval::next_after(SteadyTime fired) const {
  return phase_ == Phase::on_grid ? next_grid_tick(fired, period_) : saturating_add(fired, period_);
}

void Interval::reset() { due_ = next_after(time_->steady_now()); }

std::optional<SteadyTime> Interval::poll_tick() {
  const SteadyTime now = time_->steady_now();
  if (now < due_) return std::nullopt;
  // Off the grid with period 10, due 20 and now 47, the next tick is due at 57.
  due_ = next_after(now);
  return now;
}

boost::asio::awaitable<SteadyTime> Interval::wait_tick(Interval* self) {
  for (;;) {
    if (std::optional<SteadyTime> fired = self->poll_tick()) co_return *fired;
    // The loop polls again after the sleep, since reset() may have moved the due time.
    co_await self->time_->sleep_until(self->due_);
  }
}

}  // namespace lw::core
