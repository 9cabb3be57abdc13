/*
 * Checks that timesync and the clock model share one monotonic origin, no later than now.
 */
#include "lw/timesync/platform.hpp"

#include <gtest/gtest.h>

namespace lw::timesync {
namespace {

TEST(Platform, MonotonicOriginIsTheClockModelsOrigin) {
  EXPECT_EQ(monotonic_origin(), lw::clock::monotonic_origin());
  EXPECT_LE(monotonic_origin(), std::chrono::steady_clock::now());
}

}  // namespace
}  // namespace lw::timesync
