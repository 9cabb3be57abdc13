/*
 * Checks how a coroutine notifier stores permits and wakes its waiters, all on one io_context run
 * by the test's own thread. Waiters are spawned and drained so that they reach their wait before a
 * notification, then drained again, because an Outcome is filled in only when the completion
 * handler runs.
 */
#include "lw/core/notify.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "kit_test_util.hpp"

namespace lw::core {
namespace {

namespace asio = boost::asio;
using testing::drain;
using testing::Outcome;
using testing::record;

TEST(Notify, NotificationsWithNobodyWaitingStoreOnePermit) {
  asio::io_context io;
  Notify notify;
  notify.notify_one();
  notify.notify_one();
  Outcome first, second;
  asio::co_spawn(io, notify.notified(), record(first));
  drain(io);
  EXPECT_TRUE(first.finished);
  asio::co_spawn(io, notify.notified(), record(second));
  // Had the two early notifications stored two permits, this second waiter would finish here.
  drain(io);
  EXPECT_FALSE(second.finished);
  notify.notify_one();
  drain(io);
  EXPECT_TRUE(second.finished);
}

TEST(Notify, EachNotifyOneWakesOneWaiter) {
  asio::io_context io;
  Notify notify;
  Outcome a, b, c;
  asio::co_spawn(io, notify.notified(), record(a));
  asio::co_spawn(io, notify.notified(), record(b));
  asio::co_spawn(io, notify.notified(), record(c));
  drain(io);
  notify.notify_one();
  notify.notify_one();
  drain(io);
  // Only the number woken is checked, so the test does not depend on which two waiters are chosen.
  EXPECT_EQ(int(a.finished) + int(b.finished) + int(c.finished), 2);
}

TEST(Notify, NotifyWaitersWakesAllAndStoresNothing) {
  asio::io_context io;
  Notify notify;
  Outcome a, b, later;
  asio::co_spawn(io, notify.notified(), record(a));
  asio::co_spawn(io, notify.notified(), record(b));
  drain(io);
  notify.notify_waiters();
  drain(io);
  EXPECT_TRUE(a.finished);
  EXPECT_TRUE(b.finished);
  asio::co_spawn(io, notify.notified(), record(later));
  drain(io);
  EXPECT_FALSE(later.finished);
  notify.notify_one();
  drain(io);
  EXPECT_TRUE(later.finished);
}

}  // namespace
}  // namespace lw::core
