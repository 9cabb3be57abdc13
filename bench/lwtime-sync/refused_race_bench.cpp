// What one connect race costs the process while every sync host refuses: the
// state of a box whose service is away, where the clock races its endpoints
// every 5 s for as long as that lasts. Two endpoints, each with a WebTransport
// and a WebSocket URL on loopback ports where nothing listens (127.0.0.2 and
// 127.0.0.3), raced with the program's own connectors, settings and runtime.
//
//   RefusedRace        the race, run to its failure, one per iteration
//   PlainRefusedRace   the reference: the same refusals by bare system calls
//                      (per endpoint a UDP socket that sends one 1,200-byte
//                      datagram and reads the refusal, then a non-blocking TCP
//                      connect), what any program that tries pays
//
// Time is the process's CPU time (all threads), not the wall clock: the race
// waits for nothing, so the two differ only by what the machine is doing.
// Nothing leaves 127.0.0.0/8.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "../benchmark_main.hpp"
#include "lw/core/time.hpp"
#include "lw/timesync/settings.hpp"
#include "lw/timesync/sync/connect.hpp"

namespace {

namespace asio = boost::asio;
using lw::timesync::ConnectResult;
using lw::timesync::Connectors;

double cpu_seconds() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return double(ts.tv_sec) + double(ts.tv_nsec) / 1e9;
}

// A port free for both UDP and TCP on 127.0.0.1, released again. That
// proves nothing of 127.0.0.2 and .3; the first race checks those.
std::uint16_t closed_port() {
  for (int tries = 0; tries < 64; ++tries) {
    const int udp = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (udp < 0 || ::bind(udp, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        ::getsockname(udp, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
      if (udp >= 0) ::close(udp);
      continue;
    }
    const int tcp = ::socket(AF_INET, SOCK_STREAM, 0);
    const bool both = tcp >= 0 && ::bind(tcp, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    if (tcp >= 0) ::close(tcp);
    ::close(udp);
    if (both) return ntohs(a.sin_port);
  }
  return 0;
}

const std::array<const char*, 2> kHosts{"127.0.0.2", "127.0.0.3"};

std::vector<lw::timesync::EnvelopeEndpoint> refused_endpoints(std::uint16_t port) {
  std::vector<lw::timesync::EnvelopeEndpoint> endpoints;
  for (const char* host : kHosts) {
    lw::timesync::EnvelopeEndpoint ep;
    ep.id = host;
    ep.wt = "https://" + std::string(host) + ":" + std::to_string(port) + "/sync";
    ep.ws = "wss://" + std::string(host) + ":" + std::to_string(port) + "/sync";
    endpoints.push_back(std::move(ep));
  }
  return endpoints;
}

// `attempt`'s result, counted in `refusals` when it failed by a refusal.
asio::awaitable<ConnectResult> count_refusal(asio::awaitable<ConnectResult> attempt, std::shared_ptr<int> refusals) {
  ConnectResult r = co_await std::move(attempt);
  if (!r && r.error().display().find("refused") != std::string::npos) ++*refusals;
  co_return r;
}

void RefusedRace(benchmark::State& state) {
  const std::uint16_t port = closed_port();
  if (port == 0) {
    state.SkipWithError("no free loopback port");
    return;
  }
  lw::core::TimeSource& time = lw::core::real_time();
  const lw::timesync::EngineConfig config;
  const lw::timesync::RaceSettings settings = lw::timesync::race_settings(config, {});
  const Connectors connectors = lw::timesync::default_connectors(time);
  asio::io_context io(1);
  auto race_once = [&](const Connectors& with) -> bool {
    auto f = asio::co_spawn(io, lw::timesync::race_endpoints(refused_endpoints(port), settings, with, time),
                            asio::use_future);
    io.restart();
    io.run();
    return !f.get().has_value();
  };
  // The first race, untimed, builds what later ones share (the trust store,
  // the TLS contexts) and checks through counting connectors that all four
  // attempts end by a refusal: a race that failed otherwise (a URL or TLS
  // error before any packet) would measure something else. The timed races
  // use the program's connectors as they are.
  auto refusals = std::make_shared<int>(0);
  Connectors counting;
  counting.webtransport = [&connectors, refusals](std::string url, std::chrono::milliseconds limit, bool skip) {
    return count_refusal(connectors.webtransport(std::move(url), limit, skip), refusals);
  };
  counting.websocket = [&connectors, refusals](std::string url, std::chrono::milliseconds limit) {
    return count_refusal(connectors.websocket(std::move(url), limit), refusals);
  };
  if (!race_once(counting) || *refusals != int(kHosts.size()) * 2) {
    state.SkipWithError("not every attempt of the first race was refused");
    return;
  }
  for (auto _ : state) {
    const double before = cpu_seconds();
    const bool refused = race_once(connectors);
    state.SetIterationTime(cpu_seconds() - before);
    if (!refused) {
      state.SkipWithError("the race connected to a port where nothing listens");
      return;
    }
  }
}

// Sends one datagram to a closed UDP port and reads the refusal, then tries
// TCP there; false when either was not refused.
bool plain_refusals(const char* host, std::uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  ::inet_pton(AF_INET, host, &a.sin_addr);
  bool refused = false;
  const int udp = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK, 0);
  if (udp >= 0 && ::connect(udp, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
    static const std::array<unsigned char, 1200> datagram{};
    if (::send(udp, datagram.data(), datagram.size(), 0) == ssize_t(datagram.size())) {
      pollfd p{udp, POLLIN, 0};
      std::array<unsigned char, 64> in{};
      refused = ::poll(&p, 1, 1000) == 1 && ::recv(udp, in.data(), in.size(), 0) < 0 && errno == ECONNREFUSED;
    }
  }
  if (udp >= 0) ::close(udp);
  const int tcp = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
  bool tcp_refused = false;
  if (tcp >= 0 && ::connect(tcp, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 &&
      (errno == EINPROGRESS || errno == ECONNREFUSED)) {
    pollfd p{tcp, POLLOUT, 0};
    int error = errno == ECONNREFUSED ? ECONNREFUSED : 0;
    socklen_t len = sizeof error;
    if (error == 0 && ::poll(&p, 1, 1000) == 1) ::getsockopt(tcp, SOL_SOCKET, SO_ERROR, &error, &len);
    tcp_refused = error == ECONNREFUSED;
  }
  if (tcp >= 0) ::close(tcp);
  return refused && tcp_refused;
}

void PlainRefusedRace(benchmark::State& state) {
  const std::uint16_t port = closed_port();
  if (port == 0) {
    state.SkipWithError("no free loopback port");
    return;
  }
  for (auto _ : state) {
    const double before = cpu_seconds();
    bool refused = true;
    for (const char* host : kHosts) refused = plain_refusals(host, port) && refused;
    state.SetIterationTime(cpu_seconds() - before);
    if (!refused) {
      state.SkipWithError("a refusal did not come");
      return;
    }
  }
}

}  // namespace

BENCHMARK(RefusedRace)->Iterations(400)->Repetitions(3)->UseManualTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(PlainRefusedRace)->Iterations(400)->Repetitions(3)->UseManualTime()->Unit(benchmark::kMicrosecond);

int main(int argc, char** argv) { return lw::bench::benchmark_main(argc, argv); }
