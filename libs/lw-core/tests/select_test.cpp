#include "lw/core/select.hpp"

#include <memory>
#include <optional>
#include <set>
#include <string>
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

// Which channel each item came from ('a' or 'b'), and the item.
asio::awaitable<std::vector<std::pair<char, int>>> select_n(Receiver<int>& a, Receiver<int>& b, int n) {
  std::vector<std::pair<char, int>> got;
  for (int i = 0; i < n; ++i) {
    auto r = co_await select<"a", "b">(on_recv(a), on_recv(b));
    const bool from_a = r.is<"a">();
    const std::optional<int>& item = from_a ? r.get<"a">() : r.get<"b">();
    got.emplace_back(from_a ? 'a' : 'b', item.value_or(-1));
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
  for (auto [branch, item] : items) (branch == 'a' ? from_a : from_b).push_back(item);
  ASSERT_EQ(from_a.size(), 50u);
  ASSERT_EQ(from_b.size(), 50u);
  for (int i = 0; i < 50; ++i) {
    EXPECT_EQ(from_a[i], i);
    EXPECT_EQ(from_b[i], 100 + i);
  }
  EXPECT_EQ(rx_a.size() + rx_b.size(), 0u);
}

asio::awaitable<std::string> select_once_from(std::size_t start, Receiver<int>& a, Receiver<int>& b) {
  auto r = co_await select_from<"a", "b">(start, on_recv(a), on_recv(b));
  co_return r.is<"a">() ? "a" : "b";
}

TEST(Select, ReadyBranchesAreTriedFromTheStartingBranch) {
  asio::io_context io;
  auto [tx_a, rx_a] = Channel<int>::unbounded();
  auto [tx_b, rx_b] = Channel<int>::unbounded();
  tx_a.try_send(1);
  tx_b.try_send(2);
  auto first = asio::co_spawn(io, select_once_from(1, rx_a, rx_b), asio::use_future);
  drain(io);
  EXPECT_EQ(first.get(), "b");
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
  std::set<char> branches;
  for (auto [branch, item] : got.get()) branches.insert(branch);
  EXPECT_EQ(branches.size(), 2u);  // 2^-199 chance of a false failure
}

TEST(Select, StartingBranchesAreSpreadEvenly) {
  for (const std::size_t n : {std::size_t{2}, std::size_t{3}, std::size_t{5}, std::size_t{7}}) {
    std::vector<int> counts(n, 0);
    const int draws = 1000 * static_cast<int>(n);
    for (int i = 0; i < draws; ++i) {
      const std::size_t branch = detail::random_branch(n);
      ASSERT_LT(branch, n);
      ++counts[branch];
    }
    // 1000 expected each: 800-1200 is more than six standard deviations.
    for (std::size_t b = 0; b < n; ++b) {
      EXPECT_GT(counts[b], 800) << "branch " << b << " of " << n;
      EXPECT_LT(counts[b], 1200) << "branch " << b << " of " << n;
    }
  }
  // Each thread draws its own sequence: were they seeded alike, every
  // thread's selects would start the same way.
  const auto draw_four = [] {
    std::vector<std::size_t> drawn;
    for (int i = 0; i < 4; ++i) drawn.push_back(detail::random_branch(std::size_t{1} << 30));
    return drawn;
  };
  std::vector<std::size_t> other;
  std::thread([&] { other = draw_four(); }).join();
  EXPECT_NE(draw_four(), other);
}

asio::awaitable<std::string> select_mixed(CancelToken token, Receiver<int>& rx, WatchReceiver<int>& watch,
                                          const WatchSender<int>& published, const Notify& notify, VirtualTime& time,
                                          SteadyClock::duration d) {
  auto r = co_await select<"cancel", "item", "change", "gone", "notify", "deadline">(
      on_cancelled(token), on_recv(rx), on_changed(watch), on_receivers_gone(published), on_notified(notify),
      on_sleep(time, d));
  if (r.is<"cancel">()) co_return "cancel";
  if (r.is<"gone">()) co_return "gone";
  if (r.is<"item">()) co_return "item";
  if (r.is<"change">()) co_return "change";
  if (r.is<"notify">()) co_return "notify";
  co_return "deadline";
}

struct MixedCase {
  const char* name;
  std::string want;  // the branch that must complete
};

class SelectWakes : public ::testing::TestWithParam<MixedCase> {};

TEST_P(SelectWakes, OnTheSourceThatBecameReady) {
  asio::io_context io;
  VirtualTime time;
  CancelToken token;
  auto [tx, rx] = Channel<int>::unbounded();
  auto [watch_tx, watch_rx] = Watch<int>::make(0);
  auto published = Watch<int>::make(0);
  std::optional<WatchReceiver<int>> reader(std::move(published.receiver));
  Notify notify;
  auto result = asio::co_spawn(io, select_mixed(token, rx, watch_rx, published.sender, notify, time, 1h),
                               asio::use_future);
  drain(io);
  ASSERT_EQ(result.wait_for(0s), std::future_status::timeout);
  const std::string& want = GetParam().want;
  if (want == "cancel") token.cancel();
  if (want == "item") tx.try_send(1);
  if (want == "change") watch_tx.send(1);
  if (want == "gone") reader.reset();
  if (want == "notify") notify.notify_one();
  if (want == "deadline") time.advance(io, 1h);
  drain(io);
  ASSERT_EQ(result.wait_for(0s), std::future_status::ready);
  EXPECT_EQ(result.get(), GetParam().want);
}

INSTANTIATE_TEST_SUITE_P(Select, SelectWakes,
                         ::testing::Values(MixedCase{"Cancel", "cancel"}, MixedCase{"ChannelItem", "item"},
                                           MixedCase{"WatchChange", "change"},
                                           MixedCase{"WatchReceiversGone", "gone"}, MixedCase{"Notify", "notify"},
                                           MixedCase{"Deadline", "deadline"}),
                         [](const auto& info) { return std::string(info.param.name); });

asio::awaitable<void> select_and_drop(Receiver<int>& a, Receiver<int>& b) {
  auto r = co_await select_from<"a", "b">(0, on_recv(a), on_recv(b));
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

asio::awaitable<std::vector<std::string>> ticks_and_join(VirtualTime& time, Task<int> task) {
  Interval interval(time, 1s, time.steady_now() + 1s);
  std::vector<std::string> order;
  auto joined = co_await select_from<"tick", "join">(1, on_tick(interval), on_join(task));
  order.push_back(joined.is<"join">() ? "join" : "tick");
  if (!joined.is<"join">() || joined.get<"join">().value_or(0) != 42) throw std::runtime_error("wrong join result");
  auto ticked = co_await select<"tick">(on_tick(interval));
  order.push_back(ticked.is<"tick">() ? "tick" : "?");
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
  EXPECT_EQ(order.get(), (std::vector<std::string>{"join", "tick"}));
}

// On the real clock the deadline is kept by the context's one parking timer:
// these check the three ways such a wait ends.
asio::awaitable<std::string> recv_or_deadline(Receiver<int>& rx, SteadyClock::duration d) {
  auto r = co_await select<"item", "deadline">(on_recv(rx), on_deadline(real_time(), real_time().steady_now() + d));
  co_return r.is<"item">() ? "item" : "deadline";
}

TEST(SelectOnRealTime, DeadlineEndsTheWaitWhenNothingArrives) {
  asio::io_context io;
  auto [tx, rx] = Channel<int>::unbounded();
  auto got = asio::co_spawn(io, recv_or_deadline(rx, 20ms), asio::use_future);
  io.run();  // returns once the select has ended
  EXPECT_EQ(got.get(), "deadline");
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
  EXPECT_EQ(got.get(), "item");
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
