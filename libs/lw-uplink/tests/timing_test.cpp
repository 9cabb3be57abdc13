/*
 * Pins the timing rules of a connection as pure functions: heartbeat floor, refresh point, jitter,
 * back-off, parked retries, ping interval, reply deadline and flap counting. Time, randomness and
 * earlier state are passed in, so nearly every case is a table row with an exact result and
 * nothing sleeps. Most tables probe both sides of a limit and the largest 64-bit value, where a
 * careless product or shift would overflow. Tests that need limits take them from
 * make_uplink_settings(), whose values the first test fixes; changing a setting therefore moves
 * the expectations of several later tables.
 */
#include "lw/uplink/timing.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <ostream>

#include "lw/timeline/tracker.hpp"

namespace lw::uplink {
namespace {

using namespace std::chrono_literals;
using std::chrono::milliseconds;
using std::chrono::nanoseconds;

constexpr std::uint64_t kTimingTestMax = std::numeric_limits<std::uint64_t>::max();
// A fixed "now" far enough from the epoch that every age below stays positive.
const core::SteadyTime kTimingNow = core::SteadyTime{} + 100000s;

// Names each table row after its `name` member.
struct TimingRowName {
  // A template, so that one functor can serve the row types of all the tables. GoogleTest needs
  // each name to be unique within its table and to hold only letters, digits and underscores.
  template <class Row>
  std::string operator()(const testing::TestParamInfo<Row>& info) const {
    return info.param.name;
  }
};

// A random source that answers whatever the test set last.
class TimingScriptedRandom final : public core::RandomSource {
 public:
  std::uint64_t value = 0;
  // Counts the calls, so a test can check how many random numbers a function consumes and not only
  // what it returns.
  int draws = 0;
  std::uint64_t next_u64() override {
    ++draws;
    return value;
  }
};

// ---- settings ----------------------------------------------------------------

TEST(UplinkSettings, RunValuesWithTheRunsOwnThree) {
  // Only the source, the generation and the heartbeat period are arguments; the rest are fixed
  // values that the tables below rely on, such as 500 and 15000 ms for the back-off.
  const auto s = make_uplink_settings(SourceDescriptor{SourceKind::show_player, "xschedule"}, 7, 250);
  EXPECT_EQ(s.source, (SourceDescriptor{SourceKind::show_player, "xschedule"}));
  EXPECT_EQ(s.capabilities, (std::vector<std::string>{"source_upload_parts"}));
  EXPECT_EQ(s.ping_interval_live, 5s);
  EXPECT_EQ(s.reply_deadline_min, 5s);
  EXPECT_EQ(s.reply_deadline_max, 15s);
  EXPECT_EQ(s.rtt_window, 120s);
  EXPECT_EQ(s.large_write_grace, 10s);
  EXPECT_EQ(s.flap_window, 600s);
  EXPECT_EQ(s.flap_memory, 1800s);
  EXPECT_EQ(s.flapping_deadline_cap, 20s);
  EXPECT_EQ(s.large_write_threshold_bytes, 65536u);
  EXPECT_EQ(s.flap_threshold, 2u);
  EXPECT_EQ(s.connector_generation, 7u);
  EXPECT_EQ(s.heartbeat_interval_ms, 250u);  // raised by the session, not here
  EXPECT_EQ(s.backoff_base_ms, 500u);
  EXPECT_EQ(s.backoff_cap_ms, 15000u);
  EXPECT_EQ(s.queue_capacity, 100u);
}

struct TimingU64Row {
  const char* name;
  std::uint64_t in;
  std::uint64_t want;
};
void PrintTo(const TimingU64Row& r, std::ostream* os) { *os << r.name; }

class HeartbeatFloor : public testing::TestWithParam<TimingU64Row> {};
// The result is the larger of the period and 500 ms: 499 is raised to 500, while 501 and the
// largest value pass through unchanged.
TEST_P(HeartbeatFloor, RaisesShortPeriodsTo500) {
  EXPECT_EQ(effective_heartbeat_ms(GetParam().in), GetParam().want);
}
INSTANTIATE_TEST_SUITE_P(Periods, HeartbeatFloor,
                         testing::Values(TimingU64Row{"Zero", 0, 500}, TimingU64Row{"JustBelow", 499, 500},
                                         TimingU64Row{"Floor", 500, 500}, TimingU64Row{"JustAbove", 501, 501},
                                         TimingU64Row{"Largest", kTimingTestMax, kTimingTestMax}),
                         TimingRowName{});

class RefreshAfter : public testing::TestWithParam<TimingU64Row> {};
// The lifetime is halved in whole seconds and then held between 60 and 604800. For 123 the half is
// 61; for 121 it is 60, which already equals the floor; for 1209602 it is 604801, which the cap
// pulls back by one.
TEST_P(RefreshAfter, HalfOfTheLifetimeBetweenFloorAndCap) {
  EXPECT_EQ(refresh_after_secs(GetParam().in), GetParam().want);
}
INSTANTIATE_TEST_SUITE_P(
    Lifetimes, RefreshAfter,
    testing::Values(TimingU64Row{"Zero", 0, 60}, TimingU64Row{"AtTheFloorLimit", 121, 60},
                    TimingU64Row{"JustAboveTheFloorLimit", 122, 61}, TimingU64Row{"OddRoundsDown", 123, 61},
                    TimingU64Row{"OneHour", 3600, 1800}, TimingU64Row{"TwoWeeksHitsTheCap", 1209600, 604800},
                    TimingU64Row{"BeyondTheCap", 1209602, 604800}, TimingU64Row{"Largest", kTimingTestMax, 604800}),
    TimingRowName{});

// ---- jitter -------------------------------------------------------------------

struct JitterRow {
  // In the tables using this row, base is the delay before jitter and u places the result within
  // the spread, from 0 for the lowest to 1 for the highest.
  const char* name;
  std::uint64_t base;
  double u;
  std::uint64_t want;
};
void PrintTo(const JitterRow& r, std::ostream* os) { *os << r.name; }

class EqualJitter : public testing::TestWithParam<JitterRow> {};
// The rows fit base × (1 + u) / 2, rounded to the nearest whole number with halves going up. For
// base 1000 and u 0.5 that is 750; for base 3 it is 1.5, so 2, at the low end and 2.25, so 2, in
// the middle. A base of 1 never falls to 0, and u outside 0 to 1 is clamped, with NaN taken as 0.
TEST_P(EqualJitter, HalfFixedHalfSpread) { EXPECT_EQ(jittered_delay(GetParam().base, GetParam().u), GetParam().want); }
INSTANTIATE_TEST_SUITE_P(
    Cases, EqualJitter,
    testing::Values(JitterRow{"BaseZero", 0, 0.7, 0}, JitterRow{"BaseOneLowest", 1, 0.0, 1},
                    JitterRow{"BaseOneHighest", 1, 1.0, 1}, JitterRow{"BaseThreeHalfRoundsUp", 3, 0.0, 2},
                    JitterRow{"BaseThreeMiddle", 3, 0.5, 2}, JitterRow{"Lowest", 1000, 0.0, 500},
                    JitterRow{"Middle", 1000, 0.5, 750}, JitterRow{"Highest", 1000, 1.0, 1000},
                    JitterRow{"NegativeClampsToLowest", 1000, -3.0, 500},
                    JitterRow{"AboveOneClampsToHighest", 1000, 7.0, 1000},
                    JitterRow{"NaNCountsAsLowest", 1000, std::nan(""), 500},
                    JitterRow{"LargestBaseHighestSaturates", kTimingTestMax, 1.0, kTimingTestMax},
                    JitterRow{"LargestBaseLowestIsHalf", kTimingTestMax, 0.0, std::uint64_t{1} << 63}),
    TimingRowName{});

class ServiceRetry : public testing::TestWithParam<JitterRow> {};
// Here the base is a minimum and the jitter only adds to it: base + base × u / 4, so 1000 with u
// 0.5 gives 1125. A base of 2 with u 1 gives 2.5, which rounds to 3.
TEST_P(ServiceRetry, AddsUpToAQuarter) {
  EXPECT_EQ(service_retry_delay(GetParam().base, GetParam().u), GetParam().want);
}
// 2^60 + 1 has more digits than a double can hold, so it only comes back intact if the base is
// added as an integer and just the spread passes through floating point. The largest base must
// stop at the maximum instead of wrapping to a short delay.
INSTANTIATE_TEST_SUITE_P(
    Cases, ServiceRetry,
    testing::Values(JitterRow{"ZeroStaysZero", 0, 1.0, 0}, JitterRow{"Lowest", 1000, 0.0, 1000},
                    JitterRow{"Middle", 1000, 0.5, 1125}, JitterRow{"Highest", 1000, 1.0, 1250},
                    JitterRow{"HalfSpreadRoundsUp", 2, 1.0, 3}, JitterRow{"NegativeClamps", 1000, -1.0, 1000},
                    JitterRow{"AboveOneClamps", 1000, 2.0, 1250},
                    JitterRow{"LargeKeepsLowDigits", (std::uint64_t{1} << 60) + 1, 0.0, (std::uint64_t{1} << 60) + 1},
                    JitterRow{"LargestSaturates", kTimingTestMax, 1.0, kTimingTestMax}),
    TimingRowName{});

// ---- back-off -----------------------------------------------------------------

struct BackoffRow {
  // One row gives both ends of the window for an attempt number that starts at 0. The low end is
  // half the high end, as in the equal jitter above.
  const char* name;
  std::uint64_t attempt;
  std::uint64_t lowest;   // u = 0
  std::uint64_t highest;  // u = 1
};
void PrintTo(const BackoffRow& r, std::ostream* os) { *os << r.name; }

class Backoff : public testing::TestWithParam<BackoffRow> {};
TEST_P(Backoff, WindowForTheAttempt) {
  const auto s = make_uplink_settings({}, 1, 1000);
  EXPECT_EQ(backoff_delay_ms(s, GetParam().attempt, 0.0), GetParam().lowest);
  EXPECT_EQ(backoff_delay_ms(s, GetParam().attempt, 1.0), GetParam().highest);
  // The only real random draw in these tables; its value is unknown, so just the bounds are
  // checked.
  const auto mid = backoff_delay_ms(s, GetParam().attempt, random_unit());
  EXPECT_GE(mid, GetParam().lowest);
  EXPECT_LE(mid, GetParam().highest);
}
// The window is 500 ms doubled once per attempt and capped at 15000. Attempt 4 gives 500 × 16 =
// 8000, and attempt 5 would give 16000, so the cap applies. The rows from 55 up all expect the
// same capped window, because an overflow in the power or the product would otherwise show up as a
// very short wait.
INSTANTIATE_TEST_SUITE_P(
    Attempts, Backoff,
    testing::Values(BackoffRow{"First", 0, 250, 500}, BackoffRow{"Second", 1, 500, 1000},
                    BackoffRow{"Third", 2, 1000, 2000}, BackoffRow{"Fourth", 3, 2000, 4000},
                    BackoffRow{"Fifth", 4, 4000, 8000}, BackoffRow{"SixthHitsTheCap", 5, 7500, 15000},
                    BackoffRow{"LastProductThatFits", 55, 7500, 15000},
                    BackoffRow{"ProductSaturates", 56, 7500, 15000}, BackoffRow{"LastShiftableFactor", 63, 7500, 15000},
                    BackoffRow{"FactorSaturates", 64, 7500, 15000},
                    BackoffRow{"FarBeyond", kTimingTestMax, 7500, 15000}),
    TimingRowName{});

// With the cap lifted, the window shows where the product stops fitting.
struct BackoffSaturationRow {
  const char* name;
  std::uint64_t attempt;
  std::uint64_t want;
};
void PrintTo(const BackoffSaturationRow& r, std::ostream* os) { *os << r.name; }

class BackoffSaturation : public testing::TestWithParam<BackoffSaturationRow> {};
TEST_P(BackoffSaturation, UncappedWindow) {
  auto s = make_uplink_settings({}, 1, 1000);
  // Under the usual cap of 15000 a wrapped product could go unnoticed, so the cap is moved to the
  // largest value.
  s.backoff_cap_ms = kTimingTestMax;
  EXPECT_EQ(backoff_window_ms(s, GetParam().attempt), GetParam().want);
}
// 500 lies between 2^8 and 2^9, so 2^55 × 500 still fits in 64 bits and 2^56 × 500 does not. At
// attempt 63 the power itself still fits but the product does not. At 64 a shift by the full width
// would be undefined, so the power has to saturate before any shift.
INSTANTIATE_TEST_SUITE_P(Attempts, BackoffSaturation,
                         testing::Values(BackoffSaturationRow{"First", 0, 500},
                                         BackoffSaturationRow{"LastFit", 55, (std::uint64_t{1} << 55) * 500},
                                         BackoffSaturationRow{"ProductOverflows", 56, kTimingTestMax},
                                         BackoffSaturationRow{"FactorAtTopBit", 63, kTimingTestMax},
                                         BackoffSaturationRow{"FactorSaturates", 64, kTimingTestMax}),
                         TimingRowName{});

// ---- parked -------------------------------------------------------------------

// The draw for each call is `multiplier × parked_secs + offset`, so one row
// covers the whole doubling sequence at the same place in each window.
struct ParkedRow {
  // Scaling the draw with parked_secs keeps a row at the same relative place while the window
  // grows. The expected wait scales likewise: 900 per mille of 60 s is 54000 ms.
  const char* name;
  std::uint64_t multiplier;
  std::uint64_t offset;
  std::uint64_t want_per_mille;  // wait = want_per_mille × parked_secs ms
};
void PrintTo(const ParkedRow& r, std::ostream* os) { *os << r.name; }

class ParkedDelay : public testing::TestWithParam<ParkedRow> {};
TEST_P(ParkedDelay, DoublesToTheCapWithTenPercentSpread) {
  // The first wait is 60 s and each later one doubles; 1920 would double to 3840, so the cap of
  // 3600 takes over and then holds.
  const std::uint64_t expected_secs[] = {60, 120, 240, 480, 960, 1920, 3600, 3600};
  TimingScriptedRandom random;
  // Both input and output: the call reads the previous wait, where 0 means none yet, and stores
  // the new one without the jitter. The spread therefore does not build up from one retry to the
  // next.
  std::uint64_t parked_secs = 0;
  for (const std::uint64_t secs : expected_secs) {
    random.value = GetParam().multiplier * secs + GetParam().offset;
    const nanoseconds wait = parked_retry_delay(parked_secs, random);
    EXPECT_EQ(parked_secs, secs);
    EXPECT_EQ(wait, milliseconds(GetParam().want_per_mille * secs)) << "at " << secs << " s";
  }
  // Exactly one draw for each of the eight waits.
  EXPECT_EQ(random.draws, 8);
}
// The wait starts at 900 × secs ms and adds the draw modulo 200 × secs + 1. For 60 s the modulus
// is 12001: a draw of 6000 gives 54000 + 6000 = 60000 ms, 12000 gives the top at 66000, and 12001
// wraps back to 54000. The extra 1 in the modulus is what makes the top end reachable.
INSTANTIATE_TEST_SUITE_P(Draws, ParkedDelay,
                         testing::Values(ParkedRow{"Lowest", 0, 0, 900}, ParkedRow{"Middle", 100, 0, 1000},
                                         ParkedRow{"Highest", 200, 0, 1100},
                                         ParkedRow{"DrawWrapsAtTheModulus", 200, 1, 900}),
                         TimingRowName{});

// Doubling the largest counter would wrap, so it has to saturate before the cap brings it to 3600.
// The modulus is then 200 × 3600 + 1 = 720001.
TEST(ParkedDelayEdges, OversizedCounterSaturatesToTheCap) {
  TimingScriptedRandom random;
  random.value = kTimingTestMax;
  std::uint64_t parked_secs = kTimingTestMax;
  const nanoseconds wait = parked_retry_delay(parked_secs, random);
  EXPECT_EQ(parked_secs, 3600u);
  EXPECT_GE(wait, 3240s);
  EXPECT_LE(wait, 3960s);
  // Milliseconds survive: 3240 s plus the draw's remainder.
  EXPECT_EQ(wait, milliseconds(3240000 + kTimingTestMax % 720001));
}

// ---- attempt reset ------------------------------------------------------------

struct LifetimeRow {
  const char* name;
  // How long the connection lasted; the rows give it in seconds or milliseconds, which convert to
  // nanoseconds without loss.
  nanoseconds lived;
  bool flapping;
  bool resets;
};
void PrintTo(const LifetimeRow& r, std::ostream* os) { *os << r.name; }

class AttemptReset : public testing::TestWithParam<LifetimeRow> {};
TEST_P(AttemptReset, OnlyLongLivedAndSteady) {
  EXPECT_EQ(lifetime_resets_attempt(GetParam().lived, GetParam().flapping), GetParam().resets);
}
// The limit is exclusive: 60 s exactly keeps the attempt count and 60001 ms resets it. A flapping
// link keeps its count even after an hour, so its back-off does not start over.
INSTANTIATE_TEST_SUITE_P(Lives, AttemptReset,
                         testing::Values(LifetimeRow{"Short", 5s, false, false},
                                         LifetimeRow{"ExactlySixtySeconds", 60s, false, false},
                                         LifetimeRow{"JustLonger", 60001ms, false, true},
                                         LifetimeRow{"LongButFlapping", 3600s, true, false}),
                         TimingRowName{});

// ---- ping interval ------------------------------------------------------------

struct TrackerLiveRow {
  const char* name;
  int step;  // 0 none, 1 sample, 2 not-ready sample (withheld), 3 sample then stop
  bool live;
};
void PrintTo(const TrackerLiveRow& r, std::ostream* os) { *os << r.name; }

class TrackerLive : public testing::TestWithParam<TrackerLiveRow> {};
TEST_P(TrackerLive, OnlyTheActiveStateIsLive) {
  timeline::TimelineTracker tracker("01HQ3V5Z8K9M2N4P6R8T0V2X4Z");
  const timeline::MediaDescriptor media{"m1", std::nullopt, std::nullopt};
  // Step 3 passes here as well as through the stop below, because only a timeline that was started
  // can be stopped. The stop at 1100 comes after the sample at 1000.
  if (GetParam().step == 1 || GetParam().step == 3) tracker.on_sample({media, 0.0, 1000}, false, 1);
  if (GetParam().step == 2) tracker.on_sample({media, 0.0, 1000}, true, 1);
  if (GetParam().step == 3) tracker.on_player_stopped(1100);
  EXPECT_EQ(tracker_is_live(tracker), GetParam().live);
}
INSTANTIATE_TEST_SUITE_P(States, TrackerLive,
                         testing::Values(TrackerLiveRow{"Idle", 0, false}, TrackerLiveRow{"Active", 1, true},
                                         TrackerLiveRow{"Withheld", 2, false}, TrackerLiveRow{"Stopped", 3, false}),
                         TimingRowName{});

struct RetuneRow {
  const char* name;
  // The state the existing timer was built for. It is passed by reference to
  // retune_ping_interval(), which must leave it equal to the new state in each row.
  bool last_live;
  bool live;
  bool replaced;
  nanoseconds period;  // of the timer afterwards
};
void PrintTo(const RetuneRow& r, std::ostream* os) { *os << r.name; }

class PingRetune : public testing::TestWithParam<RetuneRow> {};
TEST_P(PingRetune, ReplacesTheTimerOnlyOnAChange) {
  const auto s = make_uplink_settings({}, 1, 1000);
  // Three seconds in the past, so that a timer left alone can be told from one rebuilt at
  // kTimingNow by its due time.
  const core::SteadyTime started = kTimingNow - 3s;
  core::Interval timer(core::real_time(), ping_interval(s, GetParam().last_live), started);
  bool last_live = GetParam().last_live;
  // The return value says whether the timer was replaced. Rebuilding it on every call, even with
  // no change, would push the next ping back each time.
  EXPECT_EQ(retune_ping_interval(GetParam().live, s, last_live, timer, kTimingNow), GetParam().replaced);
  EXPECT_EQ(last_live, GetParam().live);
  EXPECT_EQ(timer.period(), GetParam().period);
  // A new timer first ticks one period from now; an untouched one keeps its due time.
  EXPECT_EQ(timer.next_due(), GetParam().replaced ? kTimingNow + GetParam().period : started);
}
// The period is 30 s while idle and 5 s while live, so going live puts the first tick 5 s from now
// and not at the end of a long idle period.
INSTANTIATE_TEST_SUITE_P(Changes, PingRetune,
                         testing::Values(RetuneRow{"StaysIdle", false, false, false, 30s},
                                         RetuneRow{"StaysLive", true, true, false, 5s},
                                         RetuneRow{"BecomesLive", false, true, true, 5s},
                                         RetuneRow{"BecomesIdle", true, false, true, 30s}),
                         TimingRowName{});

// ---- large write --------------------------------------------------------------

enum class TimingHook { none, empty, busy, quiet };
// A row combines two independent sources: a hook that reports on a running upload, and the instant
// of the last large write, if there was one.
struct LargeWriteRow {
  const char* name;
  TimingHook hook;
  std::optional<nanoseconds> written_ago;
  bool recent;
};
void PrintTo(const LargeWriteRow& r, std::ostream* os) { *os << r.name; }

class LargeWrite : public testing::TestWithParam<LargeWriteRow> {};
TEST_P(LargeWrite, UploadOrAWriteWithinTheGrace) {
  const auto s = make_uplink_settings({}, 1, 1000);
  std::optional<nanoseconds> grace_seen;
  UploadHook hook;
  if (GetParam().hook == TimingHook::busy || GetParam().hook == TimingHook::quiet) {
    // The answer is copied into the hook, while the grace it receives is written back to the test,
    // which shows that the setting reaches the hook.
    hook = [&, busy = GetParam().hook == TimingHook::busy](nanoseconds grace) {
      grace_seen = grace;
      return busy;
    };
  }
  // The "none" rows pass a null pointer and the "empty" row a pointer to a hook with nothing to
  // call. Both have to be handled before a call is tried.
  const UploadHook* hook_ptr = GetParam().hook == TimingHook::none ? nullptr : &hook;
  std::optional<core::SteadyTime> at;
  if (GetParam().written_ago) at = kTimingNow - *GetParam().written_ago;
  // Either source is enough. The write counts up to and including the grace: 10 s ago is recent,
  // 10001 ms is not.
  EXPECT_EQ(large_write_recent(hook_ptr, at, s.large_write_grace, kTimingNow), GetParam().recent);
  if (GetParam().hook == TimingHook::busy || GetParam().hook == TimingHook::quiet) {
    // This holds for "NoUploadRecentWrite" too, so the hook is asked even where a write 5 s ago
    // would already settle the answer.
    EXPECT_EQ(grace_seen, 10s);
  }
}
INSTANTIATE_TEST_SUITE_P(
    Cases, LargeWrite,
    testing::Values(LargeWriteRow{"NothingRecorded", TimingHook::none, std::nullopt, false},
                    LargeWriteRow{"JustWritten", TimingHook::none, 0s, true},
                    LargeWriteRow{"ExactlyTheGrace", TimingHook::none, 10s, true},
                    LargeWriteRow{"JustPastTheGrace", TimingHook::none, 10001ms, false},
                    LargeWriteRow{"UploadRunning", TimingHook::busy, std::nullopt, true},
                    LargeWriteRow{"UploadRunningOldWrite", TimingHook::busy, 3600s, true},
                    LargeWriteRow{"NoUploadRecentWrite", TimingHook::quiet, 5s, true},
                    LargeWriteRow{"NoUploadNoWrite", TimingHook::quiet, std::nullopt, false},
                    LargeWriteRow{"EmptyHookIsNoHook", TimingHook::empty, 10001ms, false}),
    TimingRowName{});

// ---- reply deadline -----------------------------------------------------------

struct TimingSampleAt {
  // How long before kTimingNow the sample was taken; round_trip is the measured time itself.
  nanoseconds age;
  nanoseconds round_trip;
};
struct DeadlineRow {
  const char* name;
  std::vector<TimingSampleAt> samples;  // oldest first
  bool large_write;
  bool flapping;
  nanoseconds want;
};
void PrintTo(const DeadlineRow& r, std::ostream* os) { *os << r.name; }

class ReplyDeadline : public testing::TestWithParam<DeadlineRow> {};
TEST_P(ReplyDeadline, FourRoundTripsWithinBounds) {
  const auto s = make_uplink_settings({}, 1, 1000);
  std::deque<RttSample> samples;
  for (const auto& at : GetParam().samples) samples.push_back({kTimingNow - at.age, at.round_trip});
  // The base is four times the largest round trip of the last 120 s, held between 5 and 15 s; with
  // no samples it is 5 s. A recent large write raises it to 15 s. Flapping doubles the result, up
  // to 20 s, so a 2 s round trip gives 8 s on a steady link and 16 s on a flapping one.
  EXPECT_EQ(ping_reply_deadline(s, samples, GetParam().large_write, GetParam().flapping, kTimingNow),
            GetParam().want);
}
// In "LargestRecentWins" the 4 s sample is 130 s old and drops out, leaving 2500 ms × 4 = 10 s.
// Four times the largest nanosecond count would overflow, so "HugeRoundTripClamps" needs the bound
// applied without forming that product. A sample aged exactly 120 s still counts.
INSTANTIATE_TEST_SUITE_P(
    Cases, ReplyDeadline,
    testing::Values(
        DeadlineRow{"NoSamples", {}, false, false, 5s},
        DeadlineRow{"SmallRoundTripGivesTheMinimum", {{1s, 1s}}, false, false, 5s},
        DeadlineRow{"TwoSecondRoundTrip", {{1s, 2s}}, false, false, 8s},
        DeadlineRow{"ExactlyTheMaximum", {{1s, 3750ms}}, false, false, 15s},
        DeadlineRow{"FiveSecondRoundTripClamps", {{1s, 5s}}, false, false, 15s},
        DeadlineRow{"HugeRoundTripClamps", {{1s, nanoseconds::max()}}, false, false, 15s},
        DeadlineRow{"LargeWrite", {{1s, 1s}}, true, false, 15s},
        DeadlineRow{"FlappingNoSamples", {}, false, true, 10s},
        DeadlineRow{"FlappingTwoSecondRoundTrip", {{1s, 2s}}, false, true, 16s},
        DeadlineRow{"FlappingAfterLargeWrite", {}, true, true, 20s},
        DeadlineRow{"SampleExactlyAtTheWindow", {{120s, 3s}}, false, false, 12s},
        DeadlineRow{"SampleJustOutsideTheWindow", {{120001ms, 3s}}, false, false, 5s},
        DeadlineRow{"LargestRecentWins", {{130s, 4s}, {100s, 1s}, {10s, 2500ms}, {1s, 500ms}}, false, false, 10s}),
    TimingRowName{});

// ---- flap rule ----------------------------------------------------------------

// Each step at an instant (offset from the first), in the order the session
// runs them: the decay before every deadline, then a timed-out end.
struct FlapStep {
  // The count and flapping flag of a step are what must hold once that step has run, and the state
  // carries over to the next step.
  nanoseconds at;
  bool ended;  // false: decay only
  std::uint32_t count;
  bool flapping;
};
struct FlapRow {
  const char* name;
  std::vector<FlapStep> steps;
};
void PrintTo(const FlapRow& r, std::ostream* os) { *os << r.name; }

class FlapRule : public testing::TestWithParam<FlapRow> {};
TEST_P(FlapRule, CountsTimedOutEndsCloseTogether) {
  const auto s = make_uplink_settings({}, 1, 1000);
  FlapState state;
  for (const auto& step : GetParam().steps) {
    const auto now = kTimingNow + step.at;
    // The decay runs before the end is recorded, so an end that arrives after the memory has run
    // out starts from a cleared state and counts as the first.
    decay_flap_count(state, s, now);
    if (step.ended) {
      record_session_end(state, s, now);
      EXPECT_EQ(state.last_end, now);
    }
    EXPECT_EQ(state.count, step.count) << "at " << step.at.count();
    EXPECT_EQ(is_flapping(state, s), step.flapping) << "at " << step.at.count();
  }
}
// The window of 600 s is measured from the previous end, not from the first, so ends 300 s apart
// keep counting to 4 at 900 s. A gap of 600001 ms restarts the count at 1 although the memory of
// 1800 s has not run out. Both limits are inclusive: 600 s still counts as close, and 1800 s still
// keeps the count.
INSTANTIATE_TEST_SUITE_P(
    Sequences, FlapRule,
    testing::Values(FlapRow{"OneEndIsNotFlapping", {{0s, true, 1, false}}},
                    FlapRow{"TwoEnds599sApart", {{0s, true, 1, false}, {599s, true, 2, true}}},
                    FlapRow{"TwoEndsExactlyTheWindowApart", {{0s, true, 1, false}, {600s, true, 2, true}}},
                    FlapRow{"TwoEndsJustOutsideTheWindow", {{0s, true, 1, false}, {600001ms, true, 1, false}}},
                    FlapRow{"ThirdEndAfterTheMemoryStartsAgain",
                            {{0s, true, 1, false}, {599s, true, 2, true}, {599s + 1801s, true, 1, false}}},
                    FlapRow{"DecayExactlyAtTheMemoryKeeps", {{0s, true, 1, false}, {599s, true, 2, true},
                                                             {599s + 1800s, false, 2, true}}},
                    FlapRow{"DecayJustPastTheMemoryClears", {{0s, true, 1, false}, {599s, true, 2, true},
                                                             {599s + 1800001ms, false, 0, false}}},
                    FlapRow{"DecayWithNothingRecorded", {{0s, false, 0, false}}},
                    FlapRow{"KeepsCountingWhileClose",
                            {{0s, true, 1, false}, {300s, true, 2, true}, {600s, true, 3, true},
                             {900s, true, 4, true}}}),
    TimingRowName{});

// The whole state is compared: a cleared count with a leftover last end would let a later end be
// judged against one that should be forgotten.
TEST(FlapRuleEdges, DecayForgetsTheLastEnd) {
  const auto s = make_uplink_settings({}, 1, 1000);
  FlapState state{kTimingNow, 3};
  decay_flap_count(state, s, kTimingNow + 1801s);
  EXPECT_EQ(state, FlapState{});
}

}  // namespace
}  // namespace lw::uplink
