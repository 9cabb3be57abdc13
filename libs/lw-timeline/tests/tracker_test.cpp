/*
 * Checks when the clock gate opens, then drives a TimelineTracker with samples, cues, holds,
 * readiness notices and clock qualities and looks at the reports it returns and the log lines it
 * writes. Every event carries its own time in milliseconds, so time spans are exact and no test
 * waits. The order of calls matters: a shut gate or unready media turns a would-be start into a
 * held or withheld one, which a later call on the same tracker then completes. Most log tests open
 * their capture only after that set-up, so the record counts concern the step under test.
 */
#include "lw/timeline/tracker.hpp"

#include <cmath>
#include <limits>
#include <string>
#include <variant>

#include <gtest/gtest.h>

#include "lw/log/capture.hpp"

namespace lw::timeline {
namespace {

using clock::ClockQuality;
using clock::LockState;

constexpr const char* kRun = "01J0RUN0000000000000000000";
// Well inside the default gate limits. kLost has the same numbers and differs only in lock state,
// so the state alone shuts the gate.
const ClockQuality kLocked{5.0, 1.0, 1000, LockState::Locked};
const ClockQuality kLost{5.0, 1.0, 1000, LockState::Lost};

// Leaves both optional members empty, for tests where only the media id matters.
MediaDescriptor media(const std::string& id) { return MediaDescriptor{id, std::nullopt, std::nullopt}; }

// ---- the gate rule --------------------------------------------------------------

struct GateCase {
  // Also becomes the suffix of the generated test name, so it must be unique in the table and hold
  // only letters, digits and underscores.
  const char* name;
  ClockQuality quality;
  bool allows_degraded;
  bool want_open;
};
// GoogleTest finds this by argument-dependent lookup; without it a failing case would be printed
// as raw bytes.
void PrintTo(const GateCase& c, std::ostream* os) { *os << c.name; }

class GateRule : public ::testing::TestWithParam<GateCase> {};

TEST_P(GateRule, OpenOrShut) {
  TrackerSettings settings;
  // Only this setting varies. The limits stay at their defaults, which the table's boundary rows
  // depend on.
  settings.gate_allows_degraded = GetParam().allows_degraded;
  EXPECT_EQ(gate_open(GetParam().quality, settings), GetParam().want_open);
}

// Every ordered comparison with NaN is false, so a rule that only asked "is it over the limit?"
// would leave the gate open. The NaN row pins down that it shuts.
const double kNaN = std::numeric_limits<double>::quiet_NaN();

// Both limits are inclusive: 50.0 and 120000 together are open, while 50.000001 or 120001 alone
// shuts. Allowing Degraded waives only the lock state check, so 50.5 still shuts, and it does
// nothing for Acquiring or Lost even with perfect numbers.
INSTANTIATE_TEST_SUITE_P(
    Tracker, GateRule,
    ::testing::Values(
        GateCase{"LockedAtBothLimitsIsOpen", {50.0, 0.0, 120000, LockState::Locked}, false, true},
        GateCase{"UncertaintyJustOverShuts", {50.000001, 0.0, 120000, LockState::Locked}, false, false},
        GateCase{"SyncAgeJustOverShuts", {50.0, 0.0, 120001, LockState::Locked}, false, false},
        GateCase{"NaNUncertaintyShuts", {kNaN, 0.0, 0, LockState::Locked}, false, false},
        GateCase{"NeverSyncedShuts", {1.0, 0.0, clock::never_synced_age_ms, LockState::Locked}, false, false},
        GateCase{"DegradedShutByDefault", {1.0, 0.0, 0, LockState::Degraded}, false, false},
        GateCase{"DegradedOpenWhenAllowed", {1.0, 0.0, 0, LockState::Degraded}, true, true},
        GateCase{"DegradedAllowedStillHasLimits", {50.5, 0.0, 0, LockState::Degraded}, true, false},
        GateCase{"AcquiringShuts", {0.0, 0.0, 0, LockState::Acquiring}, true, false},
        GateCase{"LostShuts", {0.0, 0.0, 0, LockState::Lost}, true, false},
        GateCase{"DefaultQualityShuts", clock::default_quality(), false, false}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- helpers ------------------------------------------------------------------------

TEST(InstanceId, RunMediaAndSequence) {
  EXPECT_EQ(instance_id_for("01HQ3V5Z8K9M2N4P6R8T0V2X4Z", "0123456789abcdef01234567", 42),
            "fpp-01HQ3V5Z8K9M2N4P6R8T0V2X4Z-0123456789abcdef01234567-start42");
  // The largest 64-bit sequence must print as unsigned; through a signed type it would come out as
  // -1.
  EXPECT_EQ(instance_id_for("R", "m", 18446744073709551615ULL), "fpp-R-m-start18446744073709551615");
}

// The result never drops below 3000: no value and 1000 both give 3000, while 5000 passes through.
// An unsigned input too large for the signed result is clamped to its maximum instead of wrapping
// to a negative timeout.
TEST(NoSampleTimeout, LargerOfDefaultAndMultiSyncSilence) {
  EXPECT_EQ(no_sample_timeout_ms_for(std::nullopt), 3000);
  EXPECT_EQ(no_sample_timeout_ms_for(1000), 3000);
  EXPECT_EQ(no_sample_timeout_ms_for(5000), 5000);
  EXPECT_EQ(no_sample_timeout_ms_for(std::numeric_limits<std::uint64_t>::max()),
            std::numeric_limits<std::int64_t>::max());
}

// The gate counts as open before any clock quality arrives, which is why tests that never call
// update_clock_gate get their starts at once. The defaults checked here also underlie the numbers
// in later tests.
TEST(Tracker, StartsIdleWithGateOpen) {
  TimelineTracker tracker(kRun);
  EXPECT_TRUE(std::holds_alternative<IdleState>(tracker.state()));
  EXPECT_FALSE(tracker.gate_shut());
  EXPECT_FALSE(tracker.reassert_pending());
  EXPECT_FALSE(tracker.held_start().has_value());
  EXPECT_FALSE(tracker.active_instance_id().has_value());
  EXPECT_EQ(tracker.settings().residual_threshold_ms, 100.0);
  EXPECT_EQ(tracker.settings().residual_window, 5u);
  EXPECT_EQ(tracker.settings().no_sample_timeout_ms, 3000);
}

TEST(Tracker, ActiveInstanceIdFollowsState) {
  TimelineTracker tracker(kRun);
  tracker.on_sample({media("A"), 0.0, 1000}, false, 3);
  // The last argument of on_sample becomes the sequence in the instance id of the start it causes.
  EXPECT_EQ(tracker.active_instance_id(), instance_id_for(kRun, "A", 3));
  tracker.on_player_stopped(1100);
  EXPECT_FALSE(tracker.active_instance_id().has_value());
}

// ---- log fields ---------------------------------------------------------------------

TEST(TrackerLog, StartFieldsUseMediaNameAndRoundedPosition) {
  TimelineTracker tracker(kRun);
  log::ScopedCapture capture;
  tracker.on_sample({MediaDescriptor{"abc", "Song.mp3", 1000}, 1234.5, 10000}, false, 9);
  const auto records = capture.with_message("timeline start");
  ASSERT_EQ(records.size(), 1u);
  const auto& r = records[0];
  EXPECT_EQ(r.level, log::Level::info);
  EXPECT_EQ(r.target, "lw_timeline");
  EXPECT_EQ(r.field("media"), "Song.mp3");
  EXPECT_EQ(r.field("media_id"), "abc");
  EXPECT_EQ(r.field("instance_id"), instance_id_for(kRun, "abc", 9));
  // A half rounds up: 1234.5 gives 1235, where rounding half to even would give 1234.
  EXPECT_EQ(r.field("position_ms"), "1235");
  EXPECT_EQ(r.field("reason"), "MediaChange");
  EXPECT_EQ(r.field("held_ms"), std::nullopt);
}

// The gate is shut for the samples at 10000 and 10100, so no start goes out. Once it is open, the
// sample at 10750 starts the timeline and reports 10750 - 10000 = 750; counting from the later
// held sample would give 650.
TEST(TrackerLog, StartAfterHeldStartCarriesHeldMs) {
  TimelineTracker tracker(kRun);
  tracker.update_clock_gate(kLost);
  tracker.on_sample({media("A"), 0.0, 10000}, false, 1);
  tracker.on_sample({media("A"), 100.0, 10100}, false, 2);
  tracker.update_clock_gate(kLocked);
  log::ScopedCapture capture;
  tracker.on_sample({media("A"), 750.0, 10750}, false, 3);
  const auto records = capture.with_message("timeline start");
  ASSERT_EQ(records.size(), 1u);
  // From the first held sample, not the latest one.
  EXPECT_EQ(records[0].field("held_ms"), "750");
}

// A is held at 10000 and B starts at 10500. The 500 ms between them belong to A's wait, so B's
// line must not report them.
TEST(TrackerLog, HeldStartOfAnotherMediaGivesNoHeldMs) {
  TimelineTracker tracker(kRun);
  tracker.update_clock_gate(kLost);
  tracker.on_sample({media("A"), 0.0, 10000}, false, 1);
  tracker.update_clock_gate(kLocked);
  log::ScopedCapture capture;
  tracker.on_sample({media("B"), 0.0, 10500}, false, 2);
  const auto records = capture.with_message("timeline start");
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].field("held_ms"), std::nullopt);
  // The other media's held start was taken by this start all the same.
  EXPECT_FALSE(tracker.held_start().has_value());
}

// Media that is not ready is withheld, which does not begin the held time. That begins when the
// readiness notice meets a shut gate, so the result is 10900 - 10400 = 500 and not the 900 since
// the first sample.
TEST(TrackerLog, BecameReadyStartCarriesHeldMsOnlyForThatMedia) {
  TimelineTracker tracker(kRun);
  tracker.on_sample({media("A"), 1000.0, 10000}, true, 1);  // withheld
  tracker.update_clock_gate(kLost);
  tracker.on_media_ready("A", 10400, 2);  // held at 10400
  tracker.update_clock_gate(kLocked);
  log::ScopedCapture capture;
  tracker.on_media_ready("A", 10900, 3);
  const auto records = capture.with_message("timeline start");
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].field("reason"), "MediaBecameReady");
  EXPECT_EQ(records[0].field("held_ms"), "500");
}

