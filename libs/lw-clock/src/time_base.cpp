#include "lw/clock/time_base.hpp"

namespace lw::clock {

core::SteadyTime monotonic_origin() {
  // A function-local static is initialised exactly once even when several
  // threads arrive first together; the others wait and see the same instant.
  static const core::SteadyTime origin = core::SteadyClock::now();
  return origin;
}

std::uint64_t whole_ms_or_zero(std::chrono::nanoseconds d) noexcept {
  if (d < std::chrono::nanoseconds::zero()) return 0;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
}

std::int64_t wall_ms_since_epoch(core::WallTime t) noexcept {
  const auto since = t.time_since_epoch();
  if (since < core::WallTime::duration::zero()) return 0;
  return std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
}

std::int64_t wall_ns_since_epoch(core::WallTime t) noexcept {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

TimeBase::TimeBase() : TimeBase(core::real_time(), monotonic_origin()) {}

std::int64_t TimeBase::mono_ns_at(core::SteadyTime t) const {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t - origin_).count();
}

ClockStamp TimeBase::stamp() const {
  const core::SteadyTime mono = source_->steady_now();
  return ClockStamp{source_->wall_now(), mono};
}

}  // namespace lw::clock
