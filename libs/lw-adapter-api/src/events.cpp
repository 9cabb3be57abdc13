/*
 * Converts the steady-clock instant of an observation to service time by subtracting its age, in
 * whole milliseconds, from the current service time.
 */
#include "lw/adapter/events.hpp"

#include <chrono>
#include <limits>

#include "lw/core/saturating_time.hpp"

namespace lw::adapter {

std::int64_t to_service_time(std::int64_t now_ms, core::SteadyTime observed_at,
                             core::SteadyTime steady_now) noexcept {
  // Without this, an instant after steady_now would give a negative age.
  if (observed_at >= steady_now) return now_ms;
  // Far-apart points (an observation at the clock's start) saturate.
  const auto elapsed_ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(core::saturating_between(steady_now, observed_at)).count();
  return core::saturating_difference(now_ms, std::int64_t(elapsed_ms));
}

}  // namespace lw::adapter
