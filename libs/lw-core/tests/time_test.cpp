#include "lw/core/time.hpp"

#include <cstdint>
#include <limits>
#include <optional>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "kit_test_util.hpp"

namespace lw::core {
namespace {

using namespace std::chrono_literals;

TEST(RealTime, SleepWaitsAtLeastTheDuration) {
  boost::asio::io_context io;
  TimeSource& time = real_time();
  const SteadyTime start = time.steady_now();
  auto done = boost::asio::co_spawn(io, time.sleep_for(20ms), boost::asio::use_future);
  io.run();
  done.get();
  EXPECT_GE(time.steady_now() - start, 20ms);
}

// A day-long sleep cancelled once it waits: try_sleep_until ends with false,
// sleep_until with operation_aborted; neither waits for the deadline.
TEST(RealTime, CancelledSleepEndsAtOnce) {
  for (const bool throwing : {false, true}) {
    SCOPED_TRACE(throwing ? "sleep_until" : "try_sleep_until");
    boost::asio::io_context io;
    TimeSource& time = real_time();
    boost::asio::cancellation_signal signal;
    std::optional<bool> reached;
    std::exception_ptr error;
    bool finished = false;
    auto body = [&time, throwing]() -> boost::asio::awaitable<bool> {
      const SteadyTime deadline = time.steady_now() + 24h;
      if (!throwing) {
        auto sleeping = time.try_sleep_until(deadline);
        co_return co_await std::move(sleeping);
      }
      auto sleeping = time.sleep_until(deadline);
      co_await std::move(sleeping);
      co_return true;
    };
    boost::asio::co_spawn(io, body(),
                          boost::asio::bind_cancellation_slot(signal.slot(), [&](std::exception_ptr e, bool r) {
                            finished = true;
                            error = e;
                            if (!e) reached = r;
                          }));
    io.poll();
    ASSERT_FALSE(finished);
    signal.emit(boost::asio::cancellation_type::terminal);
    io.run();
    ASSERT_TRUE(finished);
    if (throwing) {
      EXPECT_TRUE(testing::is_aborted(error));
    } else {
      EXPECT_FALSE(error);
      EXPECT_EQ(reached, std::optional<bool>(false));
    }
  }
}

// A sleep until "never" on the real clock parks on Asio's timer, which takes
// the largest time point as a far expiry: nothing runs while it waits (no
// turn of a busy loop), and only a cancellation ends it.
TEST(RealTime, SleepUntilNeverWaitsQuietlyUntilCancelled) {
  boost::asio::io_context io;
  TimeSource& time = real_time();
  boost::asio::cancellation_signal signal;
  std::optional<bool> reached;
  auto body = [&time]() -> boost::asio::awaitable<bool> {
    auto sleeping = time.try_sleep_until(kNever);
    co_return co_await std::move(sleeping);
  };
  boost::asio::co_spawn(io, body(), boost::asio::bind_cancellation_slot(signal.slot(), [&](std::exception_ptr e, bool r) {
                          if (!e) reached = r;
                        }));
  io.poll();
  // A "nothing more happens" check: a short fixed wait in which no handler
  // runs (a timer that fired on every turn would run thousands).
  EXPECT_EQ(io.run_for(std::chrono::milliseconds(100)), 0u);
  ASSERT_FALSE(reached.has_value());
  signal.emit(boost::asio::cancellation_type::terminal);
  io.run();
  EXPECT_EQ(reached, std::optional<bool>(false));
}

// sleep_for with a duration longer than the clock can count sleeps until
// "never" instead of wrapping into the past (which would end it at once).
TEST(RealTime, SleepForAHugeDurationDoesNotEndOnItsOwn) {
  boost::asio::io_context io;
  TimeSource& time = real_time();
  boost::asio::cancellation_signal signal;
  bool finished = false;
  std::exception_ptr error;
  boost::asio::co_spawn(io, time.sleep_for(from_ms(std::numeric_limits<std::uint64_t>::max())),
                        boost::asio::bind_cancellation_slot(signal.slot(), [&](std::exception_ptr e) {
                          finished = true;
                          error = e;
                        }));
  // The coroutine's start and its timer's start, then nothing: a wrapped
  // deadline would end the sleep at once, a spinning one run thousands.
  EXPECT_LT(io.run_for(std::chrono::milliseconds(100)), 10u);
  ASSERT_FALSE(finished);
  signal.emit(boost::asio::cancellation_type::terminal);
  io.run();
  ASSERT_TRUE(finished);
  EXPECT_TRUE(testing::is_aborted(error));
}

}  // namespace
}  // namespace lw::core
