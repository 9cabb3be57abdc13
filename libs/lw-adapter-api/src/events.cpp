#include "lw/adapter/events.hpp"

#include <chrono>
#include <limits>

namespace lw::adapter {

std::int64_t to_service_time(std::int64_t now_ms, core::SteadyTime observed_at,
                             core::SteadyTime steady_now) noexcept {
  if (observed_at >= steady_now) return now_ms;
  // steady_clock counts nanoseconds in int64, so the difference of two valid
  // points cannot overflow unless they lie centuries apart; guard anyway.
  const auto since = steady_now.time_since_epoch().count();
  const auto then = observed_at.time_since_epoch().count();
  std::int64_t elapsed_ticks;
  if (__builtin_sub_overflow(since, then, &elapsed_ticks)) {
    elapsed_ticks = std::numeric_limits<std::int64_t>::max();
  }
  const auto elapsed_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                              core::SteadyClock::duration(elapsed_ticks))
                              .count();
  std::int64_t result;
  if (__builtin_sub_overflow(now_ms, std::int64_t(elapsed_ms), &result)) {
    return std::numeric_limits<std::int64_t>::min();
  }
  return result;
}

}  // namespace lw::adapter
