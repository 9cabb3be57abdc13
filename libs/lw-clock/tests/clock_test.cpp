/*
 * Pins the default quality, the numeric values of the first and last lock states, and both
 * spellings of all four states.
 */
#include "lw/clock/clock.hpp"

#include <gtest/gtest.h>

namespace lw::clock {
namespace {

TEST(ClockQuality, DefaultIsPessimisticAndNeverSynced) {
  const ClockQuality q = default_quality();
  EXPECT_EQ(q.offset_uncertainty_ms, 1000.0);
  EXPECT_EQ(q.freq_uncertainty_ppm, 50.0);
  EXPECT_EQ(q.last_sync_age_ms, 4503599627370495ULL);
  EXPECT_EQ(q.lock_state, LockState::Acquiring);
}

// The text tables in the implementation are listed in this numeric order, so moving an enumerator
// means moving its words in both tables as well.
TEST(LockState, TextsAndValues) {
  EXPECT_EQ(static_cast<int>(LockState::Acquiring), 0);
  EXPECT_EQ(static_cast<int>(LockState::Lost), 3);
  EXPECT_EQ(debug_text(LockState::Acquiring), "Acquiring");
  EXPECT_EQ(debug_text(LockState::Locked), "Locked");
  EXPECT_EQ(debug_text(LockState::Degraded), "Degraded");
  EXPECT_EQ(debug_text(LockState::Lost), "Lost");
  EXPECT_EQ(wire_word(LockState::Acquiring), "acquiring");
  EXPECT_EQ(wire_word(LockState::Locked), "locked");
  EXPECT_EQ(wire_word(LockState::Degraded), "degraded");
  EXPECT_EQ(wire_word(LockState::Lost), "lost");
}

}  // namespace
}  // namespace lw::clock
