#include "lw/core/blocking_pool.hpp"

#include <pthread.h>

#include <atomic>
#include <future>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "kit_test_util.hpp"
#include "lw/core/io_thread.hpp"

namespace lw::core {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

asio::awaitable<std::thread::id> thread_of_job(BlockingPool& pool) {
  auto job = [] { return std::this_thread::get_id(); };
  auto running = pool.run(std::move(job));
  std::expected<std::thread::id, TaskFailure> id = co_await std::move(running);
  if (!id) id.error().rethrow();
  co_return *id;
}

TEST(BlockingPool, RunsTheJobOnAnotherThreadAndReturnsItsResult) {
  asio::io_context io;
  BlockingPool pool;
  auto id = asio::co_spawn(io, thread_of_job(pool), asio::use_future);
  io.run();
  EXPECT_NE(id.get(), std::this_thread::get_id());
  EXPECT_TRUE(pool.shutdown(5s));
}

// Its threads carry a name of their own, not the name of the runtime thread
// that started them, so an idle program's threads can be told apart.
TEST(BlockingPool, ItsThreadsAreNamedForThePool) {
  asio::io_context io;
  BlockingPool pool;
  auto name_of_job_thread = [&pool]() -> asio::awaitable<std::string> {
    auto running = pool.run([] {
      char name[16] = {};
      ::pthread_getname_np(::pthread_self(), name, sizeof name);
      return std::string(name);
    });
    std::expected<std::string, TaskFailure> name = co_await std::move(running);
    if (!name) name.error().rethrow();
    co_return *name;
  };
  name_this_thread("test-runtime");
  auto name = asio::co_spawn(io, name_of_job_thread(), asio::use_future);
  io.run();
  EXPECT_EQ(name.get(), "lw-blocking");
  EXPECT_TRUE(pool.shutdown(5s));
}

// A thread left without work ends after the keep-alive; the next job starts
// a new one. (Waits for the condition, with a bound far above the
// keep-alive, so a loaded machine only makes it slower.)
TEST(BlockingPool, AThreadWithoutWorkEndsAfterTheKeepAlive) {
  asio::io_context io;
  BlockingPool pool(4, 1ms);
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    auto id = asio::co_spawn(io, thread_of_job(pool), asio::use_future);
    io.restart();
    io.run();
    EXPECT_NE(id.get(), std::this_thread::get_id());
    const auto give_up = std::chrono::steady_clock::now() + 60s;
    while (pool.threads() != 0 && std::chrono::steady_clock::now() < give_up) std::this_thread::yield();
    EXPECT_EQ(pool.threads(), 0u);
  }
  EXPECT_TRUE(pool.shutdown(5s));
}

TEST(BlockingPool, AThreadWithinItsKeepAliveTakesTheNextJob) {
  asio::io_context io;
  BlockingPool pool(1, 24h);
  auto first = asio::co_spawn(io, thread_of_job(pool), asio::use_future);
  io.run();
  const std::thread::id first_id = first.get();
  auto second = asio::co_spawn(io, thread_of_job(pool), asio::use_future);
  io.restart();
  io.run();
  EXPECT_EQ(second.get(), first_id);
  EXPECT_EQ(pool.threads(), 1u);
  EXPECT_TRUE(pool.shutdown(5s));
}

asio::awaitable<std::expected<int, TaskFailure>> failing_job(BlockingPool& pool) {
  auto job = []() -> int { throw std::runtime_error("disk gone"); };
  auto running = pool.run(std::move(job));
  co_return co_await std::move(running);
}

TEST(BlockingPool, JobExceptionIsHandedBackAsAFailureValue) {
  asio::io_context io;
  BlockingPool pool;
  auto result = asio::co_spawn(io, failing_job(pool), asio::use_future);
  io.run();
  const std::expected<int, TaskFailure> failed = result.get();  // nothing thrown
  ASSERT_FALSE(failed.has_value());
  EXPECT_TRUE(failed.error().threw());
  EXPECT_EQ(failed.error().what(), "disk gone");
  EXPECT_THROW(failed.error().rethrow(), std::runtime_error);
}

// A job that reports its start and then waits for `release`.
struct Probe {
  std::shared_future<void> release;
  std::shared_ptr<std::atomic<bool>> started = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<std::atomic<bool>> ran = std::make_shared<std::atomic<bool>>(false);
};

