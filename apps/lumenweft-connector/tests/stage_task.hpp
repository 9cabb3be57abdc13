#pragma once
// A task that stands in for a stage of the shutdown in tests.
#include <chrono>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "lw/core/cancel.hpp"
#include "lw/core/time.hpp"

namespace lw::app_test {

// Ends when its token is cancelled, unless it ignores the token; then it
// runs on for an hour of `time`.
inline boost::asio::awaitable<void> stage_body(core::CancelToken token, bool ignores_token, core::TimeSource* time) {
  if (ignores_token) {
    auto sleeping = time->sleep_for(std::chrono::hours(1));
    co_await std::move(sleeping);
  } else {
    auto waiting = token.cancelled();
    co_await std::move(waiting);
  }
}

}  // namespace lw::app_test
