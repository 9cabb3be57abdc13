/*
 * Drives a clock that moves only when told to, and checks which sleeping coroutines wake, when and
 * in what order. A typical test spawns coroutines on an io_context, lets them run until they
 * sleep, then calls advance(), which moves the steady and wall clocks together and runs the
 * handlers as deadlines come up. The results are read afterwards from a log, a counter or what the
 * completion handler stored. Only the test with a second thread waits in real time.
 */
#include "lw/core/virtual_time.hpp"

#include <exception>
#include <future>
#include <optional>
#include <thread>
#include <vector>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/system/system_error.hpp>
#include <gtest/gtest.h>

#include "kit_test_util.hpp"

namespace lw::core {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

struct Wake {
  int id;
  SteadyTime at;
};

// The body starts only when the context runs it, so the deadline counts from the virtual time at
// that moment, not from the call. The clock and the log are held by reference and must outlive the
// coroutine. The logged time is read on waking, which shows whether the clock stood at the
// deadline or had already jumped to the end of the advance.
asio::awaitable<void> sleep_and_record(VirtualTime& time, int id, SteadyClock::duration d, std::vector<Wake>& log) {
  const SteadyTime deadline = time.steady_now() + d;
  co_await time.sleep_until(deadline);
  log.push_back(Wake{id, time.steady_now()});
}

// Each sleep is started only after the one before has ended, so a single advance has to notice
// deadlines that did not exist when it began.
asio::awaitable<void> tick_n(VirtualTime& time, int n, SteadyClock::duration step, int& done) {
  for (int i = 0; i < n; ++i) {
    co_await time.sleep_for(step);
    ++done;
  }
}

using testing::is_aborted;
using testing::Outcome;
using testing::record;

TEST(VirtualTime, StartsAtFixedPoints) {
  VirtualTime time;
  EXPECT_EQ(time.wall_now(), WallTime(std::chrono::sys_days(std::chrono::year(2026) / 1 / 1)));
  EXPECT_NE(time.steady_now(), SteadyTime{});
  VirtualTime other(WallTime(100s), SteadyTime(5s));
  EXPECT_EQ(other.wall_now(), WallTime(100s));
  EXPECT_EQ(other.steady_now(), SteadyTime(5s));
}

TEST(VirtualTime, WakesSleepersInDeadlineOrderAtTheirDeadlines) {
  asio::io_context io;
  VirtualTime time;
  const SteadyTime start = time.steady_now();
  std::vector<Wake> log;
  Outcome a, b, c;
  asio::co_spawn(io, sleep_and_record(time, 30, 30s, log), record(a));
  asio::co_spawn(io, sleep_and_record(time, 10, 10s, log), record(b));
  asio::co_spawn(io, sleep_and_record(time, 20, 20s, log), record(c));
  io.poll();
  EXPECT_EQ(time.sleepers(), 3u);

  // The advance passes the deadlines at 10s and 20s, stopping at each, and ends at 25s; the
  // sleeper due at 30s needs the other 5s.
  time.advance(io, 25s);
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[0].id, 10);
  EXPECT_EQ(log[0].at, start + 10s);
  EXPECT_EQ(log[1].id, 20);
  EXPECT_EQ(log[1].at, start + 20s);
  EXPECT_EQ(time.steady_now(), start + 25s);
  EXPECT_EQ(time.sleepers(), 1u);

  time.advance(io, 5s);
  ASSERT_EQ(log.size(), 3u);
  EXPECT_EQ(log[2].id, 30);
  EXPECT_EQ(log[2].at, start + 30s);
  EXPECT_TRUE(a.finished && b.finished && c.finished);
  EXPECT_FALSE(a.error || b.error || c.error);
}

