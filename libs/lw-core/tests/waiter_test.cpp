#include "lw/core/waiter.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "kit_test_util.hpp"
#include "lw/core/io_wake.hpp"
#include "lw/core/timer_cancel.hpp"
#include "lw/test_support/run_io.hpp"
#include "timer_descriptor_test_util.hpp"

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

  {
    Wakes wakes;
    EXPECT_TRUE(list.wake_one(wakes));
  }
  drain(io);
  EXPECT_TRUE(live_wait.finished);
  EXPECT_FALSE(live_wait.error);
  Wakes none;
  EXPECT_FALSE(list.wake_one(none));
}

// Each way of waking a waiter.
struct WakeCase {
  const char* name;
  bool (*wake)(Waiter&);
};

class EveryWake : public ::testing::TestWithParam<WakeCase> {};

TEST_P(EveryWake, WakeBeforeTheWaitIsNotLost) {
  asio::io_context io;
  auto waiter = make_waiter(io.get_executor());
  EXPECT_TRUE(GetParam().wake(*waiter));
  EXPECT_FALSE(wake(*waiter));
  EXPECT_FALSE(wake_from_completion(*waiter));
  Outcome out;
  asio::co_spawn(io, wait(waiter), record(out));
  drain(io);
  EXPECT_TRUE(out.finished);
  EXPECT_FALSE(out.error);
}

INSTANTIATE_TEST_SUITE_P(Waiter, EveryWake,
                         ::testing::Values(WakeCase{"plain", &wake}, WakeCase{"from_completion", &wake_from_completion}),
                         [](const ::testing::TestParamInfo<WakeCase>& info) { return std::string(info.param.name); });

TEST(Waiter, AWakeFromACompletionGoesPastAnAbandonedWait) {
  asio::io_context io;
  auto waiter = make_waiter(io.get_executor());
  asio::cancellation_signal signal;
  Outcome out;
  asio::co_spawn(io, wait(waiter), asio::bind_cancellation_slot(signal.slot(), record(out)));
  drain(io);
  signal.emit(asio::cancellation_type::terminal);
  drain(io);
  ASSERT_TRUE(out.finished);
  EXPECT_TRUE(lw::core::testing::is_aborted(out.error));
  EXPECT_FALSE(wake_from_completion(*waiter));
}

// A task's wait (on its own strand, as spawned tasks run) woken by the
// completion of a receive on a loopback socket: the task has gone on by the
// time the wake returns, inside the completion handler.
TEST(Waiter, AWakeFromACompletionRunsTheWaitingTaskBeforeItReturns) {
  namespace ip = asio::ip;
  asio::io_context io;
  const asio::any_io_executor strand = asio::make_strand(io.get_executor());
  auto waiter = make_waiter(strand);
  auto resumed = std::make_shared<bool>(false);
  Outcome out;
  asio::co_spawn(
      strand,
      [](std::shared_ptr<Waiter> w, std::shared_ptr<bool> flag) -> asio::awaitable<void> {
        auto waiting = wait(std::move(w));
        co_await std::move(waiting);
        *flag = true;
      }(waiter, resumed),
      record(out));
  drain(io);
  ASSERT_FALSE(out.finished);

  ip::udp::socket receiver(io, ip::udp::endpoint(ip::address_v4::loopback(), 0));
  ip::udp::socket sender(io, ip::udp::endpoint(ip::address_v4::loopback(), 0));
  std::array<char, 16> buffer{};
  std::optional<bool> woke;
  std::optional<bool> resumed_within;
  receiver.async_receive(asio::buffer(buffer), [&](const boost::system::error_code& ec, std::size_t) {
    ASSERT_FALSE(ec);
    const std::shared_ptr<Waiter> held = waiter;
    woke = wake_from_completion(*held);
    resumed_within = *resumed;
  });
  sender.send_to(asio::buffer("sync", 4), receiver.local_endpoint());
  ASSERT_TRUE(test_support::run_io_until(io, [&] { return woke.has_value(); }));
  EXPECT_TRUE(*woke);
  EXPECT_EQ(resumed_within, std::optional<bool>(true));
  drain(io);
  EXPECT_TRUE(out.finished);
  EXPECT_FALSE(out.error);
}

