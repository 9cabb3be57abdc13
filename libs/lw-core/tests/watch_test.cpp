/*
 * Checks a value channel with one sender and counted receivers, where each receiver keeps its own
 * record of which version it has seen. Most tests spawn a small coroutine that waits on the
 * channel and notes its results, then call drain to let it run until it is parked or done before
 * the test takes its next step. The waits go both ways: receivers wait for a new value or the
 * sender's end, and the sender waits for the last receiver to go. Two tests do the waking from a
 * plain thread while the io_context runs on the test's own.
 */
#include "lw/core/watch.hpp"

#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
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

// Holds the receiver by reference, so it must outlive the coroutine. The value is read after
// changed() returns, so it can be newer than the send that ended the wait.
asio::awaitable<void> changes_into(WatchReceiver<int>& rx, std::shared_ptr<std::vector<std::pair<bool, int>>> seen,
                                   int count) {
  for (int i = 0; i < count; ++i) {
    bool changed = co_await rx.changed();
    seen->emplace_back(changed, rx.get());
  }
}

TEST(Watch, UnseenChangeIsReportedBeforeTheClosure) {
  asio::io_context io;
  auto [tx, rx] = Watch<int>::make(1);
  // Moving the sender into a block of its own ends it there; tx itself would live until the test
  // returns.
  tx.send(2);
  { WatchSender<int> gone = std::move(tx); }
  auto seen = std::make_shared<std::vector<std::pair<bool, int>>>();
  Outcome out;
  asio::co_spawn(io, changes_into(rx, seen, 2), record(out));
  drain(io);
  ASSERT_TRUE(out.finished);
  EXPECT_EQ(*seen, (std::vector<std::pair<bool, int>>{{true, 2}, {false, 2}}));
}

TEST(Watch, ChangedWaitsForASendAndMarksItSeen) {
  asio::io_context io;
  auto [tx, rx] = Watch<int>::make(0);
  auto seen = std::make_shared<std::vector<std::pair<bool, int>>>();
  Outcome out;
  asio::co_spawn(io, changes_into(rx, seen, 1), record(out));
  drain(io);
  EXPECT_FALSE(out.finished);  // the initial value counts as seen
  // Both sends happen before the coroutine can run again, so its single wait reports 6 and the 5
  // is never observed.
  tx.send(5);
  tx.send(6);
  drain(io);
  ASSERT_TRUE(out.finished);
  EXPECT_EQ(*seen, (std::vector<std::pair<bool, int>>{{true, 6}}));
  EXPECT_FALSE(rx.has_changed());
}

TEST(Watch, SendIfModifiedPublishesOnlyARealChange) {
  auto [tx, rx] = Watch<std::string>::make("a");
  // The callback returns false for "a", so nothing is published; its return value is what counts
  // as a change.
  EXPECT_FALSE(tx.send_if_modified([](std::string& v) { return v == "b"; }));
  EXPECT_FALSE(rx.has_changed());
  EXPECT_TRUE(tx.send_if_modified([](std::string& v) {
    v = "b";
    return true;
  }));
  EXPECT_TRUE(rx.has_changed());
  EXPECT_EQ(rx.borrow([](const std::string& v) { return v.size(); }), 1u);
  EXPECT_EQ(rx.get_and_update(), "b");
  EXPECT_FALSE(rx.has_changed());
}

TEST(Watch, ReceiversAreIndependentAndSubscribeStartsAtTheCurrentVersion) {
  auto [tx, rx] = Watch<int>::make(0);
  tx.send(1);
  // A copy takes over what rx has seen, so the 1 is new to both, while a subscription made after
  // the send has nothing to catch up on.
  WatchReceiver<int> copy = rx;
  WatchReceiver<int> late = tx.subscribe();
  EXPECT_EQ(tx.receiver_count(), 3u);
  EXPECT_TRUE(rx.has_changed());
  EXPECT_TRUE(copy.has_changed());
  EXPECT_FALSE(late.has_changed());
  rx.mark_seen();
  EXPECT_TRUE(copy.has_changed());
}

