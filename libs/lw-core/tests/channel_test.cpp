/*
 * Checks the Channel contract from both ends: items arrive in order, a full buffer is told apart
 * from a closed channel, and each side learns when the other is gone. Ends are dropped by moving a
 * handle into a local of a one-line block, which destroys it at the closing brace. Tests of
 * waiting calls spawn recv_into or send_into, drain so that the coroutine parks, change the other
 * end and drain again. The last test runs producers and consumer on separate contexts and threads.
 */
#include "lw/core/channel.hpp"

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "kit_test_util.hpp"

namespace lw::core {
namespace {

namespace asio = boost::asio;
using testing::drain;
using testing::Outcome;
using testing::record;

// Calls recv() exactly `count` times and does not stop at an empty item, so a test can see what a
// closed channel returns on repeated calls. The receiver is held by reference and must outlive the
// coroutine.
asio::awaitable<void> recv_into(Receiver<int>& rx, std::shared_ptr<std::vector<std::optional<int>>> got, int count) {
  for (int i = 0; i < count; ++i) {
    std::optional<int> item = co_await rx.recv();
    got->push_back(item);
  }
}

// Holds its own sender, which keeps the channel open from this side while the send waits. `result`
// stays empty until the send returns, and also when it throws.
asio::awaitable<void> send_into(Sender<int> tx, int value, std::shared_ptr<std::optional<SendResult>> result) {
  SendResult r = co_await tx.send(value);
  *result = r;
}

TEST(Channel, ReceiverDrainsEverythingSentBeforeSeeingTheClose) {
  asio::io_context io;
  auto [tx, rx] = Channel<int>::bounded(4);
  EXPECT_EQ(tx.try_send(1), SendResult::sent);
  EXPECT_EQ(tx.try_send(2), SendResult::sent);
  Sender<int> second = tx;
  EXPECT_EQ(second.try_send(3), SendResult::sent);
  { Sender<int> gone = std::move(tx); }
  { Sender<int> gone = std::move(second); }

  auto got = std::make_shared<std::vector<std::optional<int>>>();
  Outcome out;
  // Five receives for three items: the two extra ones must both return nothing, so the close is a
  // lasting state and not a single event.
  asio::co_spawn(io, recv_into(rx, got, 5), record(out));
  drain(io);
  ASSERT_TRUE(out.finished);
  EXPECT_EQ(*got, (std::vector<std::optional<int>>{1, 2, 3, std::nullopt, std::nullopt}));
  EXPECT_TRUE(rx.is_finished());
}

TEST(Channel, TrySendTellsFullFromClosed) {
  auto [tx, rx] = Channel<std::string>::bounded(1);
  EXPECT_EQ(tx.try_send("a"), SendResult::sent);
  EXPECT_EQ(tx.try_send("b"), SendResult::full);
  EXPECT_EQ(rx.try_recv(), "a");
  EXPECT_EQ(tx.try_send("c"), SendResult::sent);
  { Receiver<std::string> gone = std::move(rx); }
  // The receiver went while "c" still filled the only place, so the next send meets a channel both
  // full and closed; it must answer closed, since waiting for room would be pointless.
  EXPECT_TRUE(tx.is_closed());
  EXPECT_EQ(tx.try_send("d"), SendResult::closed);
}

TEST(Channel, SenderSeesWhatWaitsUnreceived) {
  auto [tx, rx] = Channel<int>::unbounded();
  EXPECT_EQ(tx.size(), 0u);
  tx.try_send(1);
  tx.try_send(2);
  EXPECT_EQ(tx.size(), 2u);
  EXPECT_EQ(rx.try_recv(), 1);
  EXPECT_EQ(tx.size(), 1u);
}

// The receiver is a task on its own strand, as spawned tasks run; the sender
// is a handler of the same context with nothing held.
TEST(Channel, SendHereHandsOverToTheParkedReceiverBeforeItReturns) {
  // All handlers run in drain() on this one thread. A wake-up that was merely posted could not run
  // before the sending handler returned, which is what makes the sizes noted below meaningful.
  asio::io_context io;
  auto [tx, rx] = Channel<int>::bounded(1);
  auto got = std::make_shared<std::vector<std::optional<int>>>();
  Outcome out;
  asio::co_spawn(asio::make_strand(io.get_executor()), recv_into(rx, got, 2), record(out));
  drain(io);
  ASSERT_TRUE(got->empty());

  std::vector<std::size_t> taken_within;
  asio::post(io, [&, &tx = tx] {
    for (int value : {1, 2}) {
      std::optional<int> item = value;
      EXPECT_EQ(tx.send_here(item), SendResult::sent);
      EXPECT_FALSE(item.has_value());
      // Read right after send_here() returns: 1 and then 2 means the receiver had resumed and
      // stored the item within each call. With room for one item, it also has to be waiting again
      // before the second send.
      taken_within.push_back(got->size());
    }
  });
  drain(io);
  EXPECT_EQ(taken_within, (std::vector<std::size_t>{1, 2}));
  EXPECT_TRUE(out.finished);
  EXPECT_EQ(*got, (std::vector<std::optional<int>>{1, 2}));
}

TEST(Channel, SendHereKeepsTheItemWhenFullAndTellsClosed) {
  auto [tx, rx] = Channel<std::string>::bounded(1);
  std::optional<std::string> first = "a";
  EXPECT_EQ(tx.send_here(first), SendResult::sent);
  std::optional<std::string> second = "b";
  // The item is passed as an optional by reference: it is emptied when sent and left in place when
  // refused, so the caller can offer the same object again, as the last line does.
  EXPECT_EQ(tx.send_here(second), SendResult::full);
  EXPECT_EQ(second, "b");
  EXPECT_EQ(rx.try_recv(), "a");
  { Receiver<std::string> gone = std::move(rx); }
  EXPECT_EQ(tx.send_here(second), SendResult::closed);
}

TEST(Channel, UnboundedIsNeverFull) {
  auto [tx, rx] = Channel<int>::unbounded();
  for (int i = 0; i < 1000; ++i) ASSERT_EQ(tx.try_send(i), SendResult::sent);
  EXPECT_EQ(rx.size(), 1000u);
  EXPECT_EQ(rx.try_recv(), 0);
}

TEST(Channel, SendWaitsForRoomThenSends) {
  asio::io_context io;
  auto [tx, rx] = Channel<int>::bounded(1);
  ASSERT_EQ(tx.try_send(1), SendResult::sent);
  auto result = std::make_shared<std::optional<SendResult>>();
  Outcome sending;
  asio::co_spawn(io, send_into(tx, 2, result), record(sending));
  // The single place is taken by 1, so the send parks. The try_recv() below frees it, and the next
  // drain lets the send put 2 in.
  drain(io);
  EXPECT_FALSE(sending.finished);

  EXPECT_EQ(rx.try_recv(), 1);
  drain(io);
  ASSERT_TRUE(sending.finished);
  EXPECT_EQ(*result, SendResult::sent);
  EXPECT_EQ(rx.try_recv(), 2);
}

TEST(Channel, WaitingSendReportsClosedWhenTheReceiverGoes) {
  asio::io_context io;
  auto [tx, rx] = Channel<int>::bounded(1);
  ASSERT_EQ(tx.try_send(1), SendResult::sent);
  auto result = std::make_shared<std::optional<SendResult>>();
  Outcome sending;
  asio::co_spawn(io, send_into(tx, 2, result), record(sending));
  drain(io);
  { Receiver<int> gone = std::move(rx); }
  // The buffer is still full here, so only the receiver's end can have woken the send, and 2 was
  // not sent.
  drain(io);
  ASSERT_TRUE(sending.finished);
  EXPECT_EQ(*result, SendResult::closed);
}

TEST(Channel, WaitingReceiverWakesForAnItemAndForTheLastSendersEnd) {
  asio::io_context io;
  auto [tx, rx] = Channel<int>::unbounded();
  // Two senders, ended one at a time: the first end must leave the receiver waiting, and only the
  // second may wake it with nothing.
  Sender<int> other = tx;
  auto got = std::make_shared<std::vector<std::optional<int>>>();
  Outcome out;
  asio::co_spawn(io, recv_into(rx, got, 2), record(out));
  drain(io);
  EXPECT_TRUE(got->empty());
  other.try_send(7);
  drain(io);
  ASSERT_EQ(got->size(), 1u);
  { Sender<int> gone = std::move(other); }
  drain(io);
  EXPECT_EQ(got->size(), 1u);  // one sender is left
  { Sender<int> gone = std::move(tx); }
  drain(io);
  ASSERT_TRUE(out.finished);
  EXPECT_EQ(*got, (std::vector<std::optional<int>>{7, std::nullopt}));
}

TEST(Channel, CancelledRecvTakesNothing) {
  asio::io_context io;
  auto [tx, rx] = Channel<int>::unbounded();
  auto got = std::make_shared<std::vector<std::optional<int>>>();
  asio::cancellation_signal signal;
  Outcome out;
  asio::co_spawn(io, recv_into(rx, got, 1), asio::bind_cancellation_slot(signal.slot(), record(out)));
  drain(io);
  signal.emit(asio::cancellation_type::terminal);
  drain(io);
  ASSERT_TRUE(out.finished);
  EXPECT_TRUE(testing::is_aborted(out.error));
  tx.try_send(5);
  // Sent after the abort, 5 must still be in the buffer; a waiter left registered by the cancelled
  // recv() could have swallowed it.
  EXPECT_EQ(rx.try_recv(), 5);
}

TEST(Channel, CancelledSendSendsNothing) {
  asio::io_context io;
  auto [tx, rx] = Channel<int>::bounded(1);
  tx.try_send(1);
  auto result = std::make_shared<std::optional<SendResult>>();
  asio::cancellation_signal signal;
  Outcome out;
  asio::co_spawn(io, send_into(tx, 2, result), asio::bind_cancellation_slot(signal.slot(), record(out)));
  drain(io);
  signal.emit(asio::cancellation_type::terminal);
  drain(io);
  ASSERT_TRUE(out.finished);
  EXPECT_TRUE(testing::is_aborted(out.error));
  EXPECT_EQ(rx.try_recv(), 1);
  // Only 1 was ever buffered. The sender is still alive, so nothing here means an empty buffer,
  // not a close.
  EXPECT_EQ(rx.try_recv(), std::nullopt);
}

TEST(Channel, CloseRefusesSendsButKeepsWhatIsBuffered) {
  auto [tx, rx] = Channel<int>::bounded(2);
  tx.try_send(1);
  rx.close();
  // One of two places is free, so the refusal comes from close() and not from a lack of room.
  EXPECT_EQ(tx.try_send(2), SendResult::closed);
  EXPECT_EQ(rx.try_recv(), 1);
}

// Owns the receiver and ends when recv() returns nothing, that is, once every sender is gone and
// the buffer is drained.
asio::awaitable<long> sum_all(Receiver<int> rx) {
  long sum = 0;
  while (std::optional<int> item = co_await rx.recv()) sum += *item;
  co_return sum;
}

// Sends the half-open range from `from` up to but not including `to`.
asio::awaitable<void> send_range(Sender<int> tx, int from, int to) {
  for (int i = from; i < to; ++i) {
    SendResult r = co_await tx.send(i);
    if (r != SendResult::sent) throw std::runtime_error("closed");
  }
}

// Producers on other threads, a small bound so that they wait; under TSan
// this checks the sender count, the buffer and the wake-ups.
TEST(Channel, ProducersOnOtherThreadsDeliverEverything) {
  asio::io_context consumer_io;
  asio::io_context producer_io;
  auto [tx, rx] = Channel<int>::bounded(3);
  // Each producer gets its own copy of the sender and a separate thousand: 0 to 999, 1000 to 1999
  // and so on up to 3999. The futures are dropped, so a producer that throws shows only through a
  // wrong total.
  for (int p = 0; p < 4; ++p) asio::co_spawn(producer_io, send_range(tx, p * 1000, (p + 1) * 1000), asio::use_future);
  { Sender<int> gone = std::move(tx); }
  // The original sender had to go first: while it lives, sum_all() never sees the end and
  // consumer_io.run() would not return.
  auto total = asio::co_spawn(consumer_io, sum_all(std::move(rx)), asio::use_future);
  std::vector<std::thread> threads;
  for (int i = 0; i < 2; ++i) threads.emplace_back([&producer_io] { producer_io.run(); });
  consumer_io.run();
  for (auto& t : threads) t.join();
  // The sum of 0 to 3999, which is 7,998,000; a lost or doubled item other than 0 changes it.
  EXPECT_EQ(total.get(), 3999L * 4000L / 2);
}

}  // namespace
}  // namespace lw::core
