/*
 * Races two operations with first_of and checks who wins, what the caller gets and what becomes of
 * the loser. Time is virtual: start() spawns the race and drains so that both branches are
 * waiting, and the test then advances the clock by exact steps, so a 24h branch costs nothing.
 * Each sleeper notes its own end in an Outcome, while `done` holds the end of the race as a whole.
 * A count of zero sleepers afterwards shows that the loser's timer was removed too.
 */
#include "lw/core/first_of.hpp"

#include <chrono>
#include <stdexcept>
#include <string>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "kit_test_util.hpp"
#include "lw/core/cancel.hpp"
#include "lw/core/select.hpp"
#include "lw/core/virtual_time.hpp"

namespace lw::core {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using testing::drain;
using testing::is_aborted;
using testing::Outcome;
using testing::record;

// Sleeps `d`, then returns `value`; notes how it ended.
asio::awaitable<int> sleeper(VirtualTime& time, std::chrono::milliseconds d, int value, Outcome& seen) {
  // A cancelled sleep throws, so the error is noted and then thrown on; first_of still sees the
  // branch fail. `time` and `seen` are references and must outlive the race.
  try {
    co_await time.sleep_for(d);
  } catch (...) {
    seen.finished = true;
    seen.error = std::current_exception();
    throw;
  }
  seen.finished = true;
  co_return value;
}

asio::awaitable<std::string> failing(VirtualTime& time, std::chrono::milliseconds d) {
  co_await time.sleep_for(d);
  throw std::runtime_error("probe exploded");
}

asio::awaitable<void> quiet(VirtualTime& time, std::chrono::milliseconds d) { co_await time.sleep_for(d); }

// Holds one race at a time: `signal` cancels the awaiting operation from outside, and `done` takes
// its end. Tests that run several races reset `done` before each.
class FirstOfTest : public ::testing::Test {
 protected:
  // Spawns `op` and runs it until it waits. `result` is filled only when `op` ends without an
  // exception, so an empty one after `done.finished` means it threw. The handler keeps a reference
  // to `result`, which must live until the operation has ended.
  template <class T>
  void start(asio::awaitable<T> op, std::optional<T>& result) {
    asio::co_spawn(io, std::move(op), asio::bind_cancellation_slot(signal.slot(), [&](std::exception_ptr e, T r) {
                     done.finished = true;
                     done.error = e;
                     if (!e) result.emplace(std::move(r));
                   }));
    drain(io);
  }

