// The end of a run's runtime: blocking work that is under way when the run
// yields its outcome gets its allowance and lands before the run returns, so
// it never overlaps the next run.
#include "lw/app/run.hpp"

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <boost/asio/this_coro.hpp>
#include <gtest/gtest.h>

#include "lw/core/task_scope.hpp"
#include "lw/test_support/eventually.hpp"

namespace lw::app {
namespace {

// A blocking job the test holds until it lets go.
struct HeldJob {
  core::CancelToken started;        // the job is running on the pool
  std::atomic<bool> yielded{false};  // the run has given its outcome
  std::atomic<bool> finished{false};
  std::mutex mutex;
  std::condition_variable cv;
  bool released = false;  // guarded by mutex

  void run() {
    started.cancel();
    std::unique_lock lock(mutex);
    cv.wait(lock, [this] { return released; });
    finished = true;
  }
  void release() {
    {
      std::lock_guard lock(mutex);
      released = true;
    }
    cv.notify_all();
  }
};

boost::asio::awaitable<void> await_held_job(core::BlockingPool* pool, std::shared_ptr<HeldJob> job) {
  auto work = [job] { job->run(); };
  auto running = pool->run(std::move(work));
  const std::expected<void, core::TaskFailure> ran = co_await std::move(running);
  if (!ran) ran.error().rethrow();
}

// A run that starts blocking work and yields its outcome while it runs.
boost::asio::awaitable<RunOutcome> run_leaving_blocking_work(core::BlockingPool* pool, std::shared_ptr<HeldJob> job) {
  const boost::asio::any_io_executor ex = co_await boost::asio::this_coro::executor;
  const auto scope = core::TaskScope::make(ex, core::CancelToken(), nullptr);
  scope->spawn("held job", await_held_job(pool, job));
  auto started = job->started.cancelled();
  co_await std::move(started);
  job->yielded = true;
  co_return RunOutcome::Restart;
}

// What a run that left a held job on `job_pool` showed when it returned.
struct RunEnd {
  bool yielded = false;
  std::optional<RunOutcome> outcome;
  bool job_finished = false;
  bool job_pool_idle = false;
};

RunEnd run_leaving_a_held_job(core::BlockingPool& job_pool, core::BlockingPool* run_pool) {
  auto job = std::make_shared<HeldJob>();
  RunEnd end;
  std::thread runner([&] {
    boost::asio::io_context io;
    end.outcome = run_until_outcome(io, run_leaving_blocking_work(&job_pool, job), run_pool);
    end.job_finished = job->finished.load();
    end.job_pool_idle = job_pool.idle();
  });
  end.yielded = test_support::eventually([&] { return job->yielded.load(); });
  job->release();
  runner.join();
  return end;
}

TEST(RuntimeAllowance, BlockingWorkUnderWayLandsBeforeTheRunReturns) {
  core::BlockingPool pool(2);
  const RunEnd end = run_leaving_a_held_job(pool, &pool);
  ASSERT_TRUE(end.yielded);
  EXPECT_EQ(end.outcome, RunOutcome::Restart);
  EXPECT_TRUE(end.job_finished) << "the runtime went while its blocking work still ran";
}

// Parts that use the process's pool post their results to the run's
// runtime too: the run waits for them although it names no pool of its own.
TEST(RuntimeAllowance, WorkOnTheProcessPoolLandsBeforeTheRunReturns) {
  const RunEnd end = run_leaving_a_held_job(core::default_blocking_pool(), nullptr);
  ASSERT_TRUE(end.yielded);
  EXPECT_EQ(end.outcome, RunOutcome::Restart);
  EXPECT_TRUE(end.job_finished) << "the runtime went while work on the process's pool still ran";
  EXPECT_TRUE(end.job_pool_idle) << "the runtime went while a job was still handing its result over";
}

}  // namespace
}  // namespace lw::app