TEST(Watch, CancelledChangedMarksNothingSeen) {
  asio::io_context io;
  auto [tx, rx] = Watch<int>::make(0);
  auto seen = std::make_shared<std::vector<std::pair<bool, int>>>();
  asio::cancellation_signal signal;
  Outcome out;
  asio::co_spawn(io, changes_into(rx, seen, 1), asio::bind_cancellation_slot(signal.slot(), record(out)));
  // Parks the coroutine in changed() first, so the signal ends a wait that is under way.
  drain(io);
  signal.emit(asio::cancellation_type::terminal);
  drain(io);
  EXPECT_TRUE(testing::is_aborted(out.error));
  tx.send(3);
  EXPECT_TRUE(rx.has_changed());
}

TEST(Watch, SendsFromAThreadOutsideTheRuntimeWakeTheReceiver) {
  asio::io_context io;
  auto [tx, rx] = Watch<int>::make(0);
  auto seen = std::make_shared<std::vector<std::pair<bool, int>>>();
  Outcome out;
  asio::co_spawn(io, changes_into(rx, seen, 1), record(out));
  // The sends race with the coroutine's start, so the one noted value may be anything from 1 to
  // 100. The lambda borrows tx, which the join below keeps valid.
  std::thread sender([&tx] {
    for (int i = 1; i <= 100; ++i) tx.send(i);
  });
  io.run();
  sender.join();
  ASSERT_TRUE(out.finished);
  ASSERT_EQ(seen->size(), 1u);
  EXPECT_TRUE(seen->front().first);
  EXPECT_GE(seen->front().second, 1);
}

asio::awaitable<void> wait_receivers_gone(const WatchSender<int>& tx) { co_await tx.receivers_gone(); }

TEST(Watch, ReceiversGoneWaitsForTheLastReceiversRelease) {
  asio::io_context io;
  auto [tx, rx] = Watch<int>::make(0);
  // Optionals let the test release each receiver at a chosen point: the count goes from 3 to 2
  // with the moved rx, to 1 with copy and to 0 with late.
  std::optional<WatchReceiver<int>> copy(rx);
  std::optional<WatchReceiver<int>> late(tx.subscribe());
  Outcome out;
  asio::co_spawn(io, wait_receivers_gone(tx), record(out));
  drain(io);
  EXPECT_FALSE(out.finished);
  { WatchReceiver<int> gone = std::move(rx); }  // a move hands the count on
  copy.reset();
  drain(io);
  EXPECT_FALSE(out.finished);  // one is left
  late.reset();
  drain(io);
  EXPECT_TRUE(out.finished);
  EXPECT_FALSE(out.error);
  EXPECT_EQ(tx.receiver_count(), 0u);
}

TEST(Watch, ReceiversGoneReturnsAtOnceWhenNoneIsLeftAndAfterASend) {
  asio::io_context io;
  auto [tx, rx] = Watch<int>::make(0);
  { WatchReceiver<int> gone = std::move(rx); }
  tx.send(1);  // a value nobody reads
  Outcome out;
  asio::co_spawn(io, wait_receivers_gone(tx), record(out));
  drain(io);
  EXPECT_TRUE(out.finished);
}

TEST(Watch, CancelledReceiversGoneWaitLeavesTheReceiversAlone) {
  asio::io_context io;
  auto [tx, rx] = Watch<int>::make(0);
  // rx is still alive here, so only the cancellation can end this wait.
  const Outcome out = testing::cancel_while_waiting(io, wait_receivers_gone(tx));
  EXPECT_TRUE(testing::is_aborted(out.error));
  { WatchReceiver<int> gone = std::move(rx); }  // wakes nobody: the abandoned waiter is skipped
  drain(io);
  EXPECT_EQ(tx.receiver_count(), 0u);
}

TEST(Watch, ReleaseOnAThreadOutsideTheRuntimeWakesTheSender) {
  asio::io_context io;
  auto [tx, rx] = Watch<int>::make(0);
  Outcome out;
  asio::co_spawn(io, wait_receivers_gone(tx), record(out));
  drain(io);
  ASSERT_FALSE(out.finished);
  // The lambda is mutable so that r can really be moved from; a const capture would be copied
  // instead, leaving a second receiver counted until the closure goes.
  std::thread releaser([r = std::move(rx)]() mutable { WatchReceiver<int> gone = std::move(r); });
  io.run();  // ends once the sender's wait has returned
  releaser.join();
  EXPECT_TRUE(out.finished);
}

}  // namespace
}  // namespace lw::core
