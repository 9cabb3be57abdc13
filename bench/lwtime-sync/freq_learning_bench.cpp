// How soon the real clock learns its rate, against the fake sync endpoint on
// loopback, in real time (loopback_service.hpp: the endpoint's clock runs
// exactly 250 ms ahead of the wall clock, so the true frequency is 0).
//
//   lw_freq_learning_bench [seconds, default 200] [busy threads, default 0] [short starts, default 10]
//                          [busy processes, default 0]
//
// Busy threads spin at normal priority beside the clock for the whole run,
// inside this process; busy processes spin the same way in processes of
// their own, each in a session of its own, as other programs (a compile)
// load a machine. The two are not the same load: with the scheduler's
// automatic session groups on, threads of this process compete with the
// clock's and the fake endpoint's threads inside one group, and a thread that
// wakes for a probe or a reply may wait out a spinner's whole time slice
// (3 ms on 8 cores), which is what the round trips then show. The load
// average is printed at the start and the end.
//
// First `short starts` starts each run to the lock and measure the error at
// the lock against the offset uncertainty the clock claims then. Then one
// start runs `seconds`; every second it reads the quality and measures the
// clock's error, and every 10 s it prints the elapsed time, the lock state,
// the frequency uncertainty (50 ppm until the estimate is good enough to
// report), the claimed offset uncertainty and the error. At the end:
//  - when the frequency uncertainty first fell below 5 ppm (goal: 180 s);
//  - the error at the lock against the claim (goal: claim <= 5 x error);
//  - the 95th percentile of |error| from 30 s after the lock (goal: < 0.1 ms).
//
// The error is measured at the instants now_ms() ticks over to the next whole
// millisecond (a tight loop of reads finds them to a fraction of a
// microsecond): there the clock's service time is that whole millisecond
// exactly, and the truth is the wall clock plus 250 ms.
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include "loopback_service.hpp"
#include "../machine_load.hpp"
#include "lw/core/memory.hpp"
#include "lw/timesync/start.hpp"

namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using lw::timesync::bench::kTrueOffset;
using lw::timesync::bench::wall_ns;
using Clock = std::chrono::steady_clock;

// The clock's error in ms (positive: the clock is ahead), averaged over
// `edges` millisecond ticks.
double error_ms(const lw::clock::Clock& clock, int edges) {
  const double offset_ns = double(std::chrono::nanoseconds(kTrueOffset).count());
  double sum = 0.0;
  for (int i = 0; i < edges; ++i) {
    std::int64_t previous = clock.now_ms();
    std::int64_t last_mid = wall_ns();
    for (;;) {
      const std::int64_t before = wall_ns();
      const std::int64_t now = clock.now_ms();
      const std::int64_t after = wall_ns();
      const std::int64_t mid = before + (after - before) / 2;
      if (now != previous) {
        // A tick bracketed by reads more than 2 us apart (the thread was
        // preempted between them) is not measured; the next one is.
        if (mid - last_mid <= 2000) {
          const double tick_wall_ns = double(last_mid) + double(mid - last_mid) / 2.0;
          sum += (double(now) * 1e6 - (tick_wall_ns + offset_ns)) / 1e6;
          break;
        }
        previous = now;
      }
      last_mid = mid;
    }
  }
  return sum / edges;
}

// Processes spinning in sessions of their own until killed, or until this
// process ends however it ends; started before any thread of this process,
// so the children hold no lock of it.
std::vector<pid_t> start_busy_processes(int count) {
  std::vector<pid_t> children;
  const pid_t parent = ::getpid();
  for (int i = 0; i < count; ++i) {
    const pid_t pid = ::fork();
    if (pid == 0) {
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      if (::getppid() != parent) ::_exit(0);
      ::setsid();
      volatile std::uint64_t x = 0;
      for (;;) x = x + 1;
    }
    if (pid > 0) children.push_back(pid);
  }
  return children;
}

void stop_busy_processes(const std::vector<pid_t>& children) {
  for (const pid_t pid : children) ::kill(pid, SIGKILL);
  for (const pid_t pid : children) ::waitpid(pid, nullptr, 0);
}

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return NAN;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, std::size_t(p * double(v.size() - 1) + 0.5))];
}

// One running clock sync on a runtime thread of its own.
class Run {
 public:
  explicit Run(const lw::timesync::bench::Loopback& loopback)
      : work_(asio::make_work_guard(io_)), runner_([this] { io_.run(); }),
        start_(lw::timesync::start_real_clock(io_.get_executor(), loopback.source, token_, loopback.options())) {}
  ~Run() {
    token_.cancel();
    work_.reset();
    runner_.join();
  }
  const lw::clock::Clock& clock() const { return *start_.clock; }

