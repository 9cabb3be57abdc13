/*
 * Pins down how CancelToken spreads a cancel: from a token to everything below it, never to its
 * parent or siblings, and to each coroutine waiting in cancelled(). The waiting tests park a
 * coroutine on an io_context, cancel, let the context run again and then read the Outcome. An
 * Outcome without an error means the token ended the wait; an aborted one means the wait itself
 * was cancelled. The last two tests cancel on a different thread from the one that runs the
 * waiter, so there the order of steps is not fixed by a single thread.
 */
#include "lw/core/cancel.hpp"

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "kit_test_util.hpp"

namespace lw::core {
namespace {

namespace asio = boost::asio;
using testing::Outcome;
using testing::record;
using testing::drain;

TEST(CancelToken, CancelReachesEveryDescendantButNotTheParent) {
  CancelToken root;
  CancelToken child = root.child();
  CancelToken grandchild = child.child();
  CancelToken sibling = root.child();

  // Cancels the middle of the tree, so one call shows all directions: the grandchild below
  // follows, the root above and the sibling beside it do not.
  child.cancel();
  EXPECT_TRUE(child.is_cancelled());
  EXPECT_TRUE(grandchild.is_cancelled());
  EXPECT_FALSE(root.is_cancelled());
  EXPECT_FALSE(sibling.is_cancelled());

  root.cancel();
  EXPECT_TRUE(root.is_cancelled());
  EXPECT_TRUE(sibling.is_cancelled());
}

TEST(CancelToken, ChildOfACancelledTokenIsBornCancelled) {
  CancelToken root;
  root.cancel();
  // The cancel is over before this child exists, so no later call would reach it; child() has to
  // pass the state on when it makes the token.
  EXPECT_TRUE(root.child().is_cancelled());
}

TEST(CancelToken, CopiesAreHandlesOfOneToken) {
  CancelToken a;
  CancelToken b = a;
  b.cancel();
  EXPECT_TRUE(a.is_cancelled());
  EXPECT_EQ(a, b);
  EXPECT_FALSE(a == CancelToken());
}

TEST(CancelToken, CancelledWakesEveryWaiterOnceAndSecondCancelChangesNothing) {
  asio::io_context io;
  CancelToken root;
  CancelToken child = root.child();
  Outcome on_root, on_child;
  asio::co_spawn(io, root.cancelled(), record(on_root));
  asio::co_spawn(io, child.cancelled(), record(on_child));
  drain(io);
  // Shows that both coroutines are really parked; otherwise a cancelled() that returned at once
  // would pass the checks below as well.
  EXPECT_FALSE(on_root.finished);
  EXPECT_FALSE(on_child.finished);

  root.cancel();
  // Nothing runs between the two calls, so the second comes before the waiters have been seen to
  // finish.
  root.cancel();
  drain(io);
  EXPECT_TRUE(on_root.finished);
  EXPECT_TRUE(on_child.finished);
  EXPECT_FALSE(on_root.error);
  EXPECT_FALSE(on_child.error);
  EXPECT_TRUE(child.is_cancelled());
}

TEST(CancelToken, CancelledCompletesAtOnceWhenAlreadyCancelled) {
  asio::io_context io;
  CancelToken token;
  token.cancel();
  Outcome out;
  asio::co_spawn(io, token.cancelled(), record(out));
  drain(io);
  EXPECT_TRUE(out.finished);
  EXPECT_FALSE(out.error);
}

TEST(CancelToken, AwaitableOutlivesTheTokenObjectItWasMadeFrom) {
  asio::io_context io;
  CancelToken root;
  Outcome out;
  {
    // The child token is a temporary that is gone at the end of this statement, while the
    // awaitable has not started yet. The awaitable must therefore keep alive what it waits on, and
    // the root must still reach it.
    auto awaitable = root.child().cancelled();
    asio::co_spawn(io, std::move(awaitable), record(out));
  }
  drain(io);
  root.cancel();
  drain(io);
  EXPECT_TRUE(out.finished);
  EXPECT_FALSE(out.error);
}

TEST(CancelToken, CancellingTheWaitThrowsAndLeavesTheTokenAlone) {
  asio::io_context io;
  CancelToken token;
  asio::cancellation_signal signal;
  Outcome out;
  // The slot belongs to the spawned coroutine, not to the token: emitting the signal aborts this
  // one wait, and the token stays uncancelled for its other holders.
  asio::co_spawn(io, token.cancelled(), asio::bind_cancellation_slot(signal.slot(), record(out)));
  drain(io);
  signal.emit(asio::cancellation_type::terminal);
  drain(io);
  ASSERT_TRUE(out.finished);
  EXPECT_TRUE(testing::is_aborted(out.error));
  EXPECT_FALSE(token.is_cancelled());
}

TEST(CancelToken, CancelFromAnotherThreadWakesTheWaiter) {
  asio::io_context io;
  CancelToken root;
  CancelToken child = root.child();
  Outcome out;
  asio::co_spawn(io, child.cancelled(), record(out));
  // The cancel may land before the waiter parks or after it, and both orders must end the wait.
  // The waiting coroutine counts as work for the context, so a lost wake-up would show as run()
  // not returning.
  std::thread canceller([root] { root.cancel(); });
  io.run();
  canceller.join();
  EXPECT_TRUE(out.finished);
  EXPECT_FALSE(out.error);
}

// Takes the tokens by value, so the coroutine frame holds its own handles. `seen` starts at -1 and
// becomes 1 if `other` was already cancelled on waking, 0 if the waiter was let go too early.
asio::awaitable<void> note_after_wake(CancelToken woken_by, CancelToken other, std::atomic<int>* seen) {
  co_await woken_by.cancelled();
  seen->store(other.is_cancelled() ? 1 : 0);
}

// A waiter woken by a cancel finds every token of that cancel cancelled,
// also one marked long after its own: the woken coroutine runs at once on
// another thread, while thousands of tokens lie between the two.
TEST(CancelToken, AWokenWaiterFindsTheWholeSubtreeCancelled) {
  for (int round = 0; round < 10; ++round) {
    asio::io_context io;
    CancelToken root;
    CancelToken first = root.child();
    // 20,000 tokens between `first` and `last`, in two levels (a parent's
    // child() looks through its children, so one wide level costs n^2).
    std::vector<CancelToken> between;
    for (int i = 0; i < 200; ++i) {
      CancelToken middle = root.child();
      for (int j = 0; j < 100; ++j) between.push_back(middle.child());
      // Pushed after its 100 children, so between.back() is the last middle token and `last` hangs
      // two levels below it and the root. `first` was made before all of them.
      between.push_back(std::move(middle));
    }
    CancelToken last = between.back().child();
    std::atomic<int> seen{-1};
    Outcome out;
    asio::co_spawn(io, note_after_wake(first, last, &seen), record(out));
    io.poll();  // parked on `first`
    auto work = asio::make_work_guard(io);
    std::thread runner([&io] { io.run(); });
    root.cancel();
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (seen.load() == -1 && std::chrono::steady_clock::now() < give_up) std::this_thread::yield();
    work.reset();
    // The join orders the runner's writes to `out` before the reads below.
    runner.join();
    ASSERT_TRUE(out.finished);
    EXPECT_EQ(seen.load(), 1) << "round " << round;
  }
}

}  // namespace
}  // namespace lw::core
