#include "lw/clock/model.hpp"

#include <atomic>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "fake_time.hpp"

namespace lw::clock {
namespace {

using testing::FakeTime;

// One writer publishes models whose three anchor fields are tied together
// (service = 2 x mono, rate = mono x 1e-9); readers on other threads check
// every anchor they read. A read that mixed two publications breaks the tie.
// Run also under TSan: every field is an atomic, so a report there would
// mean the protocol itself is wrong, not just the test.
TEST(Seqlock, ReadersNeverSeeATornAnchor) {
  FakeTime time;
  const std::int64_t origin_ns = 5'000'000'000'000;
  time.set_steady_ns(origin_ns);
  ClockModel model(TimeBase(time, time.steady_now()));

  constexpr std::int64_t publications = 100'000;
  std::atomic<bool> done{false};
  std::atomic<std::int64_t> torn{0};
  std::atomic<std::int64_t> backwards{0};
  std::atomic<std::int64_t> reads{0};

  std::vector<std::thread> readers;
  for (int i = 0; i < 3; ++i) {
    readers.emplace_back([&] {
      std::int64_t last = 0;
      std::int64_t local_reads = 0;
      while (!done.load(std::memory_order_relaxed)) {
        const ModelAnchor a = model.anchor();
        if (a.service_ns != 2 * a.mono_ns || a.rate != static_cast<double>(a.mono_ns) * 1e-9) ++torn;
        if (a.mono_ns < last) ++backwards;
        last = a.mono_ns;
        ++local_reads;
      }
      reads += local_reads;
    });
  }

  for (std::int64_t k = 1; k <= publications; ++k) {
    time.set_steady_ns(origin_ns + k);
    time.set_wall_ns(k);
    model.publish_model(k, static_cast<double>(k) * 1e-9, true);
  }
  done = true;
  for (auto& t : readers) t.join();

  EXPECT_EQ(torn.load(), 0);
  EXPECT_EQ(backwards.load(), 0);
  EXPECT_GT(reads.load(), 0);
  const ModelAnchor last = model.anchor();
  EXPECT_EQ(last.mono_ns, publications);
  EXPECT_EQ(last.service_ns, 2 * publications);
}

}  // namespace
}  // namespace lw::clock