  asio::io_context io;
  VirtualTime time;
  asio::cancellation_signal signal;
  Outcome done;
};

TEST_F(FirstOfTest, TheFirstToEndDecidesAndTheOtherIsCancelledBeforeItReturns) {
  using R = Selected<BranchNames<"left", "right">, int, int>;
  for (const bool left_first : {true, false}) {
    SCOPED_TRACE(left_first ? "left first" : "right first");
    Outcome left, right;
    done = {};
    std::optional<R> result;
    auto a = sleeper(time, left_first ? 10ms : 20ms, 1, left);
    auto b = sleeper(time, left_first ? 20ms : 10ms, 2, right);
    start(first_of<"left", "right">(std::move(a), std::move(b)), result);
    // Reaches the 10 ms sleeper and not the 20 ms one, so the other branch can have ended only
    // through cancellation.
    time.advance(io, 10ms);
    ASSERT_TRUE(done.finished);
    ASSERT_TRUE(result);
    EXPECT_EQ(result->is<"left">(), left_first);
    EXPECT_EQ(left_first ? result->get<"left">() : result->get<"right">(), left_first ? 1 : 2);
    // The loser has already been cancelled, not left running.
    const Outcome& loser = left_first ? right : left;
    EXPECT_TRUE(loser.finished);
    EXPECT_TRUE(is_aborted(loser.error));
    // The loser's sleep still had 10 ms to go; it must be gone from the clock, not left to fire
    // later.
    EXPECT_EQ(time.sleepers(), 0u);
  }
}

TEST_F(FirstOfTest, AnExceptionEndsTheRaceAtOnceInsteadOfWaitingForTheOther) {
  Outcome never;
  std::optional<Selected<BranchNames<"failing", "day">, std::string, int>> result;
  auto a = failing(time, 5ms);
  auto b = sleeper(time, 24h, 7, never);
  start(first_of<"failing", "day">(std::move(a), std::move(b)), result);
  // Only 5 ms pass, far short of the other branch's 24h. The caller must get the runtime_error
  // itself, not the abort that ended the losing branch.
  time.advance(io, 5ms);
  ASSERT_TRUE(done.finished) << "the failure must not wait for the day-long branch";
  EXPECT_FALSE(result);
  ASSERT_TRUE(done.error);
  EXPECT_THROW(std::rethrow_exception(done.error), std::runtime_error);
  EXPECT_TRUE(is_aborted(never.error));
}

TEST_F(FirstOfTest, AVoidBranchReadsAsMonostate) {
  Outcome other;
  // A branch that returns void has no value to store, so its place in the result type is
  // std::monostate; the name alone tells that it won.
  std::optional<Selected<BranchNames<"quiet", "other">, std::monostate, int>> result;
  auto a = quiet(time, 1ms);
  auto b = sleeper(time, 2ms, 3, other);
  start(first_of<"quiet", "other">(std::move(a), std::move(b)), result);
  time.advance(io, 1ms);
  ASSERT_TRUE(result);
  EXPECT_TRUE(result->is<"quiet">());
}

TEST_F(FirstOfTest, CancellingTheAwaiterCancelsBothBranches) {
  Outcome left, right;
  std::optional<Selected<BranchNames<"left", "right">, int, int>> result;
  auto a = sleeper(time, 1h, 1, left);
  auto b = sleeper(time, 2h, 2, right);
  start(first_of<"left", "right">(std::move(a), std::move(b)), result);
  // The clock is not advanced, so neither sleep can end by itself: all three aborts come from this
  // one signal, passed on by first_of to both branches.
  signal.emit(asio::cancellation_type::terminal);
  drain(io);
  ASSERT_TRUE(done.finished);
  EXPECT_TRUE(is_aborted(done.error));
  EXPECT_TRUE(is_aborted(left.error));
  EXPECT_TRUE(is_aborted(right.error));
  EXPECT_EQ(time.sleepers(), 0u);
}

// A source as the second branch (a stop token, a time limit): the race is
// the same as with its awaitable form, and a cancelled awaiter still throws.
struct SourceRaceCase {
  const char* name;
  // Measured against the 10 ms the clock moves in total: an operation of 5 ms can finish, one of
  // 20 ms can end only by being cancelled.
  std::chrono::milliseconds op_takes;
  bool cancel_token;        // the token is cancelled at 10 ms
  // Chooses the second branch: a 10 ms sleep when true, the token when false. With a token source
  // and `cancel_token` false, the source never fires, so only the awaiter's cancellation can end
  // the race.
  bool time_limit;          // else the token's cancellation is the source
  bool cancel_awaiter;      // the awaiting operation is cancelled at 10 ms
  std::optional<bool> source_won;  // nothing: operation_aborted thrown
};

TEST_F(FirstOfTest, ASourceBranchRacesLikeItsAwaitableForm) {
  const SourceRaceCase cases[] = {
      {"operation before the token", 5ms, true, false, false, false},
      {"token before the operation", 20ms, true, false, false, true},
      {"operation before the time limit", 5ms, false, true, false, false},
      {"time limit before the operation", 20ms, false, true, false, true},
      {"awaiter cancelled, token source", 20ms, false, false, true, std::nullopt},
      {"awaiter cancelled, time-limit source", 20ms, false, true, true, std::nullopt},
  };
  for (const SourceRaceCase& c : cases) {
    SCOPED_TRACE(c.name);
    // A new token for each case, since a cancelled one stays cancelled and would decide the next
    // race at once.
    CancelToken token;
    Outcome op;
    done = {};
    std::optional<Selected<BranchNames<"op", "source">, int, std::monostate>> result;
    auto a = sleeper(time, c.op_takes, 1, op);
    if (c.time_limit) {
      start(first_of<"op", "source">(std::move(a), on_sleep(time, 10ms)), result);
    } else {
      start(first_of<"op", "source">(std::move(a), on_cancelled(token)), result);
    }
    // The clock moves in two steps of 5 ms. A 5 ms operation wins in the first, before the token
    // or the awaiter is cancelled between them; the 10 ms time limit is reached only in the
    // second. For example, with a 20 ms operation and a time limit, nothing ends in the first step
    // and the source wins in the second.
    time.advance(io, 5ms);
    if (c.cancel_token) token.cancel();
    if (c.cancel_awaiter) signal.emit(asio::cancellation_type::terminal);
    drain(io);
    time.advance(io, 5ms);
    ASSERT_TRUE(done.finished);
    ASSERT_TRUE(op.finished) << "the losing operation is cancelled before first_of returns";
    if (c.source_won) {
      ASSERT_TRUE(result);
      EXPECT_EQ(result->is<"source">(), *c.source_won);
      // The operation was aborted exactly when the source won; when it won itself, it ended
      // without an error.
      EXPECT_EQ(is_aborted(op.error), *c.source_won);
    } else {
      // No winner: the awaiter was cancelled while both branches were pending, so the race throws
      // instead of naming either one.
      EXPECT_FALSE(result);
      EXPECT_TRUE(is_aborted(done.error));
    }
    EXPECT_EQ(time.sleepers(), 0u);
  }
}

}  // namespace
}  // namespace lw::core
