#pragma once
// Runs a short blocking call (a process, a flushed file write) on a thread
// of its own and resumes the awaiting coroutine on its executor with the
// result, so that no runtime thread blocks on it. The thread holds tracked
// work on the executor until it has posted the result and let go, so the
// runtime cannot run out of work (and be destroyed) while the thread is still
// inside the post. A plain function, so that no lambda sits inside a
// coroutine's co_await (miscompiled by GCC 12).
#include <thread>
#include <type_traits>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace lw::webui::detail {

template <class F, class R = std::invoke_result_t<F&>>
boost::asio::awaitable<R> run_off_runtime(F call, boost::asio::any_io_executor executor) {
  return boost::asio::async_initiate<decltype(boost::asio::use_awaitable), void(R)>(
      [call = std::move(call), executor](auto handler) mutable {
        boost::asio::any_io_executor tracked =
            boost::asio::prefer(executor, boost::asio::execution::outstanding_work.tracked);
        std::thread([call = std::move(call), tracked = std::move(tracked), handler = std::move(handler)]() mutable {
          R outcome = call();
          boost::asio::post(tracked, [handler = std::move(handler), outcome = std::move(outcome)]() mutable {
            std::move(handler)(std::move(outcome));
          });
          tracked = boost::asio::any_io_executor();  // the work ends here, after the post
        }).detach();
      },
      boost::asio::use_awaitable);
}

}  // namespace lw::webui::detail