using namespace std::chrono_literals;

// Waits on the real clock and reports which of the waits ended, in order.
asio::awaitable<void> wait_and_note(std::shared_ptr<Waiter> waiter, SteadyTime deadline, int name,
                                    std::shared_ptr<std::vector<std::pair<int, bool>>> ended) {
  const bool woken = co_await wait_until(waiter, real_time(), deadline);
  ended->emplace_back(name, woken);
}

TEST(WaiterOnRealTime, DeadlinesEndTheirOwnWaitsInTheirOrder) {
  asio::io_context io;
  auto ended = std::make_shared<std::vector<std::pair<int, bool>>>();
  // Parked latest first: one timer serves them all and must come back for
  // each.
  Outcome outs[3];
  const SteadyTime now = real_time().steady_now();
  asio::co_spawn(io, wait_and_note(make_waiter(io.get_executor()), now + 60ms, 3, ended), record(outs[0]));
  asio::co_spawn(io, wait_and_note(make_waiter(io.get_executor()), now + 40ms, 2, ended), record(outs[1]));
  asio::co_spawn(io, wait_and_note(make_waiter(io.get_executor()), now + 20ms, 1, ended), record(outs[2]));
  io.run();  // returns once every wait has ended and no timer is left
  for (const Outcome& out : outs) EXPECT_TRUE(out.finished && !out.error);
  EXPECT_EQ(*ended, (std::vector<std::pair<int, bool>>{{1, false}, {2, false}, {3, false}}));
}

TEST(WaiterOnRealTime, AWakeBeforeTheEarliestDeadlineLeavesTheLaterOnesRunning) {
  asio::io_context io;
  auto ended = std::make_shared<std::vector<std::pair<int, bool>>>();
  auto early = make_waiter(io.get_executor());
  Outcome outs[2];
  const SteadyTime now = real_time().steady_now();
  // The woken wait holds the earliest deadline, for which the one timer is
  // set; the later one must still end at its own. A second of room before
  // the earliest deadline lets the parking finish on a loaded machine.
  asio::co_spawn(io, wait_and_note(early, now + 1s, 1, ended), record(outs[0]));
  asio::co_spawn(io, wait_and_note(make_waiter(io.get_executor()), now + 1500ms, 2, ended), record(outs[1]));
  drain(io);
  ASSERT_TRUE(ended->empty());
  std::thread waker([early] { EXPECT_TRUE(wake(*early)); });
  waker.join();
  io.restart();
  io.run();
  EXPECT_EQ(*ended, (std::vector<std::pair<int, bool>>{{1, true}, {2, false}}));
  for (const Outcome& out : outs) EXPECT_TRUE(out.finished && !out.error);
}

// Two waits, one after the other, each noted when it ends.
asio::awaitable<void> wait_twice_and_note(asio::any_io_executor ex, SteadyTime first, SteadyTime second, int name,
                                          std::shared_ptr<std::vector<std::pair<int, bool>>> ended) {
  const bool first_woken = co_await wait_until(make_waiter(ex), real_time(), first);
  ended->emplace_back(name, first_woken);
  const bool second_woken = co_await wait_until(make_waiter(ex), real_time(), second);
  ended->emplace_back(name + 10, second_woken);
}

// Tasks due together are resumed one after another inside one timer
// completion and park again there: the timer is then set once, and must be
// set for the earliest of their new deadlines, also when a later task parks
// with an earlier deadline than the one before it.
TEST(WaiterOnRealTime, TasksDueTogetherParkAgainAndEachNewDeadlineEndsItsWait) {
  asio::io_context io;
  auto ended = std::make_shared<std::vector<std::pair<int, bool>>>();
  Outcome outs[2];
  const SteadyTime now = real_time().steady_now();
  asio::co_spawn(io, wait_twice_and_note(io.get_executor(), now + 20ms, now + 80ms, 1, ended), record(outs[0]));
  asio::co_spawn(io, wait_twice_and_note(io.get_executor(), now + 20ms, now + 50ms, 2, ended), record(outs[1]));
  io.run();  // returns once every wait has ended and no timer is left
  for (const Outcome& out : outs) EXPECT_TRUE(out.finished && !out.error);
  EXPECT_EQ(*ended, (std::vector<std::pair<int, bool>>{{1, false}, {2, false}, {12, false}, {11, false}}));
}

