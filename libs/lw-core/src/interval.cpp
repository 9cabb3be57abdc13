#include "lw/core/interval.hpp"

#include <cassert>

namespace lw::core {

Interval::Interval(TimeSource& time, SteadyClock::duration period) : Interval(time, period, time.steady_now()) {}

Interval::Interval(TimeSource& time, SteadyClock::duration period, SteadyTime first)
    : time_(&time), period_(period), due_(first) {
  assert(period > SteadyClock::duration::zero());
}

void Interval::reset() { due_ = time_->steady_now() + period_; }

std::optional<SteadyTime> Interval::poll_tick() {
  const SteadyTime now = time_->steady_now();
  if (now < due_) return std::nullopt;
  due_ = now + period_;
  return now;
}

boost::asio::awaitable<SteadyTime> Interval::wait_tick(Interval* self) {
  for (;;) {
    if (std::optional<SteadyTime> fired = self->poll_tick()) co_return *fired;
    co_await self->time_->sleep_until(self->due_);
  }
}

}  // namespace lw::core