// A is withheld while nothing runs, so its line names no stopped instance. B then starts, and
// cueing the unready C stops it, so the second line names B's instance, with the sequence 2 it
// started under.
TEST(TrackerLog, WithheldNamesStoppedInstanceOnlyWhenThereIsOne) {
  TimelineTracker tracker(kRun);
  log::ScopedCapture capture;
  tracker.on_sample({media("A"), 0.0, 10000}, true, 1);
  tracker.on_sample({media("B"), 0.0, 10100}, false, 2);
  tracker.on_media_cued(MediaDescriptor{"C", "Carol", std::nullopt}, true, 10200);
  const auto records = capture.with_message("timeline withheld: media not ready on this connector");
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].field("stopped_instance_id"), std::nullopt);
  EXPECT_EQ(records[0].field("media_id"), "A");
  EXPECT_EQ(records[1].field("stopped_instance_id"), instance_id_for(kRun, "B", 2));
  EXPECT_EQ(records[1].field("media"), "Carol");
  EXPECT_EQ(records[1].field("media_id"), "C");
}

// 13500 - 10000 = 3500 ms of silence, past the default timeout of 3000. The line gives the
// measured silence, not the timeout.
TEST(TrackerLog, SilenceStopCarriesSilentMs) {
  TimelineTracker tracker(kRun);
  tracker.on_sample({media("A"), 0.0, 10000}, false, 1);
  log::ScopedCapture capture;
  tracker.check_sample_silence(13500);
  const auto records = capture.with_message("timeline stop: no samples for this media");
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].field("silent_ms"), "3500");
  EXPECT_EQ(records[0].field("instance_id"), instance_id_for(kRun, "A", 1));
}

