#include "lw/core/select.hpp"

#include <memory>
#include <set>
#include <thread>
#include <vector>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "kit_test_util.hpp"
#include "lw/core/virtual_time.hpp"

namespace lw::core {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using testing::drain;
using testing::Outcome;
using testing::record;

using TwoChannels = std::variant<std::optional<int>, std::optional<int>>;

asio::awaitable<std::vector<std::pair<std::size_t, int>>> select_n(Receiver<int>& a, Receiver<int>& b, int n) {
  std::vector<std::pair<std::size_t, int>> got;
  for (int i = 0; i < n; ++i) {
    TwoChannels r = co_await select(on_recv(a), on_recv(b));
    const std::optional<int>& item = r.index() == 0 ? std::get<0>(r) : std::get<1>(r);
    got.emplace_back(r.index(), item.value_or(-1));
  }
  co_return got;
}

TEST(Select, LosesNoCompletedResult) {
  asio::io_context io;
  auto [tx_a, rx_a] = Channel<int>::unbounded();
  auto [tx_b, rx_b] = Channel<int>::unbounded();
  for (int i = 0; i < 50; ++i) {
    tx_a.try_send(i);
    tx_b.try_send(100 + i);
  }
  auto got = asio::co_spawn(io, select_n(rx_a, rx_b, 100), asio::use_future);
  drain(io);
  auto items = got.get();
  // Both sources were ready on every pass: each item came out exactly once,
  // in its channel's order.
  std::vector<int> from_a, from_b;
  for (auto [branch, item] : items) (branch == 0 ? from_a : from_b).push_back(item);
  ASSERT_EQ(from_a.size(), 50u);
  ASSERT_EQ(from_b.size(), 50u);
  for (int i = 0; i < 50; ++i) {
    EXPECT_EQ(from_a[i], i);
    EXPECT_EQ(from_b[i], 100 + i);
  }
  EXPECT_EQ(rx_a.size() + rx_b.size(), 0u);
}

asio::awaitable<std::size_t> select_once_from(std::size_t start, Receiver<int>& a, Receiver<int>& b) {
  TwoChannels r = co_await select_from(start, on_recv(a), on_recv(b));
  co_return r.index();
}

TEST(Select, ReadyBranchesAreTriedFromTheStartingBranch) {
  asio::io_context io;
  auto [tx_a, rx_a] = Channel<int>::unbounded();
  auto [tx_b, rx_b] = Channel<int>::unbounded();
  tx_a.try_send(1);
  tx_b.try_send(2);
  auto first = asio::co_spawn(io, select_once_from(1, rx_a, rx_b), asio::use_future);
  drain(io);
  EXPECT_EQ(first.get(), 1u);
  EXPECT_EQ(rx_a.try_recv(), 1);  // the branch not chosen kept its item
}

TEST(Select, RandomStartReachesEveryReadyBranch) {
  asio::io_context io;
  auto [tx_a, rx_a] = Channel<int>::unbounded();
  auto [tx_b, rx_b] = Channel<int>::unbounded();
  for (int i = 0; i < 200; ++i) {
    tx_a.try_send(i);
    tx_b.try_send(i);
  }
  auto got = asio::co_spawn(io, select_n(rx_a, rx_b, 200), asio::use_future);
  drain(io);
  std::set<std::size_t> branches;
  for (auto [branch, item] : got.get()) branches.insert(branch);
  EXPECT_EQ(branches.size(), 2u);  // 2^-199 chance of a false failure
}

using Mixed = std::variant<std::monostate, std::optional<int>, bool, std::monostate, std::monostate>;

asio::awaitable<std::size_t> select_mixed(CancelToken token, Receiver<int>& rx, WatchReceiver<int>& watch,
                                          const Notify& notify, VirtualTime& time, SteadyClock::duration d) {
  Mixed r = co_await select(on_cancelled(token), on_recv(rx), on_changed(watch), on_notified(notify),
                            on_sleep(time, d));
  co_return r.index();
}

struct MixedCase {
  const char* name;
  std::size_t want;
};

class SelectWakes : public ::testing::TestWithParam<MixedCase> {};

TEST_P(SelectWakes, OnTheSourceThatBecameReady) {
  asio::io_context io;
  VirtualTime time;
  CancelToken token;
  auto [tx, rx] = Channel<int>::unbounded();
  auto [watch_tx, watch_rx] = Watch<int>::make(0);
  Notify notify;
  auto result = asio::co_spawn(io, select_mixed(token, rx, watch_rx, notify, time, 1h), asio::use_future);
  drain(io);
  ASSERT_EQ(result.wait_for(0s), std::future_status::timeout);
  switch (GetParam().want) {
    case 0: token.cancel(); break;
    case 1: tx.try_send(1); break;
    case 2: watch_tx.send(1); break;
    case 3: notify.notify_one(); break;
    case 4: time.advance(io, 1h); break;
  }
  drain(io);
  ASSERT_EQ(result.wait_for(0s), std::future_status::ready);
  EXPECT_EQ(result.get(), GetParam().want);
}

INSTANTIATE_TEST_SUITE_P(Select, SelectWakes,
                         ::testing::Values(MixedCase{"Cancel", 0}, MixedCase{"ChannelItem", 1},
                                           MixedCase{"WatchChange", 2}, MixedCase{"Notify", 3},
                                           MixedCase{"Deadline", 4}),
                         [](const auto& info) { return std::string(info.param.name); });

asio::awaitable<void> select_and_drop(Receiver<int>& a, Receiver<int>& b) {
  TwoChannels r = co_await select_from(0, on_recv(a), on_recv(b));
  (void)r;
}

TEST(Select, CancelledSelectTakesNothing) {
  asio::io_context io;
  auto [tx_a, rx_a] = Channel<int>::unbounded();
  auto [tx_b, rx_b] = Channel<int>::unbounded();
  asio::cancellation_signal signal;
  Outcome out;
  asio::co_spawn(io, select_and_drop(rx_a, rx_b), asio::bind_cancellation_slot(signal.slot(), record(out)));
  drain(io);
  signal.emit(asio::cancellation_type::terminal);
  drain(io);
  EXPECT_TRUE(testing::is_aborted(out.error));
  tx_a.try_send(9);
  EXPECT_EQ(rx_a.try_recv(), 9);
}

asio::awaitable<int> forty_two() { co_return 42; }

asio::awaitable<std::vector<std::size_t>> ticks_and_join(VirtualTime& time, Task<int> task) {
  Interval interval(time, 1s, time.steady_now() + 1s);
  std::vector<std::size_t> order;
  auto joined = co_await select_from(1, on_tick(interval), on_join(task));
  order.push_back(joined.index());
  if (joined.index() != 1 || std::get<1>(joined).value_or(0) != 42) throw std::runtime_error("wrong join result");
  auto ticked = co_await select(on_tick(interval));
  order.push_back(ticked.index());
  co_return order;
}

TEST(Select, TicksAndJoinsAreSources) {
  asio::io_context io;
  VirtualTime time;
  Task<int> task = spawn(io.get_executor(), forty_two());
  auto order = asio::co_spawn(io, ticks_and_join(time, task), asio::use_future);
  drain(io);
  EXPECT_EQ(order.wait_for(0s), std::future_status::timeout);  // the tick is not due yet
  time.advance(io, 1s);
  ASSERT_EQ(order.wait_for(0s), std::future_status::ready);
  EXPECT_EQ(order.get(), (std::vector<std::size_t>{1, 0}));
}

// On the real clock the deadline is kept by the context's one parking timer:
// these check the three ways such a wait ends.
asio::awaitable<std::size_t> recv_or_deadline(Receiver<int>& rx, SteadyClock::duration d) {
  auto r = co_await select(on_recv(rx), on_deadline(real_time(), real_time().steady_now() + d));
  co_return r.index();
}

TEST(SelectOnRealTime, DeadlineEndsTheWaitWhenNothingArrives) {
  asio::io_context io;
  auto [tx, rx] = Channel<int>::unbounded();
  auto got = asio::co_spawn(io, recv_or_deadline(rx, 20ms), asio::use_future);
  io.run();  // returns once the select has ended
  EXPECT_EQ(got.get(), 1u);
  tx.try_send(1);
  EXPECT_EQ(rx.try_recv(), 1);
}

TEST(SelectOnRealTime, ItemBeforeTheDeadlineWinsAndLeavesNoTimerBehind) {
  asio::io_context io;
  auto [tx, rx] = Channel<int>::unbounded();
  auto got = asio::co_spawn(io, recv_or_deadline(rx, 1h), asio::use_future);
  drain(io);
  ASSERT_EQ(got.wait_for(0s), std::future_status::timeout);
  std::thread sender([tx = std::move(tx)]() mutable { tx.try_send(7); });
  // run() returning at all shows that the hour-long deadline is not armed
  // any more once the item won.
  io.restart();
  io.run();
  sender.join();
  EXPECT_EQ(got.get(), 0u);
}

asio::awaitable<void> recv_or_deadline_dropped(Receiver<int>& rx, SteadyClock::duration d) {
  auto waiting = recv_or_deadline(rx, d);
  (void)co_await std::move(waiting);
}

TEST(SelectOnRealTime, CancelledWaitThrowsAbortedAndTakesNothing) {
  asio::io_context io;
  auto [tx, rx] = Channel<int>::unbounded();
  asio::cancellation_signal signal;
  Outcome out;
  asio::co_spawn(io, recv_or_deadline_dropped(rx, 1h), asio::bind_cancellation_slot(signal.slot(), record(out)));
  drain(io);
  signal.emit(asio::cancellation_type::terminal);
  io.restart();
  io.run();
  EXPECT_TRUE(out.finished);
  EXPECT_TRUE(testing::is_aborted(out.error));
  tx.try_send(9);
  EXPECT_EQ(rx.try_recv(), 9);
}

}  // namespace
}  // namespace lw::core
