#include "lw/core/interval.hpp"

#include <memory>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "kit_test_util.hpp"
#include "lw/core/virtual_time.hpp"
#include "lw/test_support/test_task.hpp"

namespace lw::core {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using testing::Outcome;
using testing::record;

// Ticks `before` times, stalls for `stall`, then ticks `after` times,
// recording each tick's time relative to `start`.
asio::awaitable<void> tick_with_stall(VirtualTime& time, SteadyTime start, int before, SteadyClock::duration stall,
                                      int after, std::shared_ptr<std::vector<SteadyClock::duration>> ticks) {
  Interval interval(time, 1s);
  for (int i = 0; i < before; ++i) {
    SteadyTime fired = co_await interval.tick();
    ticks->push_back(fired - start);
  }
  co_await time.sleep_for(stall);
  for (int i = 0; i < after; ++i) {
    SteadyTime fired = co_await interval.tick();
    ticks->push_back(fired - start);
  }
}

TEST(Interval, TicksOncePerPeriodStartingAtOnce) {
  asio::io_context io;
  VirtualTime time;
  auto ticks = std::make_shared<std::vector<SteadyClock::duration>>();
  Outcome out;
  asio::co_spawn(io, tick_with_stall(time, time.steady_now(), 3, 0s, 0, ticks), record(out));
  time.advance(io, 10s);
  ASSERT_TRUE(out.finished);
  EXPECT_FALSE(out.error);
  EXPECT_EQ(*ticks, (std::vector<SteadyClock::duration>{0s, 1s, 2s}));
}

TEST(Interval, MissedTicksAreDelayedNotBurst) {
  asio::io_context io;
  VirtualTime time;
  auto ticks = std::make_shared<std::vector<SteadyClock::duration>>();
  Outcome out;
  // Ticks at 0 and 1 s, then the task is busy until 5.5 s: four ticks were
  // missed. One tick fires at once, the next a whole period later.
  asio::co_spawn(io, tick_with_stall(time, time.steady_now(), 2, 4500ms, 3, ticks), record(out));
  time.advance(io, 20s);
  ASSERT_TRUE(out.finished);
  EXPECT_FALSE(out.error);
  EXPECT_EQ(*ticks, (std::vector<SteadyClock::duration>{0s, 1s, 5500ms, 6500ms, 7500ms}));
}

TEST(Interval, FirstTickCanBeLaterAndResetRestartsThePeriod) {
  VirtualTime time;
  const SteadyTime start = time.steady_now();
  Interval interval(time, 10s, start + 3s);
  EXPECT_EQ(interval.poll_tick(), std::nullopt);
  asio::io_context io;
  time.advance(io, 3s);
  EXPECT_EQ(interval.poll_tick(), start + 3s);
  EXPECT_EQ(interval.next_due(), start + 13s);
  time.advance(io, 5s);
  interval.reset();
  EXPECT_EQ(interval.next_due(), start + 18s);
}

TEST(Interval, GridTickNearestToATime) {
  const SteadyTime zero{};
  struct Case {
    SteadyClock::duration t, period, tick;
  };
  for (const Case& c : {Case{1200ms, 1s, 1s}, Case{1500ms, 1s, 2s}, Case{1499ms, 1s, 1s}, Case{2s, 1s, 2s},
                        Case{1740ms, 500ms, 1500ms}, Case{-1200ms, 1s, -1s}, Case{-1600ms, 1s, -2s}}) {
    SCOPED_TRACE(c.t.count());
    EXPECT_EQ(grid_tick_near(zero + c.t, c.period), zero + c.tick);
  }
}

// Checks of 500 ms and 1 s started at different moments tick together from
// their second tick on, each at its own rate.
TEST(Interval, OnGridTicksMeetOnTheGrid) {
  asio::io_context io;
  VirtualTime time;
  const SteadyTime start = time.steady_now();
  ASSERT_EQ(grid_tick_near(start, 1s), start);  // the virtual clock starts on the grid
  std::vector<test_support::TestTask> checks;
  auto ticks_of = [&](SteadyClock::duration period, SteadyClock::duration first_after, int count) {
    auto ticks = std::make_shared<std::vector<SteadyClock::duration>>();
    checks.emplace_back(io, [&time, start, period, first_after, count, ticks]() -> asio::awaitable<void> {
      co_await time.sleep_for(first_after);
      Interval interval(time, period, Interval::Phase::on_grid);
      for (int i = 0; i < count; ++i) ticks->push_back(co_await interval.tick() - start);
    });
    return ticks;
  };
  const auto slow = ticks_of(1s, 230ms, 4);
  const auto fast = ticks_of(500ms, 740ms, 5);
  time.advance(io, 10s);
  for (const test_support::TestTask& check : checks) EXPECT_TRUE(check.finished());
  EXPECT_EQ(*slow, (std::vector<SteadyClock::duration>{230ms, 1s, 2s, 3s}));
  EXPECT_EQ(*fast, (std::vector<SteadyClock::duration>{740ms, 1s, 1500ms, 2s, 2500ms}));
}

TEST(Interval, OnGridLateTickAndResetLandOnTheNearestGridTick) {
  VirtualTime time;
  const SteadyTime start = time.steady_now();
  Interval interval(time, 1s, Interval::Phase::on_grid);
  EXPECT_EQ(interval.poll_tick(), start);
  EXPECT_EQ(interval.next_due(), start + 1s);
  asio::io_context io;
  time.advance(io, 1700ms);  // fired late: the next is the grid tick nearest to 2.7 s
  EXPECT_EQ(interval.poll_tick(), start + 1700ms);
  EXPECT_EQ(interval.next_due(), start + 3s);
  time.advance(io, 100ms);
  interval.reset();
  EXPECT_EQ(interval.next_due(), start + 3s);
}

// A period longer than the clock can count (an outside value of years) ticks
// once, at once, and then never: the next tick is kNever, no wrap makes it
// due on every turn.
class IntervalHugePeriodTest : public ::testing::TestWithParam<Interval::Phase> {};

TEST_P(IntervalHugePeriodTest, TicksOnceThenNever) {
  asio::io_context io;
  VirtualTime time;
  const SteadyTime start = time.steady_now();
  auto ticks = std::make_shared<std::vector<SteadyClock::duration>>();
  Interval interval(time, SteadyClock::duration::max(), GetParam());
  test_support::TestTask ticking(io, [&]() -> asio::awaitable<void> {
    for (;;) ticks->push_back(co_await interval.tick() - start);
  });
  time.advance(io, 24h * 365 * 100);
  EXPECT_EQ(*ticks, (std::vector<SteadyClock::duration>{0s}));
  EXPECT_TRUE(is_never(interval.next_due()));
  EXPECT_EQ(time.sleepers(), 1u);  // parked on one sleep, not spinning
  interval.reset();
  EXPECT_TRUE(is_never(interval.next_due()));
  EXPECT_EQ(interval.poll_tick(), std::nullopt);
}

INSTANTIATE_TEST_SUITE_P(Interval, IntervalHugePeriodTest,
                         ::testing::Values(Interval::Phase::after_firing, Interval::Phase::on_grid),
                         [](const auto& info) {
                           return std::string(info.param == Interval::Phase::on_grid ? "OnGrid" : "AfterFiring");
                         });

TEST(Interval, GridTicksPastTheClocksEndAreNever) {
  const SteadyClock::duration period = 24h;
  EXPECT_TRUE(is_never(grid_tick_near(kNever - 1s, period)));
  EXPECT_TRUE(is_never(next_grid_tick(kNever - 25h, period)));
  EXPECT_TRUE(is_never(next_grid_tick(SteadyTime(1000h), SteadyClock::duration::max())));
  EXPECT_EQ(next_grid_tick(SteadyTime(1000h), period), SteadyTime(1032h));  // 1024 h rounds to the grid
  EXPECT_LE(grid_tick_near(SteadyTime::min() + 1s, period), SteadyTime::min() + 1s);  // rounds down, no wrap
}

}  // namespace
}  // namespace lw::core