TEST(VirtualTime, EqualDeadlinesWakeInTheOrderTheySlept) {
  asio::io_context io;
  VirtualTime time;
  std::vector<Wake> log;
  Outcome a, b;
  asio::co_spawn(io, sleep_and_record(time, 1, 5s, log), record(a));
  asio::co_spawn(io, sleep_and_record(time, 2, 5s, log), record(b));
  // No poll() comes before this, so the advance itself must first let both coroutines run up to
  // their sleep. If it moved the clock first, their deadlines would lie 5s beyond its end and the
  // log would stay empty.
  time.advance(io, 5s);
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[0].id, 1);
  EXPECT_EQ(log[1].id, 2);
}

TEST(VirtualTime, ChainedSleepsInsideTheAdvanceAllRun) {
  asio::io_context io;
  VirtualTime time;
  const WallTime wall_start = time.wall_now();
  int done = 0;
  Outcome out;
  asio::co_spawn(io, tick_n(time, 10, 1s, done), record(out));
  // Nine sleeps end at 1s to 9s; the tenth is due at 10s, half a second after this advance stops.
  time.advance(io, 9500ms);
  EXPECT_EQ(done, 9);
  EXPECT_FALSE(out.finished);
  time.advance(io, 500ms);
  EXPECT_EQ(done, 10);
  EXPECT_TRUE(out.finished);
  EXPECT_EQ(time.wall_now(), wall_start + 10s);
}

TEST(VirtualTime, CancelledSleepThrowsOperationAborted) {
  asio::io_context io;
  VirtualTime time;
  asio::cancellation_signal signal;
  Outcome out;
  asio::co_spawn(io, time.sleep_for(1h), asio::bind_cancellation_slot(signal.slot(), record(out)));
  // Runs the coroutine up to its wait, so that the signal below cancels a registered sleeper and
  // not a coroutine that has yet to start.
  io.poll();
  ASSERT_EQ(time.sleepers(), 1u);
  signal.emit(asio::cancellation_type::terminal);
  io.poll();
  ASSERT_TRUE(out.finished);
  EXPECT_TRUE(is_aborted(out.error));
  EXPECT_EQ(time.sleepers(), 0u);
  time.advance(io, 2h);  // the cancelled sleeper is not woken a second time
}

TEST(VirtualTime, TrySleepTellsTheDeadlineFromACancellationWithoutThrowing) {
  for (const bool cancel : {false, true}) {
    SCOPED_TRACE(cancel ? "cancelled" : "deadline");
    asio::io_context io;
    VirtualTime time;
    asio::cancellation_signal signal;
    std::optional<bool> reached;
    Outcome out;
    auto sleeping = time.try_sleep_until(time.steady_now() + 1h);
    asio::co_spawn(io, std::move(sleeping), asio::bind_cancellation_slot(signal.slot(), [&](std::exception_ptr e, bool r) {
                     out.finished = true;
                     out.error = e;
                     if (!e) reached = r;
                   }));
    io.poll();
    ASSERT_EQ(time.sleepers(), 1u);
    if (cancel) {
      signal.emit(asio::cancellation_type::terminal);
      io.poll();
    } else {
      time.advance(io, 1h);
    }
    ASSERT_TRUE(out.finished);
    EXPECT_FALSE(out.error);
    // True means the deadline was reached, false that the sleep was cancelled; neither case stores
    // an exception.
    EXPECT_EQ(reached, std::optional<bool>(!cancel));
    EXPECT_EQ(time.sleepers(), 0u);
  }
}

TEST(VirtualTime, ReachedDeadlineCompletesWithoutAdvance) {
  asio::io_context io;
  VirtualTime time;
  Outcome out;
  // A deadline equal to the present counts as reached, so the sleeper is never left waiting for an
  // advance.
  asio::co_spawn(io, time.sleep_until(time.steady_now()), record(out));
  io.poll();
  EXPECT_TRUE(out.finished);
  EXPECT_FALSE(out.error);
  EXPECT_EQ(time.sleepers(), 0u);
}

