/*
 * Turns round-trip times and clock offsets, both in nanoseconds, into the figures the engine acts
 * on. OffsetFilter decides when the offset has settled, OffsetFit estimates the offset at the
 * lowest round trip, and DriftTracker fits offset against time to get the frequency error.
 * MinRttWindow and RttStats track the round trips alone, the latter to set probe timeouts. Time
 * comes in as arguments, no clock is read, and after a wall-clock step the shift_offsets methods
 * move stored offsets without discarding history.
 */
#include "lw/timesync/sync/estimators.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "lw/timesync/sync/units.hpp"

namespace lw::timesync {

namespace {

constexpr std::int64_t kDriftMaxGapNs = 30'000'000'000;
constexpr double kDriftMinJumpNs = 2'000'000.0;

std::int64_t saturating_sub(std::int64_t a, std::int64_t b) noexcept { return core::saturating_difference(a, b); }

template <class T>
void keep_newest(std::vector<T>& items, std::uint64_t window) {
  if (items.size() > window) items.erase(items.begin(), items.end() - static_cast<std::ptrdiff_t>(window));
}

// The slope is in ns per second, that is ppb; the intercept is the fitted offset at t0, and s2 is
// the residual variance.
struct LineFit {
  double slope, slope_se, residual_sd, intercept, s2;
};

// Least squares of y on x over the points chosen by `use`; nullopt when Sxx <= 0.
template <class Use>
std::optional<LineFit> fit_line(const std::vector<DriftPoint>& points, std::int64_t t0, Use use) {
  // Times are taken relative to t0 and then to their mean, which keeps the doubles small and the
  // sums precise.
  double sx = 0.0, sy = 0.0;
  std::size_t n = 0;
  for (const DriftPoint& p : points) {
    if (!use(p)) continue;
    sx += units::ns_to_s(double(p.time_ns - t0));
    sy += double(p.offset_ns);
    ++n;
  }
  // The variance divides by n - 2, so three points are the least that give an error estimate.
  if (n < 3) return std::nullopt;
  const double mx = sx / double(n), my = sy / double(n);
  double sxx = 0.0, sxy = 0.0;
  for (const DriftPoint& p : points) {
    if (!use(p)) continue;
    const double dx = units::ns_to_s(double(p.time_ns - t0)) - mx;
    sxx += dx * dx;
    sxy += dx * (double(p.offset_ns) - my);
  }
  if (!(sxx > 0.0)) return std::nullopt;
  LineFit f{};
  f.slope = sxy / sxx;
  f.intercept = my - f.slope * mx;
  double ss = 0.0;
  for (const DriftPoint& p : points) {
    if (!use(p)) continue;
    const double r = double(p.offset_ns) - (f.slope * (units::ns_to_s(double(p.time_ns - t0))) + f.intercept);
    ss += r * r;
  }
  f.s2 = ss / double(n - 2);
  f.slope_se = std::sqrt(f.s2 / sxx);
  f.residual_sd = std::sqrt(f.s2);
  return f;
}

void restart_drift(DriftTracker& t, std::int64_t time_ns, std::int64_t rtt_ns, std::int64_t offset_ns) {
  t.points.assign(1, DriftPoint{time_ns, rtt_ns, offset_ns});
  t.rtt_ring.assign(1, rtt_ns);
  t.last_time = time_ns;
  t.slope = t.slope_se = t.residual_sd = 0.0;
  t.valid = false;
}

}  // namespace

std::int64_t saturating_i64(double x) noexcept {
  if (std::isnan(x)) return 0;
  // The limit is 2^63, which a double holds exactly, unlike the largest int64. Casting a value
  // outside the range would be undefined.
  if (x >= 9223372036854775808.0) return std::numeric_limits<std::int64_t>::max();
  if (x <= -9223372036854775808.0) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(x);
}

// Averages the offsets of the k shortest round trips. For (10,100), (30,500), (20,200) and k = 2,
// the result is 150. A k above the size uses all pairs.
double mean_offset_best_k(const std::vector<RttOffset>& pairs, std::uint64_t k) {
  if (pairs.empty() || k == 0) return 0.0;
  std::vector<RttOffset> sorted = pairs;
  std::stable_sort(sorted.begin(), sorted.end(), [](const RttOffset& a, const RttOffset& b) { return a.first < b.first; });
  const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(k, sorted.size()));
  double sum = 0.0;
  for (std::size_t i = 0; i < n; ++i) sum += double(sorted[i].second);
  return sum / double(n);
}

