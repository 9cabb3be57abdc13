#pragma once
// The clock snapshot: the engine's summary for the clock quality, written by
// the engine at each status publication and read by RealClock under one
// mutex ("clock snapshot lock"). Also the quality rule itself, as a pure
// function of a snapshot, the model's state and the current stamp.
#include <cstdint>
#include <mutex>
#include <optional>

#include "lw/clock/clock.hpp"
#include "lw/clock/model.hpp"
#include "lw/clock/time_base.hpp"

namespace lw::clock {

// The engine's state as it publishes it, one byte.
enum class EngineState : std::uint8_t {
  Stopped = 0,
  Connecting = 1,
  Calibrating = 2,
  Locked = 3,
  Reconnecting = 4,
};

// What the engine hands to publish_snapshot, built fresh for each publication.
struct EngineStatus {
  std::optional<double> min_rtt_ms;                     // smallest round trip in the offset-fit window, ms
  std::optional<double> freq_estimate_ppm;              // fitted frequency, ppm; present while the fit is valid
  std::optional<double> freq_estimate_uncertainty_ppm;  // its standard error, ppm; present with the estimate
  double last_rtt_ms = 0.0;                             // newest sample's round trip, ms (0.0 without samples)
  double freq_uncertainty_ppm = 0.0;                    // may be infinite
  bool freq_uncertainty_known = false;                  // good enough to report
  bool converged = false;                               // the offset estimator has converged
  EngineState engine_state = EngineState::Stopped;
  // What the engine knows its published offset cannot beat, ms: the offset
  // uncertainty is never reported below it.
  double offset_uncertainty_floor_ms = 0.0;
};

// The last publication made while locked and converged.
struct LockAnchor {
  ClockStamp at;
  double offset_uncertainty_ms;
  double freq_uncertainty_ppm;  // as published; possibly infinite
};

struct ClockSnapshot {
  std::optional<double> min_rtt_ms;
  std::optional<double> freq_estimate_ppm;
  std::optional<double> freq_estimate_uncertainty_ppm;
  ClockStamp published_at;
  double last_rtt_ms = 0.0;
  double freq_uncertainty_ppm = 0.0;
  bool freq_uncertainty_known = false;
  std::int64_t published_offset_ns = 0;  // model offset_ns when written
  bool converged = false;
  EngineState engine_state = EngineState::Stopped;
  double offset_uncertainty_floor_ms = 0.0;
  std::optional<LockAnchor> lock_anchor;
};

// The shared, mutex-guarded optional snapshot. Empty until the first
// publication; the lock anchor, once set, is never cleared.
class SnapshotCell {
 public:
  // A copy of the current snapshot (nullopt before the first publication).
  std::optional<ClockSnapshot> load() const {
    std::lock_guard guard(lock_);
    return snapshot_;
  }

 private:
  friend void publish_snapshot(SnapshotCell&, const ClockModel&, const EngineStatus&);
  friend class RealClock;
  mutable std::mutex lock_;  // "clock snapshot lock"
  std::optional<ClockSnapshot> snapshot_;
};

// The engine's publication step: under the lock, reads the model's
// offset_ns, then stamps the time (monotonic, then wall), moves the lock
// anchor when the status is Locked and converged, and writes every field.
void publish_snapshot(SnapshotCell& cell, const ClockModel& model, const EngineStatus& status);

// max(u x 0.5, 0.5, floor_ms) ms with u = min_rtt_ms when present, > 0 and
// finite, else last_rtt_ms. A not-a-number last_rtt_ms or floor_ms counts
// as absent.
double base_uncertainty_ms(std::optional<double> min_rtt_ms, double last_rtt_ms, double floor_ms = 0.0) noexcept;

// Whether the wall clock moved more than 1000 ms further than the monotonic
// clock between `since` and `now` (a wall clock that went back counts as no
// wall progress).
bool discontinuity(const ClockStamp& since, const ClockStamp& now) noexcept;

// The quality rule for a present snapshot: a fresh lock, else a holdover from
// the lock anchor, else the engine state's mapping. `rate_known` and
// `offset_ns` are the model's, read with `now` under the snapshot lock.
ClockQuality quality_from_snapshot(const ClockSnapshot& snapshot, bool rate_known, std::int64_t offset_ns,
                                   const ClockStamp& now) noexcept;

}  // namespace lw::clock
