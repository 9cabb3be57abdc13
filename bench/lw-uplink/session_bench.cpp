// One report through the whole link on loopback: offered on the report
// channel, taken by the session, stamped and sent by the writer, read by the
// fake service. Each iteration offers one report and waits until the fake has
// it; the counters give the median and the 99th percentile of that latency
// (the goal is a 99th percentile under 1 ms).
//
// The session runs on real time on its own thread, as in the program.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "../benchmark_main.hpp"
#include "live_session.hpp"
#include "lw/fakes/link_service.hpp"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
namespace uplink = lw::uplink;

double percentile(std::vector<double> values, double p) {
  std::sort(values.begin(), values.end());
  const auto at = static_cast<std::size_t>(p * static_cast<double>(values.size() - 1));
  return values[at];
}

void BM_ReportToService(benchmark::State& state) {
  lw::fakes::LinkService service;
  lw::bench::LiveSession link(service.authority_url());

  // Connected once the opening burst has arrived.
  service.wait_for_frames([](const auto& frames) { return frames.size() >= 3; }, 10s);

  std::vector<double> latencies_us;
  std::size_t sent = 0;
  for (auto _ : state) {
    const std::string id = "m" + std::to_string(sent++);
    const Clock::time_point offered = Clock::now();
    link.reports().try_send(uplink::ConnectorReport{uplink::UploadFailedReport{id, "bench"}});
    Clock::time_point arrived{};
    const bool got = service.wait_for_frames(
        [&](const std::vector<lw::fakes::LinkFrame>& frames) {
          for (auto it = frames.rbegin(); it != frames.rend(); ++it) {
            if (it->type == "source_upload_failed" && it->data.find("\"" + id + "\"") != std::string::npos) {
              arrived = it->at;
              return true;
            }
          }
          return false;
        },
        5s);
    if (!got) {
      state.SkipWithError("a report did not reach the service");
      break;
    }
    const double us = std::chrono::duration<double, std::micro>(arrived - offered).count();
    latencies_us.push_back(us);
    state.SetIterationTime(us / 1e6);
    if (sent % 256 == 0) service.clear_frames();
  }
  if (!latencies_us.empty()) {
    state.counters["p50_us"] = percentile(latencies_us, 0.50);
    state.counters["p99_us"] = percentile(latencies_us, 0.99);
    state.counters["max_us"] = percentile(latencies_us, 1.0);
  }
}
BENCHMARK(BM_ReportToService)->UseManualTime()->Iterations(5000)->Unit(benchmark::kMicrosecond);

// The opening burst on loopback: how long after source_session_start the
// catalogue reaches the fake service, on each connection. Each iteration asks
// the link to reconnect at once (source_disconnect with retry_after_ms 0) and
// times the new connection's first two frames as the fake read them. With
// TCP_NODELAY the catalogue follows within a millisecond; with Nagle it
// waited for the service's delayed ACK (40 ms and more). Goal: max under 5 ms.
void BM_CatalogueAfterSessionStart(benchmark::State& state) {
  lw::fakes::LinkService service;
  lw::bench::LiveSession link(service.authority_url());

  // The burst of connection `session`: the instants of its start and catalogue.
  const auto burst_of = [&service](std::size_t session, Clock::time_point& start, Clock::time_point& catalogue) {
    return service.wait_for_frames(
        [&](const std::vector<lw::fakes::LinkFrame>& frames) {
          bool have_start = false;
          for (const lw::fakes::LinkFrame& f : frames) {
            if (f.session != session) continue;
            if (f.type == "source_session_start") {
              start = f.at;
              have_start = true;
            } else if (f.type == "source_media_catalog" && have_start) {
              catalogue = f.at;
              return true;
            }
          }
          return false;
        },
        10s);
  };

  std::vector<double> gaps_ms;
  std::size_t session = 1;
  Clock::time_point start{};
  Clock::time_point catalogue{};
  if (!burst_of(session, start, catalogue)) state.SkipWithError("the link did not connect");
  for (auto _ : state) {
    if (state.error_occurred()) break;
    service.disconnect(0, "bench");
    ++session;
    if (!burst_of(session, start, catalogue)) {
      state.SkipWithError("the link did not reconnect");
      break;
    }
    const double ms = std::chrono::duration<double, std::milli>(catalogue - start).count();
    gaps_ms.push_back(ms);
    state.SetIterationTime(ms / 1e3);
    service.clear_frames();
  }
  if (!gaps_ms.empty()) {
    state.counters["p50_ms"] = percentile(gaps_ms, 0.50);
    state.counters["p99_ms"] = percentile(gaps_ms, 0.99);
    state.counters["max_ms"] = percentile(gaps_ms, 1.0);
  }
}
BENCHMARK(BM_CatalogueAfterSessionStart)->UseManualTime()->Iterations(50)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) { return lw::bench::benchmark_main(argc, argv); }