void OffsetFilter::clear() {
  previous.reset();
  pairs.clear();
  stable_run = 0;
  pushes = 0;
  estimate = 0.0;
  converged = false;
}

OffsetFilter new_offset_filter(std::uint64_t best_k, double threshold, std::uint64_t stable_count) {
  OffsetFilter f;
  f.pairs.reserve(64);
  f.best_k = best_k;
  f.threshold = threshold;
  f.stable_count = stable_count;
  return f;
}

// Until best_k pairs are held, previous stays unset, so partial averages do not count towards
// stability. With stable_count 3, the first full estimate only sets the reference and three more,
// each within the threshold of the one before, converge the filter. A later jump resets stable_run
// but not converged.
bool push_sample(OffsetFilter& f, std::int64_t rtt_ns, std::int64_t offset_ns) {
  f.pairs.emplace_back(rtt_ns, offset_ns);
  ++f.pushes;
  keep_newest(f.pairs, f.window);
  const double e = mean_offset_best_k(f.pairs, f.best_k);
  if (f.pairs.size() < f.best_k) {
    f.estimate = e;
    return false;
  }
  if (f.previous) {
    // A not-a-number difference fails the comparison and so is never stable.
    if (f.threshold > std::fabs(e - *f.previous)) {
      ++f.stable_run;
      if (f.stable_run >= f.stable_count && !f.converged) {
        f.converged = true;
        f.estimate = e;
        f.previous = e;
        return true;
      }
    } else {
      f.stable_run = 0;
    }
  }
  f.estimate = e;
  f.previous = e;
  return false;
}

OffsetFit new_offset_fit(const EngineConfig& config) {
  OffsetFit fit;
  // Fewer than three pairs cannot carry a line fit, and a window below best_k could not supply the
  // pairs to average.
  fit.window = std::max<std::uint64_t>({config.offset_fit_window, config.offset_best_k, 3});
  fit.pairs.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(fit.window, 4096)));
  fit.best_k = config.offset_best_k;
  // std::clamp keeps a not-a-number setting as it is (no comparison holds).
  double s = config.offset_smoothing;
  if (s < 0.0) s = 0.0;
  if (s > 1.0) s = 1.0;
  fit.smoothing = s;
  return fit;
}

void push_fit_pair(OffsetFit& fit, std::int64_t rtt_ns, std::int64_t offset_ns) {
  fit.pairs.emplace_back(rtt_ns, offset_ns);
  keep_newest(fit.pairs, fit.window);
}

// Fits offset against round trip and reads the line at the smallest round trip, which removes
// error that grows with delay. For (10,100), (20,200), (30,300), the means are 20 and 200 and the
// slope is 10, so the result is 200 - 100 = 100. Equal round trips give no slope, hence the
// fallback to the average.
std::optional<double> fit_offset(const OffsetFit& fit) {
  const std::size_t n = fit.pairs.size();
  if (n == 0) return std::nullopt;
  if (n < 3) return mean_offset_best_k(fit.pairs, fit.best_k);
  double sx = 0.0, sy = 0.0;
  std::int64_t x_min = fit.pairs.front().first;
  for (const auto& [x, y] : fit.pairs) {
    sx += double(x);
    sy += double(y);
    x_min = std::min(x_min, x);
  }
  const double mx = sx / double(n), my = sy / double(n);
  double sxx = 0.0, sxy = 0.0;
  for (const auto& [x, y] : fit.pairs) {
    const double dx = double(x) - mx;
    sxx += dx * dx;
    sxy += dx * (double(y) - my);
  }
  if (sxx <= 0.0) return mean_offset_best_k(fit.pairs, fit.best_k);
  return my + (double(x_min) - mx) * sxy / sxx;
}

