// Destroying a runtime with tasks parked on every kind of kit wait. The
// context's destruction destroys the parked coroutines; their frames hold the
// other ends of channels and watches, so destroying one wakes another, and
// when that one's strand is already shut down the wake destroys it at once,
// inside the first destruction. None of this may happen under a kit lock (a
// frame's destructors take kit locks), nor hang, nor leak.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <future>
#include <mutex>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <tuple>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <gtest/gtest.h>

#include "kit_test_util.hpp"
#include "lw/core/cancel.hpp"
#include "lw/core/channel.hpp"
#include "lw/core/notify.hpp"
#include "lw/core/select.hpp"
#include "lw/core/task.hpp"
#include "lw/core/waiter.hpp"
#include "lw/core/watch.hpp"
#include "lw/test_support/emulator.hpp"

namespace lw::core {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// Counts the frames alive, so that the test sees every one destroyed.
struct FrameLife {
  explicit FrameLife(std::shared_ptr<std::atomic<int>> live) : live(std::move(live)) { ++*this->live; }
  FrameLife(const FrameLife&) = delete;
  FrameLife& operator=(const FrameLife&) = delete;
  ~FrameLife() { --*live; }
  std::shared_ptr<std::atomic<int>> live;
};

// The ends a parked task holds in its frame while it waits on something else.
struct HeldEnds {
  std::optional<Sender<int>> sender;
  std::optional<Receiver<int>> receiver;
  std::optional<WatchSender<int>> watch_sender;
  std::optional<WatchReceiver<int>> watch_receiver;
};

struct RecvOrCancel {
  Receiver<int> receiver;
  CancelToken token;
};

// What a task waits on: a receive, a send into a full channel, a watch
// change, a notification, a cancellation, a select, a join.
using TeardownWait =
    std::variant<Receiver<int>, Sender<int>, WatchReceiver<int>, Notify, CancelToken, RecvOrCancel, Task<void>>;

asio::awaitable<void> park_holding(TeardownWait wait, [[maybe_unused]] HeldEnds held,
                                   std::shared_ptr<std::atomic<int>> live) {
  FrameLife life(std::move(live));
  switch (wait.index()) {
    case 0: {
      std::optional<int> item = co_await std::get<0>(wait).recv();
      (void)item;
      break;
    }
    case 1: {
      const SendResult sent = co_await std::get<1>(wait).send(2);
      (void)sent;
      break;
    }
    case 2: {
      const bool changed = co_await std::get<2>(wait).changed();
      (void)changed;
      break;
    }
    case 3:
      co_await std::get<3>(wait).notified();
      break;
    case 4:
      co_await std::get<4>(wait).cancelled();
      break;
    case 5: {
      RecvOrCancel& sources = std::get<5>(wait);
      auto selected = co_await select<"item", "stop">(on_recv(sources.receiver), on_cancelled(sources.token));
      (void)selected;
      break;
    }
    case 6: {
      auto joined = co_await std::get<6>(wait).join();
      (void)joined;
      break;
    }
  }
  // Nothing above ever completes: nobody sends, publishes, notifies or
  // cancels before the runtime goes.
  ADD_FAILURE() << "a parked task resumed during teardown";
}

enum class ServiceOrder {
  parking_first,  // the parking service is older: the strands shut down before it
  strands_first,  // the strands are older: the parked coroutines go first
};

enum class TaskState {
  parked,          // every task ran to its wait
  queued,          // none ran: the frames sit in their strands' queues
  half_parked,     // the first half parked, the rest queued
  run_by_threads,  // two threads ran the context and were stopped anywhere
};

struct TeardownCase {
  ServiceOrder services;
  TaskState state;
  bool reversed;         // the tasks spawned in the reverse order
  std::size_t rotation;  // and rotated by this many places
};

std::string teardown_case_name(const ::testing::TestParamInfo<TeardownCase>& info) {
  const TeardownCase& c = info.param;
  std::string name = c.services == ServiceOrder::parking_first ? "ParkingFirst" : "StrandsFirst";
  switch (c.state) {
    case TaskState::parked: name += "_Parked"; break;
    case TaskState::queued: name += "_Queued"; break;
    case TaskState::half_parked: name += "_HalfParked"; break;
    case TaskState::run_by_threads: name += "_Threads"; break;
  }
  name += c.reversed ? "_Reversed" : "_Forward";
  return name + "_Rotated" + std::to_string(c.rotation);
}

std::vector<TeardownCase> teardown_cases() {
  std::vector<TeardownCase> cases;
  for (ServiceOrder services : {ServiceOrder::parking_first, ServiceOrder::strands_first}) {
    for (TaskState state : {TaskState::parked, TaskState::queued, TaskState::half_parked, TaskState::run_by_threads}) {
      for (bool reversed : {false, true}) {
        for (std::size_t rotation : {0u, 3u, 5u}) cases.push_back({services, state, reversed, rotation});
      }
    }
  }
  return cases;
}

class KitTeardown : public ::testing::TestWithParam<TeardownCase> {};

// Destroys `io` on a thread of its own; a hang ends the test run with a
// message rather than holding it until the suite's time-out.
void destroy_or_fail(std::unique_ptr<asio::io_context> io) {
  std::promise<void> done;
  std::future<void> destroyed = done.get_future();
  std::thread destroyer([&io, &done] {
    io.reset();
    done.set_value();
  });
  if (destroyed.wait_for(60s) != std::future_status::ready) {
    std::fputs("destroying the io_context hangs: a kit lock waits on itself\n", stderr);
    std::abort();
  }
  destroyer.join();
}

TEST_P(KitTeardown, DestroysEveryParkedTaskWithoutDeadlockOrLeak) {
  const TeardownCase c = GetParam();
  auto io = std::make_unique<asio::io_context>();
  if (c.services == ServiceOrder::parking_first) {
    std::shared_ptr<detail::Waiter> first = detail::make_waiter(io->get_executor());
  } else {
    auto first = asio::make_strand(*io);
  }
  auto live = std::make_shared<std::atomic<int>>(0);

  auto unbounded_1 = Channel<int>::unbounded();
  auto unbounded_2 = Channel<int>::unbounded();
  auto unbounded_3 = Channel<int>::unbounded();
  auto full = Channel<int>::bounded(1);
  ASSERT_EQ(full.sender.try_send(1), SendResult::sent);
  auto watch_1 = Watch<int>::make(0);
  auto watch_2 = Watch<int>::make(0);
  Notify notify;
  Notify never_notified;
  CancelToken token;

  // The join target exists before the others, in every order.
  Task<void> join_target = spawn(*io, park_holding(never_notified, HeldEnds{}, live));

  // Each task holds the end that another task waits on.
  std::vector<std::function<Task<void>()>> roster;
  auto add = [&](TeardownWait wait, HeldEnds held) {
    auto shared_wait = std::make_shared<TeardownWait>(std::move(wait));
    auto shared_held = std::make_shared<HeldEnds>(std::move(held));
    roster.push_back([&io, &live, shared_wait, shared_held] {
      return spawn(*io, park_holding(std::move(*shared_wait), std::move(*shared_held), live));
    });
  };
  add(std::move(unbounded_1.receiver), HeldEnds{.watch_sender = std::move(watch_1.sender)});
  add(std::move(watch_1.receiver), HeldEnds{.sender = std::move(unbounded_1.sender)});
  add(std::move(full.sender), HeldEnds{.watch_sender = std::move(watch_2.sender)});
  add(std::move(watch_2.receiver), HeldEnds{.receiver = std::move(full.receiver)});
  add(notify, HeldEnds{.sender = std::move(unbounded_2.sender)});
  add(RecvOrCancel{std::move(unbounded_2.receiver), token}, HeldEnds{});
  add(token, HeldEnds{.receiver = std::move(unbounded_3.receiver)});
  add(join_target, HeldEnds{.sender = std::move(unbounded_3.sender)});

  if (c.reversed) std::reverse(roster.begin(), roster.end());
  std::rotate(roster.begin(), roster.begin() + c.rotation % roster.size(), roster.end());

  std::vector<Task<void>> tasks{join_target};
  const std::size_t half = roster.size() / 2;
  for (std::size_t i = 0; i < roster.size(); ++i) {
    tasks.push_back(roster[i]());
    if (c.state == TaskState::half_parked && i + 1 == half) testing::drain(*io);
  }
  roster.clear();
  if (c.state == TaskState::parked) testing::drain(*io);
  if (c.state == TaskState::run_by_threads) {
    auto work = asio::make_work_guard(*io);
    std::thread a([&io] { io->run(); });
    std::thread b([&io] { io->run(); });
    const auto give_up = std::chrono::steady_clock::now() + 10s;
    while (*live < static_cast<int>(tasks.size()) && std::chrono::steady_clock::now() < give_up) {
      std::this_thread::yield();
    }
    io->stop();
    a.join();
    b.join();
  }
  // Every task that ran is parked with its frame alive (the join target and
  // the first half, when half ran).
  const std::size_t ran = c.state == TaskState::queued        ? 0
                          : c.state == TaskState::half_parked ? 1 + half
                                                              : tasks.size();
  EXPECT_EQ(*live, static_cast<int>(ran));

  destroy_or_fail(std::move(io));

  EXPECT_EQ(*live, 0) << "a coroutine frame outlived its runtime";
  for (std::size_t i = 0; i < tasks.size(); ++i) {
    ASSERT_TRUE(tasks[i].is_finished()) << "task " << i;
    const std::expected<void, TaskFailure> result = tasks[i].take_result();
    ASSERT_FALSE(result.has_value()) << "task " << i;
    EXPECT_TRUE(result.error().is_cancelled()) << "task " << i << ": " << result.error().to_string();
  }
}

INSTANTIATE_TEST_SUITE_P(EveryOrder, KitTeardown, ::testing::ValuesIn(teardown_cases()), teardown_case_name);

#ifndef NDEBUG
// A task parked on a receive, and a send that wakes it while a kit lock is
// held: the breach the teardown test guards against.
void wake_under_a_kit_lock() {
  asio::io_context io;
  auto channel = Channel<int>::unbounded();
  testing::Outcome out;
  asio::co_spawn(io, channel.receiver.recv(),
                 [&out](std::exception_ptr, std::optional<int>) { out.finished = true; });
  testing::drain(io);
  detail::KitMutex held;
  std::lock_guard lock(held);
  (void)channel.sender.try_send(1);
}

// The check behind the teardown test: a wake given while a kit lock is held
// is caught where it would run the handler, in every build with assertions.
TEST(KitLockCheckDeathTest, AWakeUnderAKitLockIsCaught) {
  GTEST_FLAG_SET(death_test_style, test_support::threadsafe_death_test_style());
  EXPECT_DEATH(wake_under_a_kit_lock(), "kit lock");
}

TEST(KitLockCheck, CountsOnlyWhileHeldAndAcrossConditionWaits) {
  detail::KitMutex mutex;
  EXPECT_EQ(detail::held_kit_locks(), 0);
  {
    std::unique_lock lock(mutex);
    EXPECT_EQ(detail::held_kit_locks(), 1);
    lock.unlock();
    EXPECT_EQ(detail::held_kit_locks(), 0);
    lock.lock();
    EXPECT_EQ(detail::held_kit_locks(), 1);
  }
  EXPECT_EQ(detail::held_kit_locks(), 0);
}
#endif

}  // namespace
}  // namespace lw::core
