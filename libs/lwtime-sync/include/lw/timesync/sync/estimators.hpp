#pragma once
// The sync engine's estimators: pure arithmetic over probe samples, no I/O,
// no clock reads, no locks. The engine task alone owns them.
//
// Units: round trips and offsets are signed nanoseconds; an offset is service
// time minus local wall time (positive when the service clock is AHEAD of the
// local wall clock). Times of rounds are signed nanoseconds of the monotonic
// base (since monotonic_origin()). Estimates are doubles in nanoseconds
// unless a name says otherwise. Conversions to integers saturate.
#include <cstdint>
#include <deque>
#include <optional>
#include <utility>
#include <vector>

#include "lw/timesync/settings.hpp"
#include "lw/timesync/sync/units.hpp"

namespace lw::timesync {

// (round trip ns, offset ns)
using RttOffset = std::pair<std::int64_t, std::int64_t>;

// The mean offset of the k pairs with the smallest round trips (a stable sort:
// equal round trips keep their order, older first). 0.0 without pairs or for k 0.
double mean_offset_best_k(const std::vector<RttOffset>& pairs, std::uint64_t k);

// The mean of the best pairs of a short window and the convergence decision
// that ends calibration.
struct OffsetFilter {
  static constexpr std::uint64_t kWindow = 30;

  std::optional<double> previous;  // estimate of the previous push that had best_k pairs
  std::vector<RttOffset> pairs;    // oldest first, at most `window`
  std::uint64_t window = kWindow;
  std::uint64_t best_k = 5;
  double threshold = 500000.0;     // ns; a move strictly below it is stable
  std::uint64_t stable_count = 10;
  std::uint64_t stable_run = 0;
  std::uint64_t pushes = 0;
  double estimate = 0.0;
  bool converged = false;          // latched; only clear() resets it

  // Empties the pairs, counters, estimates and `converged`; keeps the settings.
  void clear();
  // The local wall clock stepped by `step_ns` (positive: forward): every
  // stored offset and estimate moves by -step_ns, as if measured after it.
  void shift_offsets(std::int64_t step_ns);
};

OffsetFilter new_offset_filter(std::uint64_t best_k, double threshold, std::uint64_t stable_count);

// True exactly when this push makes the filter converge (once per clearing).
bool push_sample(OffsetFilter& filter, std::int64_t rtt_ns, std::int64_t offset_ns);

// A least-squares line of offset against round trip, read at the smallest
// round trip and smoothed from fit to fit.
struct OffsetFit {
  std::optional<double> smoothed;
  std::vector<RttOffset> pairs;  // oldest first, at most `window`
  std::uint64_t window = 30;
  std::uint64_t best_k = 5;
  double smoothing = 0.2;        // weight of a new fit, within 0..1

  void clear() {
    smoothed.reset();
    pairs.clear();
  }
  // As OffsetFilter::shift_offsets.
  void shift_offsets(std::int64_t step_ns);
};

// window = max(offset_fit_window, offset_best_k, 3); smoothing limited to 0..1.
OffsetFit new_offset_fit(const EngineConfig& config);
void push_fit_pair(OffsetFit& fit, std::int64_t rtt_ns, std::int64_t offset_ns);
// The line's offset at the smallest round trip (the best-k mean for fewer than
// three pairs or equal round trips); nullopt without pairs.
std::optional<double> fit_offset(const OffsetFit& fit);
// Computes, smooths, stores and returns the estimate; without pairs returns
// the smoothed value (or 0.0) and stores nothing.
double refit_offset(OffsetFit& fit);
// The smoothed value when present, else the fit, else 0.0; stores nothing.
double offset_at_min_rtt(const OffsetFit& fit);
inline double offset_at_min_rtt_ms(const OffsetFit& fit) { return units::ns_to_ms(offset_at_min_rtt(fit)); }

// The smallest round trip seen within a time window: a deque whose round
// trips rise strictly from front to back, at most kMaxEntries entries.
struct MinRttWindow {
  static constexpr std::size_t kMaxEntries = 4096;
  std::deque<std::pair<std::int64_t, std::int64_t>> entries;  // (time ns, rtt ns)
  std::int64_t window_ns = 300'000'000'000;
};

MinRttWindow new_min_rtt_window(std::uint64_t min_rtt_window_ms);
void push_min_rtt(MinRttWindow& window, std::int64_t time_ns, std::int64_t rtt_ns);
// The round trip of the first entry from the front whose age at `now_ns` is
// at most window_ns.
std::optional<std::int64_t> min_rtt_at(const MinRttWindow& window, std::int64_t now_ns);

// Smoothed round trip and its variation (RFC 6298 weights).
struct RttStats {
  double srtt_ns = 0.0;
  double rttvar_ns = 0.0;
  bool initialised = false;
};

void update_rtt_stats(RttStats& stats, std::int64_t rtt_ns);
// The reply timeout of a round, ms: the cap before any sample, else
// (srtt + 4 x rttvar) / 1e6 truncated and limited to floor..cap. A floor above
// the cap gives the cap: the cap is the caller's hard limit.
std::uint64_t probe_timeout_ms(const RttStats& stats, std::uint64_t floor_ms, std::uint64_t cap_ms);

// The frequency of the service clock against the local monotonic clock,
// fitted over the best point of each monitoring round. `slope` is ns of
// offset per s of monotonic time (ppb; / 1000 gives ppm): positive when the
// service clock gains on the local clock (the local clock runs SLOW).
struct DriftPoint {
  std::int64_t time_ns;
  std::int64_t rtt_ns;
  std::int64_t offset_ns;
};

struct DriftTracker {
  std::optional<std::int64_t> last_time;
  std::vector<DriftPoint> points;  // oldest first, at most `window`
  std::deque<std::int64_t> rtt_ring;  // newest last, at most `window`
  std::uint64_t window = 90;
  std::uint64_t min_points = 30;
  std::int64_t min_span_ns = 60'000'000'000;
  double target_ppm = 0.5;
  double slope = 0.0;
  double slope_se = 0.0;
  double residual_sd = 0.0;
  bool valid = false;

  // As OffsetFilter::shift_offsets: moves the points' offsets; the slope,
  // a difference of offsets, does not change.
  void shift_offsets(std::int64_t step_ns);
};

// window = max(drift_window, min_points), min_points = max(drift_min_points, 3),
// min_span_ns from seconds with saturation (not-a-number gives 0).
DriftTracker new_drift_tracker(std::uint64_t drift_window, std::uint64_t drift_min_points, double drift_min_span_s,
                               double drift_target_ppm);
// Adds a point and refits. Ignored when `time_ns` is not after the last call;
// a gap over 30 s, or an offset too far from the prediction, restarts the
// tracker with this point alone; a round trip over 1.5 x the ring's minimum
// only enters the ring.
void push_drift_point(DriftTracker& tracker, std::int64_t time_ns, std::int64_t rtt_ns, std::int64_t offset_ns);
// Empties the tracker, keeping its settings.
void reset_drift_tracker(DriftTracker& tracker);

// A double converted to signed 64 bits by truncation toward zero, saturating
// at the limits; not-a-number gives 0.
std::int64_t saturating_i64(double x) noexcept;

}  // namespace lw::timesync