// Each call moves the smoothed value, even without new pairs. With smoothing 0.25, a stored 100
// and a fit of 200 give 125; the first fit is taken unsmoothed.
double refit_offset(OffsetFit& fit) {
  std::optional<double> f = fit_offset(fit);
  if (!f) return fit.smoothed.value_or(0.0);
  double v = *f;
  if (fit.smoothed) v = fit.smoothing * v + (1.0 - fit.smoothing) * *fit.smoothed;
  fit.smoothed = v;
  return v;
}

double offset_at_min_rtt(const OffsetFit& fit) {
  if (fit.smoothed) return *fit.smoothed;
  return fit_offset(fit).value_or(0.0);
}

MinRttWindow new_min_rtt_window(std::uint64_t min_rtt_window_ms) {
  MinRttWindow w;
  w.window_ns = units::ms_to_ns_saturating(min_rtt_window_ms);
  return w;
}

// Keeps round trips strictly rising from front to back, so the front is the minimum. Pushing 7
// onto 5, 8 leaves 5, 7: the older 8 expires sooner and can no longer be the minimum.
void push_min_rtt(MinRttWindow& w, std::int64_t time_ns, std::int64_t rtt_ns) {
  while (!w.entries.empty() && w.entries.back().second >= rtt_ns) w.entries.pop_back();
  w.entries.emplace_back(time_ns, rtt_ns);
  while (!w.entries.empty() && saturating_sub(time_ns, w.entries.front().first) > w.window_ns) w.entries.pop_front();
  while (w.entries.size() > MinRttWindow::kMaxEntries) w.entries.pop_front();
}

std::optional<std::int64_t> min_rtt_at(const MinRttWindow& w, std::int64_t now_ns) {
  for (const auto& [t, r] : w.entries) {
    // Entries rise in round trip, so the first one still inside the window is the minimum.
    if (saturating_sub(now_ns, t) <= w.window_ns) return r;
  }
  return std::nullopt;
}

void update_rtt_stats(RttStats& s, std::int64_t rtt_ns) {
  const double r = double(rtt_ns);
  if (!s.initialised) {
    s.srtt_ns = r;
    s.rttvar_ns = r / 2.0;
    s.initialised = true;
    return;
  }
  // The variation must be updated first, as it uses the old mean. With mean 100, variation 50 and
  // a new value of 140, they become 47.5 and 105.
  s.rttvar_ns = 0.75 * s.rttvar_ns + 0.25 * std::fabs(r - s.srtt_ns);
  s.srtt_ns = 0.875 * s.srtt_ns + 0.125 * r;
}

// Allows the mean plus four variations: a first round trip of 40 ms gives 40 + 4 * 20 = 120 ms
// before the bounds apply.
std::uint64_t probe_timeout_ms(const RttStats& s, std::uint64_t floor_ms, std::uint64_t cap_ms) {
  if (!s.initialised) return cap_ms;
  // std::clamp is undefined when the lower bound exceeds the upper one, so the cap wins here.
  if (floor_ms > cap_ms) return cap_ms;
  const double t = units::ns_to_ms(s.srtt_ns + 4.0 * s.rttvar_ns);
  std::uint64_t ms;
  if (!(t > 0.0)) {
    ms = 0;
  } else if (t >= 18446744073709551616.0) {
    ms = std::numeric_limits<std::uint64_t>::max();
  } else {
    ms = static_cast<std::uint64_t>(t);
  }
  return std::clamp(ms, floor_ms, cap_ms);
}

DriftTracker new_drift_tracker(std::uint64_t drift_window, std::uint64_t drift_min_points, double drift_min_span_s,
                               double drift_target_ppm) {
  DriftTracker t;
  t.min_points = std::max<std::uint64_t>(drift_min_points, 3);
  t.window = std::max(drift_window, t.min_points);
  t.min_span_ns = saturating_i64(units::s_to_ns(drift_min_span_s));
  t.target_ppm = drift_target_ppm;
  t.points.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(std::max<std::uint64_t>(drift_window, 8), 4096)));
  return t;
}

