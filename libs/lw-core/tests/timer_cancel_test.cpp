#include "lw/core/timer_cancel.hpp"

#include <chrono>
#include <optional>

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <gtest/gtest.h>

#include "timer_descriptor_test_util.hpp"

namespace lw::core {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using testing::Reactor;
using testing::time_left;

TEST(CancelTimerWait, TheReactorIsSetForTheEarliestWaitLeft) {
  Reactor reactor;
  ASSERT_NE(reactor.fd, -1) << "the reactor keeps no timer descriptor";
  const auto wait = [](boost::asio::steady_timer& timer, Clock::duration in) {
    timer.expires_at(Clock::now() + in);
    timer.async_wait([](const boost::system::error_code&) {});
  };
  // When the kernel would wake the reactor, within [low, high].
  const auto expect_left = [&reactor](Clock::duration low, Clock::duration high) {
    const auto left = time_left(reactor.fd);
    ASSERT_TRUE(left);
    EXPECT_GE(*left, low);
    EXPECT_LE(*left, high);
  };
  boost::asio::steady_timer soon(reactor.io);
  boost::asio::steady_timer later(reactor.io);
  wait(later, 120s);
  wait(soon, 60s);
  expect_left(50s, 60s);

  // A plain cancel leaves the descriptor set for the cancelled wait: the
  // idle thread would wake in a minute with nothing due.
  EXPECT_EQ(soon.cancel(), 1u);
  expect_left(50s, 60s);

  wait(soon, 60s);
  EXPECT_EQ(cancel_timer_wait(soon), 1u);
  expect_left(100s, 120s);

  // A wait that was not the earliest leaves the earliest where it was.
  wait(soon, 60s);
  EXPECT_EQ(cancel_timer_wait(later), 1u);
  expect_left(50s, 60s);

  // The last wait cancelled: the reactor's own five-minute look, not the
  // minute.
  EXPECT_EQ(cancel_timer_wait(soon), 1u);
  expect_left(250s, 300s);

  // Nothing pending: nothing to cancel.
  EXPECT_EQ(cancel_timer_wait(soon), 0u);

  // Every cancelled wait completes and the context runs out of work: the
  // retiming timer's own wait was ended too.
  reactor.io.run();
  EXPECT_TRUE(reactor.io.stopped());
}

// Cancelled handlers see operation_aborted, as with timer.cancel().
TEST(CancelTimerWait, TheWaitEndsAborted) {
  Reactor reactor;
  boost::asio::steady_timer timer(reactor.io, Clock::now() + 1h);
  boost::system::error_code seen;
  int calls = 0;
  timer.async_wait([&](const boost::system::error_code& ec) {
    seen = ec;
    ++calls;
  });
  EXPECT_EQ(cancel_timer_wait(timer), 1u);
  reactor.io.run();
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(seen, boost::asio::error::operation_aborted);
}

}  // namespace
}  // namespace lw::core