asio::awaitable<int> held_job(BlockingPool& pool, Probe probe) {
  auto job = [release = probe.release, started = probe.started, ran = probe.ran] {
    started->store(true);
    release.wait();
    ran->store(true);
    return 1;
  };
  auto running = pool.run(std::move(job));
  std::expected<int, TaskFailure> value = co_await std::move(running);
  if (!value) co_return value.error().is_cancelled() ? -1 : -2;
  co_return *value;
}

TEST(BlockingPool, ResultIsDroppedOnceTheRuntimeIsGone) {
  BlockingPool pool;
  std::promise<void> release;
  Probe probe{release.get_future().share()};
  {
    asio::io_context io;
    asio::co_spawn(io, held_job(pool, probe), asio::use_future);
    io.poll();
    while (!probe.started->load()) std::this_thread::yield();
  }  // the runtime and the awaiting coroutine are destroyed
  release.set_value();
  EXPECT_TRUE(pool.shutdown(5s));
  EXPECT_TRUE(probe.ran->load());  // the job ran; its result went nowhere
}

TEST(BlockingPool, ShutdownWaitsOnlyUpToTheBoundAndAbandonsQueuedJobs) {
  asio::io_context io;
  BlockingPool pool(1);
  std::promise<void> release;
  Probe first{release.get_future().share()};
  Probe second{first.release};
  auto running = asio::co_spawn(io, held_job(pool, first), asio::use_future);
  io.poll();
  while (!first.started->load()) std::this_thread::yield();
  auto queued = asio::co_spawn(io, held_job(pool, second), asio::use_future);
  io.poll();

  EXPECT_FALSE(pool.shutdown(30ms));  // the running job holds its thread
  io.restart();
  io.poll();
  ASSERT_EQ(queued.wait_for(0s), std::future_status::ready);
  EXPECT_EQ(queued.get(), -1);  // abandoned: handed back as cancelled

  release.set_value();
  io.restart();
  io.run();
  EXPECT_EQ(running.get(), 1);  // the left-behind job still hands back its result
  EXPECT_FALSE(second.ran->load());
  EXPECT_TRUE(pool.shutdown(5s));
}

TEST(BlockingPool, IdleOnlyOnceEveryJobHasHandedBackItsResult) {
  asio::io_context io;
  BlockingPool pool(1);
  EXPECT_TRUE(pool.idle());
  std::promise<void> release;
  Probe probe{release.get_future().share()};
  auto result = asio::co_spawn(io, held_job(pool, probe), asio::use_future);
  io.poll();
  EXPECT_FALSE(pool.idle());  // queued or running
  while (!probe.started->load()) std::this_thread::yield();
  EXPECT_FALSE(pool.idle());  // running
  EXPECT_FALSE(pool.wait_idle(0s));
  release.set_value();
  EXPECT_TRUE(pool.wait_idle(60s));
  EXPECT_TRUE(pool.idle());
  io.run();  // the resumption was posted before the pool turned idle
  ASSERT_EQ(result.wait_for(0s), std::future_status::ready);
  EXPECT_EQ(result.get(), 1);
}

// A runtime may go as soon as the coroutine that awaited a job has ended: the
// job's thread is still inside its hand-over into the runtime (the post that
// resumed the coroutine) when the coroutine runs, so the coroutine waits for
// it to leave before going on. A pool that outlives many short-lived
// runtimes, as the process's pool outlives a test's, is where this shows;
// the thread sanitizer reports a hand-over that reaches into a runtime being
// destroyed.
TEST(BlockingPool, ARuntimeMayGoAsSoonAsTheAwaitingCoroutineEnded) {
  BlockingPool pool(2);
  for (int i = 0; i < 1000; ++i) {
    asio::io_context io;
    auto id = asio::co_spawn(io, thread_of_job(pool), asio::use_future);
    io.run();
    ASSERT_NE(id.get(), std::this_thread::get_id()) << "round " << i;
  }  // each runtime goes right after its coroutine ended
  EXPECT_TRUE(pool.shutdown(5s));
}

asio::awaitable<std::expected<void, TaskFailure>> run_after_shutdown(BlockingPool& pool) {
  auto job = [] {};
  auto running = pool.run(std::move(job));
  co_return co_await std::move(running);
}

TEST(BlockingPool, RunAfterShutdownIsRefusedAsCancelled) {
  asio::io_context io;
  BlockingPool pool;
  EXPECT_TRUE(pool.shutdown(1s));
  auto result = asio::co_spawn(io, run_after_shutdown(pool), asio::use_future);
  io.run();
  const std::expected<void, TaskFailure> refused = result.get();
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(refused.error().is_cancelled());
  EXPECT_EQ(refused.error().what(), "cancelled");
}

}  // namespace
}  // namespace lw::core
