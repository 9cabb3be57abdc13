#include "lw/core/blocking_pool.hpp"

#include <atomic>
#include <future>
#include <memory>
#include <stdexcept>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "kit_test_util.hpp"

namespace lw::core {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using testing::Outcome;
using testing::record;

asio::awaitable<std::thread::id> thread_of_job(BlockingPool& pool) {
  auto job = [] { return std::this_thread::get_id(); };
  std::thread::id id = co_await pool.run(std::move(job));
  co_return id;
}

TEST(BlockingPool, RunsTheJobOnAnotherThreadAndReturnsItsResult) {
  asio::io_context io;
  BlockingPool pool;
  auto id = asio::co_spawn(io, thread_of_job(pool), asio::use_future);
  io.run();
  EXPECT_NE(id.get(), std::this_thread::get_id());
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

asio::awaitable<void> failing_job(BlockingPool& pool) {
  auto job = [] { throw std::runtime_error("disk gone"); };
  co_await pool.run(std::move(job));
}

TEST(BlockingPool, JobExceptionIsRethrownToTheAwaiter) {
  asio::io_context io;
  BlockingPool pool;
  Outcome out;
  asio::co_spawn(io, failing_job(pool), record(out));
  io.run();
  ASSERT_TRUE(out.finished);
  EXPECT_THROW(std::rethrow_exception(out.error), std::runtime_error);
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
  int value = co_await pool.run(std::move(job));
  co_return value;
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
  try {
    queued.get();
    ADD_FAILURE() << "a queued job ran after shutdown";
  } catch (const boost::system::system_error& e) {
    EXPECT_EQ(e.code(), asio::error::operation_aborted);
  }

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
  release.set_value();
  while (!pool.idle()) std::this_thread::yield();
  io.run();  // the resumption was posted before the pool turned idle
  ASSERT_EQ(result.wait_for(0s), std::future_status::ready);
  EXPECT_EQ(result.get(), 1);
}

asio::awaitable<void> run_after_shutdown(BlockingPool& pool) {
  auto job = [] {};
  co_await pool.run(std::move(job));
}

TEST(BlockingPool, RunAfterShutdownIsRefused) {
  asio::io_context io;
  BlockingPool pool;
  EXPECT_TRUE(pool.shutdown(1s));
  Outcome out;
  asio::co_spawn(io, run_after_shutdown(pool), record(out));
  io.run();
  EXPECT_TRUE(testing::is_aborted(out.error));
}

}  // namespace
}  // namespace lw::core
