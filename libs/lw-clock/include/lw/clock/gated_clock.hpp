#pragma once
// The clock slot of a run: holds at most one installed Clock and is itself
// the Clock every subsystem reads. Empty, it answers from the local wall
// clock with the default quality; installed, it passes every operation on.
//
// Thread-safety: any thread, any time. Readers share a reader-writer lock
// that is held only to copy the handle out (never across a call into the
// installed clock), so a reader waits at most for an install in progress and
// never for network work.
#include <memory>
#include <optional>
#include <shared_mutex>

#include "lw/clock/clock.hpp"
#include "lw/core/time.hpp"

namespace lw::clock {

class GatedClock final : public Clock {
 public:
  // `wall` supplies the fallback wall clock; it must outlive the slot.
  explicit GatedClock(const core::TimeSource& wall = core::real_time()) : wall_(wall) {}

  // Replaces the installed clock (nullptr empties the slot). The handle held
  // before is released here; a reader that copied it first finishes on it.
  void install_clock(ClockHandle clock);
  // A copy of the installed handle, or nullptr when the slot is empty. The
  // copy stays usable after the slot is emptied.
  ClockHandle current_clock() const;

  // Installed clock's now_ms, else the wall clock in whole ms since the
  // epoch (0 for a wall time before 1970).
  std::int64_t now_ms() const override;
  // Installed clock's quality, else default_quality().
  ClockQuality quality() const override;
  // True exactly when a clock is installed; the installed clock is not asked.
  bool is_real() const override;
  // Installed clock's freq_ppm, else absent.
  std::optional<double> freq_ppm() const override;

 private:
  const core::TimeSource& wall_;
  mutable std::shared_mutex lock_;  // "gated clock lock"
  ClockHandle installed_;
};

}  // namespace lw::clock
