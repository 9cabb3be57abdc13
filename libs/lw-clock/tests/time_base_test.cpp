/*
 * Checks the shared monotonic origin, readings taken relative to a base's own origin, and the
 * rounding of durations and wall times to whole milliseconds.
 */
#include "lw/clock/time_base.hpp"

#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "fake_time.hpp"

namespace lw::clock {
namespace {

using namespace std::chrono_literals;

TEST(TimeBase, MonotonicOriginIsTakenOnceForAllThreads) {
  // Sized before the threads start, so each writes only its own element; the joins must finish
  // before the values are compared.
  std::vector<core::SteadyTime> seen(4);
  std::vector<std::thread> threads;
  for (auto& slot : seen) threads.emplace_back([&slot] { slot = monotonic_origin(); });
  for (auto& t : threads) t.join();
  for (const auto& s : seen) EXPECT_EQ(s, seen.front());
  EXPECT_EQ(monotonic_origin(), seen.front());
  EXPECT_LE(monotonic_origin(), core::SteadyClock::now());
}

TEST(TimeBase, ReadsBothBasesFromTheSource) {
  testing::FakeTime time;
  const TimeBase base(time, time.steady_now());
  EXPECT_EQ(base.mono_ns(), 0);
  time.advance(1500ms);
  EXPECT_EQ(base.mono_ns(), 1'500'000'000);
  // A time before the origin reads negative: 1.5 s - 2 s = -0.5 s.
  EXPECT_EQ(base.mono_ns_at(time.steady_now() - 2s), -500'000'000);
  time.set_wall_ns(-7);
  EXPECT_EQ(base.wall_ns(), -7);
  const ClockStamp stamp = base.stamp();
  EXPECT_EQ(stamp.mono, time.steady_now());
  EXPECT_EQ(stamp.wall, time.wall_now());
}

// Fractions are dropped, so 1'999'999 ns is 1 ms; negative durations and wall times before the
// epoch give 0.
TEST(TimeBase, WholeMilliseconds) {
  EXPECT_EQ(whole_ms_or_zero(1'999'999ns), 1u);
  EXPECT_EQ(whole_ms_or_zero(-1ns), 0u);
  EXPECT_EQ(wall_ms_since_epoch(core::WallTime(-1ms)), 0);
  EXPECT_EQ(wall_ms_since_epoch(core::WallTime(1234567us)), 1234);
}

}  // namespace
}  // namespace lw::clock
