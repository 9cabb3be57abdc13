#include "lw/core/waiter.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "kit_test_util.hpp"

namespace lw::core::detail {
namespace {

namespace asio = boost::asio;
using lw::core::testing::Outcome;
using lw::core::testing::record;
using lw::core::testing::drain;

TEST(WaitList, WakeOneSkipsAbandonedWaiters) {
  asio::io_context io;
  WaitList list;
  auto abandoned = make_waiter(io.get_executor());
  auto live = make_waiter(io.get_executor());
  list.add(abandoned);
  list.add(live);

  asio::cancellation_signal signal;
  Outcome cancelled_wait, live_wait;
  asio::co_spawn(io, wait(abandoned), asio::bind_cancellation_slot(signal.slot(), record(cancelled_wait)));
  asio::co_spawn(io, wait(live), record(live_wait));
  drain(io);
  signal.emit(asio::cancellation_type::terminal);
  drain(io);
  ASSERT_TRUE(cancelled_wait.finished);
  EXPECT_TRUE(lw::core::testing::is_aborted(cancelled_wait.error));

  EXPECT_TRUE(list.wake_one());
  drain(io);
  EXPECT_TRUE(live_wait.finished);
  EXPECT_FALSE(live_wait.error);
  EXPECT_FALSE(list.wake_one());
}

TEST(Waiter, WakeBeforeTheWaitIsNotLost) {
  asio::io_context io;
  auto waiter = make_waiter(io.get_executor());
  EXPECT_TRUE(wake(*waiter));
  EXPECT_FALSE(wake(*waiter));
  Outcome out;
  asio::co_spawn(io, wait(waiter), record(out));
  drain(io);
  EXPECT_TRUE(out.finished);
  EXPECT_FALSE(out.error);
}

}  // namespace
}  // namespace lw::core::detail
