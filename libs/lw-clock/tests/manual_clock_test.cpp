/*
 * Checks that a hand-driven clock starts with the default answers and then returns what its
 * setters gave it.
 */
#include "lw/clock/manual_clock.hpp"

#include <gtest/gtest.h>

namespace lw::clock {
namespace {

TEST(ManualClock, AnswersWhatItIsTold) {
  ManualClock clock;
  EXPECT_EQ(clock.now_ms(), 0);
  EXPECT_EQ(clock.quality(), default_quality());
  EXPECT_FALSE(clock.is_real());
  EXPECT_EQ(clock.freq_ppm(), std::nullopt);
  clock.set_now_ms(100);
  // Advancing adds to the time already set, so 100 and 25 read back as 125.
  clock.advance_ms(25);
  clock.set_quality({2.0, 1.0, 5, LockState::Degraded});
  clock.set_real(true);
  clock.set_freq_ppm(0.5);
  EXPECT_EQ(clock.now_ms(), 125);
  EXPECT_EQ(clock.quality().lock_state, LockState::Degraded);
  EXPECT_TRUE(clock.is_real());
  EXPECT_EQ(clock.freq_ppm(), 0.5);
}

}  // namespace
}  // namespace lw::clock