// A wait woken before its deadline leaves no timer set for that deadline
// when the next deadline lies beyond it by an eighth of the time left or
// more: the timer follows the earliest deadline still waited for, and stops
// with the last. Left set, it would wake the idle thread at a time nobody
// waits for any more. A timer set for a moment just short of the next
// deadline is left to fire (a stream of wakes moves deadlines a little on
// every pass).
TEST(WaiterOnRealTime, AWakeFarBeforeItsDeadlineSetsTheTimerForTheEarliestDeadlineLeft) {
  asio::io_context io;
  const asio::any_io_executor ex = io.get_executor();
  auto ended = std::make_shared<std::vector<std::pair<int, bool>>>();
  const SteadyTime now = real_time().steady_now();
  auto first = make_waiter(ex);
  auto last = make_waiter(ex);
  Outcome outs[6];
  asio::co_spawn(io, wait_and_note(first, now + 1h, 1, ended), record(outs[0]));
  asio::co_spawn(io, wait_and_note(last, now + 8h, 2, ended), record(outs[1]));
  drain(io);
  EXPECT_EQ(parking_timer_expiry(ex), now + 1h);

  EXPECT_TRUE(wake(*first));
  drain(io);
  EXPECT_EQ(*ended, (std::vector<std::pair<int, bool>>{{1, true}}));
  EXPECT_EQ(parking_timer_expiry(ex), now + 8h);

  // Set for 2 h, then woken with the next deadline 6 h beyond: re-set.
  auto second = make_waiter(ex);
  asio::co_spawn(io, wait_and_note(second, now + 2h, 3, ended), record(outs[2]));
  drain(io);
  EXPECT_EQ(parking_timer_expiry(ex), now + 2h);
  EXPECT_TRUE(wake(*second));
  drain(io);
  EXPECT_EQ(parking_timer_expiry(ex), now + 8h);

  // Set for 4 h, then woken with the next deadline 40 min beyond (more than
  // an eighth of the 4 h left, as a probe round's reply deadline with the
  // next poll a little after it): re-set.
  auto round = make_waiter(ex);
  auto poll = make_waiter(ex);
  asio::co_spawn(io, wait_and_note(round, now + 4h, 4, ended), record(outs[3]));
  asio::co_spawn(io, wait_and_note(poll, now + 4h + 40min, 5, ended), record(outs[4]));
  drain(io);
  EXPECT_EQ(parking_timer_expiry(ex), now + 4h);
  EXPECT_TRUE(wake(*round));
  drain(io);
  EXPECT_EQ(parking_timer_expiry(ex), now + 4h + 40min);
  EXPECT_TRUE(wake(*poll));
  drain(io);
  EXPECT_EQ(parking_timer_expiry(ex), now + 8h);

  // Set for 7 h 30 min, then woken with the next deadline 30 min beyond
  // (less than an eighth of the time left): left to fire.
  auto near = make_waiter(ex);
  asio::co_spawn(io, wait_and_note(near, now + 7h + 30min, 6, ended), record(outs[5]));
  drain(io);
  EXPECT_TRUE(wake(*near));
  drain(io);
  EXPECT_EQ(parking_timer_expiry(ex), now + 7h + 30min);

  EXPECT_TRUE(wake(*last));
  drain(io);
  EXPECT_EQ(parking_timer_expiry(ex), SteadyTime::max());
  EXPECT_EQ(*ended,
            (std::vector<std::pair<int, bool>>{{1, true}, {3, true}, {4, true}, {5, true}, {6, true}, {2, true}}));
  for (const Outcome& out : outs) EXPECT_TRUE(out.finished && !out.error);
  io.restart();
  io.run();  // nothing left pending: returns at once
}