// The first quality fails on state, uncertainty and sync age together, yet gives a single shut
// line. The second passes all three and reopens the gate.
TEST(TrackerLog, GateLinesCarryTheQuality) {
  TimelineTracker tracker(kRun);
  log::ScopedCapture capture;
  tracker.update_clock_gate(ClockQuality{75.5, 1.0, 130000, LockState::Degraded});
  tracker.update_clock_gate(ClockQuality{2.5, 1.0, 10, LockState::Locked});
  const auto shut = capture.with_message("clock gate shut: timeline anchors held until the clock locks");
  ASSERT_EQ(shut.size(), 1u);
  EXPECT_EQ(shut[0].field("lock_state"), "Degraded");
  EXPECT_EQ(shut[0].field("offset_uncertainty_ms"), "75.5");
  EXPECT_EQ(shut[0].field("last_sync_age_ms"), "130000");
  const auto open = capture.with_message("clock gate open: timeline anchors flow again");
  ASSERT_EQ(open.size(), 1u);
  EXPECT_EQ(open[0].field("lock_state"), "Locked");
  EXPECT_EQ(open[0].field("offset_uncertainty_ms"), "2.5");
  // The sync age is logged only when the gate shuts.
  EXPECT_EQ(open[0].field("last_sync_age_ms"), std::nullopt);
}

// The hold freezes the position at 200.4, logged as 200. Re-asserting 900 ms later must still give
// 200; a running timeline would have moved on to about 1100.
TEST(TrackerLog, ReassertedLineCarriesPositionAndPaused) {
  TimelineTracker tracker(kRun);
  tracker.on_sample({media("A"), 100.0, 10000}, false, 1);
  tracker.on_player_held(media("A"), 200.4, 10100);
  log::ScopedCapture capture;
  tracker.reassert_timeline(11000);
  const auto records = capture.with_message("timeline re-asserted");
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].field("position_ms"), "200");
  EXPECT_EQ(records[0].field("paused"), "true");
}

// ---- settings from the service's policy ----------------------------------------------

