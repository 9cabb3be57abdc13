#include "lw/core/select_source.hpp"

#include <mutex>
#include <optional>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <gtest/gtest.h>

#include "kit_test_util.hpp"
#include "lw/core/select.hpp"
#include "lw/core/virtual_time.hpp"

namespace lw::core {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// A one-item mailbox written by a producer outside the kit, as a component's
// own source would be.
class Mailbox {
 public:
  std::optional<int> poll(const std::shared_ptr<Waiter>& waiter) {
    std::lock_guard lock(mutex_);
    if (auto held = std::exchange(item_, std::nullopt)) return held;
    waiter_ = waiter;
    return std::nullopt;
  }
  void put(int item) {
    std::shared_ptr<Waiter> waiter;
    {
      std::lock_guard lock(mutex_);
      item_ = item;
      waiter = waiter_.lock();
    }
    if (waiter) wake(*waiter);  // after the unlock
  }

 private:
  std::mutex mutex_;
  std::optional<int> item_;
  std::weak_ptr<Waiter> waiter_;
};

struct MailboxSource {
  using result_type = int;
  Mailbox* box;
  std::optional<int> poll(const std::shared_ptr<Waiter>& w) { return box->poll(w); }
};
static_assert(SelectSource<MailboxSource>);
static_assert(SelectSource<DeadlineSource>);

TEST(SelectSourceContract, AComponentsOwnSourceWakesItsSelect) {
  asio::io_context io;
  Mailbox box;
  CancelToken stop;
  std::optional<int> got;
  testing::Outcome outcome;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        auto selecting = select<"mail", "stop">(MailboxSource{&box}, on_cancelled(stop));
        auto woke = co_await std::move(selecting);
        if (woke.is<"mail">()) got = woke.get<"mail">();
      },
      testing::record(outcome));
  testing::drain(io);
  EXPECT_FALSE(outcome.finished);
  asio::post(io, [&] { box.put(7); });
  testing::drain(io);
  ASSERT_TRUE(outcome.finished);
  EXPECT_FALSE(outcome.error);
  EXPECT_EQ(got, 7);
}

TEST(SelectSourceContract, AReadyResultNotReturnedStaysForTheNextSelect) {
  asio::io_context io;
  Mailbox box;
  CancelToken stop;
  stop.cancel();
  box.put(3);
  bool first_was_stop = false;
  std::optional<int> second;
  testing::Outcome outcome;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        // Both ready: the pass that starts at "stop" returns it and leaves the mail.
        auto first = select_from<"mail", "stop">(1, MailboxSource{&box}, on_cancelled(stop));
        first_was_stop = (co_await std::move(first)).is<"stop">();
        auto again = select_from<"mail", "stop">(0, MailboxSource{&box}, on_cancelled(stop));
        auto woke = co_await std::move(again);
        if (woke.is<"mail">()) second = woke.get<"mail">();
      },
      testing::record(outcome));
  testing::drain(io);
  ASSERT_TRUE(outcome.finished);
  EXPECT_FALSE(outcome.error);
  EXPECT_TRUE(first_was_stop);
  EXPECT_EQ(second, 3);
}

TEST(SelectSourceContract, DeadlineOfASourceWithoutOneIsNone) {
  VirtualTime time;
  Mailbox box;
  EXPECT_FALSE(deadline_of(MailboxSource{&box}).has_value());
  const std::optional<Deadline> due = deadline_of(on_sleep(time, 5s));
  ASSERT_TRUE(due.has_value());
  EXPECT_EQ(due->first, &time);
  EXPECT_EQ(due->second, time.steady_now() + 5s);
}

}  // namespace
}  // namespace lw::core