TEST(VirtualTime, WallStepLeavesSteadyAndSleepersAlone) {
  asio::io_context io;
  VirtualTime time;
  const SteadyTime steady = time.steady_now();
  Outcome out;
  asio::co_spawn(io, time.sleep_for(1s), record(out));
  io.poll();
  // Sleeps are due by the steady clock, so putting the wall clock back an hour must neither wake
  // the sleeper nor delay it.
  time.set_wall(time.wall_now() - 1h);
  io.poll();
  EXPECT_EQ(time.steady_now(), steady);
  EXPECT_EQ(time.wall_now(), VirtualTime::default_wall_start() - 1h);
  EXPECT_FALSE(out.finished);
  time.advance(io, 1s);
  EXPECT_TRUE(out.finished);
  EXPECT_EQ(time.wall_now(), VirtualTime::default_wall_start() - 1h + 1s);
}

asio::awaitable<bool> sleep_then_check_strand(VirtualTime& time, asio::strand<asio::io_context::executor_type> strand) {
  co_await time.sleep_for(1s);
  co_return strand.running_in_this_thread();
}

TEST(VirtualTime, ResumesOnTheAwaitingCoroutinesExecutor) {
  asio::io_context io;
  VirtualTime time;
  auto strand = asio::make_strand(io);
  // The coroutine is bound to the strand, but the advance is given the bare context. The check
  // after the sleep is true only if the wake-up goes back through the strand.
  auto result = asio::co_spawn(strand, sleep_then_check_strand(time, strand), asio::use_future);
  time.advance(io, 1s);
  ASSERT_EQ(result.wait_for(0s), std::future_status::ready);
  EXPECT_TRUE(result.get());
}

// The sleeper runs on an io_context driven by another thread; the test thread
// advances. Under TSan this checks the clocks and the sleeper list.
TEST(VirtualTime, SleeperOnAnotherThreadIsWoken) {
  asio::io_context worker_io;
  // Keeps run() from returning while the worker has nothing to do, as before the spawn.
  auto guard = asio::make_work_guard(worker_io);
  std::thread worker([&worker_io] { worker_io.run(); });
  VirtualTime time;
  // The loop below waits until the other thread has registered the sleep; without it, the advance
  // could move the clock before there was a sleeper to wake.
  auto done = asio::co_spawn(worker_io, time.sleep_for(3s), asio::use_future);
  while (time.sleepers() == 0) std::this_thread::yield();

  asio::io_context test_io;
  // This context has no work of its own: the advance moves the clock, and the wake-up runs on the
  // worker's context. That takes real time, hence the waits on the future, the short one to see
  // that 2s of 3s is not enough.
  time.advance(test_io, 2s);
  EXPECT_EQ(done.wait_for(20ms), std::future_status::timeout);
  time.advance(test_io, 1s);
  EXPECT_EQ(done.wait_for(10s), std::future_status::ready);
  EXPECT_NO_THROW(done.get());
  // Without this run() would not return and the join would hang.
  guard.reset();
  worker.join();
}

// Advancing past the clock's range stops short of "never": a sleep until
// kNever stays asleep, a sleep a day away wakes, and both clocks saturate
// instead of wrapping.
TEST(VirtualTime, AdvancingAnyDistanceNeverReachesNever) {
  asio::io_context io;
  VirtualTime time;
  Outcome never_out;
  Outcome day_out;
  asio::co_spawn(io, time.sleep_until(kNever), record(never_out));
  asio::co_spawn(io, time.sleep_for(24h), record(day_out));
  time.advance(io, SteadyClock::duration::max());
  // Starts from where the first advance stopped, so adding the largest duration again would
  // overflow if it were not capped.
  time.advance(io, SteadyClock::duration::max());
  EXPECT_TRUE(day_out.finished);
  EXPECT_FALSE(never_out.finished);
  EXPECT_EQ(time.sleepers(), 1u);
  EXPECT_GT(time.steady_now(), SteadyTime(1000h + 24h));
  EXPECT_LT(time.steady_now(), kNever);
  EXPECT_GT(time.wall_now(), VirtualTime::default_wall_start());
}

}  // namespace
}  // namespace lw::core
