/*
 * Tests the arithmetic of service time and the life of a model around publication. Two tables call
 * service_ns_at and round_saturating directly with ordinary, half-way and extreme inputs. The
 * fixture tests then publish models on fake time, moving wall and steady time together or wall
 * time alone, and compare readings with the wall clock or with an earlier reading.
 */
#include "lw/clock/model.hpp"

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

constexpr std::int64_t max64 = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t min64 = std::numeric_limits<std::int64_t>::min();
using testing::inf;
using testing::nan;

struct AnchorCase {
  const char* name;
  ModelAnchor anchor;
  std::int64_t t;
  std::int64_t want;
};
// GoogleTest finds this overload by argument type and prints the row's name in place of its raw
// bytes.
void PrintTo(const AnchorCase& c, std::ostream* os) { *os << c.name; }

class ServiceTimeTest : public ::testing::TestWithParam<AnchorCase> {};

TEST_P(ServiceTimeTest, FromAnchor) {
  const AnchorCase& c = GetParam();
  EXPECT_EQ(service_ns_at(c.anchor, c.t), c.want);
}

// At rate 1e-5 one second after the anchor gains 10000 ns, and one second before it loses as much:
// 5000000000 - 1000000000 - 10000 = 3999990000. A NaN rate rounds to no correction, so 100 + 50 =
// 150. Minus infinity saturates the correction at the minimum, and the elapsed 1 ns is still
// added, hence min64 + 1. In the last row the elapsed difference itself wraps to -1.
INSTANTIATE_TEST_SUITE_P(
    Model, ServiceTimeTest,
    ::testing::Values(
        AnchorCase{"AtTheAnchor", {1'000, 5'000'000'000, 1e-5}, 1'000, 5'000'000'000},
        AnchorCase{"TenPpmOneSecondLater", {1'000, 5'000'000'000, 1e-5}, 1'000'001'000, 6'000'010'000},
        AnchorCase{"BeforeTheAnchorCorrectionIsNegative", {2'000'000'000, 5'000'000'000, 1e-5}, 1'000'000'000,
                   3'999'990'000},
        AnchorCase{"NegativeRateSlowsServiceTime", {0, 0, -2e-6}, 1'000'000'000, 999'998'000},
        AnchorCase{"HalfRoundsAwayFromZeroUp", {0, 100, 0.5}, 1, 102},
        AnchorCase{"HalfRoundsAwayFromZeroDown", {0, 100, 0.5}, -1, 98},
        AnchorCase{"NotANumberRateGivesNoCorrection", {0, 100, nan}, 50, 150},
        AnchorCase{"InfiniteRateSaturates", {0, 0, inf}, 1, max64},
        AnchorCase{"NegativeInfiniteRateSaturates", {0, 0, -inf}, 1, min64 + 1},
        AnchorCase{"SumSaturatesInsteadOfWrapping", {0, max64 - 10, 0.0}, 100, max64},
        AnchorCase{"ElapsedWrapsAroundLikeTheCounter", {min64, 0, 0.0}, max64, -1}),
    [](const auto& info) { return std::string(info.param.name); });

struct RoundCase {
  const char* name;
  double x;
  std::int64_t want;
};
void PrintTo(const RoundCase& c, std::ostream* os) { *os << c.name; }
class RoundSaturatingTest : public ::testing::TestWithParam<RoundCase> {};
TEST_P(RoundSaturatingTest, Converts) { EXPECT_EQ(round_saturating(GetParam().x), GetParam().want); }
// 2^63 is one more than the largest result and has to be caught before the cast, while -2^63 is a
// valid result and converts as it stands.
INSTANTIATE_TEST_SUITE_P(Model, RoundSaturatingTest,
                         ::testing::Values(RoundCase{"NotANumberIsZero", nan, 0},
                                           RoundCase{"PlusHalfAwayFromZero", 2.5, 3},
                                           RoundCase{"MinusHalfAwayFromZero", -2.5, -3},
                                           RoundCase{"JustBelowHalf", 2.4999, 2},
                                           RoundCase{"TwoToThe63Saturates", 9223372036854775808.0, max64},
                                           RoundCase{"HugeNegativeSaturates", -1e30, min64},
                                           RoundCase{"MinimumIsExact", -9223372036854775808.0, min64}),
                         [](const auto& info) { return std::string(info.param.name); });

class ClockModelTest : public ::testing::Test {
 protected:
  FakeTime time;
  // The origin is the fake clock's present instant, so mono_ns starts at 0 although steady time
  // does not. The fake time is declared first because the base keeps a pointer to it.
  TimeBase base{time, time.steady_now()};
  ClockModel model{base};
};

TEST_F(ClockModelTest, FreshModelIsZeroAndFollowsTheWallClock) {
  EXPECT_FALSE(model.model_published());
  EXPECT_FALSE(model.model_rate_known());
  EXPECT_EQ(model.model_offset_ns(), 0);
  EXPECT_EQ(model.model_freq_ppm(), 0.0);
  // The anchor is all zeros here, yet now_ns matches the wall clock, because an unpublished model
  // does not use its anchor.
  EXPECT_EQ(model.anchor(), (ModelAnchor{0, 0, 0.0}));
  EXPECT_EQ(model.now_ns(), base.wall_ns());
  time.advance(1500ms);
  EXPECT_EQ(model.now_ns(), base.wall_ns());
}

TEST_F(ClockModelTest, BeforePublicationAReadingIsShiftedFromNow) {
  model.store_offset_ns(250);
  const std::int64_t now_mono = base.mono_ns();
  // A reading taken 2 s ago lies 2 s before wall + offset.
  EXPECT_EQ(model.model_now_ns(now_mono - 2'000'000'000), base.wall_ns() + 250 - 2'000'000'000);
}

TEST_F(ClockModelTest, BeforePublicationWallTimeBefore1970IsNegative) {
  time.set_wall_ns(-3'000'000'000);
  EXPECT_EQ(model.now_ns(), -3'000'000'000);
}

TEST_F(ClockModelTest, PublicationAnchorsWallPlusOffsetAtNow) {
  time.advance(10s);
  const std::int64_t wall = base.wall_ns();
  model.publish_model(-7'000'000, 0.0, false);
  EXPECT_TRUE(model.model_published());
  EXPECT_EQ(model.model_offset_ns(), -7'000'000);
  EXPECT_DOUBLE_EQ(model.model_offset_ms(), -7.0);
  EXPECT_EQ(model.anchor(), (ModelAnchor{10'000'000'000, wall - 7'000'000, 0.0}));
  // Continuity at the anchor: the model answers what wall + offset answered.
  EXPECT_EQ(model.now_ns(), wall - 7'000'000);
}

TEST_F(ClockModelTest, PublishedModelIgnoresLaterWallSteps) {
  model.publish_model(0, 0.0, false);
  const std::int64_t at_publication = model.now_ns();
  // The anchor took its wall time at publication, and later readings add monotonic time to it. The
  // 5 s step therefore leaves no trace and the 1 s advance is all that shows.
  time.step_wall(5s);
  time.advance(1s);
  EXPECT_EQ(model.now_ns(), at_publication + 1'000'000'000);
}

TEST_F(ClockModelTest, KnownRateRunsServiceTimeFasterAndReportsPpm) {
  model.publish_model(0, 1e-5, true);
  const std::int64_t start = model.now_ns();
  time.advance(1s);
  EXPECT_EQ(model.now_ns(), start + 1'000'010'000);
  EXPECT_DOUBLE_EQ(model.model_freq_ppm(), 10.0);
}

TEST_F(ClockModelTest, RepublicationReanchorsAtTheNewOffset) {
  model.publish_model(1'000, 1e-5, true);
  time.advance(100s);
  // In 100 s at 10 ppm the first model had moved 1 ms away from the wall clock; the new anchor
  // drops that correction.
  model.publish_model(2'000, 0.0, false);
  EXPECT_EQ(model.now_ns(), base.wall_ns() + 2'000);
  EXPECT_EQ(model.model_freq_ppm(), 0.0);
  EXPECT_FALSE(model.model_rate_known());
}

TEST_F(ClockModelTest, StoringTheOffsetAloneKeepsTheAnchor) {
  model.publish_model(1'000, 0.0, false);
  const ModelAnchor before = model.anchor();
  // Readings of a published model come from the anchor, so storing an offset changes what
  // model_offset_ns reports but does not shift the time until the next publication.
  model.store_offset_ns(-4'000);
  EXPECT_EQ(model.model_offset_ns(), -4'000);
  EXPECT_EQ(model.anchor(), before);
}

}  // namespace
}  // namespace lw::clock
