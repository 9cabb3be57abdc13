// Real clock start-up against a fake sync endpoint on loopback, in real time.
// Every repetition starts clock sync anew with the envelope already in the
// cache file, so the first race goes straight to the fake endpoint, whose
// clock runs 250 ms ahead of the wall clock. Counters per repetition:
//
//   time_to_lock_ms        start_real_clock until quality() first says Locked
//                          (also the repetition's time)
//   offset_error_ms        RealClock's service time minus the fake's true
//                          time, averaged over 400 reads spread across ~60 ms
//                          (now_ms is whole ms; spread reads average its
//                          truncation out, which the +0.5 ms undoes)
//   offset_uncertainty_ms  what quality() publishes right after the lock
//
// Nothing leaves 127.0.0.0/8 (loopback_service.hpp).
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <thread>

#include <benchmark/benchmark.h>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include "../benchmark_main.hpp"
#include "lw/clock/time_base.hpp"
#include "lw/timesync/start.hpp"
#include "loopback_service.hpp"

namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using lw::timesync::ClientConfigSource;
using lw::timesync::RealClockStart;
using lw::timesync::StartOptions;

using lw::timesync::bench::kTrueOffset;
using lw::timesync::bench::wall_ns;

double mean_offset_error_ms(const lw::clock::Clock& clock) {
  constexpr int reads = 400;
  const double offset_ns = double(std::chrono::nanoseconds(kTrueOffset).count());
  double sum = 0.0;
  for (int i = 0; i < reads; ++i) {
    const std::int64_t before = wall_ns();
    const std::int64_t now_ms = clock.now_ms();
    const std::int64_t after = wall_ns();
    const double truth_ms = (double(before) + double(after - before) / 2.0 + offset_ns) / 1e6;
    sum += double(now_ms) + 0.5 - truth_ms;
    std::this_thread::sleep_for(137us);
  }
  return sum / reads;
}

void RealClockStartToLock(benchmark::State& state) {
  static lw::timesync::bench::Loopback loopback;
  for (auto _ : state) {
    asio::io_context io;
    auto work = asio::make_work_guard(io);
    std::atomic<bool> ran_out{false};
    std::thread runner([&] {
      io.run();
      ran_out = true;
    });
    lw::core::CancelToken token;

    const auto started = std::chrono::steady_clock::now();
    RealClockStart s = lw::timesync::start_real_clock(io.get_executor(), loopback.source, token, loopback.options());
    bool locked = false;
    while (!locked && std::chrono::steady_clock::now() - started < 15s) {
      locked = s.clock->quality().lock_state == lw::clock::LockState::Locked;
      if (!locked) std::this_thread::sleep_for(100us);
    }
    const std::chrono::duration<double> to_lock = std::chrono::steady_clock::now() - started;
    const lw::clock::ClockQuality quality = s.clock->quality();
    const double error_ms = locked ? mean_offset_error_ms(*s.clock) : NAN;

    // Both tasks end through the token; then nothing holds the runtime.
    token.cancel();
    work.reset();
    const auto stop_by = std::chrono::steady_clock::now() + 5s;
    while (!ran_out && std::chrono::steady_clock::now() < stop_by) std::this_thread::sleep_for(1ms);
    const bool ended = ran_out && s.engine_task.is_finished();
    if (!ran_out) io.stop();
    runner.join();

    if (!ended) {
      state.SkipWithError("the tasks did not end within 5 s of the cancellation");
      break;
    }
    if (!locked) {
      state.SkipWithError("no lock within 15 s");
      break;
    }
    state.SetIterationTime(to_lock.count());
    state.counters["time_to_lock_ms"] = to_lock.count() * 1e3;
    state.counters["offset_error_ms"] = error_ms;
    state.counters["offset_uncertainty_ms"] = quality.offset_uncertainty_ms;
  }
}
BENCHMARK(RealClockStartToLock)->Iterations(1)->Repetitions(5)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) { return lw::bench::benchmark_main(argc, argv); }
