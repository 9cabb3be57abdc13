/*
 * Provides the real clocks and a sleep on an Asio timer, and builds the throwing sleep_until() on
 * the virtual try_sleep_until(), so that a time source implements only the form that returns false
 * when cut short.
 */
#include "lw/core/time.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

namespace lw::core {
namespace {

class RealTime final : public TimeSource {
 public:
  WallTime wall_now() const override { return WallClock::now(); }
  SteadyTime steady_now() const override { return SteadyClock::now(); }

  boost::asio::awaitable<bool> try_sleep_until(SteadyTime deadline) override {
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, deadline);
    // The timer ends early only through the awaiting operation's slot.
    auto [ec] = co_await timer.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
    co_return !ec;
  }
};

}  // namespace

boost::asio::awaitable<void> TimeSource::sleep_until(SteadyTime deadline) {
  auto sleeping = try_sleep_until(deadline);
  if (!co_await std::move(sleeping)) throw boost::system::system_error(boost::asio::error::operation_aborted);
}

TimeSource& real_time() {
  // There must be one instance: try_wait_until() compares addresses with it to decide whether the
  // waiter's own timer can serve the deadline.
  static RealTime instance;
  return instance;
}

}  // namespace lw::core
