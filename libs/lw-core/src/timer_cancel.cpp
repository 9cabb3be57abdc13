#include "lw/core/timer_cancel.hpp"

#include <chrono>

#include <boost/asio/basic_waitable_timer.hpp>
#include <boost/system/error_code.hpp>

namespace lw::core {

namespace {

// The steady clock under a type of its own: Asio keeps one timer queue per
// clock type, so a retiming timer is alone in its queue and is its earliest
// wait, which is what has the reactor look at every queue again.
struct RetimeClock {
  using duration = std::chrono::steady_clock::duration;
  using rep = duration::rep;
  using period = duration::period;
  using time_point = std::chrono::time_point<RetimeClock>;
  static constexpr bool is_steady = true;
  static time_point now() noexcept { return time_point(std::chrono::steady_clock::now().time_since_epoch()); }
};

}  // namespace

std::size_t cancel_timer_wait(boost::asio::steady_timer& timer) {
  const std::size_t cancelled = timer.cancel();
  if (cancelled == 0) return 0;
  // Beyond the reactor's own five-minute cap, so that the descriptor is set
  // for the earliest other wait, or for that cap when there is none.
  boost::asio::basic_waitable_timer<RetimeClock> retime(timer.get_executor(),
                                                        RetimeClock::now() + std::chrono::hours(1));
  retime.async_wait([](const boost::system::error_code&) {});
  retime.cancel();
  return cancelled;
}

}  // namespace lw::core