TEST(TrackerPolicy, ResidualThresholdFromServiceApplies) {
  TimelineTracker tracker(kRun);
  // Replaces the default of 100, under which the 25 ms residuals below would never cause an
  // update.
  tracker.set_residual_threshold_ms(20.0);
  tracker.on_sample({media("A"), 10000.0, 10000}, false, 1);
  EXPECT_TRUE(tracker.on_sample({media("A"), 10100.0, 10100}, false, 2).empty());
  EXPECT_TRUE(tracker.on_sample({media("A"), 10225.0, 10200}, false, 3).empty());  // median 12.5
  EXPECT_TRUE(tracker.on_sample({media("A"), 10325.0, 10300}, false, 4).empty());  // median 25: first
  // The residuals are now 0, 25, 25 and 25, the starting sample not counted. This is the second
  // median in a row above 20, which triggers the update; one alone was not enough, and the window
  // of 5 need not be full.
  const auto reports = tracker.on_sample({media("A"), 10425.0, 10400}, false, 5);
  ASSERT_EQ(reports.size(), 1u);
  const auto* u = std::get_if<TimelineUpdate>(&reports[0]);
  ASSERT_NE(u, nullptr);
  EXPECT_EQ(u->correction_ms, 25.0);
  EXPECT_EQ(u->reason, TimelineUpdateKind::position_residual_threshold);
}

TEST(TrackerPolicy, TimelineKindGoesIntoStarts) {
  TimelineTracker tracker(kRun);
  tracker.set_timeline_kind(TimelineKind::show_relative);
  const auto starts = tracker.on_sample({media("A"), 0.0, 10000}, false, 1);
  ASSERT_EQ(starts.size(), 1u);
  EXPECT_EQ(std::get<TimelineStart>(starts[0]).timeline_kind, TimelineKind::show_relative);
  // Re-asserting emits a full TimelineStart again, so the kind has to be carried into it as well.
  const auto again = tracker.reassert_timeline(10500);
  ASSERT_EQ(again.size(), 1u);
  EXPECT_EQ(std::get<TimelineStart>(again[0]).timeline_kind, TimelineKind::show_relative);
}

TEST(TrackerPolicy, LongerTimeoutKeepsInstanceAlive) {
  TrackerSettings settings;
  settings.no_sample_timeout_ms = no_sample_timeout_ms_for(5000);
  TimelineTracker tracker(kRun, settings);
  tracker.on_sample({media("A"), 0.0, 10000}, false, 1);
  // Silence must exceed the timeout: 15000 - 10000 is exactly 5000 and keeps the instance, one
  // millisecond more stops it.
  EXPECT_TRUE(tracker.check_sample_silence(15000).empty());
  EXPECT_EQ(tracker.check_sample_silence(15001).size(), 1u);
}

// A window of zero holds no residuals to take a median of, so it turns position correction off and
// must not fail on the empty set.
TEST(TrackerPolicy, ZeroWindowNeverDeviates) {
  TrackerSettings settings;
  settings.residual_window = 0;
  TimelineTracker tracker(kRun, settings);
  tracker.on_sample({media("A"), 10000.0, 10000}, false, 1);
  tracker.on_sample({media("A"), 10100.0, 10100}, false, 2);
  for (int i = 2; i < 6; ++i) {
    // Each pass is 500 ms ahead of the timeline, for example position 10700 at time 10200. That is
    // well over the default threshold of 100, four times in a row, and still nothing is reported.
    EXPECT_TRUE(tracker.on_sample({media("A"), 10000.0 + i * 100 + 500, 10000 + i * 100}, false, 3).empty());
  }
}

// Times at the ends of the int64 range must not overflow (UBSan watches).
TEST(TrackerLimits, ExtremeTimesSaturate) {
  TimelineTracker tracker(kRun);
  constexpr auto kMin = std::numeric_limits<std::int64_t>::min();
  constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
  tracker.on_sample({media("A"), 0.0, kMin}, false, 1);
  // The true difference is nearly twice the int64 maximum; saturated, it still counts as silence
  // and stops the instance.
  const auto reports = tracker.check_sample_silence(kMax);
  ASSERT_EQ(reports.size(), 1u);
  tracker.on_sample({media("A"), 0.0, kMax}, false, 2);
  // Time now runs backwards by the whole range. The saturated difference is negative, so it is no
  // silence and the new instance stays active for the re-assertion below.
  EXPECT_TRUE(tracker.check_sample_silence(kMin).empty());
  const auto reasserted = tracker.reassert_timeline(kMin);
  ASSERT_EQ(reasserted.size(), 1u);
  // A time before the anchor must not pull the position below zero.
  EXPECT_EQ(std::get<TimelineStart>(reasserted[0]).position_ms, 0.0);
}

}  // namespace
}  // namespace lw::timeline
