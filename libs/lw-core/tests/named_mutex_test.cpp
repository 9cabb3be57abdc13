/*
 * Checks a named lock, and a value guarded by one, against contention, exceptions and poisoning. A
 * guard destroyed while an exception unwinds its holder marks the lock as poisoned, and the next
 * attempt to lock it ends the process with code 101.
 */
#include "lw/core/named_mutex.hpp"

#include <stdexcept>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "lw/test_support/emulator.hpp"

namespace lw::core {
namespace {

TEST(NamedMutex, GuardedStateUnderContention) {
  Guarded<int> counter("tracker lock", 0);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&] {
      // The increment is a plain read and write, so 4 threads times 1000 rounds reach 4000 only if
      // with() keeps the callbacks from overlapping.
      for (int i = 0; i < 1000; ++i) counter.with([](int& v) { ++v; });
    });
  for (auto& th : threads) th.join();
  EXPECT_EQ(counter.with([](const int& v) { return v; }), 4000);
}

TEST(NamedMutex, NormalUnlockDoesNotPoison) {
  NamedMutex m("status lock");
  { auto g = m.lock(); }
  try {
    auto g = m.lock();
    throw std::runtime_error("caught inside, lock still held");
  } catch (const std::runtime_error&) {
  }
  EXPECT_TRUE(m.poisoned());  // the holder unwound by exception
  NamedMutex other("catalog lock");
  try {
    throw std::runtime_error("thrown before locking");
  } catch (const std::runtime_error&) {
    auto g = other.lock();  // locking inside a handler is no unwinding
  }
  EXPECT_FALSE(other.poisoned());
}

TEST(NamedMutexDeathTest, PoisonedLockEndsTheProcessWithItsName) {
  // The style is set before EXPECT_EXIT because it decides how the child process is started.
  GTEST_FLAG_SET(death_test_style, test_support::threadsafe_death_test_style());
  EXPECT_EXIT(
      {
        NamedMutex m("readiness lock");
        try {
          auto g = m.lock();
          throw std::runtime_error("holder fails");
        } catch (const std::runtime_error&) {
        }
        auto g = m.lock();
      },
      ::testing::ExitedWithCode(101), "readiness lock: poisoned");
}

}  // namespace
}  // namespace lw::core
