// Cost of one timeline tracker step, in samples per second on one core.
//
//   ActiveSample     steady playback of the active media with jitter: the
//                    residual window and its median on every step, no report
//   GateThenSample   what the driver does per Sample event: update_clock_gate
//                    with a locked quality, then on_sample
//   MediaChange      every sample names another media: a Start report with a
//                    fresh instance id (the allocating path)
#include <cstdint>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "../benchmark_main.hpp"
#include "lw/clock/clock.hpp"
#include "lw/timeline/tracker.hpp"

namespace {

using lw::timeline::MediaDescriptor;
using lw::timeline::TimelineSample;
using lw::timeline::TimelineTracker;

constexpr const char* kRun = "01J0RUN0000000000000000000";
constexpr std::int64_t kStepMs = 50;  // a sync packet every 50 ms

// Playback positions with up to +-20 ms of deterministic jitter: within every
// threshold, so the tracker stays on one anchor and reports nothing.
std::vector<double> jittered_offsets(std::size_t n) {
  std::vector<double> out;
  out.reserve(n);
  std::uint32_t state = 12345;
  for (std::size_t i = 0; i < n; ++i) {
    state = state * 1664525u + 1013904223u;
    out.push_back(static_cast<double>(state >> 8) / double(1u << 24) * 40.0 - 20.0);
  }
  return out;
}

void ActiveSample(benchmark::State& state) {
  TimelineTracker tracker(kRun);
  const MediaDescriptor media{"0123456789abcdef01234567", std::string("Song.mp3"), 180000};
  const auto jitter = jittered_offsets(4096);
  TimelineSample sample{media, 100000.0, 1'700'000'000'000};
  tracker.on_sample(sample, false, 1);
  std::int64_t t = sample.observed_lw_ms;
  std::size_t i = 0;
  std::uint64_t reports = 0;
  for (auto _ : state) {
    t += kStepMs;
    sample.observed_lw_ms = t;
    sample.position_ms = 100000.0 + double(t - 1'700'000'000'000) + jitter[i++ & 4095];
    auto out = tracker.on_sample(sample, false, 2);
    reports += out.size();
    benchmark::DoNotOptimize(out);
  }
  state.SetItemsProcessed(state.iterations());
  state.counters["reports"] = double(reports);
}
BENCHMARK(ActiveSample);

void GateThenSample(benchmark::State& state) {
  TimelineTracker tracker(kRun);
  const lw::clock::ClockQuality locked{4.0, 1.0, 2000, lw::clock::LockState::Locked};
  const MediaDescriptor media{"0123456789abcdef01234567", std::string("Song.mp3"), 180000};
  const auto jitter = jittered_offsets(4096);
  TimelineSample sample{media, 100000.0, 1'700'000'000'000};
  tracker.on_sample(sample, false, 1);
  std::int64_t t = sample.observed_lw_ms;
  std::size_t i = 0;
  for (auto _ : state) {
    t += kStepMs;
    sample.observed_lw_ms = t;
    sample.position_ms = 100000.0 + double(t - 1'700'000'000'000) + jitter[i++ & 4095];
    tracker.update_clock_gate(locked);
    auto out = tracker.on_sample(sample, false, 2);
    benchmark::DoNotOptimize(out);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(GateThenSample);

void MediaChange(benchmark::State& state) {
  TimelineTracker tracker(kRun);
  const MediaDescriptor a{"0123456789abcdef01234567", std::string("A.mp3"), 180000};
  const MediaDescriptor b{"89abcdef0123456789abcdef", std::string("B.mp3"), 180000};
  TimelineSample sa{a, 0.0, 1'700'000'000'000};
  TimelineSample sb{b, 0.0, 1'700'000'000'000};
  std::uint64_t seq = 0;
  for (auto _ : state) {
    TimelineSample& s = (seq & 1) ? sb : sa;
    s.observed_lw_ms += kStepMs;
    auto out = tracker.on_sample(s, false, ++seq);
    benchmark::DoNotOptimize(out);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(MediaChange);

}  // namespace

int main(int argc, char** argv) { return lw::bench::benchmark_main(argc, argv); }
