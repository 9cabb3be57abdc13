#include "lw/core/saturating_time.hpp"

#include <compare>
#include <cstdint>
#include <limits>
#include <string>

#include <gtest/gtest.h>

namespace lw::core {
namespace {

using namespace std::chrono_literals;
using Ns = std::chrono::nanoseconds;
using Steady = std::chrono::steady_clock;

constexpr std::uint64_t kU64Max = std::numeric_limits<std::uint64_t>::max();
constexpr std::int64_t kI64Max = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kI64Min = std::numeric_limits<std::int64_t>::min();

// The helpers are usable where a constant is needed (settings' defaults).
static_assert(from_ms(std::uint64_t{1}) == 1ms);
static_assert(from_ms(kU64Max) == Ns::max());
static_assert(saturating_add(Steady::time_point(1h), Ns::max()) == kNever);

// One count given in some unit, and the nanoseconds it must come to.
struct SaturatingCountCase {
  const char* name;
  Ns (*convert)();
  Ns expected;
};

class SaturatingCountTest : public ::testing::TestWithParam<SaturatingCountCase> {};

TEST_P(SaturatingCountTest, GivesTheExactValueOrTheLimit) { EXPECT_EQ(GetParam().convert(), GetParam().expected); }

INSTANTIATE_TEST_SUITE_P(
    SaturatingTime, SaturatingCountTest,
    ::testing::Values(
        SaturatingCountCase{"MsZero", [] { return from_ms(std::uint64_t{0}); }, 0ns},
        SaturatingCountCase{"MsOne", [] { return from_ms(std::uint64_t{1}); }, 1ms},
        SaturatingCountCase{"MsOneDay", [] { return from_ms(std::uint64_t{86'400'000}); }, 24h},
        // The largest count of ms that still fits in nanoseconds, and one more.
        SaturatingCountCase{"MsLargestExact", [] { return from_ms(std::uint64_t{9'223'372'036'854}); },
                            Ns(9'223'372'036'854'000'000)},
        SaturatingCountCase{"MsOnePastExact", [] { return from_ms(std::uint64_t{9'223'372'036'855}); }, Ns::max()},
        SaturatingCountCase{"MsI64Max", [] { return from_ms(kI64Max); }, Ns::max()},
        SaturatingCountCase{"MsU64Max", [] { return from_ms(kU64Max); }, Ns::max()},
        SaturatingCountCase{"MsMinusOne", [] { return from_ms(std::int64_t{-1}); }, -1ms},
        SaturatingCountCase{"MsI64Min", [] { return from_ms(kI64Min); }, Ns::min()},
        SaturatingCountCase{"UsU64Max", [] { return from_us(kU64Max); }, Ns::max()},
        SaturatingCountCase{"UsOne", [] { return from_us(1); }, 1us},
        SaturatingCountCase{"SecsU64Max", [] { return from_secs(kU64Max); }, Ns::max()},
        SaturatingCountCase{"SecsLargestExact", [] { return from_secs(std::int64_t{9'223'372'036}); },
                            Ns(9'223'372'036'000'000'000)},
        SaturatingCountCase{"SecsOnePastExact", [] { return from_secs(std::int64_t{9'223'372'037}); }, Ns::max()},
        SaturatingCountCase{"SecsNegativeHuge", [] { return from_secs(std::int64_t{-9'223'372'037}); }, Ns::min()},
        SaturatingCountCase{"SecsDoubleHalf", [] { return from_secs(0.5); }, 500ms},
        SaturatingCountCase{"SecsDoubleHuge", [] { return from_secs(1e300); }, Ns::max()},
        SaturatingCountCase{"SecsDoubleNegativeHuge", [] { return from_secs(-1e300); }, Ns::min()},
        SaturatingCountCase{"SecsDoubleInfinity",
                            [] { return from_secs(std::numeric_limits<double>::infinity()); }, Ns::max()},
        SaturatingCountCase{"SecsDoubleNaN", [] { return from_secs(std::numeric_limits<double>::quiet_NaN()); }, 0ns},
        // Into a coarser unit the count is cut toward zero, as duration_cast does.
        SaturatingCountCase{"UsIntoMsTruncates",
                            [] { return Ns(from_us<std::chrono::milliseconds>(std::int64_t{-1999})); }, -1ms},
        SaturatingCountCase{"HoursCast", [] { return saturating_cast<Ns>(std::chrono::hours(kI64Max)); }, Ns::max()},
        SaturatingCountCase{"MulOverflows", [] { return saturating_mul(Ns(kI64Max / 2 + 1), 2); }, Ns::max()},
        SaturatingCountCase{"MulNegativeOverflows", [] { return saturating_mul(Ns(kI64Max / 2 + 1), -3); },
                            Ns::min()},
        SaturatingCountCase{"MulFits", [] { return saturating_mul(Ns(500'000'000), 3); }, 1500ms}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(SaturatingTime, AddingAHugeDurationGivesNever) {
  const Steady::time_point now(1000h);
  EXPECT_EQ(saturating_add(now, Ns::max()), kNever);
  EXPECT_EQ(saturating_add(now, from_ms(kU64Max)), kNever);
  EXPECT_TRUE(is_never(saturating_add(now, std::chrono::hours(kI64Max))));
  EXPECT_EQ(saturating_add(now, 1s), Steady::time_point(1000h + 1s));
  EXPECT_FALSE(is_never(saturating_add(now, 1s)));
}

TEST(SaturatingTime, NeverStaysNeverWhateverIsAddedOrTaken) {
  EXPECT_EQ(saturating_add(kNever, 1s), kNever);
  EXPECT_EQ(saturating_add(kNever, -1s), kNever);
  EXPECT_EQ(saturating_sub(kNever, 1h), kNever);
  EXPECT_EQ(saturating_sub(kNever, Ns::min()), kNever);
}

TEST(SaturatingTime, NegativeDurationsStopAtTheClocksStart) {
  const Steady::time_point early(-1000h);
  EXPECT_EQ(saturating_add(early, Ns::min()), Steady::time_point::min());
  EXPECT_EQ(saturating_sub(early, Ns::max()), Steady::time_point::min());
  EXPECT_EQ(saturating_sub(early, 1h), Steady::time_point(-1001h));
  // Taking the most negative duration is adding the largest: never.
  EXPECT_EQ(saturating_sub(Steady::time_point(1h), Ns::min()), kNever);
}

TEST(SaturatingTime, TheTimeBetweenTwoPointsSaturates) {
  EXPECT_EQ(saturating_between(kNever, Steady::time_point(-1h)), Ns::max());
  EXPECT_EQ(saturating_between(Steady::time_point::min(), Steady::time_point(1h)), Ns::min());
  EXPECT_EQ(saturating_between(Steady::time_point(3h), Steady::time_point(1h)), 2h);
  EXPECT_EQ(saturating_between(Steady::time_point(1h), Steady::time_point(3h)), -2h);
}

TEST(SaturatingTime, WallTimesSaturateToo) {
  using Wall = std::chrono::system_clock;
  const Wall::time_point start = Wall::time_point(Wall::duration(0));
  EXPECT_EQ(saturating_add(start, from_secs(kU64Max)), Wall::time_point::max());
}

TEST(SaturatingTime, IntegerCountsSaturate) {
  EXPECT_EQ(saturating_sum(kI64Max, 1), kI64Max);
  EXPECT_EQ(saturating_sum(kI64Min, -1), kI64Min);
  EXPECT_EQ(saturating_sum(std::int64_t{40}, std::int64_t{2}), 42);
  EXPECT_EQ(saturating_difference(kI64Min, 1), kI64Min);
  EXPECT_EQ(saturating_difference(kI64Max, -1), kI64Max);
  EXPECT_EQ(saturating_difference(std::int64_t{40}, std::int64_t{-2}), 42);
  EXPECT_EQ(saturating_signed(kU64Max), kI64Max);
  EXPECT_EQ(saturating_signed(std::uint64_t{7}), 7);
}

TEST(SaturatingTime, SizesKeepTheirValueWhereSizeTHoldsIt) {
  constexpr std::uint64_t kTwoTo32 = std::uint64_t(1) << 32;
  constexpr std::uint64_t kTwoTo63 = std::uint64_t(1) << 63;
  constexpr std::size_t kSizeMax = std::numeric_limits<std::size_t>::max();
  EXPECT_EQ(saturating_to_size(7), 7u);
  EXPECT_EQ(saturating_to_size(kTwoTo32 - 1), std::size_t(kTwoTo32 - 1));
  if constexpr (sizeof(std::size_t) >= 8) {
    EXPECT_EQ(saturating_to_size(kTwoTo32), kTwoTo32);
    EXPECT_EQ(saturating_to_size(kTwoTo63), kTwoTo63);
    EXPECT_EQ(saturating_to_size(kU64Max), kU64Max);
  } else {
    EXPECT_EQ(saturating_to_size(kTwoTo32), kSizeMax);
    EXPECT_EQ(saturating_to_size(kTwoTo63), kSizeMax);
    EXPECT_EQ(saturating_to_size(kU64Max), kSizeMax);
  }
}

// Stamps from outside at the ends of their range: the time between them needs
// 65 bits, so a plain signed difference would wrap.
struct ElapsedCase {
  const char* name;
  std::int64_t now;
  std::int64_t since;
  std::uint64_t span;
  std::strong_ordering want;
};
void PrintTo(const ElapsedCase& c, std::ostream* os) { *os << c.name; }

class CompareElapsedTest : public ::testing::TestWithParam<ElapsedCase> {};

TEST_P(CompareElapsedTest, ComparesTheExactDifference) {
  EXPECT_TRUE(compare_elapsed(GetParam().now, GetParam().since, GetParam().span) == GetParam().want);
}

INSTANTIATE_TEST_SUITE_P(
    SaturatingTime, CompareElapsedTest,
    ::testing::Values(ElapsedCase{"EqualToTheSpan", 10, 5, 5, std::strong_ordering::equal},
                      ElapsedCase{"OneShortOfTheSpan", 9, 5, 5, std::strong_ordering::less},
                      ElapsedCase{"NowBeforeSinceIsLessThanNothing", 4, 5, 0, std::strong_ordering::less},
                      ElapsedCase{"AcrossZero", 1, -1, 2, std::strong_ordering::equal},
                      ElapsedCase{"WholeRangeIsTheLargestSpan", kI64Max, kI64Min, kU64Max,
                                  std::strong_ordering::equal},
                      ElapsedCase{"WholeRangeAgainstOneLess", kI64Max, kI64Min, kU64Max - 1,
                                  std::strong_ordering::greater},
                      ElapsedCase{"AlmostWholeRange", kI64Max, kI64Min + 1, kU64Max, std::strong_ordering::less},
                      ElapsedCase{"PastTheSignedRange", kI64Max, -1, std::uint64_t(kI64Max),
                                  std::strong_ordering::greater},
                      ElapsedCase{"EarliestSeenFromTheLatest", kI64Min, kI64Max, 0, std::strong_ordering::less}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace lw::core
