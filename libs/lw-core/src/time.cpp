#include "lw/core/time.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace lw::core {
namespace {

class RealTime final : public TimeSource {
 public:
  WallTime wall_now() const override { return WallClock::now(); }
  SteadyTime steady_now() const override { return SteadyClock::now(); }

  boost::asio::awaitable<void> sleep_until(SteadyTime deadline) override {
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, deadline);
    co_await timer.async_wait(boost::asio::use_awaitable);
  }
};

}  // namespace

TimeSource& real_time() {
  static RealTime instance;
  return instance;
}

}  // namespace lw::core
