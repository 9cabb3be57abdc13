#include "lw/clock/gated_clock.hpp"

#include <mutex>
#include <utility>

#include "lw/clock/time_base.hpp"

namespace lw::clock {

void GatedClock::install_clock(ClockHandle clock) {
  ClockHandle previous;
  {
    std::unique_lock guard(lock_);
    previous = std::exchange(installed_, std::move(clock));
  }
  // `previous` is released here, outside the lock: the old clock's destructor
  // (its last handle may be this one) must not run while readers are held up.
}

ClockHandle GatedClock::current_clock() const {
  std::shared_lock guard(lock_);
  return installed_;
}

std::int64_t GatedClock::now_ms() const {
  if (const ClockHandle clock = current_clock()) return clock->now_ms();
  return wall_ms_since_epoch(wall_.wall_now());
}

ClockQuality GatedClock::quality() const {
  if (const ClockHandle clock = current_clock()) return clock->quality();
  return default_quality();
}

bool GatedClock::is_real() const {
  std::shared_lock guard(lock_);
  return installed_ != nullptr;
}

std::optional<double> GatedClock::freq_ppm() const {
  if (const ClockHandle clock = current_clock()) return clock->freq_ppm();
  return std::nullopt;
}

}  // namespace lw::clock
