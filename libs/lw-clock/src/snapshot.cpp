/*
 * Rates the accuracy of the clock from the last status the engine reported. publish_snapshot
 * stores that status with the model's offset and a time stamp, and carries forward the anchor of
 * the last converged lock. quality_from_snapshot then tries three answers in order: a fresh lock,
 * a holdover from the anchor whose uncertainty grows with time, and last a mapping of the engine
 * state. Ages use monotonic time; wall time serves to detect jumps.
 */
#include "lw/clock/snapshot.hpp"

#include <cmath>

namespace lw::clock {
namespace {

constexpr std::uint64_t fresh_lock_max_age_ms = 30'000;
constexpr std::uint64_t lock_hold_max_ms = 120'000;
constexpr double unknown_freq_uncertainty_ppm = 50.0;

std::uint64_t mono_ms_between(core::SteadyTime from, core::SteadyTime to) noexcept {
  return whole_ms_or_zero(to - from);
}

}  // namespace

double base_uncertainty_ms(std::optional<double> min_rtt_ms, double last_rtt_ms, double floor_ms) noexcept {
  // A missing, zero, negative or non-finite minimum gives way to the last round trip. Half the
  // trip is used, but at least 0.5 ms: a minimum of 3 ms gives 1.5, one of 0.4 ms gives 0.5.
  const double u = (min_rtt_ms && *min_rtt_ms > 0.0 && std::isfinite(*min_rtt_ms)) ? *min_rtt_ms : last_rtt_ms;
  return std::fmax(std::fmax(u * 0.5, 0.5), floor_ms);  // fmax drops a not-a-number operand
}

namespace {
double snapshot_base_uncertainty_ms(const ClockSnapshot& s) noexcept {
  return base_uncertainty_ms(s.min_rtt_ms, s.last_rtt_ms, s.offset_uncertainty_floor_ms);
}
}  // namespace

// Wall time must outrun monotonic time by more than 1000 ms: 2000 against 1000 is tolerated, 2001
// is not. A wall clock set back is no discontinuity.
bool discontinuity(const ClockStamp& since, const ClockStamp& now) noexcept {
  const std::uint64_t wall_ms = whole_ms_or_zero(now.wall - since.wall);
  const std::uint64_t mono_ms = whole_ms_or_zero(now.mono - since.mono);
  return wall_ms > mono_ms && wall_ms - mono_ms > 1000;
}

void publish_snapshot(SnapshotCell& cell, const ClockModel& model, const EngineStatus& status) {
  std::lock_guard guard(cell.lock_);
  const std::int64_t offset_ns = model.model_offset_ns();
  const ClockStamp stamp = model.time_base().stamp();

  // The old anchor survives a status that is not a converged lock, so a holdover can still be
  // measured from it.
  std::optional<LockAnchor> anchor = cell.snapshot_ ? cell.snapshot_->lock_anchor : std::nullopt;
  if (status.engine_state == EngineState::Locked && status.converged) {
    anchor = LockAnchor{stamp,
                        base_uncertainty_ms(status.min_rtt_ms, status.last_rtt_ms, status.offset_uncertainty_floor_ms),
                        status.freq_uncertainty_ppm};
  }
  cell.snapshot_ = ClockSnapshot{
      .min_rtt_ms = status.min_rtt_ms,
      .freq_estimate_ppm = status.freq_estimate_ppm,
      .freq_estimate_uncertainty_ppm = status.freq_estimate_uncertainty_ppm,
      .published_at = stamp,
      .last_rtt_ms = status.last_rtt_ms,
      .freq_uncertainty_ppm = status.freq_uncertainty_ppm,
      .freq_uncertainty_known = status.freq_uncertainty_known,
      .published_offset_ns = offset_ns,
      .converged = status.converged,
      .engine_state = status.engine_state,
      .offset_uncertainty_floor_ms = status.offset_uncertainty_floor_ms,
      .lock_anchor = anchor,
  };
}

ClockQuality quality_from_snapshot(const ClockSnapshot& s, bool rate_known, std::int64_t offset_ns,
                                   const ClockStamp& now) noexcept {
  const std::uint64_t age = mono_ms_between(s.published_at.mono, now.mono);
  const double freq = (s.freq_uncertainty_known && std::isfinite(s.freq_uncertainty_ppm))
                          ? s.freq_uncertainty_ppm
                          : unknown_freq_uncertainty_ppm;
  const bool same = offset_ns == s.published_offset_ns;
  // The model moved on but the snapshot describes the previous one: its
  // uncertainty says nothing about what readers now get.
  const bool stale = !same && !rate_known;

  if (s.engine_state == EngineState::Locked && s.converged && age <= fresh_lock_max_age_ms && (same || rate_known) &&
      !discontinuity(s.published_at, now)) {
    return ClockQuality{snapshot_base_uncertainty_ms(s), freq, age, LockState::Locked};
  }

  if (s.lock_anchor && !stale &&
      (s.engine_state == EngineState::Locked || s.engine_state == EngineState::Reconnecting) && s.converged &&
      !discontinuity(s.lock_anchor->at, now)) {
    const LockAnchor& a = *s.lock_anchor;
    const std::uint64_t held_ms = mono_ms_between(a.at.mono, now.mono);
    // Without a measured rate the free-running clock may drift at the
    // oscillator's tolerance (50 ppm); with one, three standard errors, at
    // least 5 ppm.
    double growth_per_ms = 50.0 * 1e-6;
    if (rate_known && std::isfinite(a.freq_uncertainty_ppm)) {
      growth_per_ms = std::fmax(3.0 * a.freq_uncertainty_ppm, 5.0) * 1e-6;
    }
    // At 50 ppm a hold of 31000 ms adds 1.55 ms to the anchor's uncertainty. Past 120000 ms the
    // state turns Lost while the uncertainty goes on growing.
    return ClockQuality{static_cast<double>(held_ms) * growth_per_ms + a.offset_uncertainty_ms, freq, held_ms,
                        held_ms <= lock_hold_max_ms ? LockState::Locked : LockState::Lost};
  }

  // Reached when neither lock rule applies, for example with a locked engine after a forward wall
  // jump.
  LockState state = LockState::Lost;
  switch (s.engine_state) {
    case EngineState::Stopped: state = LockState::Lost; break;
    case EngineState::Connecting:
    case EngineState::Calibrating: state = LockState::Acquiring; break;
    case EngineState::Locked: state = age <= lock_hold_max_ms ? LockState::Degraded : LockState::Lost; break;
    case EngineState::Reconnecting: state = LockState::Degraded; break;
  }
  const double offset_uncertainty = s.converged ? snapshot_base_uncertainty_ms(s) : 1000.0;
  // Counts from the last converged lock if there was one, even when newer snapshots followed: a
  // lock 10 s ago and a snapshot 2 s ago give 10000.
  const std::uint64_t sync_age = s.lock_anchor ? mono_ms_between(s.lock_anchor->at.mono, now.mono) : age;
  return ClockQuality{offset_uncertainty, freq, sync_age, state};
}

}  // namespace lw::clock
