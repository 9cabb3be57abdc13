// The cost and the accuracy of following fppd's status while a show plays.
// A loopback fake fppd replays, in real time, the first play and insert of a
// real fppd 9.5.3's status series (about 26 s: a 20 s sequence, then a 4 s
// insert and the stop); the FPP adapter's follower reads it through the
// production status read (one fppd client, its connection reused) as in the
// program. Printed: requests per second, CPU per second of play (the whole
// process, so the fake fppd's own work is included: an upper bound), and
// the error of each Sample's position against what fppd showed at the
// Sample's instant.
//
//   lw_adapter_fpp_follow_bench [seconds of the series to replay, default 26]
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include "lw/app/fpp_tasks.hpp"
#include "lw/core/channel.hpp"
#include "lw/core/memory.hpp"
#include "lw/core/task.hpp"
#include "lw/fakes/fppd.hpp"
#include "lw/fakes/fppd_series.hpp"
#include "lw/fpp_adapter/fpp_adapter.hpp"

namespace {

using Clock = std::chrono::steady_clock;

double cpu_seconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  auto seconds = [](const timeval& tv) { return double(tv.tv_sec) + double(tv.tv_usec) / 1e6; };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

boost::asio::awaitable<void> collect(lw::core::Receiver<lw::adapter::AdapterEvent> events, std::mutex* mutex,
                                     std::vector<lw::adapter::Sample>* samples) {
  for (;;) {
    auto receiving = events.recv();
    std::optional<lw::adapter::AdapterEvent> event = co_await std::move(receiving);
    if (!event) co_return;
    if (auto* sample = std::get_if<lw::adapter::Sample>(&*event)) {
      std::lock_guard lock(*mutex);
      samples->push_back(*sample);
    }
  }
}

double percentile(std::vector<double> values, double p) {
  if (values.empty()) return 0.0;
  std::sort(values.begin(), values.end());
  return values[static_cast<std::size_t>(p * double(values.size() - 1))];
}

}  // namespace

int main(int argc, char** argv) {
  lw::core::configure_allocator();  // as the program does
  const double seconds = argc > 1 ? std::atof(argv[1]) : 26.0;
  // The series from just before its first play.
  std::vector<lw::fakes::FppdStatusRow> rows;
  for (lw::fakes::FppdStatusRow row : lw::fakes::read_fppd_status_series(lw::fakes::kLwFppdStatusSeries)) {
    if (row.t < 3.5) continue;
    row.t -= 3.5;
    rows.push_back(std::move(row));
  }

  lw::fakes::FakeFppd fppd(std::filesystem::path(LW_FIXTURES_DIR) / "fpp-9.5.3" / "api");
  boost::asio::io_context io;
  auto work = boost::asio::make_work_guard(io);
  std::thread runner([&io] { io.run(); });

  auto channel = lw::core::Channel<lw::adapter::AdapterEvent>::bounded(256);
  std::mutex mutex;
  std::vector<lw::adapter::Sample> samples;
  lw::core::Task<void> collector =
      lw::core::spawn(io.get_executor(), collect(std::move(channel.receiver), &mutex, &samples));
  lw::core::CancelToken stop;

  const Clock::time_point start = Clock::now();
  fppd.replay_status(rows, [] { return Clock::now(); }, start);
  const double cpu_before = cpu_seconds();
  // The program's own read and probe over the fake fppd, as a run sets them.
  lw::fpp_adapter::FppAdapter hooks;
  lw::app::follow_fppd_status(hooks, fppd.base_url());
  lw::core::Task<void> follower = lw::core::spawn(
      io.get_executor(),
      lw::fpp_adapter::run_status_follower(std::move(hooks.read_status), {}, std::move(channel.sender), stop,
                                           &lw::core::real_time(), std::move(hooks.fppd_unreachable)));
  std::this_thread::sleep_until(start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds)));
  const double cpu = cpu_seconds() - cpu_before;
  const double wall = std::chrono::duration<double>(Clock::now() - start).count();
  stop.cancel();
  while (!follower.is_finished() || !collector.is_finished()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  work.reset();
  io.stop();
  runner.join();

  const std::size_t requests = fppd.served_status().size();
  std::vector<double> errors;
  std::vector<double> abs_errors;
  {
    std::lock_guard lock(mutex);
    for (const lw::adapter::Sample& sample : samples) {
      const double at = std::chrono::duration<double>(sample.observed_at - start).count();
      const lw::fakes::FppdStatusRow shown = lw::fakes::fppd_series_at(rows, at);
      if (shown.current_song != sample.file || !shown.milliseconds_elapsed) continue;  // at a change of file
      errors.push_back(sample.position_ms - *shown.milliseconds_elapsed);
      abs_errors.push_back(std::abs(errors.back()));
    }
  }
  double mean = 0.0;
  for (const double e : errors) mean += e;
  if (!errors.empty()) mean /= double(errors.size());
  std::printf("replayed %.1f s of fppd's status: %zu requests (%.2f per second)\n", wall, requests,
              double(requests) / wall);
  std::printf("CPU (follower and in-process fake fppd): %.2f ms per second of play (%.3f%% of one core)\n",
              cpu * 1000.0 / wall, cpu * 100.0 / wall);
  std::printf("samples compared: %zu; position error ms: mean %+.2f, median |e| %.2f, p99 |e| %.2f, max |e| %.2f\n",
              errors.size(), mean, percentile(abs_errors, 0.5), percentile(abs_errors, 0.99),
              percentile(abs_errors, 1.0));
  return 0;
}
