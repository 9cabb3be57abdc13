/*
 * Checks the estimators that turn round trips and clock offsets into a filtered offset, a smoothed
 * offset, a minimum round trip, a probe timeout and a drift slope. The stateful ones are plain
 * structs fed one sample at a time by free functions, and the tests read their public fields
 * between the pushes, so the order and number of pushes is part of each expectation. Times are
 * passed in as plain numbers, so nothing here sleeps or reads a clock. A forward step of the wall
 * clock lowers stored offsets by the same amount, which shift_offsets must apply to each place an
 * offset is kept.
 */
#include "lw/timesync/sync/estimators.hpp"

#include <cmath>
#include <cstdlib>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace lw::timesync {
namespace {

// --- mean_offset_best_k ---------------------------------------------------

struct BestKCase {
  const char* name;
  // Each pair holds the round trip first and the offset second, with the oldest pair in front;
  // that order decides ties.
  std::vector<RttOffset> pairs;
  std::uint64_t k;
  double want;
};
// GoogleTest finds this overload by argument-dependent lookup and prints the case name in failures
// instead of the raw bytes of the struct.
void PrintTo(const BestKCase& c, std::ostream* os) { *os << c.name; }

class BestKTest : public ::testing::TestWithParam<BestKCase> {};

TEST_P(BestKTest, MeanOfLowestRoundTrips) {
  const BestKCase& c = GetParam();
  EXPECT_DOUBLE_EQ(mean_offset_best_k(c.pairs, c.k), c.want);
}

// In the first case the two lowest round trips are the 5s, so the result is (200 + 300) / 2 = 250
// and the pair at 10 is left out. The name function feeds the test names, so each name must be
// unique and hold only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Estimators, BestKTest,
    ::testing::Values(BestKCase{"EqualRoundTripsKeepTheirOrder", {{10, 100}, {5, 200}, {5, 300}}, 2, 250.0},
                      BestKCase{"StableSortPrefersOlderOnTie", {{5, 1}, {5, 2}, {5, 3}}, 1, 1.0},
                      BestKCase{"KZeroGivesZero", {{10, 100}}, 0, 0.0},
                      BestKCase{"NoPairsGivesZero", {}, 5, 0.0},
                      BestKCase{"KBeyondCountAveragesAll", {{1, 10}, {2, 20}}, 9, 15.0}),
    [](const auto& info) { return std::string(info.param.name); });

// --- OffsetFilter ---------------------------------------------------------

TEST(OffsetFilterTest, ConvergesOnTheFifteenthPushOnlyOnce) {
  // The arguments are the number of best pairs, the stability threshold in ns and the run of
  // stable pushes needed. Five pushes give the first estimate and ten stable ones must follow,
  // hence the fifteenth.
  OffsetFilter f = new_offset_filter(5, 500000.0, 10);
  for (int i = 1; i <= 4; ++i) EXPECT_FALSE(push_sample(f, 1000, 1000 * i)) << i;
  EXPECT_FALSE(f.previous.has_value());
  // The five offsets average (1000 + 2000 + 3000 + 4000 + 1000) / 5 = 2200. Later pairs have the
  // same round trip and lose the tie to these older ones, so the estimate stays at 2200 and each
  // further push counts as stable.
  EXPECT_FALSE(push_sample(f, 1000, 1000));  // the 5th sets previous
  ASSERT_TRUE(f.previous.has_value());
  for (int i = 6; i <= 14; ++i) EXPECT_FALSE(push_sample(f, 1000, 1000)) << i;
  EXPECT_TRUE(push_sample(f, 1000, 1000));  // 15th
  EXPECT_TRUE(f.converged);
  // A true result marks the moment of convergence, not the state, so a caller that needs the state
  // later has to read converged.
  for (int i = 0; i < 5; ++i) EXPECT_FALSE(push_sample(f, 1000, 1000));  // stable but already converged
  EXPECT_EQ(f.pushes, 20u);
}

