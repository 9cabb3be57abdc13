/*
 * Pins the edge cases of the uncertainty estimate and of the clock-jump check, using literal
 * inputs only, so no fake clock is involved.
 */
#include "lw/clock/snapshot.hpp"

#include <limits>

#include <gtest/gtest.h>

namespace lw::clock {
namespace {

using namespace std::chrono_literals;

TEST(BaseUncertainty, HalfTheRoundTripWithAFloor) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  EXPECT_EQ(base_uncertainty_ms(3.0, 8.0), 1.5);
  EXPECT_EQ(base_uncertainty_ms(0.4, 8.0), 0.5);
  EXPECT_EQ(base_uncertainty_ms(std::nullopt, 8.0), 4.0);
  EXPECT_EQ(base_uncertainty_ms(0.0, 8.0), 4.0);
  EXPECT_EQ(base_uncertainty_ms(-1.0, 8.0), 4.0);
  EXPECT_EQ(base_uncertainty_ms(inf, 8.0), 4.0);
  EXPECT_EQ(base_uncertainty_ms(nan, 0.0), 0.5);
  EXPECT_EQ(base_uncertainty_ms(std::nullopt, nan), 0.5);
}

// The third argument can raise the result but not lower it: 2.25 beats 1.5, while 0.2 leaves the
// 0.5 floor standing. NaN there counts as no floor.
TEST(BaseUncertainty, NeverBelowTheEnginesFloor) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  EXPECT_EQ(base_uncertainty_ms(3.0, 8.0, 2.25), 2.25);
  EXPECT_EQ(base_uncertainty_ms(3.0, 8.0, 1.0), 1.5);
  EXPECT_EQ(base_uncertainty_ms(0.4, 8.0, 0.2), 0.5);
  EXPECT_EQ(base_uncertainty_ms(3.0, 8.0, nan), 1.5);
}

TEST(Discontinuity, WallAheadOfMonotonicByMoreThanASecond) {
  const ClockStamp t0{core::WallTime(1000s), core::SteadyTime(50s)};
  const auto at = [&](auto wall_gap, auto mono_gap) { return ClockStamp{t0.wall + wall_gap, t0.mono + mono_gap}; };
  // Wall progress must exceed monotonic progress by more than 1000 ms: 6001 - 5000 = 1001 is a
  // jump.
  EXPECT_FALSE(discontinuity(t0, at(5s, 5s)));
  EXPECT_FALSE(discontinuity(t0, at(6s, 5s)));          // exactly 1000 ms ahead
  EXPECT_TRUE(discontinuity(t0, at(6001ms, 5s)));
  EXPECT_FALSE(discontinuity(t0, at(-30s, 5s)));        // wall went back: no progress, not a jump
  EXPECT_FALSE(discontinuity(t0, at(2000999us, 1000ms + 999us)));  // whole ms: 2000 - 1000
  EXPECT_TRUE(discontinuity(t0, at(2001999us, 1000ms + 999us)));   // 2001 - 1000
}

}  // namespace
}  // namespace lw::clock
