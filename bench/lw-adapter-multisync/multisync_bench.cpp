// The MultiSync adapter's path from datagram to adapter event.
//
//   DecodeAndStep      packets per second through decode_sync_packet and the
//                      SyncMachine (on_tick then on_packet, as the run task
//                      does) on one core: steady media SYNCs every 50 ms with
//                      the sequence's SYNCs between them (teaching the mapping)
//   LoopbackLatency    a real run task on its own thread, a SYNC datagram sent
//                      to it over 127.0.0.1, timed until its Sample is in the
//                      adapter channel; p50 and p99 in microseconds (goal:
//                      p99 under 1 ms)
#include <benchmark/benchmark.h>

#include <algorithm>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>
#include <chrono>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "../benchmark_main.hpp"
#include "lw/multisync/adapter.hpp"
#include "lw/multisync/machine.hpp"
#include "lw/multisync/packet.hpp"

namespace {

namespace ip = boost::asio::ip;
using namespace std::chrono_literals;
using lw::multisync::SyncMachine;

std::vector<std::uint8_t> datagram(lw::multisync::SyncFileType type, std::string file, float seconds) {
  return lw::multisync::encode_sync_packet(
      lw::multisync::SyncPacket{std::move(file), 0, seconds, type, lw::multisync::SyncAction::Sync});
}

void DecodeAndStep(benchmark::State& state) {
  constexpr int kSteps = 4096;
  std::vector<std::vector<std::uint8_t>> packets;
  for (int i = 0; i < kSteps; ++i) {
    const float seconds = float(i) * 0.05F;
    packets.push_back(datagram(i % 2 ? lw::multisync::SyncFileType::Media : lw::multisync::SyncFileType::Sequence,
                               i % 2 ? "C:\\Show\\Audio\\song.mp3" : "song.fseq", seconds));
  }
  SyncMachine machine(lw::multisync::MachineSettings{}, [](std::string_view) { return std::nullopt; });
  auto now = std::chrono::steady_clock::time_point(std::chrono::hours(1000));
  std::size_t i = 0;
  for (auto _ : state) {
    const auto decoded = lw::multisync::decode_sync_packet(packets[i % kSteps]);
    const auto& packet = std::get<lw::multisync::SyncPacket>(decoded);
    auto out = machine.on_tick(now);
    out.append(machine.on_packet(packet, now));
    benchmark::DoNotOptimize(out);
    if (++i % 2 == 0) now += 50ms;
    if (i % kSteps == 0) now += 1h;  // positions restart: a new play, not a seek back
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(DecodeAndStep);

void LoopbackLatency(benchmark::State& state) {
  boost::asio::io_context io;
  auto guard = boost::asio::make_work_guard(io);
  std::uint16_t port = 0;
  {
    ip::udp::socket probe(io, ip::udp::endpoint(ip::address_v4::any(), 0));
    port = probe.local_endpoint().port();
  }
  auto channel = lw::core::Channel<lw::adapter::AdapterEvent>::bounded(256);
  lw::core::CancelToken stop;
  lw::multisync::MultiSyncConfig config;
  config.label = lw::adapter::AdapterLabel{"xschedule", lw::config::PlayerKind::Xschedule};
  config.port = port;
  auto task = lw::multisync::spawn_multisync_run(io.get_executor(), std::move(config), std::move(channel.sender), stop);
  std::thread runner([&] { io.run(); });

  boost::asio::io_context sender_io;
  ip::udp::socket sender(sender_io, ip::udp::endpoint(ip::address_v4::loopback(), 0));
  const ip::udp::endpoint target(ip::address_v4::loopback(), port);
  std::this_thread::sleep_for(100ms);  // the bind

  std::vector<double> latencies_us;
  float seconds = 1.0F;
  for (auto _ : state) {
    const auto bytes = datagram(lw::multisync::SyncFileType::Media, "song.mp3", seconds);
    seconds += 0.05F;
    const auto sent = std::chrono::steady_clock::now();
    sender.send_to(boost::asio::buffer(bytes), target);
    for (;;) {  // the adapter's own thread delivers into the channel
      auto item = channel.receiver.poll_recv(nullptr);
      if (item && *item && std::holds_alternative<lw::adapter::Sample>(**item)) break;
      std::this_thread::yield();  // leave the core to the adapter's thread on a busy machine
    }
    latencies_us.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - sent).count());
  }
  stop.cancel();
  guard.reset();
  runner.join();

  std::sort(latencies_us.begin(), latencies_us.end());
  auto pct = [&](double p) { return latencies_us[std::size_t(p * double(latencies_us.size() - 1))]; };
  if (!latencies_us.empty()) {
    state.counters["p50_us"] = pct(0.50);
    state.counters["p99_us"] = pct(0.99);
  }
}
BENCHMARK(LoopbackLatency)->Iterations(20000)->UseRealTime();

}  // namespace

int main(int argc, char** argv) { return lw::bench::benchmark_main(argc, argv); }