TEST(OffsetFilterTest, WallStepShiftsEveryStoredOffsetAndEstimate) {
  OffsetFilter f = new_offset_filter(1, 500000.0, 10);
  push_sample(f, 10, 1'000);
  push_sample(f, 20, 3'000);  // previous and estimate both set
  // Both values are copied first because shift_offsets changes the filter in place. With one best
  // pair they come from the round trip of 10, so 1000 becomes 700.
  const double estimate = f.estimate;
  const double previous = *f.previous;
  f.shift_offsets(300);  // the wall clock jumped 300 ns forward
  EXPECT_EQ(f.pairs, (std::vector<RttOffset>{{10, 700}, {20, 2'700}}));
  EXPECT_DOUBLE_EQ(f.estimate, estimate - 300.0);
  EXPECT_DOUBLE_EQ(*f.previous, previous - 300.0);
  EXPECT_EQ(f.pushes, 2u);  // counters are no offsets
}

TEST(OffsetFilterTest, MoveOfExactlyTheThresholdResetsTheRun) {
  OffsetFilter f = new_offset_filter(1, 500.0, 10);
  push_sample(f, 10, 0);
  push_sample(f, 10, 100);  // estimate (best 1 = oldest of equal rtt) stays 0: stable
  EXPECT_EQ(f.stable_run, 1u);
  // The stability test is strictly less than the threshold: |500 - 0| is not below 500, so the run
  // falls from 1 to 0 while the new estimate is still taken over.
  push_sample(f, 5, 500);  // best pair now the one at rtt 5: moves by exactly 500
  EXPECT_EQ(f.stable_run, 0u);
  EXPECT_DOUBLE_EQ(f.estimate, 500.0);
}

TEST(OffsetFilterTest, ThirtyFirstPairDropsTheOldest) {
  OffsetFilter f = new_offset_filter(5, 500000.0, 10);
  // The first pair is both the oldest and the one with the lowest round trip, so its loss shows
  // that pairs leave by age and not by quality.
  for (int i = 0; i < 31; ++i) push_sample(f, 100 + i, i);
  ASSERT_EQ(f.pairs.size(), 30u);
  EXPECT_EQ(f.pairs.front(), (RttOffset{101, 1}));
}

TEST(OffsetFilterTest, NotANumberIsNeverStable) {
  // Comparisons with NaN are false, so no move is ever below this threshold. The needed run is 1,
  // so a single push wrongly taken as stable would already report convergence.
  OffsetFilter f = new_offset_filter(1, std::numeric_limits<double>::quiet_NaN(), 1);
  for (int i = 0; i < 5; ++i) EXPECT_FALSE(push_sample(f, 10, 0));
  EXPECT_EQ(f.stable_run, 0u);
}

// --- OffsetFit ------------------------------------------------------------

OffsetFit fit_with(std::vector<RttOffset> pairs) {
  // Default settings apply, and the pairs are pushed without a refit, so the smoothed value is
  // still unset when a test makes its first refit_offset call.
  OffsetFit fit = new_offset_fit(EngineConfig{});
  for (auto [r, o] : pairs) push_fit_pair(fit, r, o);
  return fit;
}

struct RefitCase {
  const char* name;
  std::vector<RttOffset> pairs;
  double want;
};
void PrintTo(const RefitCase& c, std::ostream* os) { *os << c.name; }
class RefitTest : public ::testing::TestWithParam<RefitCase> {};

// A first refit has no earlier smoothed value to blend with, so it returns the raw estimate and
// each case checks the fit alone.
TEST_P(RefitTest, FirstRefit) {
  OffsetFit fit = fit_with(GetParam().pairs);
  EXPECT_DOUBLE_EQ(refit_offset(fit), GetParam().want);
}

// Two pairs are too few for a line and give the mean. Equal round trips have no spread to divide
// by, so the mean is used there too. Otherwise a line is read at the smallest round trip: offsets
// 1000, 1300 and 1600 at 100, 200 and 300 have slope 3, which gives 1000 at 100 in whatever order
// the pairs came.
INSTANTIATE_TEST_SUITE_P(
    Estimators, RefitTest,
    ::testing::Values(RefitCase{"TwoPairsUseBestKMean", {{100, 1000}, {200, 3000}}, 2000.0},
                      RefitCase{"EqualRoundTripsFallBackToMean", {{100, 10}, {100, 20}, {100, 30}}, 20.0},
                      RefitCase{"LineReadAtSmallestRoundTrip", {{100, 1000}, {200, 1100}, {300, 1200}}, 1000.0},
                      RefitCase{"SlopedLineOutOfOrder", {{300, 1600}, {100, 1000}, {200, 1300}}, 1000.0}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(OffsetFitTest, SmoothsWithTheDefaultWeight) {
  OffsetFit fit = fit_with({{100, 0}});
  EXPECT_DOUBLE_EQ(refit_offset(fit), 0.0);
  // Clearing the pairs takes the old offset out of the line but leaves the smoothed 0 in place.
  // The new line reads 1000, and a weight of 0.2 gives 0.8 * 0 + 0.2 * 1000 = 200.
  fit.pairs.clear();
  for (auto [r, o] : std::vector<RttOffset>{{100, 1000}, {200, 1100}, {300, 1200}}) push_fit_pair(fit, r, o);
  EXPECT_DOUBLE_EQ(refit_offset(fit), 200.0);
}

TEST(OffsetFitTest, WallStepShiftsThePairsAndTheSmoothedValue) {
  OffsetFit fit = fit_with({{100, 500}});
  refit_offset(fit);
  // The shift is subtracted, so a step back raises the offsets: 500 - (-1000) = 1500. If the
  // smoothed value were left out, the next refit would blend values from two different wall
  // clocks.
  fit.shift_offsets(-1'000);  // the wall clock jumped 1 us back
  EXPECT_EQ(fit.pairs, (std::vector<RttOffset>{{100, 1'500}}));
  EXPECT_DOUBLE_EQ(offset_at_min_rtt(fit), 1'500.0);
}

TEST(OffsetFitTest, OffsetAtMinRttKeepsTheSmoothedValueUntilRefit) {
  OffsetFit fit = fit_with({{100, 500}});
  refit_offset(fit);
  // This pair has the smallest round trip so far, yet it must not show before the next refit. The
  // second check reads the same 500 ns as 0.0005 ms.
  push_fit_pair(fit, 50, 9000);
  EXPECT_DOUBLE_EQ(offset_at_min_rtt(fit), 500.0);
  EXPECT_DOUBLE_EQ(offset_at_min_rtt_ms(fit), 0.0005);
}

TEST(OffsetFitTest, EmptyFitReturnsZeroAndStoresNothing) {
  OffsetFit fit = new_offset_fit(EngineConfig{});
  EXPECT_DOUBLE_EQ(refit_offset(fit), 0.0);
  // The zero for an empty fit is not stored, since a stored zero would be blended into the first
  // real estimate and pull it toward 0.
  EXPECT_FALSE(fit.smoothed.has_value());
  EXPECT_DOUBLE_EQ(offset_at_min_rtt(fit), 0.0);
}

TEST(OffsetFitTest, WindowAndSmoothingFromSettings) {
  EngineConfig c;
  // A window of 1 is raised to 3, and the smoothing weight is clamped to the range 0 to 1, so 7.0
  // becomes 1 and -1.0 becomes 0.
  c.offset_fit_window = 1;
  c.offset_best_k = 2;
  c.offset_smoothing = 7.0;
  OffsetFit fit = new_offset_fit(c);
  EXPECT_EQ(fit.window, 3u);
  EXPECT_EQ(fit.smoothing, 1.0);
  c.offset_smoothing = -1.0;
  EXPECT_EQ(new_offset_fit(c).smoothing, 0.0);
  // The earlier fit keeps its window of 3 although c has changed since. Pushing 0 to 4 leaves 2, 3
  // and 4.
  for (int i = 0; i < 5; ++i) push_fit_pair(fit, i, i);
  EXPECT_EQ(fit.pairs.size(), 3u);
  EXPECT_EQ(fit.pairs.front().first, 2);
}

// --- MinRttWindow ---------------------------------------------------------

TEST(MinRttWindowTest, KeepsRisingRoundTripsAndAgesOutTheFront) {
  MinRttWindow w = new_min_rtt_window(1);  // 1 ms
  // The entries rise in both time and round trip, so the front is the minimum. The 40 removes the
  // older, larger 50, which can never be the minimum again; the 45 stays because it takes over
  // once the 40 has aged out.
  push_min_rtt(w, 0, 50);
  push_min_rtt(w, 1, 40);
  push_min_rtt(w, 2, 45);
  ASSERT_EQ(w.entries.size(), 2u);
  EXPECT_EQ(w.entries[0], (std::pair<std::int64_t, std::int64_t>{1, 40}));
  EXPECT_EQ(w.entries[1], (std::pair<std::int64_t, std::int64_t>{2, 45}));
  EXPECT_EQ(min_rtt_at(w, 2), 40);
  // The entry at time 1 is now 1,000,001 ns old and leaves. The one at time 2 is exactly 1,000,000
  // ns old, which is still inside the window.
  push_min_rtt(w, 1'000'002, 60);  // more than 1 ms after (1, 40)
  ASSERT_EQ(w.entries.front().second, 45);
  EXPECT_EQ(min_rtt_at(w, 1'000'002), 45);
  // Even the newest entry is almost 4 ms old here, and the answer is no value rather than a stale
  // minimum.
  EXPECT_EQ(min_rtt_at(w, 5'000'000), std::nullopt);
}

TEST(MinRttWindowTest, BoundedAndSaturatingWindow) {
  // The window is given in ms and kept in ns, so a huge setting would overflow when multiplied; it
  // is held at the largest int64 instead.
  EXPECT_EQ(new_min_rtt_window(std::numeric_limits<std::uint64_t>::max()).window_ns,
            std::numeric_limits<std::int64_t>::max());
  MinRttWindow w = new_min_rtt_window(300000);
  // Rising round trips let no entry replace another and 5000 ns is far inside the window, so the
  // size cap alone drops entries. The 904 oldest go, and the front is 904.
  for (int i = 0; i < 5000; ++i) push_min_rtt(w, i, i);
  EXPECT_EQ(w.entries.size(), MinRttWindow::kMaxEntries);
  EXPECT_EQ(w.entries.front().second, 5000 - 4096);
}

// --- RttStats and probe_timeout_ms ----------------------------------------

TEST(RttStatsTest, FirstSampleAndRfcWeights) {
  RttStats s;
  update_rtt_stats(s, 40'000'000);
  EXPECT_DOUBLE_EQ(s.srtt_ns, 40'000'000.0);
  EXPECT_DOUBLE_EQ(s.rttvar_ns, 20'000'000.0);
  // The variation is updated from the old mean: |40 - 80| = 40 ms gives 25 ms, and then the mean
  // becomes 45 ms. Updating the mean first would give a smaller deviation and a different result.
  update_rtt_stats(s, 80'000'000);
  EXPECT_DOUBLE_EQ(s.rttvar_ns, 0.75 * 20e6 + 0.25 * 40e6);
  EXPECT_DOUBLE_EQ(s.srtt_ns, 0.875 * 40e6 + 0.125 * 80e6);
}

struct TimeoutCase {
  const char* name;
  RttStats stats;
  // The limits and the result are in ms, while the statistics are in ns.
  std::uint64_t floor, cap, want;
};
void PrintTo(const TimeoutCase& c, std::ostream* os) { *os << c.name; }
class ProbeTimeoutTest : public ::testing::TestWithParam<TimeoutCase> {};

TEST_P(ProbeTimeoutTest, Limits) {
  const TimeoutCase& c = GetParam();
  EXPECT_EQ(probe_timeout_ms(c.stats, c.floor, c.cap), c.want);
}

// Without a sample the result is the cap, not the floor that a mean of zero would suggest. The cap
// is applied after the floor, so it wins when the two are crossed: a floor of 400 and a cap of 300
// give 300. Fractions are cut off, so 600.9 ms becomes 600.
INSTANTIATE_TEST_SUITE_P(
    Estimators, ProbeTimeoutTest,
    ::testing::Values(TimeoutCase{"BeforeAnySampleIsTheCap", RttStats{}, 400, 5000, 5000},
                      TimeoutCase{"RaisedToTheFloor", RttStats{10e6, 5e6, true}, 400, 5000, 400},
                      TimeoutCase{"LimitedToTheCap", RttStats{2e9, 1e9, true}, 400, 5000, 5000},
                      TimeoutCase{"InsideTheRangeTruncates", RttStats{600.9e6, 0.0, true}, 400, 5000, 600},
                      TimeoutCase{"NotANumberGoesToTheFloor",
                                  RttStats{std::numeric_limits<double>::quiet_NaN(), 0.0, true}, 400, 5000, 400},
                      TimeoutCase{"HugeSaturatesToTheCap", RttStats{1e300, 0.0, true}, 400, 5000, 5000},
                      TimeoutCase{"FloorAboveCapGivesTheCap", RttStats{10e6, 5e6, true}, 400, 300, 300}),
    [](const auto& info) { return std::string(info.param.name); });

// --- DriftTracker ---------------------------------------------------------

constexpr std::int64_t kSec = 1'000'000'000;

// Window of 90 points, 30 points minimum, a span of 60 s and a target of 0.5 ppm. The minimum does
// not gate the fit itself, which is valid from three points on.
DriftTracker tracker() { return new_drift_tracker(90, 30, 60.0, 0.5); }

TEST(DriftTrackerTest, SettingsFromConfiguration) {
  // The minimum of 1 is raised to 3 and the window of 2 is then raised to hold that many. A NaN
  // span becomes 0, and one too large for int64 nanoseconds saturates.
  DriftTracker t = new_drift_tracker(2, 1, std::numeric_limits<double>::quiet_NaN(), 0.5);
  EXPECT_EQ(t.min_points, 3u);
  EXPECT_EQ(t.window, 3u);
  EXPECT_EQ(t.min_span_ns, 0);
  EXPECT_EQ(new_drift_tracker(90, 30, 1e30, 0.5).min_span_ns, std::numeric_limits<std::int64_t>::max());
}

TEST(DriftTrackerTest, EarlierOrEqualTimeIsIgnored) {
  DriftTracker t = tracker();
  push_drift_point(t, 10 * kSec, 100, 0);
  // A point that does not move time forward is dropped before it reaches either the points or the
  // round trip ring.
  push_drift_point(t, 10 * kSec, 100, 5);
  push_drift_point(t, 9 * kSec, 100, 5);
  EXPECT_EQ(t.points.size(), 1u);
  EXPECT_EQ(t.rtt_ring.size(), 1u);
}

TEST(DriftTrackerTest, GapOfThirtySecondsIsAcceptedOneNanosecondMoreRestarts) {
  DriftTracker t = tracker();
  push_drift_point(t, 0, 100, 0);
  push_drift_point(t, 30 * kSec, 100, 0);
  EXPECT_EQ(t.points.size(), 2u);
  // The gap is measured from the last point at 30 s, so it is 30 s plus 1 ns. The restart clears
  // the ring as well, and the late point becomes the first of the new series.
  push_drift_point(t, 60 * kSec + 1, 100, 0);
  ASSERT_EQ(t.points.size(), 1u);
  EXPECT_EQ(t.points[0].time_ns, 60 * kSec + 1);
  EXPECT_EQ(t.rtt_ring.size(), 1u);
}

TEST(DriftTrackerTest, SlowRoundTripEntersOnlyTheRing) {
  DriftTracker t = tracker();
  push_drift_point(t, 1 * kSec, 1000, 0);
  // The limit is 1.5 * 1000 = 1500, so 1501 is kept out of the fit but still recorded in the ring.
  push_drift_point(t, 2 * kSec, 1501, 0);
  EXPECT_EQ(t.points.size(), 1u);
  EXPECT_EQ(t.rtt_ring.size(), 2u);
  push_drift_point(t, 3 * kSec, 1500, 0);  // exactly 1.5 x is still used
  EXPECT_EQ(t.points.size(), 2u);
}

TEST(DriftTrackerTest, ThreePointsOnALine) {
  DriftTracker t = tracker();
  push_drift_point(t, 0, 100, 0);
  push_drift_point(t, 1 * kSec, 100, 1000);
  EXPECT_FALSE(t.valid);
  // The offset grows by 1000 ns each second, which is a slope of 1 ppm. The points lie exactly on
  // the line, so both the residual spread and the slope's standard error are zero.
  push_drift_point(t, 2 * kSec, 100, 2000);
  ASSERT_TRUE(t.valid);
  EXPECT_DOUBLE_EQ(t.slope, 1000.0);
  EXPECT_DOUBLE_EQ(t.residual_sd, 0.0);
  EXPECT_DOUBLE_EQ(t.slope_se, 0.0);
}

TEST(DriftTrackerTest, WallStepShiftsThePointsAndKeepsTheSlope) {
  DriftTracker t = tracker();
  for (std::int64_t i = 0; i < 3; ++i) push_drift_point(t, i * kSec, 100, 1000 * i);
  t.shift_offsets(5'000);
  ASSERT_EQ(t.points.size(), 3u);
  EXPECT_EQ(t.points[0].offset_ns, -5'000);
  EXPECT_EQ(t.points[2].offset_ns, -3'000);
  EXPECT_DOUBLE_EQ(t.slope, 1000.0);
  // The shifted line starts at -5000 and gains 1000 per second, which gives -2000 at 3 s. Had the
  // stored points kept their old offsets, this point would bend the slope.
  push_drift_point(t, 3 * kSec, 100, -2'000);  // on the shifted line: no restart
  EXPECT_EQ(t.points.size(), 4u);
  EXPECT_DOUBLE_EQ(t.slope, 1000.0);
}

TEST(DriftTrackerTest, JumpFarFromThePredictionRestarts) {
  DriftTracker t = tracker();
  // Residuals of +-100 us around a flat line give residual_sd near 0.1 ms.
  const std::int64_t offsets[] = {0, 100'000, -100'000, 100'000, -100'000, 0};
  for (int i = 0; i < 6; ++i) push_drift_point(t, i * kSec, 100, offsets[i]);
  ASSERT_TRUE(t.valid);
  ASSERT_LT(t.residual_sd, 200'000.0);
  // The line fitted so far predicts about -40 us here, so 3 ms misses it by more than the 2 ms
  // gate. The point opens a new series, and the old slope is cleared rather than carried over.
  push_drift_point(t, 6 * kSec, 100, 3'000'000);
  ASSERT_EQ(t.points.size(), 1u);
  EXPECT_EQ(t.points[0].offset_ns, 3'000'000);
  EXPECT_FALSE(t.valid);
  EXPECT_EQ(t.slope, 0.0);
}

TEST(DriftTrackerTest, ResetKeepsTheSettings) {
  DriftTracker t = new_drift_tracker(40, 10, 20.0, 0.25);
  for (int i = 0; i < 5; ++i) push_drift_point(t, i * kSec, 100, i);
  // The measured series goes, including last_time, so the next point may carry any time. The
  // settings survive, with the span of 20 s held in ns.
  reset_drift_tracker(t);
  EXPECT_TRUE(t.points.empty());
  EXPECT_TRUE(t.rtt_ring.empty());
  EXPECT_FALSE(t.last_time.has_value());
  EXPECT_FALSE(t.valid);
  EXPECT_EQ(t.window, 40u);
  EXPECT_EQ(t.min_points, 10u);
  EXPECT_EQ(t.min_span_ns, 20 * kSec);
  EXPECT_EQ(t.target_ppm, 0.25);
}

// Noisy drift lines: the fitted slope lies within a few standard errors of
// the true slope, and a handful of outliers (which pass the jump gate but not
// the 4-sigma pass) do not pull it away. The bound is statistical (a correct
// fit misses 4 standard errors now and then: line 8 of seed 56090 does), so
// the seeds are fixed and CI never draws an unlucky one; LW_DRIFT_SEED=<seed>
// runs one seed of your own instead.
TEST(DriftTrackerTest, NoisyLinesWithOutliers) {
  std::vector<std::uint64_t> seeds{1, 2, 3, 4, 5, 6, 7, 8};
  // Text that is not a number is read as seed 0.
  if (const char* s = std::getenv("LW_DRIFT_SEED")) seeds = {std::strtoull(s, nullptr, 10)};
  for (const std::uint64_t seed : seeds) {
    SCOPED_TRACE("LW_DRIFT_SEED=" + std::to_string(seed));
    // One generator serves the 20 lines of a seed, so a failing line can be reproduced only by
    // running the lines before it too.
    std::mt19937_64 gen(seed);
    std::uniform_real_distribution<double> slope_ppm(-40.0, 40.0);
    std::normal_distribution<double> noise(0.0, 50'000.0);  // 50 us
    for (int line = 0; line < 20; ++line) {
      const double true_slope = slope_ppm(gen) * 1000.0;  // ns per s
      DriftTracker t = tracker();
      for (int i = 0; i < 90; ++i) {
        // Points run from 2 s to 180 s in steps of 2 s, well under the 30 s gap limit, and 90 of
        // them fill the window exactly.
        const std::int64_t time = (i + 1) * 2 * kSec;
        double offset = 5'000'000.0 + true_slope * double(time) / 1e9 + noise(gen);
        // Every 30th point is 1.2 ms off: under the 2 ms restart gate, outside 4 sigma.
        if (i % 30 == 7) offset += 1'200'000.0;
        push_drift_point(t, time, 20'000'000, std::int64_t(offset));
      }
      ASSERT_TRUE(t.valid) << "line " << line;
      // A full window proves that no outlier caused a restart and that the constant round trip let
      // each point in.
      ASSERT_EQ(t.points.size(), 90u) << "line " << line;
      EXPECT_GT(t.slope_se, 0.0);
      // Three outliers of 1.2 ms among 90 points lift the first residual spread to about 225 us.
      // Four times that is about 900 us, so they fall outside and the second fit sees the noise of
      // 50 us.
      EXPECT_LE(std::fabs(t.slope - true_slope), 4.0 * t.slope_se) << "line " << line;
      // With the outliers rejected the residual spread is the noise's, not the outliers'.
      EXPECT_LT(t.residual_sd, 75'000.0) << "line " << line;
    }
  }
}

TEST(SaturatingTest, Conversions) {
  // A plain cast of NaN or of an out-of-range double to an integer is undefined in C++, so these
  // inputs need fixed results. Values in range are cut toward zero.
  EXPECT_EQ(saturating_i64(std::numeric_limits<double>::quiet_NaN()), 0);
  EXPECT_EQ(saturating_i64(1e300), std::numeric_limits<std::int64_t>::max());
  EXPECT_EQ(saturating_i64(-1e300), std::numeric_limits<std::int64_t>::min());
  EXPECT_EQ(saturating_i64(-2.9), -2);
}

}  // namespace
}  // namespace lw::timesync
