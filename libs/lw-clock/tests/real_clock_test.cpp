/*
 * Checks the reading path on virtual time: a model is published, a status becomes a snapshot in
 * the shared cell, and a RealClock over both is asked for its answers. Tables drive the quality
 * and frequency rules, one named row per scenario, with the fake clock advanced or stepped as the
 * row demands. Separate tests cover the wait for a late snapshot, the life of the lock anchor and
 * the conversion to milliseconds. Publication order matters, because a snapshot records the offset
 * the model has at that moment.
 */
#include "lw/clock/real_clock.hpp"

#include <cmath>
#include <limits>
#include <string>

#include <gtest/gtest.h>

#include "fake_time.hpp"
#include "special_values.hpp"

namespace lw::clock {
namespace {

using namespace std::chrono_literals;
using testing::FakeTime;

using testing::inf;
using testing::nan;

// Builds a status whose frequency uncertainty is infinite and marked unknown, so quality reports
// 50 ppm unless with_freq changes it. The default round trips differ, 3 ms against 8 ms, so an
// uncertainty of 1.5 or 4.0 ms shows which one was used.
EngineStatus status(EngineState state, bool converged, std::optional<double> min_rtt_ms = 3.0,
                    double last_rtt_ms = 8.0) {
  EngineStatus s;
  s.engine_state = state;
  s.converged = converged;
  s.min_rtt_ms = min_rtt_ms;
  s.last_rtt_ms = last_rtt_ms;
  s.freq_uncertainty_ppm = inf;
  s.freq_uncertainty_known = false;
  return s;
}
// Locked and converged together are what makes publish_snapshot set a new lock anchor.
EngineStatus locked(std::optional<double> min_rtt_ms = 3.0, double last_rtt_ms = 8.0) {
  return status(EngineState::Locked, true, min_rtt_ms, last_rtt_ms);
}
EngineStatus with_freq(EngineStatus s, double uncertainty_ppm, bool known) {
  s.freq_uncertainty_ppm = uncertainty_ppm;
  s.freq_uncertainty_known = known;
  return s;
}

// Has no GoogleTest base, so plain and parameterised suites can both inherit it beside their own.
// The fake time is declared first because the model's time base keeps a pointer to it. The clock
// shares the model and the cell, so whatever a test publishes into them is what the clock reads.
class RealClockFixture {
 protected:
  FakeTime time;
  std::shared_ptr<ClockModel> model = std::make_shared<ClockModel>(TimeBase(time, time.steady_now()));
  std::shared_ptr<SnapshotCell> cell = std::make_shared<SnapshotCell>();
  RealClock clock{model, cell};
};

// ---- The quality rule, one scenario per row, on virtual time ----

struct QualityCase {
  const char* name;
  std::optional<EngineStatus> earlier;  // published first (typically the lock that sets the anchor)
  std::int64_t earlier_gap_ms;          // from `earlier` to `latest`
  std::optional<EngineStatus> latest;   // nullopt: no snapshot at all
  bool rate_known;                      // the model carries a measured rate
  std::int64_t age_ms;                  // from `latest` to the reading
  std::int64_t wall_step_ms;            // the wall clock alone jumps before the reading
  bool model_moved;                     // a new model offset the snapshot does not describe
  ClockQuality want;
};
void PrintTo(const QualityCase& c, std::ostream* os) { *os << c.name; }

class QualityRuleTest : public RealClockFixture, public ::testing::TestWithParam<QualityCase> {};

TEST_P(QualityRuleTest, Answers) {
  const QualityCase& c = GetParam();
  // The model goes first with offset 0, so the snapshots below record 0 as the offset they
  // describe.
  model->publish_model(0, c.rate_known ? 1e-6 : 0.0, c.rate_known);
  if (c.earlier) {
    publish_snapshot(*cell, *model, *c.earlier);
    time.advance(std::chrono::milliseconds(c.earlier_gap_ms));
  }
  if (c.latest) publish_snapshot(*cell, *model, *c.latest);
  time.advance(std::chrono::milliseconds(c.age_ms));
  // The step adds to the ordinary advance, so wall time gains age_ms + wall_step_ms while
  // monotonic time gains age_ms.
  time.step_wall(std::chrono::milliseconds(c.wall_step_ms));
  // Moves the offset from 0 to 5 ms without a new snapshot, which is the mismatch the stale rule
  // looks for. The snapshot's age is not affected.
  if (c.model_moved) model->publish_model(5'000'000, c.rate_known ? 1e-6 : 0.0, c.rate_known);

  const ClockQuality q = clock.quality();
  // Holdover figures come from floating-point products and sums, so they are compared with a
  // tolerance.
  EXPECT_NEAR(q.offset_uncertainty_ms, c.want.offset_uncertainty_ms, 1e-9);
  EXPECT_EQ(q.freq_uncertainty_ppm, c.want.freq_uncertainty_ppm);
  EXPECT_EQ(q.last_sync_age_ms, c.want.last_sync_age_ms);
  EXPECT_EQ(debug_text(q.lock_state), debug_text(c.want.lock_state));
}

// In the rows below a bare Locked is the expected LockState; the engine's state is spelled with
// EngineState or comes from locked().
constexpr auto Acquiring = LockState::Acquiring;
constexpr auto Locked = LockState::Locked;
constexpr auto Degraded = LockState::Degraded;
constexpr auto Lost = LockState::Lost;
const auto none = std::nullopt;

// The 1.5 ms base is half the 3 ms minimum round trip. Past 30000 ms the holdover takes over:
// 31000 ms at 50 ppm adds 1.55, at three times 4 ppm 0.372, at the 5 ppm minimum 0.155. An anchor
// set 8000 ms before the latest snapshot, read 2000 ms after it, is 10000 ms old. Where a wall
// step counts, fresh lock and holdover fail together, because snapshot and anchor bear the same
// stamp; the age then decides between Degraded at 40000 ms and Lost at 121000 ms.
INSTANTIATE_TEST_SUITE_P(
    RealClock, QualityRuleTest,
    ::testing::Values(
        QualityCase{"NoSnapshotGivesTheDefault", none, 0, none, false, 5000, 0, false,
                    {1000.0, 50.0, never_synced_age_ms, Acquiring}},
        // Fresh lock and its base uncertainty.
        QualityCase{"FreshLockHalfTheMinRtt", none, 0, locked(3.0), false, 1000, 0, false, {1.5, 50.0, 1000, Locked}},
        QualityCase{"FreshLockUncertaintyFloor", none, 0, locked(0.4), false, 1000, 0, false, {0.5, 50.0, 1000, Locked}},
        QualityCase{"FreshLockWithoutMinRttUsesLastRtt", none, 0, locked(none, 8.0), false, 1000, 0, false,
                    {4.0, 50.0, 1000, Locked}},
        QualityCase{"ZeroMinRttUsesLastRtt", none, 0, locked(0.0, 8.0), false, 1000, 0, false,
                    {4.0, 50.0, 1000, Locked}},
        QualityCase{"NotANumberMinRttUsesLastRtt", none, 0, locked(nan, 8.0), false, 1000, 0, false,
                    {4.0, 50.0, 1000, Locked}},
        QualityCase{"NotANumberLastRttGivesTheFloor", none, 0, locked(none, nan), false, 1000, 0, false,
                    {0.5, 50.0, 1000, Locked}},
        QualityCase{"KnownFrequencyUncertaintyIsReported", none, 0, with_freq(locked(), 0.3, true), true, 1000, 0,
                    false, {1.5, 0.3, 1000, Locked}},
        QualityCase{"UnknownFrequencyUncertaintyReads50", none, 0, with_freq(locked(), 0.3, false), true, 1000, 0,
                    false, {1.5, 50.0, 1000, Locked}},
        QualityCase{"InfiniteKnownFrequencyUncertaintyReads50", none, 0, with_freq(locked(), inf, true), true, 1000,
                    0, false, {1.5, 50.0, 1000, Locked}},
        QualityCase{"FreshUpTo30Seconds", none, 0, locked(), false, 30000, 0, false, {1.5, 50.0, 30000, Locked}},
        // Holdover from the lock anchor once the engine stops publishing.
        QualityCase{"StalledEngineHoldsOver", none, 0, locked(), false, 31000, 0, false,
                    {1.5 + 31000 * 50e-6, 50.0, 31000, Locked}},
        QualityCase{"HoldoverLastsTwoMinutes", none, 0, locked(), false, 120000, 0, false,
                    {1.5 + 6.0, 50.0, 120000, Locked}},
        QualityCase{"HoldoverBeyondTwoMinutesIsLost", none, 0, locked(), false, 120001, 0, false,
                    {1.5 + 120001 * 50e-6, 50.0, 120001, Lost}},
        QualityCase{"HoldoverWithRateGrowsByThreeSigma", none, 0, with_freq(locked(), 4.0, true), true, 31000, 0,
                    false, {1.5 + 31000 * 12e-6, 4.0, 31000, Locked}},
        QualityCase{"HoldoverWithRateGrowsAtLeastFivePpm", none, 0, with_freq(locked(), 0.5, true), true, 31000, 0,
                    false, {1.5 + 31000 * 5e-6, 0.5, 31000, Locked}},
        QualityCase{"HoldoverWithRateButInfiniteAnchorUses50Ppm", none, 0, with_freq(locked(), inf, true), true,
                    31000, 0, false, {1.5 + 31000 * 50e-6, 50.0, 31000, Locked}},
        QualityCase{"ReconnectingHoldsTheLock", locked(), 8000, status(EngineState::Reconnecting, true), false, 2000,
                    0, false, {1.5 + 10000 * 50e-6, 50.0, 10000, Locked}},
        QualityCase{"ReconnectingWithAMovedModelIsDegraded", locked(), 8000, status(EngineState::Reconnecting, true),
                    false, 2000, 0, true, {1.5, 50.0, 10000, Degraded}},
        // Wall-clock discontinuities.
        QualityCase{"WallStepForwardEndsTheFreshLock", none, 0, locked(), false, 1000, 2000, false,
                    {1.5, 50.0, 1000, Degraded}},
        QualityCase{"WallStepOfExactlyOneSecondIsTolerated", none, 0, locked(), false, 1000, 1000, false,
                    {1.5, 50.0, 1000, Locked}},
        QualityCase{"WallStepJustOverOneSecondCounts", none, 0, locked(), false, 1000, 1001, false,
                    {1.5, 50.0, 1000, Degraded}},
        QualityCase{"WallStepBackwardIsNoDiscontinuity", none, 0, locked(), false, 1000, -5000, false,
                    {1.5, 50.0, 1000, Locked}},
        QualityCase{"WallStepAfterStallFailsHoldover", none, 0, locked(), false, 40000, 2000, false,
                    {1.5, 50.0, 40000, Degraded}},
        QualityCase{"WallStepAfterLongStallIsLost", none, 0, locked(), false, 121000, 2000, false,
                    {1.5, 50.0, 121000, Lost}},
        // A snapshot that describes an older model.
        QualityCase{"MovedModelWithoutRateIsNotFresh", none, 0, locked(), false, 1000, 0, true,
                    {1.5, 50.0, 1000, Degraded}},
        QualityCase{"MovedModelWithRateStaysFresh", none, 0, locked(), true, 1000, 0, true, {1.5, 50.0, 1000, Locked}},
        // The engine state's mapping.
        QualityCase{"StoppedIsLost", none, 0, status(EngineState::Stopped, false), false, 1000, 0, false,
                    {1000.0, 50.0, 1000, Lost}},
        QualityCase{"ConnectingIsAcquiring", none, 0, status(EngineState::Connecting, false), false, 1000, 0, false,
                    {1000.0, 50.0, 1000, Acquiring}},
        QualityCase{"CalibratingAfterALockCountsFromTheAnchor", locked(), 8000,
                    status(EngineState::Calibrating, false), false, 2000, 0, false,
                    {1000.0, 50.0, 10000, Acquiring}},
        QualityCase{"LockedButNotConvergedIsDegraded", none, 0, status(EngineState::Locked, false), false, 1000, 0,
                    false, {1000.0, 50.0, 1000, Degraded}},
        QualityCase{"LockedButNotConvergedAndOldIsLost", none, 0, status(EngineState::Locked, false), false, 120001,
                    0, false, {1000.0, 50.0, 120001, Lost}},
        QualityCase{"ReconnectingWithoutAnchorIsDegraded", none, 0, status(EngineState::Reconnecting, true), false,
                    1000, 0, false, {1.5, 50.0, 1000, Degraded}}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- The reader's wait for a snapshot that matches a new model ----

TEST(RealClockCatchUp, YieldsUntilTheSnapshotMatchesTheModel) {
  FakeTime time;
  auto model = std::make_shared<ClockModel>(TimeBase(time, time.steady_now()));
  auto cell = std::make_shared<SnapshotCell>();
  model->publish_model(0, 0.0, false);
  publish_snapshot(*cell, *model, locked());
  model->publish_model(5'000'000, 0.0, false);  // the snapshot for it is on its way

  int yields = 0;
  // The callback takes the cell's lock through publish_snapshot, so quality must have let go of it
  // before yielding.
  RealClock clock(model, cell, [&] {
    ++yields;
    publish_snapshot(*cell, *model, locked(2.0));  // the engine catches up while we yield
  });
  const ClockQuality q = clock.quality();
  // The second look finds equal offsets and stops, one yield short of the limit.
  EXPECT_EQ(yields, 1);
  EXPECT_EQ(q.lock_state, LockState::Locked);
  EXPECT_EQ(q.offset_uncertainty_ms, 1.0);
}

TEST(RealClockCatchUp, GivesUpAfterTwoYields) {
  FakeTime time;
  auto model = std::make_shared<ClockModel>(TimeBase(time, time.steady_now()));
  auto cell = std::make_shared<SnapshotCell>();
  model->publish_model(0, 0.0, false);
  publish_snapshot(*cell, *model, locked());
  // No snapshot follows for this offset, so all three looks find the same mismatch.
  model->publish_model(5'000'000, 0.0, false);

  int yields = 0;
  RealClock clock(model, cell, [&] { ++yields; });
  // The mismatch rules out both the fresh lock and the holdover. What remains is the mapping of a
  // locked engine with a recent snapshot, which is Degraded.
  EXPECT_EQ(clock.quality().lock_state, LockState::Degraded);
  EXPECT_EQ(yields, 2);
}

TEST(RealClockCatchUp, KnownRateNeedsNoWait) {
  FakeTime time;
  auto model = std::make_shared<ClockModel>(TimeBase(time, time.steady_now()));
  auto cell = std::make_shared<SnapshotCell>();
  model->publish_model(0, 1e-6, true);
  publish_snapshot(*cell, *model, locked());
  // The offsets differ here as well, but a known rate lets the fresh lock stand, so the reader
  // answers on its first look.
  model->publish_model(5'000'000, 1e-6, true);
  int yields = 0;
  RealClock clock(model, cell, [&] { ++yields; });
  EXPECT_EQ(clock.quality().lock_state, LockState::Locked);
  EXPECT_EQ(yields, 0);
}

// ---- The lock anchor ----

class LockAnchorTest : public RealClockFixture, public ::testing::Test {};

TEST_F(LockAnchorTest, SetOnlyByLockedAndConvergedAndNeverCleared) {
  model->publish_model(0, 0.0, false);
  // Converged without being locked, then locked without being converged: either half alone leaves
  // the anchor empty.
  publish_snapshot(*cell, *model, status(EngineState::Calibrating, true));
  EXPECT_FALSE(cell->load()->lock_anchor.has_value());
  publish_snapshot(*cell, *model, status(EngineState::Locked, false));
  EXPECT_FALSE(cell->load()->lock_anchor.has_value());

  publish_snapshot(*cell, *model, with_freq(locked(5.0), 0.7, true));
  const ClockStamp lock_time = cell->load()->published_at;
  // Time has to move before the next publication; otherwise a renewed anchor would bear the same
  // stamp as the kept one.
  time.advance(3s);
  // A stopped engine passes the anchor on too. It cannot hold over from it, but the reported sync
  // age still counts from there.
  publish_snapshot(*cell, *model, status(EngineState::Stopped, false));

  const ClockSnapshot s = *cell->load();
  ASSERT_TRUE(s.lock_anchor.has_value());
  EXPECT_EQ(s.lock_anchor->at.mono, lock_time.mono);
  EXPECT_EQ(s.lock_anchor->at.wall, lock_time.wall);
  // Half the 5 ms minimum at the time of the lock; the later status, with its 3 ms, would have
  // given 1.5.
  EXPECT_EQ(s.lock_anchor->offset_uncertainty_ms, 2.5);
  EXPECT_EQ(s.lock_anchor->freq_uncertainty_ppm, 0.7);
  EXPECT_EQ(s.engine_state, EngineState::Stopped);
  EXPECT_EQ(s.published_at.mono - lock_time.mono, 3s);
}

TEST_F(LockAnchorTest, SnapshotRecordsTheModelOffsetAndStatus) {
  model->publish_model(-42, 0.0, false);
  EngineStatus st = with_freq(locked(none, 6.0), 0.25, true);
  st.freq_estimate_ppm = 1.25;
  st.freq_estimate_uncertainty_ppm = 0.25;
  st.offset_uncertainty_floor_ms = 4.5;
  publish_snapshot(*cell, *model, st);
  const ClockSnapshot s = *cell->load();
  EXPECT_EQ(s.published_offset_ns, -42);
  EXPECT_EQ(s.offset_uncertainty_floor_ms, 4.5);
  ASSERT_TRUE(s.lock_anchor);
  EXPECT_EQ(s.lock_anchor->offset_uncertainty_ms, 4.5) << "the floor over half the 6 ms round trip";
  // The minimum is stored as missing. The fallback to the last round trip happens when an
  // uncertainty is computed, not when the snapshot is made.
  EXPECT_EQ(s.min_rtt_ms, std::nullopt);
  EXPECT_EQ(s.last_rtt_ms, 6.0);
  EXPECT_EQ(s.freq_estimate_ppm, 1.25);
  EXPECT_EQ(s.freq_estimate_uncertainty_ppm, 0.25);
  EXPECT_EQ(s.freq_uncertainty_ppm, 0.25);
  EXPECT_TRUE(s.freq_uncertainty_known);
  EXPECT_TRUE(s.converged);
  EXPECT_EQ(s.published_at.mono, time.steady_now());
  EXPECT_EQ(s.published_at.wall, time.wall_now());
}

// ---- freq_ppm: sign and validity ----

struct FreqCase {
  const char* name;
  // When true, the model's rate alone decides and the two estimate fields have no effect.
  bool rate_known;
  double rate;
  std::optional<double> estimate_ppm;
  std::optional<double> estimate_uncertainty_ppm;
  bool snapshot;
  std::optional<double> want;
};
void PrintTo(const FreqCase& c, std::ostream* os) { *os << c.name; }

class FreqPpmTest : public RealClockFixture, public ::testing::TestWithParam<FreqCase> {};

TEST_P(FreqPpmTest, Answers) {
  const FreqCase& c = GetParam();
  model->publish_model(0, c.rate, c.rate_known);
  if (c.snapshot) {
    EngineStatus st = locked();
    st.freq_estimate_ppm = c.estimate_ppm;
    st.freq_estimate_uncertainty_ppm = c.estimate_uncertainty_ppm;
    publish_snapshot(*cell, *model, st);
  }
  // Comparing optionals also separates an absent answer from a frequency of 0.0.
  EXPECT_EQ(clock.freq_ppm(), c.want);
}

INSTANTIATE_TEST_SUITE_P(
    RealClock, FreqPpmTest,
    ::testing::Values(
        FreqCase{"ModelRateFastServiceMeansSlowLocal", true, 2e-6, none, none, false, -2.0},
        FreqCase{"ModelRateNegative", true, -3e-6, none, none, false, 3.0},
        FreqCase{"ModelRateWinsOverSnapshot", true, 2e-6, 7.0, 0.1, true, -2.0},
        FreqCase{"ModelRateNotANumberIsAbsent", true, nan, 7.0, 0.1, true, none},
        FreqCase{"ModelRateInfiniteIsAbsent", true, inf, none, none, false, none},
        FreqCase{"NoRateNoSnapshotIsAbsent", false, 0.0, none, none, false, none},
        FreqCase{"EstimateTooUncertainIsAbsent", false, 0.0, 3.0, 12.0, true, none},
        FreqCase{"EstimateAtTheLimitIsNegated", false, 0.0, 3.0, 10.0, true, -3.0},
        FreqCase{"NegativeEstimateGivesPositive", false, 0.0, -1.5, 1.0, true, 1.5},
        FreqCase{"EstimateWithoutUncertaintyIsAbsent", false, 0.0, 3.0, none, true, none},
        FreqCase{"UncertaintyWithoutEstimateIsAbsent", false, 0.0, none, 1.0, true, none},
        FreqCase{"NotANumberEstimateIsAbsent", false, 0.0, nan, 1.0, true, none},
        FreqCase{"NotANumberUncertaintyIsAbsent", false, 0.0, 3.0, nan, true, none}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- now_ms ----

class RealClockNowTest : public RealClockFixture, public ::testing::Test {};

TEST_F(RealClockNowTest, BeforeAnyModelIsTheWallClock) {
  time.set_wall_ns(1'700'000'000'123'456'789);
  EXPECT_EQ(clock.now_ms(), 1'700'000'000'123);
  EXPECT_TRUE(clock.is_real());
  // The clock calls itself real although its cell is still empty, so quality falls back to the
  // default.
  EXPECT_EQ(clock.quality(), default_quality());
}

TEST_F(RealClockNowTest, TruncatesTowardZeroBefore1970) {
  // Integer division turns -1.5 ms into -1. This differs from the gated clock's fallback, which
  // gives 0 before 1970.
  time.set_wall_ns(-1'500'000);
  EXPECT_EQ(clock.now_ms(), -1);
}

TEST_F(RealClockNowTest, FollowsThePublishedModel) {
  time.set_wall_ns(1'000'000'000'000'000'000);
  model->publish_model(250'000'000, 1e-5, true);
  time.advance(1s);
  // 1 s later plus 10 ppm plus the 250 ms offset.
  EXPECT_EQ(clock.now_ms(), 1'000'000'000'000 + 1000 + 250);
  time.advance(99s);
  // Over 100 s the 10 ppm correction has grown to a whole millisecond, the extra 1. After the
  // first second it was 10000 ns and was cut off.
  EXPECT_EQ(clock.now_ms(), 1'000'000'000'000 + 100'000 + 1 + 250);
}

}  // namespace
}  // namespace lw::clock
