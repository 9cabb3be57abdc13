// The least a program can do per timed wake-up: what idle_cost.py measures
// as the floor under the idle connector's run time per wake-up.
//
//   lw_idle_floor <period_ms> c|asio|kit|probe|linked [resident_mib]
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
// lookup): the whole wake-up of that poll less its own code. "linked" is the
// linked program's two most frequent wake-ups in plain C: the poll's lookup
// every period and, every fourth period half a period after it (a locked
// clock's monitor round, 2 s apart at the 500 ms period), two probes of 14
// bytes (a masked WebSocket binary frame of 8 bytes), each answered with 30
// bytes before the next is sent, over loopback TCP to a child process that
// answers them (not measured, like the fake service); the session's own
// frames, a few every 10 s, are left out.
//
// With resident_mib, the floor first makes that many MiB of its own memory
// resident in 4 KiB pages (written once, never touched again), so that its
// resident size can be set to a program's: on a machine whose hypervisor
// charges each wake-up by the pages its process has mapped, that is what a
// process of that size pays to wake, whatever it then does.
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/socket.h>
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

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

namespace {

timespec from_ms(long ms) {
  timespec t{};
  t.tv_sec = ms / 1000;
  t.tv_nsec = (ms % 1000) * 1'000'000L;
  return t;
}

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
  next.it_value = from_ms(period_ms);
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

constexpr std::size_t kProbeFrame = 14;  // 2-byte header, 4-byte mask, 8-byte probe
constexpr std::size_t kReplyFrame = 30;  // 2-byte header, 28-byte reply
constexpr long kRoundEvery = 4;          // periods between monitor rounds

// The service's side of the probes, in a child process: answers each probe
// until the connection closes; dies with the floor.
[[noreturn]] void answer_probes(int listener) {
  prctl(PR_SET_PDEATHSIG, SIGKILL);
  const int peer = accept(listener, nullptr, nullptr);
  const int on = 1;
  setsockopt(peer, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  char probe[kProbeFrame];
  const char reply[kReplyFrame] = {};
  for (;;) {
    std::size_t got = 0;
    while (got < sizeof probe) {
      const ssize_t n = read(peer, probe + got, sizeof probe - got);
      if (n <= 0) _exit(0);
      got += static_cast<std::size_t>(n);
    }
    if (write(peer, reply, sizeof reply) != static_cast<ssize_t>(sizeof reply)) _exit(1);
  }
}

// A connected, non-blocking loopback TCP socket whose peer is answer_probes
// in a child process, or -1.
int connect_to_answerer() {
  const int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (listener < 0 || bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      listen(listener, 1) != 0 || getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    return -1;
  }
  const pid_t child = fork();
  if (child < 0) return -1;
  if (child == 0) answer_probes(listener);
  close(listener);
  const int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (s < 0 || connect(s, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) return -1;
  const int on = 1;
  setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  if (fcntl(s, F_SETFL, O_NONBLOCK) != 0) return -1;
  return s;
}

int periodic_timer(long first_ms, long period_ms) {
  const int timer = timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
  itimerspec spec{};
  spec.it_value = from_ms(first_ms);
  spec.it_interval = from_ms(period_ms);
  return timer >= 0 && timerfd_settime(timer, 0, &spec, nullptr) == 0 ? timer : -1;
}

// One probe and its reply, as a reactor does them: send, wait for the
// socket to be readable, read the reply and once more until the socket has
// nothing left.
bool exchange(int poll, int s) {
  const char probe[kProbeFrame] = {};
  if (send(s, probe, sizeof probe, MSG_NOSIGNAL) != static_cast<ssize_t>(sizeof probe)) return false;
  char reply[64];
  std::size_t got = 0;
  while (got < kReplyFrame) {
    const ssize_t n = recv(s, reply, sizeof reply, 0);
    if (n > 0) {
      got += static_cast<std::size_t>(n);
      continue;
    }
    if (n == 0 || errno != EAGAIN) return false;
    epoll_event ready{};
    epoll_wait(poll, &ready, 1, -1);
  }
  return recv(s, reply, sizeof reply, 0) < 0 && errno == EAGAIN;
}

int run_linked(long period_ms) {
  const int s = connect_to_answerer();
  const int look = periodic_timer(period_ms, period_ms);
  const int round = periodic_timer(period_ms * kRoundEvery + period_ms / 2, period_ms * kRoundEvery);
  // The probe socket alone in one epoll set (a reply wakes only the round
  // that waits for it), the two timers in another.
  const int replies = epoll_create1(EPOLL_CLOEXEC);
  const int timers = epoll_create1(EPOLL_CLOEXEC);
  epoll_event registration{};
  registration.events = EPOLLIN;
  if (s < 0 || look < 0 || round < 0 || replies < 0 || timers < 0 ||
      epoll_ctl(replies, EPOLL_CTL_ADD, s, &registration) != 0) {
    std::perror("linked floor");
    return 1;
  }
  registration.data.fd = look;
  epoll_ctl(timers, EPOLL_CTL_ADD, look, &registration);
  registration.data.fd = round;
  epoll_ctl(timers, EPOLL_CTL_ADD, round, &registration);
  lw::app::LoopbackProbe prober;
  for (;;) {
    epoll_event ready[2];
    const int n = epoll_wait(timers, ready, 2, -1);
    for (int i = 0; i < n; ++i) {
      std::uint64_t expirations = 0;
      if (read(ready[i].data.fd, &expirations, sizeof expirations) < 0) continue;
      if (ready[i].data.fd == look) {
        if (prober.probe(lw::app::LoopbackPort{kClosedPort}) != lw::app::PortProbe::refused) return 1;
        continue;
      }
      for (int probe = 0; probe < 2; ++probe) {
        if (!exchange(replies, s)) {
          std::perror("linked floor: probe");
          return 1;
        }
      }
    }
  }
}

// Maps `mib` MiB of private memory in 4 KiB pages (huge pages refused: one
// entry would then map 512 pages) and writes each page once.
// A size that does not fit the address space (a 32-bit build) is refused.
bool hold_resident(long mib) {
  if (static_cast<unsigned long>(mib) > (SIZE_MAX >> 20)) {
    errno = ENOMEM;
    return false;
  }
  const std::size_t bytes = static_cast<std::size_t>(mib) << 20;
  void* held = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (held == MAP_FAILED) return false;
  madvise(held, bytes, MADV_NOHUGEPAGE);
  const long page = sysconf(_SC_PAGESIZE);
  auto* pages = static_cast<volatile char*>(held);
  for (std::size_t at = 0; at < bytes; at += static_cast<std::size_t>(page)) pages[at] = 1;
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  const bool valid_count = argc == 3 || argc == 4;
  const long period_ms = valid_count ? std::strtol(argv[1], nullptr, 10) : 0;
  const std::string_view mode = valid_count ? argv[2] : "";
  const long resident_mib = argc == 4 ? std::strtol(argv[3], nullptr, 10) : 0;
  if (period_ms <= 0 || resident_mib < 0 ||
      (mode != "c" && mode != "asio" && mode != "kit" && mode != "probe" && mode != "linked")) {
    std::fprintf(stderr, "usage: lw_idle_floor <period_ms> c|asio|kit|probe|linked [resident_mib]\n");
    return 2;
  }
  if (resident_mib > 0 && !hold_resident(resident_mib)) {
    std::perror("lw_idle_floor: resident memory");
    return 1;
  }
  if (mode == "c") return run_c(period_ms);
  if (mode == "linked") return run_linked(period_ms);
  if (mode == "asio") return run_asio(period_ms);
  return run_kit(period_ms, mode == "probe");
}
