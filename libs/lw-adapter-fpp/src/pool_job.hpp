#pragma once
// Blocking jobs as the adapter's tasks run them: a job that fails (throws, or
// is abandoned by a pool shutting down) is an error value the task logs,
// while the task's own cancellation still ends the task.
#include <cassert>
#include <exception>
#include <expected>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/system/system_error.hpp>

#include "lw/core/blocking_pool.hpp"
#include "lw/core/cancel.hpp"
#include "lw/core/channel.hpp"
#include "lw/core/first_of.hpp"
#include "lw/core/select.hpp"
#include "lw/core/io_thread.hpp"

namespace lw::fpp_adapter::detail {

template <class F>
using JobResult = std::expected<std::invoke_result_t<F&>, std::string>;

// The job with its failure caught where it happens, on the pool's thread:
// only its text crosses to the task.
template <class F>
struct CaughtJob {
  F job;
  JobResult<F> operator()() {
    try {
      return JobResult<F>(job());
    } catch (const std::exception& e) {
      return std::unexpected(std::string(e.what()));
    } catch (...) {
      return std::unexpected(std::string("job failed"));
    }
  }
};

// Runs `job` on `pool`: its value, or the text of how it failed (it threw, or
// the pool shut down before running it). A cancellation of the awaiting task
// itself is rethrown, not reported.
template <class F>
boost::asio::awaitable<JobResult<F>> run_pool_job(core::BlockingPool* pool, F job) {
  std::exception_ptr abandoned;
  try {
    auto run = pool->run(CaughtJob<F>{std::move(job)});
    co_return co_await std::move(run);
  } catch (const boost::system::system_error& e) {
    if (e.code() != boost::asio::error::operation_aborted) throw;
    abandoned = std::current_exception();
  }
  const boost::asio::cancellation_state state = co_await boost::asio::this_coro::cancellation_state;
  if (state.cancelled() != boost::asio::cancellation_type::none) std::rethrow_exception(abandoned);
  co_return std::unexpected(std::string("job abandoned: the blocking pool shut down"));
}

// As run_pool_job, raced with `stop`: none when `stop` came first (the job
// runs on and its result is dropped).
template <class F>
boost::asio::awaitable<std::optional<JobResult<F>>> run_pool_job_until(core::BlockingPool* pool, F job,
                                                                        core::CancelToken stop) {
  auto work = run_pool_job(pool, std::move(job));
  auto stopped = core::on_cancelled(stop);
  auto race = core::first_of<"done", "stop">(std::move(work), std::move(stopped));
  auto ended = co_await std::move(race);
  if (ended.template is<"stop">()) co_return std::nullopt;
  co_return std::move(ended.template get<"done">());
}

// Sends from a thread that runs no io_context (a blocking-pool thread),
// waiting while the channel is full: `sent` or `closed`.
template <class T>
core::SendResult send_from_blocking_thread(core::Sender<T>& sender, T item) {
  assert(!core::on_io_thread());
  boost::asio::io_context io;
  core::SendResult result = core::SendResult::closed;
  auto send = sender.send(std::move(item));
  boost::asio::co_spawn(io, std::move(send), [&result](std::exception_ptr e, core::SendResult r) {
    if (e) std::rethrow_exception(e);
    result = r;
  });
  io.run();
  return result;
}

}  // namespace lw::fpp_adapter::detail