  // Seconds from the start to the first Locked quality, or nothing within `limit`.
  std::optional<double> wait_for_lock(Clock::time_point started, Clock::duration limit) const {
    while (Clock::now() - started < limit) {
      if (clock().quality().lock_state == lw::clock::LockState::Locked)
        return std::chrono::duration<double>(Clock::now() - started).count();
      std::this_thread::sleep_for(200us);
    }
    return std::nullopt;
  }

 private:
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  std::thread runner_;
  lw::core::CancelToken token_;
  lw::timesync::RealClockStart start_;
};

}  // namespace

int main(int argc, char** argv) {
  lw::core::configure_allocator();  // as the program does
  const int seconds = argc > 1 ? std::max(30, std::atoi(argv[1])) : 200;
  const int busy = argc > 2 ? std::max(0, std::atoi(argv[2])) : 0;
  const int starts = argc > 3 ? std::max(0, std::atoi(argv[3])) : 10;
  const int busy_processes = argc > 4 ? std::max(0, std::atoi(argv[4])) : 0;
  const std::vector<pid_t> busy_children = start_busy_processes(busy_processes);

  std::atomic<bool> done{false};
  std::vector<std::thread> spinners;
  for (int i = 0; i < busy; ++i)
    spinners.emplace_back([&] {
      volatile std::uint64_t x = 0;
      while (!done.load(std::memory_order_relaxed)) x = x + 1;
    });
  std::printf("%d busy threads, %d busy processes; load average %.2f on %ld cores\n", busy, busy_processes,
              lw::bench::load_average(), ::sysconf(_SC_NPROCESSORS_ONLN));

  lw::timesync::bench::Loopback loopback;
  std::vector<double> lock_errors, lock_claims;
  for (int i = 0; i < starts; ++i) {
    const Run run(loopback);
    const auto started = Clock::now();
    if (!run.wait_for_lock(started, 15s)) {
      std::printf("start %d: no lock within 15 s\n", i + 1);
      continue;
    }
    const double claim = run.clock().quality().offset_uncertainty_ms;
    lock_errors.push_back(std::fabs(error_ms(run.clock(), 20)));
    lock_claims.push_back(claim);
  }
  if (!lock_errors.empty())
    std::printf("%zu short starts: |error| at lock median %.4f ms (max %.4f), claimed %.4f ms (median), "
                "claim / error %.1f (goal <= 5)\n",
                lock_errors.size(), percentile(lock_errors, 0.5), percentile(lock_errors, 1.0),
                percentile(lock_claims, 0.5), percentile(lock_claims, 0.5) / percentile(lock_errors, 0.5));

  const Run run(loopback);
  const auto started = Clock::now();
  const std::optional<double> locked_after = run.wait_for_lock(started, 15s);
  if (!locked_after) {
    std::printf("no lock within 15 s\n");
    done = true;
    for (auto& t : spinners) t.join();
    stop_busy_processes(busy_children);
    return 1;
  }
  const double claim_at_lock = run.clock().quality().offset_uncertainty_ms;
  const double error_at_lock = error_ms(run.clock(), 20);
  std::printf("locked after %.3f s: error %.4f ms, claimed %.4f ms, claim / |error| %.1f\n", *locked_after,
              error_at_lock, claim_at_lock, claim_at_lock / std::fabs(error_at_lock));

  std::printf("%6s %-9s %14s %14s %12s\n", "t (s)", "state", "freq unc (ppm)", "offset unc (ms)", "error (ms)");
  std::optional<double> below_5ppm;
  std::vector<double> steady;
  for (int s = 1; s <= seconds; ++s) {
    std::this_thread::sleep_until(started + std::chrono::seconds(s));
    const lw::clock::ClockQuality q = run.clock().quality();
    const double error = error_ms(run.clock(), 4);
    if (!below_5ppm && q.freq_uncertainty_ppm < 5.0) below_5ppm = double(s);
    if (double(s) >= *locked_after + 30.0) steady.push_back(std::fabs(error));
    if (s % 10 == 0)
      std::printf("%6d %-9s %14.4f %14.4f %12.4f\n", s,
                  q.lock_state == lw::clock::LockState::Locked ? "Locked" : "not", q.freq_uncertainty_ppm,
                  q.offset_uncertainty_ms, error);
  }
  done = true;
  for (auto& t : spinners) t.join();
  stop_busy_processes(busy_children);

  if (below_5ppm)
    std::printf("frequency uncertainty below 5 ppm after %.0f s (goal <= 180 s: %s)\n", *below_5ppm,
                *below_5ppm <= 180 ? "met" : "not met");
  else
    std::printf("frequency uncertainty never below 5 ppm in %d s (goal <= 180 s: not met)\n", seconds);
  std::printf("steady |error| from 30 s after the lock: p95 %.4f ms, median %.4f ms over %zu readings "
              "(goal p95 < 0.1 ms: %s)\n",
              percentile(steady, 0.95), percentile(steady, 0.5), steady.size(),
              percentile(steady, 0.95) < 0.1 ? "met" : "not met");
  std::printf("load average %.2f\n", lw::bench::load_average());
  return 0;
}