// Both estimate and previous move, or the next push would take the step for instability and reset
// stable_run.
void OffsetFilter::shift_offsets(std::int64_t step_ns) {
  for (RttOffset& p : pairs) p.second = units::wrapping_sub(p.second, step_ns);
  estimate -= double(step_ns);
  if (previous) *previous -= double(step_ns);
}

void OffsetFit::shift_offsets(std::int64_t step_ns) {
  for (RttOffset& p : pairs) p.second = units::wrapping_sub(p.second, step_ns);
  if (smoothed) *smoothed -= double(step_ns);
}

// Moving all points equally leaves the slope and its errors unchanged, so no refit is needed.
void DriftTracker::shift_offsets(std::int64_t step_ns) {
  for (DriftPoint& p : points) p.offset_ns = units::wrapping_sub(p.offset_ns, step_ns);
}

void reset_drift_tracker(DriftTracker& t) {
  t.points.clear();
  t.rtt_ring.clear();
  t.last_time.reset();
  t.slope = t.slope_se = t.residual_sd = 0.0;
  t.valid = false;
}

void push_drift_point(DriftTracker& t, std::int64_t time_ns, std::int64_t rtt_ns, std::int64_t offset_ns) {
  if (t.last_time) {
    if (time_ns <= *t.last_time) return;
    if (saturating_sub(time_ns, *t.last_time) > kDriftMaxGapNs) {
      restart_drift(t, time_ns, rtt_ns, offset_ns);
      return;
    }
  }
  // Updated even if the sample is rejected below, so the gap is measured from the last sample
  // seen, not the last point kept.
  t.last_time = time_ns;
  t.rtt_ring.push_back(rtt_ns);
  while (t.rtt_ring.size() > t.window) t.rtt_ring.pop_front();

  if (!t.points.empty()) {
    const std::int64_t m = *std::min_element(t.rtt_ring.begin(), t.rtt_ring.end());
    // Slow round trips carry poor offsets: with a recent minimum of 10 ms, anything above 15 ms is
    // left out of the fit.
    if (double(m) * 1.5 < double(rtt_ns)) return;
    const DriftPoint& newest = t.points.back();
    const double predicted = double(newest.offset_ns) + units::ns_to_s(double(time_ns - newest.time_ns)) * t.slope;
    // The offset is compared with the line carried forward from the newest point. At a slope of
    // 1000, 10 s adds 10,000 ns; a miss of over 2 ms, or five residual deviations if larger,
    // starts a new series from this sample.
    if (std::fabs(double(offset_ns) - predicted) > std::max(5.0 * t.residual_sd, kDriftMinJumpNs)) {
      restart_drift(t, time_ns, rtt_ns, offset_ns);
      return;
    }
  }

  t.points.push_back(DriftPoint{time_ns, rtt_ns, offset_ns});
  keep_newest(t.points, t.window);
  if (t.points.size() <= 2) {
    t.valid = false;
    return;
  }
  const std::int64_t t0 = t.points.front().time_ns;
  std::optional<LineFit> first = fit_line(t.points, t0, [](const DriftPoint&) { return true; });
  if (!first) {
    t.valid = false;
    return;
  }
  LineFit chosen = *first;
  if (first->s2 > 0.0) {
    const double limit = 4.0 * first->residual_sd;
    auto inlier = [&](const DriftPoint& p) {
      const double r = double(p.offset_ns) - (first->slope * (units::ns_to_s(double(p.time_ns - t0))) + first->intercept);
      return std::fabs(r) <= limit;
    };
    std::size_t kept = 0;
    for (const DriftPoint& p : t.points) kept += inlier(p) ? 1 : 0;
    // Refits once without the outliers, if at least three points remain. A residual above four
    // deviations cannot occur with fewer than 19 points, because the variance includes that
    // residual itself.
    if (kept > 2 && kept < t.points.size()) {
      if (std::optional<LineFit> second = fit_line(t.points, t0, inlier)) chosen = *second;
    }
  }
  t.slope = chosen.slope;
  t.slope_se = chosen.slope_se;
  t.residual_sd = chosen.residual_sd;
  t.valid = true;
}

}  // namespace lw::timesync
