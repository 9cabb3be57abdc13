// The least a program can do per timed wake-up: what idle_cost.py measures
// as the floor under the idle connector's run time per wake-up.
//
//   lw_idle_floor <period_ms> c|asio|kit|probe
//
// Wakes once per period until killed, and does nothing else. "c" waits in
// epoll_wait() on a one-shot timerfd and arms it again for the next period,
// the system calls a reactor makes for one timer; "asio" waits on a
// steady_timer in a coroutine of a one-thread io_context: what asio alone
// adds to the "c" figure. "kit" waits as the connector's player poll does
// (a task on its own strand selecting on a stop token and an interval), so
// that its figure less "asio"'s is what the runtime kit's waiting adds;
// "probe" also asks, as the poll of an absent xSchedule does, whether a
// loopback port where nothing listens has a listener (the kernel's socket
// lookup): the whole wake-up of that poll less its own code.
#include <sys/epoll.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "lw/app/port_probe.hpp"
#include "lw/core/cancel.hpp"
#include "lw/core/interval.hpp"
#include "lw/core/select.hpp"
#include "lw/core/task.hpp"
#include "lw/core/time.hpp"

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

namespace {

int run_c(long period_ms) {
  const int timer = timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
  const int poll = epoll_create1(EPOLL_CLOEXEC);
  epoll_event registration{};
  registration.events = EPOLLIN;
  if (timer < 0 || poll < 0 || epoll_ctl(poll, EPOLL_CTL_ADD, timer, &registration) != 0) {
    std::perror("timerfd/epoll");
    return 1;
  }
  itimerspec next{};
  next.it_value.tv_sec = period_ms / 1000;
  next.it_value.tv_nsec = (period_ms % 1000) * 1'000'000L;
  for (;;) {
    if (timerfd_settime(timer, 0, &next, nullptr) != 0) return 1;
    epoll_event ready{};
    if (epoll_wait(poll, &ready, 1, -1) < 0) continue;
    std::uint64_t expirations = 0;
    if (read(timer, &expirations, sizeof expirations) < 0) continue;
  }
}

boost::asio::awaitable<void> tick(std::chrono::milliseconds period) {
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
  for (;;) {
    timer.expires_after(period);
    co_await timer.async_wait(boost::asio::use_awaitable);
  }
}

int run_asio(long period_ms) {
  boost::asio::io_context io(1);
  boost::asio::co_spawn(io, tick(std::chrono::milliseconds(period_ms)), boost::asio::detached);
  io.run();
  return 0;
}

// A loopback port where nothing listens: the probe's answer is "refused",
// the answer a poll of an xSchedule that is not running gets.
constexpr std::uint16_t kClosedPort = 1;

boost::asio::awaitable<void> kit_tick(std::chrono::milliseconds period, lw::core::CancelToken stop, bool probe) {
  lw::core::Interval ticks(lw::core::real_time(), period, lw::core::Interval::Phase::on_grid);
  lw::app::LoopbackProbe prober;
  for (;;) {
    auto woke = co_await lw::core::select<"stop", "tick">(lw::core::on_cancelled(stop), lw::core::on_tick(ticks));
    if (woke.is<"stop">()) co_return;
    if (probe && prober.probe(lw::app::LoopbackPort{kClosedPort}) != lw::app::PortProbe::refused) {
      std::fprintf(stderr, "port %u did not read as closed\n", unsigned{kClosedPort});
      co_return;
    }
  }
}

int run_kit(long period_ms, bool probe) {
  boost::asio::io_context io(1);
  lw::core::CancelToken stop;  // never cancelled: the floor runs until killed
  lw::core::Task<void> task =
      lw::core::spawn(io.get_executor(), kit_tick(std::chrono::milliseconds(period_ms), stop, probe));
  io.run();
  return 1;  // the task ended: the probe failed
}

}  // namespace

int main(int argc, char** argv) {
  const long period_ms = argc == 3 ? std::strtol(argv[1], nullptr, 10) : 0;
  const std::string_view mode = argc == 3 ? argv[2] : "";
  if (period_ms <= 0 || (mode != "c" && mode != "asio" && mode != "kit" && mode != "probe")) {
    std::fprintf(stderr, "usage: lw_idle_floor <period_ms> c|asio|kit|probe\n");
    return 2;
  }
  if (mode == "c") return run_c(period_ms);
  if (mode == "asio") return run_asio(period_ms);
  return run_kit(period_ms, mode == "probe");
}
