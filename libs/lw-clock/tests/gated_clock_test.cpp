/*
 * Exercises GatedClock, which forwards to an installed clock and answers from wall time while its
 * slot is empty. The tests run on fake time and install ManualClocks with answers set by hand, so
 * a reply shows where it came from. Weak pointers follow installed clocks to check when the slot
 * releases them. The last test swaps clocks while three threads read.
 */
#include "lw/clock/gated_clock.hpp"

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "fake_time.hpp"
#include "lw/clock/manual_clock.hpp"

namespace lw::clock {
namespace {

using namespace std::chrono_literals;
using testing::FakeTime;

// Quality, realness and frequency all differ from what an empty slot answers, so a test can tell
// the two sources apart.
std::shared_ptr<ManualClock> synced_clock(std::int64_t now_ms) {
  auto clock = std::make_shared<ManualClock>();
  clock->set_now_ms(now_ms);
  clock->set_quality(ClockQuality{1.5, 0.2, 1000, LockState::Locked});
  clock->set_real(true);
  clock->set_freq_ppm(-2.0);
  return clock;
}

TEST(GatedClock, EmptySlotAnswersFromTheWallClock) {
  FakeTime time;
  time.set_wall_ns(1'700'000'000'123'999'999);  // sub-millisecond part is truncated
  GatedClock gated(time);
  EXPECT_EQ(gated.now_ms(), 1'700'000'000'123);
  EXPECT_EQ(gated.quality(), (ClockQuality{1000.0, 50.0, 4503599627370495ULL, LockState::Acquiring}));
  EXPECT_FALSE(gated.is_real());
  EXPECT_EQ(gated.freq_ppm(), std::nullopt);
  EXPECT_EQ(gated.current_clock(), nullptr);
}

// The fallback clamps: -1.5 s reads as 0, not as -1500.
TEST(GatedClock, WallTimeBefore1970GivesZero) {
  FakeTime time;
  time.set_wall_ns(-1'500'000'000);
  GatedClock gated(time);
  EXPECT_EQ(gated.now_ms(), 0);
}

TEST(GatedClock, InstalledClockAnswersEveryOperation) {
  FakeTime time;
  GatedClock gated(time);
  gated.install_clock(synced_clock(42));
  EXPECT_EQ(gated.now_ms(), 42);
  EXPECT_EQ(gated.quality().lock_state, LockState::Locked);
  EXPECT_EQ(gated.quality().offset_uncertainty_ms, 1.5);
  EXPECT_TRUE(gated.is_real());
  EXPECT_EQ(gated.freq_ppm(), -2.0);
}

TEST(GatedClock, IsRealDoesNotAskTheInstalledClock) {
  FakeTime time;
  GatedClock gated(time);
  auto clock = std::make_shared<ManualClock>();  // says it is not real
  gated.install_clock(clock);
  // The gate reports whether its slot is filled, so the manual clock's own false does not show
  // through.
  EXPECT_TRUE(gated.is_real());
}

TEST(GatedClock, EmptyingTheSlotFallsBackAtOnce) {
  FakeTime time;
  time.set_wall_ns(2'000'000'000'000'000'000);
  GatedClock gated(time);
  gated.install_clock(synced_clock(42));
  gated.install_clock(nullptr);
  EXPECT_EQ(gated.now_ms(), 2'000'000'000'000);
  EXPECT_FALSE(gated.is_real());
  EXPECT_EQ(gated.quality(), default_quality());
  EXPECT_EQ(gated.freq_ppm(), std::nullopt);
}

TEST(GatedClock, CopiedHandleOutlivesTheSlot) {
  FakeTime time;
  GatedClock gated(time);
  std::weak_ptr<ManualClock> watch;
  {
    auto clock = synced_clock(7);
    watch = clock;
    // Moving the handle in leaves the slot as sole owner once the block ends, so the weak pointer
    // then tracks the slot's ownership alone.
    gated.install_clock(std::move(clock));
  }
  ClockHandle copy = gated.current_clock();
  ASSERT_NE(copy, nullptr);
  gated.install_clock(nullptr);
  // The copy shares ownership, so emptying the slot under a reader does not destroy the clock it
  // is still using.
  EXPECT_FALSE(watch.expired());
  EXPECT_EQ(copy->now_ms(), 7);
  copy.reset();
  EXPECT_TRUE(watch.expired());  // the slot let go of it too
}

TEST(GatedClock, InstallReplacesAndReleasesThePrevious) {
  FakeTime time;
  GatedClock gated(time);
  std::weak_ptr<ManualClock> first;
  {
    auto clock = synced_clock(1);
    first = clock;
    gated.install_clock(std::move(clock));
  }
  gated.install_clock(synced_clock(2));
  EXPECT_TRUE(first.expired());
  EXPECT_EQ(gated.now_ms(), 2);
}

// Readers on several threads while the slot is installed and emptied: every
// answer is either the installed clock's or the wall clock's, never a torn
// or dangling one (the sanitizer builds catch a use after free).
TEST(GatedClock, ConcurrentReadersSeeOneOfTheTwoAnswers) {
  FakeTime time;
  time.set_wall_ns(5'000'000'000'000);
  GatedClock gated(time);
  std::atomic<bool> stop{false};
  std::atomic<int> bad{0};
  std::vector<std::thread> readers;
  for (int i = 0; i < 3; ++i) {
    readers.emplace_back([&] {
      while (!stop.load()) {
        const std::int64_t now = gated.now_ms();
        // 99 is the installed clock's time and 5'000'000 ms is the wall time set above.
        if (now != 99 && now != 5'000'000) ++bad;
        // This is a separate look at the slot, which may have changed since now_ms, so the two
        // answers are checked independently and not against each other.
        const ClockQuality q = gated.quality();
        if (q != default_quality() && q.lock_state != LockState::Locked) ++bad;
      }
    });
  }
  for (int i = 0; i < 2000; ++i) {
    gated.install_clock(synced_clock(99));
    gated.install_clock(nullptr);
  }
  stop = true;
  // The readers hold references to the locals of this test, so they must end before the count is
  // read and the locals go away.
  for (auto& t : readers) t.join();
  EXPECT_EQ(bad.load(), 0);
}

}  // namespace
}  // namespace lw::clock
