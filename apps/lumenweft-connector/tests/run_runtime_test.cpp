// The end of a run's runtime: blocking work that is under way when the run
// yields its outcome gets its allowance and lands before the run returns, so
// it never overlaps the next run; work that outlasts the allowance is said
// and still waited for, since it posts its result into the runtime.
#include "lw/app/run.hpp"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <string>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <boost/asio/this_coro.hpp>
#include <gtest/gtest.h>

#include "lw/core/task_scope.hpp"
#include "lw/log/capture.hpp"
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
  bool held_reached = true;            // `while_held` held while the job was held
  bool returned_while_held = false;  // the run returned before the job was let go
};

// Lets the job go once the run has yielded and `while_held` holds (none:
// at once).
RunEnd run_leaving_a_held_job(core::BlockingPool& job_pool, core::BlockingPool* run_pool, RuntimeEnd runtime_end = {},
                              const std::function<bool()>& while_held = nullptr) {
  auto job = std::make_shared<HeldJob>();
  RunEnd end;
  std::atomic<bool> returned{false};
  std::thread runner([&] {
    boost::asio::io_context io;
    end.outcome = run_until_outcome(io, run_leaving_blocking_work(&job_pool, job), run_pool, runtime_end);
    end.job_finished = job->finished.load();
    end.job_pool_idle = job_pool.idle();
    returned = true;
  });
  end.yielded = test_support::eventually([&] { return job->yielded.load(); });
  if (while_held) end.held_reached = test_support::eventually(while_held);
  end.returned_while_held = returned.load();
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

// Work past the allowance on a pool that outlives the run (the process's,
// or one the caller shares): the run says so once, and its runtime still
// waits for the job, which posts its result there; destroying it under
// that post would free the strand and services the post is reaching.
struct OverdueCase {
  const char* name;
  bool process_pool;
};
void PrintTo(const OverdueCase& c, std::ostream* os) { *os << c.name; }

class RuntimeOverdueWork : public ::testing::TestWithParam<OverdueCase> {};

TEST_P(RuntimeOverdueWork, IsSaidOnceAndStillLandsBeforeTheRuntimeGoes) {
  log::ScopedCapture logs;
  core::BlockingPool shared(2);
  core::BlockingPool& job_pool = GetParam().process_pool ? core::default_blocking_pool() : shared;
  const RuntimeEnd runtime_end{.shared_pool = GetParam().process_pool ? nullptr : &shared,
                               .allowance = std::chrono::milliseconds(20)};
  const RunEnd end = run_leaving_a_held_job(job_pool, nullptr, runtime_end,
                                            [&] { return logs.count("blocking work outlived its run") > 0; });
  ASSERT_TRUE(end.yielded);
  ASSERT_TRUE(end.held_reached) << "the job outlasted its allowance without a word";
  EXPECT_FALSE(end.returned_while_held) << "the runtime went while a job could still post into it";
  EXPECT_EQ(end.outcome, RunOutcome::Restart);
  EXPECT_TRUE(end.job_finished);
  EXPECT_TRUE(end.job_pool_idle);
  const auto warned = logs.with_message("blocking work outlived its run");
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_EQ(warned[0].field("bound_ms"), std::optional<std::string>("20"));
}

INSTANTIATE_TEST_SUITE_P(Runtime, RuntimeOverdueWork,
                         ::testing::Values(OverdueCase{"OnTheProcessPool", true},
                                           OverdueCase{"OnAPoolTheCallerShares", false}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace lw::app
