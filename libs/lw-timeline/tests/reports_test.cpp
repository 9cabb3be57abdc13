/*
 * Checks the rounding of positions at its edges and the text of the timeline enumerations.
 * Rounding is driven by a table of named cases, each of which runs as a test of its own. The
 * enumeration tests pin the words and numeric values, so reordering an enumeration or a table
 * without the other makes them fail.
 */
#include "lw/timeline/reports.hpp"

#include <cmath>
#include <limits>
#include <string>

#include <gtest/gtest.h>

namespace lw::timeline {
namespace {

struct RoundCase {
  const char* name;
  double position_ms;
  std::int64_t want;
};
// GoogleTest finds this overload by argument-dependent lookup and shows the case name in place of
// the raw bytes of the struct.
void PrintTo(const RoundCase& c, std::ostream* os) { *os << c.name; }

class RoundPosition : public ::testing::TestWithParam<RoundCase> {};

TEST_P(RoundPosition, LogForm) { EXPECT_EQ(round_position_ms(GetParam().position_ms), GetParam().want); }

constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
constexpr auto kMin = std::numeric_limits<std::int64_t>::min();

// -2.5 giving -3 tells rounding away from zero from rounding half up or half to even, which would
// both give -2. 2^63 is one more than kMax and has to saturate, while -2^63 equals kMin and fits.
// The last argument builds the test names from the case names, so these must be unique and
// alphanumeric.
INSTANTIATE_TEST_SUITE_P(
    Reports, RoundPosition,
    ::testing::Values(RoundCase{"Whole", 1234.0, 1234}, RoundCase{"BelowHalfDown", 1234.49, 1234},
                      RoundCase{"HalfAwayFromZero", 1234.5, 1235}, RoundCase{"NegativeHalfAwayFromZero", -2.5, -3},
                      RoundCase{"NaNIsZero", std::numeric_limits<double>::quiet_NaN(), 0},
                      RoundCase{"InfinitySaturates", std::numeric_limits<double>::infinity(), kMax},
                      RoundCase{"MinusInfinitySaturates", -std::numeric_limits<double>::infinity(), kMin},
                      RoundCase{"TwoToThe63Saturates", 9223372036854775808.0, kMax},
                      RoundCase{"MinusTwoToThe63Fits", -9223372036854775808.0, kMin},
                      RoundCase{"HugeSaturates", 1e300, kMax}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(TimelineEnums, WireWordsInOrder) {
  EXPECT_EQ(wire_word(TimelineStartReason::media_change), "media_change");
  EXPECT_EQ(wire_word(TimelineStartReason::hard_discontinuity), "hard_discontinuity");
  EXPECT_EQ(wire_word(TimelineStartReason::media_became_ready), "media_became_ready");
  EXPECT_EQ(wire_word(TimelineUpdateKind::seek), "seek");
  EXPECT_EQ(wire_word(TimelineUpdateKind::pause), "pause");
  EXPECT_EQ(wire_word(TimelineUpdateKind::resume), "resume");
  EXPECT_EQ(wire_word(TimelineUpdateKind::position_residual_threshold), "position_residual_threshold");
  EXPECT_EQ(wire_word(TimelineUpdateKind::rate_change), "rate_change");
  EXPECT_EQ(wire_word(TimelineStopReason::media_not_ready), "media_not_ready");
  EXPECT_EQ(wire_word(TimelineStopReason::source_idle), "source_idle");
  EXPECT_EQ(wire_word(TimelineStopReason::source_lost), "source_lost");
  EXPECT_EQ(wire_word(TimelineStopReason::operator_stop), "operator_stop");
  EXPECT_EQ(wire_word(TimelineKind::item_relative), "item_relative");
  EXPECT_EQ(wire_word(TimelineKind::show_relative), "show_relative");
  // The last enumerator of each enumeration has to equal its table's length minus one: 2 for three
  // words, 4 for five, 3 for four and 1 for two. An enumerator added in the middle shifts these
  // values and shows up here.
  EXPECT_EQ(static_cast<int>(TimelineStartReason::media_became_ready), 2);
  EXPECT_EQ(static_cast<int>(TimelineUpdateKind::rate_change), 4);
  EXPECT_EQ(static_cast<int>(TimelineStopReason::operator_stop), 3);
  EXPECT_EQ(static_cast<int>(TimelineKind::show_relative), 1);
}

// Spot checks with at least one value from each enumeration; unlike the wire words, the log names
// are not covered in full.
TEST(TimelineEnums, DebugNamesForLogFields) {
  EXPECT_EQ(debug_name(TimelineStartReason::media_change), "MediaChange");
  EXPECT_EQ(debug_name(TimelineStartReason::media_became_ready), "MediaBecameReady");
  EXPECT_EQ(debug_name(TimelineStartReason::hard_discontinuity), "HardDiscontinuity");
  EXPECT_EQ(debug_name(TimelineUpdateKind::position_residual_threshold), "PositionResidualThreshold");
  EXPECT_EQ(debug_name(TimelineStopReason::source_idle), "SourceIdle");
  EXPECT_EQ(debug_name(TimelineKind::item_relative), "ItemRelative");
}

}  // namespace
}  // namespace lw::timeline