// The kernel's side of the same: the reactor's timer descriptor follows the
// parking timer when it is set later or stopped, rather than waking the
// idle thread at the deadline of a wait that already ended.
TEST(WaiterOnRealTime, TheReactorIsNotLeftSetForADeadlineNobodyWaitsFor) {
  lw::core::testing::Reactor reactor;
  ASSERT_NE(reactor.fd, -1) << "the reactor keeps no timer descriptor";
  asio::io_context& io = reactor.io;
  const asio::any_io_executor ex = io.get_executor();
  auto ended = std::make_shared<std::vector<std::pair<int, bool>>>();
  const SteadyTime now = real_time().steady_now();
  // A timer of another task (a sleep) between the two deadlines.
  asio::steady_timer sleep(io, now + 80s);
  sleep.async_wait([](const boost::system::error_code&) {});
  auto reply = make_waiter(ex);
  auto poll = make_waiter(ex);
  Outcome outs[2];
  asio::co_spawn(io, wait_and_note(reply, now + 60s, 1, ended), record(outs[0]));
  asio::co_spawn(io, wait_and_note(poll, now + 200s, 2, ended), record(outs[1]));
  drain(io);
  auto left = lw::core::testing::time_left(reactor.fd);
  ASSERT_TRUE(left);
  EXPECT_LE(*left, 60s);

  // Set later, behind the sleep: the reactor wakes for the sleep.
  EXPECT_TRUE(wake(*reply));
  drain(io);
  left = lw::core::testing::time_left(reactor.fd);
  ASSERT_TRUE(left);
  EXPECT_GT(*left, 70s);
  EXPECT_LE(*left, 80s);

  // Stopped with the last wait, and the sleep gone too: at most the
  // reactor's own five-minute look.
  EXPECT_TRUE(wake(*poll));
  drain(io);
  EXPECT_EQ(cancel_timer_wait(sleep), 1u);
  drain(io);
  left = lw::core::testing::time_left(reactor.fd);
  ASSERT_TRUE(left);
  EXPECT_GT(*left, 250s);
  EXPECT_EQ(*ended, (std::vector<std::pair<int, bool>>{{1, true}, {2, true}}));
  for (const Outcome& out : outs) EXPECT_TRUE(out.finished && !out.error);
}

// Parked for good; notes when its frame goes.
struct FrameGone {
  std::shared_ptr<bool> gone;
  ~FrameGone() { *gone = true; }
};

asio::awaitable<void> park_for_good(std::shared_ptr<Waiter> waiter, std::shared_ptr<bool> gone, bool with_deadline) {
  const FrameGone note{std::move(gone)};
  if (with_deadline) {
    (void)co_await wait_until(waiter, real_time(), real_time().steady_now() + 1h);
  } else {
    co_await wait(waiter);
  }
}

TEST(Waiter, ParkedCoroutinesGoWithTheirContext) {
  auto gone_plain = std::make_shared<bool>(false);
  auto gone_deadline = std::make_shared<bool>(false);
  Outcome outs[2];
  {
    asio::io_context io;
    asio::co_spawn(io, park_for_good(make_waiter(io.get_executor()), gone_plain, false), record(outs[0]));
    asio::co_spawn(io, park_for_good(make_waiter(io.get_executor()), gone_deadline, true), record(outs[1]));
    drain(io);
    EXPECT_FALSE(*gone_plain);
    EXPECT_FALSE(*gone_deadline);
  }
  // The frames (and the waiters they hold) are freed, not leaked, and never
  // resumed.
  EXPECT_TRUE(*gone_plain);
  EXPECT_TRUE(*gone_deadline);
  EXPECT_FALSE(outs[0].finished);
  EXPECT_FALSE(outs[1].finished);
}

}  // namespace
}  // namespace lw::core::detail
