#pragma once
// Blocking jobs as the adapter's tasks run them: a job that fails (throws, or
// is abandoned by a pool shutting down) is a failure value the task logs,
// while the task's own cancellation still ends the task.
#include <cassert>
#include <exception>
#include <expected>
#include <optional>
#include <type_traits>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/system/system_error.hpp>

#include "lw/core/blocking_pool.hpp"
#include "lw/core/cancel.hpp"
#include "lw/core/channel.hpp"
#include "lw/core/first_of.hpp"
#include "lw/core/select.hpp"
#include "lw/core/task.hpp"
#include "lw/core/io_thread.hpp"

namespace lw::fpp_adapter::detail {

template <class F>
using JobResult = std::expected<std::invoke_result_t<F&>, core::TaskFailure>;

// Runs `job` on `pool`, raced with `stop`: its result or how it failed, or
// none when `stop` came first (the job runs on and its result is dropped).
template <class F>
boost::asio::awaitable<std::optional<JobResult<F>>> run_pool_job_until(core::BlockingPool* pool, F job,
                                                                        core::CancelToken stop) {
  auto work = pool->run(std::move(job));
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
  auto send = sender.send(std::move(item));
  core::Task<core::SendResult> sending = core::spawn(io, std::move(send));
  // The spawn holds work on `io` until the send ends.
  io.run();
  assert(sending.is_finished());
  // A send that threw passes its fault on to the job, as any other.
  return core::value_or_rethrow(sending.take_result());
}

}  // namespace lw::fpp_adapter::detail
