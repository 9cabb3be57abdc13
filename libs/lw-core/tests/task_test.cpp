/*
 * Tests what a spawned task promises its handles: join gives its value, its escaped exception or
 * its cancellation, even after the io_context it ran on is gone. Small coroutines serve as task
 * bodies, and wrapper coroutines carry a join's outcome into a shared optional that the test reads
 * once the context has been drained. The timed tests use a VirtualTime, so an hour's sleep ends
 * only if the test advances the clock or aborts the task. Later tests check when a body starts
 * relative to spawn and which strand it runs on.
 */
#include "lw/core/task.hpp"

#include <atomic>
#include <memory>
#include <optional>
#include <stdexcept>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/system/system_error.hpp>
#include <gtest/gtest.h>

#include "kit_test_util.hpp"
#include "lw/core/cancel.hpp"
#include "lw/core/strandless.hpp"
#include "lw/core/virtual_time.hpp"

namespace lw::core {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using testing::Outcome;
using testing::record;
using testing::drain;

// Has no suspension point, so a task made from it ends the first time it is run.
asio::awaitable<int> answer(int x) { co_return x * 2; }

asio::awaitable<int> sleep_then(TimeSource& time, SteadyClock::duration d, int value) {
  co_await time.sleep_for(d);
  co_return value;
}

asio::awaitable<void> throw_after(TimeSource& time, SteadyClock::duration d) {
  co_await time.sleep_for(d);
  throw std::runtime_error("boom");
}

// The abort surfaces as a system_error out of the sleep. Catching it lets the body go on to an
// ordinary co_return, so the task ends with a value although it was aborted.
asio::awaitable<int> swallow_abort(TimeSource& time) {
  try {
    co_await time.sleep_for(1h);
  } catch (const boost::system::system_error&) {
  }
  co_return 7;
}

// The frame owns its own handle, and `out` is shared so that the result outlives the frame. An
// empty optional means the join never completed, while a failed task still fills it with an error.
template <class T>
asio::awaitable<void> join_into(Task<T> task, std::shared_ptr<std::optional<std::expected<T, TaskFailure>>> out) {
  auto result = co_await task.join();
  out->emplace(std::move(result));
}

// Stores only the status. A caller that wants the value has to join again once the task has
// finished. `time` is held by reference and must outlive the wait.
template <class T>
asio::awaitable<void> join_for_into(Task<T> task, SteadyClock::duration d, TimeSource& time,
                                    std::shared_ptr<std::optional<JoinStatus>> out) {
  JoinStatus status = co_await task.join_for(d, time);
  *out = status;
}

// Call this only for a task that has ended or can end without the clock moving. EXPECT does not
// leave the function, so the last line reads the optional even when the join is still waiting.
template <class T>
std::expected<T, TaskFailure> join_now(asio::io_context& io, const Task<T>& task) {
  auto out = std::make_shared<std::optional<std::expected<T, TaskFailure>>>();
  Outcome joined;
  asio::co_spawn(io, join_into(task, out), record(joined));
  drain(io);
  EXPECT_TRUE(joined.finished);
  EXPECT_TRUE(out->has_value());
  // Empties only this call's own result. Joining the same task again must still give its value, as
  // JoinReturnsTheValue checks.
  return std::move(**out);
}

TEST(Task, JoinReturnsTheValue) {
  asio::io_context io;
  Task<int> task = spawn(io.get_executor(), answer(21));
  EXPECT_FALSE(task.is_finished());  // never runs inside spawn
  auto result = join_now(io, task);
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(*result, 42);
  // Reading the result does not use it up: the second join has to give 42 as well.
  auto again = join_now(io, task);
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(*again, 42);
}

TEST(Task, SpawnsOnAnExecutionContextToo) {
  asio::io_context io;
  Task<int> task = spawn(io, answer(4));
  auto result = join_now(io, task);
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(*result, 8);
}

TEST(Task, EscapedExceptionIsReportedByJoin) {
  asio::io_context io;
  VirtualTime time;
  Task<void> task = spawn(io.get_executor(), throw_after(time, 1s));
  // There is no drain first, so the body has not yet reached its sleep. The test relies on advance
  // running ready handlers before it moves the clock.
  time.advance(io, 1s);
  ASSERT_TRUE(task.is_finished());
  auto result = join_now(io, task);
  ASSERT_FALSE(result.has_value());
  EXPECT_TRUE(result.error().threw());
  EXPECT_EQ(result.error().to_string(), "task threw \"boom\"");
  EXPECT_THROW(std::rethrow_exception(result.error().exception()), std::runtime_error);
}

// The texts a failure gives, and how it is passed on: the exception itself,
// or operation_aborted for a cancellation.
TEST(TaskFailure, TextsAndRethrowOfEachKind) {
  const TaskFailure threw = TaskFailure::threw(std::make_exception_ptr(std::runtime_error("disk gone")));
  EXPECT_EQ(threw.what(), "disk gone");
  EXPECT_EQ(threw.to_string(), "task threw \"disk gone\"");
  EXPECT_THROW(threw.rethrow(), std::runtime_error);

  // An int carries no what() text, so a fixed wording takes its place, and to_string leaves that
  // wording unquoted.
  const TaskFailure odd = TaskFailure::threw(std::make_exception_ptr(42));
  EXPECT_EQ(odd.what(), "an exception that is no std::exception");
  EXPECT_EQ(odd.to_string(), "task threw an exception that is no std::exception");
  EXPECT_EQ(exception_text(odd.exception()), "an exception that is no std::exception");

  const TaskFailure cancelled = TaskFailure::cancelled();
  EXPECT_EQ(cancelled.what(), "cancelled");
  EXPECT_EQ(cancelled.to_string(), "task was cancelled");
  // A try block instead of EXPECT_THROW, because the error code has to be compared too. The
  // ADD_FAILURE keeps a rethrow that simply returns from passing unnoticed.
  try {
    cancelled.rethrow();
    ADD_FAILURE() << "rethrow returned";
  } catch (const boost::system::system_error& e) {
    EXPECT_EQ(e.code(), boost::asio::error::operation_aborted);
  }
}

TEST(Task, TimedOutJoinLeavesTheTaskRunning) {
  asio::io_context io;
  VirtualTime time;
  Task<int> task = spawn(io.get_executor(), sleep_then(time, 10s, 5));
  auto status = std::make_shared<std::optional<JoinStatus>>();
  Outcome joined;
  asio::co_spawn(io, join_for_into(task, 2s, time, status), record(joined));

  // The join's deadline falls at 2s while the task sleeps until 10s, so the join gives up first.
  // Running out of time is a status, not an exception, hence the check that joined.error is empty.
  time.advance(io, 2s);
  ASSERT_TRUE(joined.finished);
  EXPECT_FALSE(joined.error);
  EXPECT_EQ(*status, JoinStatus::running);
  EXPECT_FALSE(task.is_finished());

  // 2s + 8s = 10s, exactly the end of the task's sleep, so the timed-out join neither cancelled
  // nor delayed it.
  time.advance(io, 8s);
  ASSERT_TRUE(task.is_finished());
  auto result = join_now(io, task);
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(*result, 5);
}

TEST(Task, JoinForReportsFinishedWhenTheTaskEndsInTime) {
  asio::io_context io;
  VirtualTime time;
  Task<int> task = spawn(io.get_executor(), sleep_then(time, 1s, 5));
  auto status = std::make_shared<std::optional<JoinStatus>>();
  Outcome joined;
  asio::co_spawn(io, join_for_into(task, 5s, time, status), record(joined));
  // The clock stops at 1s, four seconds short of the join's deadline, so the join can only have
  // been woken by the task's end.
  time.advance(io, 1s);
  ASSERT_TRUE(joined.finished);
  EXPECT_EQ(*status, JoinStatus::finished);
  EXPECT_EQ(time.sleepers(), 0u);  // the join's own deadline sleep is gone
}

TEST(Task, AbortIsReportedAsCancelled) {
  asio::io_context io;
  VirtualTime time;
  Task<int> task = spawn(io.get_executor(), sleep_then(time, 1h, 1));
  // Lets the body reach its sleep, so that the abort meets a suspended coroutine. The next test
  // leaves this step out to abort a task that is still queued.
  drain(io);
  task.abort();
  drain(io);
  ASSERT_TRUE(task.is_finished());
  auto result = join_now(io, task);
  ASSERT_FALSE(result.has_value());
  EXPECT_TRUE(result.error().is_cancelled());
  EXPECT_EQ(result.error().to_string(), "task was cancelled");
}

TEST(Task, AbortBeforeTheTaskFirstRanStillCancelsIt) {
  asio::io_context io;
  VirtualTime time;
  Task<int> task = spawn(io.get_executor(), sleep_then(time, 1h, 1));
  task.abort();
  // The clock is never advanced, so the one-hour sleep cannot end by itself and only the abort can
  // finish the task.
  drain(io);
  auto result = join_now(io, task);
  ASSERT_FALSE(result.has_value());
  EXPECT_TRUE(result.error().is_cancelled());
}

TEST(Task, TaskThatHandlesTheAbortReturnsItsValue) {
  asio::io_context io;
  VirtualTime time;
  Task<int> task = spawn(io.get_executor(), swallow_abort(time));
  // Needed so that the body is inside its try block when the abort arrives; otherwise the catch
  // would not be what is tested.
  drain(io);
  task.abort();
  drain(io);
  auto result = join_now(io, task);
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(*result, 7);
}

TEST(Task, AbortAfterTheEndKeepsTheResult) {
  asio::io_context io;
  Task<int> task = spawn(io.get_executor(), answer(1));
  drain(io);
  task.abort();
  drain(io);
  auto result = join_now(io, task);
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(*result, 2);
}

asio::awaitable<void> set_flag_later(TimeSource& time, std::shared_ptr<bool> flag) {
  co_await time.sleep_for(1s);
  *flag = true;
}

// The inner braces destroy the only handle before the context has run anything. The flag is set
// after a sleep, so it turns true only if the coroutine survives without a handle.
TEST(Task, DroppedHandleLeavesTheTaskRunning) {
  asio::io_context io;
  VirtualTime time;
  auto flag = std::make_shared<bool>(false);
  { Task<void> dropped = spawn(io.get_executor(), set_flag_later(time, flag)); }
  time.advance(io, 1s);
  EXPECT_TRUE(*flag);
}

TEST(Task, RuntimeDestroyedBeforeTheEndReportsCancelled) {
  // The clock and the handle are declared outside the inner scope so that both outlive the
  // io_context. Its destruction destroys the parked frame, which still refers to the clock.
  VirtualTime time;
  Task<int> task;
  {
    asio::io_context io;
    task = spawn(io.get_executor(), sleep_then(time, 1h, 1));
    drain(io);
  }
  ASSERT_TRUE(task.is_finished());
  // The task's own context is gone, so the join needs another one to run on. The result must be
  // readable without the first.
  asio::io_context other;
  auto result = join_now(other, task);
  ASSERT_FALSE(result.has_value());
  EXPECT_TRUE(result.error().is_cancelled());
}

asio::awaitable<int> count_up(std::shared_ptr<std::atomic<int>> counter) {
  counter->fetch_add(1);
  co_return 1;
}

// Joins one task after another; the order in which they end does not matter. A failed task adds 0,
// so with 64 tasks returning 1 each, a single cancellation would give 63.
asio::awaitable<int> join_all(std::vector<Task<int>> tasks) {
  int sum = 0;
  for (auto& task : tasks) {
    auto result = co_await task.join();
    sum += result.value_or(0);
  }
  co_return sum;
}

// Many tasks on a runtime of several threads, joined from a task; under TSan
// this checks the handles' shared state.
TEST(Task, TasksOnAMultiThreadRuntimeAreAllJoined) {
  asio::io_context io;
  auto counter = std::make_shared<std::atomic<int>>(0);
  std::vector<Task<int>> tasks;
  for (int i = 0; i < 64; ++i) tasks.push_back(spawn(io.get_executor(), count_up(counter)));
  // Queued before the threads start, so run() finds work at once and needs no work guard. It
  // returns when no work is left, by which time the joins are done and the future is ready.
  auto total = asio::co_spawn(io, join_all(tasks), asio::use_future);
  std::vector<std::thread> threads;
  for (int i = 0; i < 3; ++i) threads.emplace_back([&io] { io.run(); });
  for (auto& t : threads) t.join();
  // The total shows that each result reached its join, the counter that the bodies ran 64 times in
  // all.
  EXPECT_EQ(total.get(), 64);
  EXPECT_EQ(counter->load(), 64);
}

asio::awaitable<bool> on_strand(asio::strand<asio::any_io_executor> strand) { co_return strand.running_in_this_thread(); }

TEST(SpawnOn, RunsOnTheGivenStrandItself) {
  asio::io_context io;
  asio::strand<asio::any_io_executor> strand = asio::make_strand(asio::any_io_executor(io.get_executor()));
  Task<bool> task = spawn_on(strand, on_strand(strand));
  auto out = std::make_shared<std::optional<std::expected<bool, TaskFailure>>>();
  auto joined = asio::co_spawn(io, join_into(task, out), asio::use_future);
  drain(io);
  // Rethrows whatever escaped the joining coroutine before its output is read.
  joined.get();
  ASSERT_TRUE(out->has_value());
  ASSERT_TRUE(out->value().has_value());
  // The value() call opens the optional and the star opens the expected, so this tests the bool
  // the task returned and not merely that a result exists.
  EXPECT_TRUE(*out->value());
}

asio::awaitable<void> mark_started(std::shared_ptr<bool> started) {
  *started = true;
  // Makes this function a coroutine. Without it the flag would be set as soon as mark_started is
  // called, before spawn even receives the body.
  co_return;
}

// Where spawn is called from decides whether Asio could run the body at
// once: from the runtime's own thread (outside any strand, or inside the
// very strand spawn_on is given) it would, from elsewhere it never does.
// In every case the body starts only after spawn has returned.
struct SpawnPlaceCase {
  // Becomes part of the generated test name, so it may hold only letters, digits and underscores.
  const char* name;
  bool on_runtime_thread;
  // Selects spawn_on instead of spawn, and, for a case on the runtime thread, posts the call to
  // the strand instead of the context.
  bool inside_the_strand;
};
class SpawnPlaces : public ::testing::TestWithParam<SpawnPlaceCase> {};

TEST_P(SpawnPlaces, TheBodyStartsAfterSpawnReturns) {
  const SpawnPlaceCase& c = GetParam();
  asio::io_context io;
  asio::strand<asio::any_io_executor> strand = asio::make_strand(asio::any_io_executor(io.get_executor()));
  auto started = std::make_shared<bool>(false);
  // Stays empty if the posted lambda never ran, which a plain false could not be told from.
  std::optional<bool> started_inside_spawn;
  std::optional<Task<void>> task;
  auto spawn_here = [&] {
    task.emplace(c.inside_the_strand ? spawn_on(strand, mark_started(started))
                                     : spawn(io.get_executor(), mark_started(started)));
    // Read straight after spawn returns; a body started inside the call would already have set it.
    started_inside_spawn = *started;
  };
  if (!c.on_runtime_thread) {
    spawn_here();
  } else if (c.inside_the_strand) {
    asio::post(strand, spawn_here);
  } else {
    asio::post(io, spawn_here);
  }
  drain(io);
  ASSERT_TRUE(started_inside_spawn.has_value());
  EXPECT_FALSE(*started_inside_spawn);
  EXPECT_TRUE(*started);
  ASSERT_TRUE(task && task->is_finished());
  EXPECT_TRUE(join_now(io, *task).has_value());
}
INSTANTIATE_TEST_SUITE_P(
    Task, SpawnPlaces,
    ::testing::Values(SpawnPlaceCase{"OffTheRuntime", false, false},
                      SpawnPlaceCase{"OnTheRuntimeOutsideAnyStrand", true, false},
                      SpawnPlaceCase{"InsideTheStrandItRunsOn", true, true}),
    [](const auto& info) { return std::string(info.param.name); });

// Where a task is spawned from decides nothing about its strand: it is a
// TaskStrand of its own straight on the io_context, never one nested in the
// strand it was spawned from (a nested strand runs each handler through both).
asio::awaitable<asio::any_io_executor> own_executor() { co_return co_await asio::this_coro::executor; }

// Hands its own strand to spawn, the case where a nested strand could arise. value() throws if the
// child failed, so the failure becomes the parent's and shows in the outer join.
asio::awaitable<std::pair<asio::any_io_executor, asio::any_io_executor>> parent_and_child() {
  const asio::any_io_executor parent = co_await asio::this_coro::executor;
  Task<asio::any_io_executor> child = spawn(parent, own_executor());
  auto ended = co_await child.join();
  co_return std::pair{parent, ended.value()};
}

TEST(Spawn, EachTaskRunsOnAStrandOfItsOwnStraightOnTheContext) {
  asio::io_context io;
  const asio::any_io_executor plain = io.get_executor();
  const asio::any_io_executor kit_strand = make_task_strand(plain);
  const asio::any_io_executor nested = asio::make_strand(asio::any_io_executor(asio::make_strand(plain)));
  // While a work-tracking executor lives, the context counts outstanding work and a run() would
  // not return by itself. The property is part of executor equality, so strandless() has to give
  // `tracked` here and not `plain`.
  const asio::any_io_executor tracked = asio::prefer(io.get_executor(), asio::execution::outstanding_work.tracked);
  const asio::any_io_executor tracked_strand = asio::prefer(make_task_strand(plain), asio::execution::outstanding_work.tracked);
  struct Case {
    const char* name;
    asio::any_io_executor given;
    asio::any_io_executor under;  // what strandless() gives for it
  };
  for (const auto& [name, given, under] : {Case{"the context's executor", plain, plain},
                                           Case{"a task strand", kit_strand, plain},
                                           Case{"a strand of a strand", nested, plain},
                                           Case{"a work-tracking executor", tracked, tracked},
                                           Case{"a work-tracking task strand", tracked_strand, tracked}}) {
    SCOPED_TRACE(name);
    Task<asio::any_io_executor> task = spawn(given, own_executor());
    const asio::any_io_executor ran_on = join_now(io, task).value();
    const auto* strand = ran_on.target<TaskStrand>();
    // target() gives null when the executor holds another type, so this has to stop the test
    // before the dereference below.
    ASSERT_NE(strand, nullptr);
    EXPECT_EQ(strand->get_inner_executor(), io.get_executor());
    // Holds for the task strand as well: spawn makes a new strand instead of reusing the one it is
    // given.
    EXPECT_NE(ran_on, given);
    EXPECT_EQ(strandless(given), under);
    // The task's own strand leads back to the plain executor even when the given one tracked work.
    EXPECT_EQ(strandless(ran_on), plain);
  }

  Task<std::pair<asio::any_io_executor, asio::any_io_executor>> parent = spawn(plain, parent_and_child());
  const auto [parent_ex, child_ex] = join_now(io, parent).value();
  const auto* child_strand = child_ex.target<TaskStrand>();
  ASSERT_NE(child_strand, nullptr);
  EXPECT_NE(child_ex, parent_ex);
  EXPECT_EQ(child_strand->get_inner_executor(), io.get_executor());
}

TEST(Spawn, OnAnExecutorOfNoIoContextStillRunsTheTask) {
  asio::thread_pool pool(1);
  const asio::any_io_executor ex = pool.get_executor();
  EXPECT_FALSE(io_executor_of(ex).has_value());
  EXPECT_THROW((void)make_task_strand(ex), std::invalid_argument);
  Task<int> task = spawn(ex, answer(21));
  // The pool's single thread runs both the task and the join, so the join must suspend and not
  // block. get() waits for that thread, which is why nothing is drained here.
  auto joined = asio::co_spawn(ex, task.join(), asio::use_future);
  EXPECT_EQ(joined.get().value(), 42);
  pool.join();
}

TEST(ValueOrRethrow, GivesTheValueRethrowsTheFaultAndTellsACancelAsAborted) {
  EXPECT_EQ(value_or_rethrow(std::expected<int, TaskFailure>(4)), 4);
  std::exception_ptr fault = std::make_exception_ptr(std::runtime_error("boom"));
  // The original exception type has to come out, not a wrapper around it.
  EXPECT_THROW(value_or_rethrow(std::expected<int, TaskFailure>(std::unexpected(TaskFailure::threw(fault)))),
               std::runtime_error);
  try {
    // The void form has no value to compare, so returning at all is the failure.
    value_or_rethrow(std::expected<void, TaskFailure>(std::unexpected(TaskFailure::cancelled())));
    ADD_FAILURE() << "a cancelled task gave a value";
  } catch (const boost::system::system_error& e) {
    EXPECT_EQ(e.code(), boost::asio::error::operation_aborted);
  }
}

}  // namespace
}  // namespace lw::core
