#pragma once
// Driving an io_context from a test while the blocking pool answers from its
// own threads, and a free port for the real sockets.
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>
#include <chrono>
#include <cstdint>
#include <string_view>

namespace lw::multisync::test {

// The run task's first info line.
inline constexpr std::string_view kListening =
    "multisync: listening for 239.70.80.80 multicast, broadcast and unicast";

// Runs `io` until `done` holds, waiting (at most 10 s of real time) for the
// pool's results. False when `done` never held.
template <class F>
bool run_io_until(boost::asio::io_context& io, F done) {
  const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!done()) {
    if (std::chrono::steady_clock::now() > limit) return false;
    io.restart();
    io.run_one_for(std::chrono::milliseconds(5));
  }
  return true;
}

// A UDP port that was free on all IPv4 addresses a moment ago.
inline std::uint16_t free_udp_port() {
  boost::asio::io_context io;
  boost::asio::ip::udp::socket probe(io, boost::asio::ip::udp::endpoint(boost::asio::ip::address_v4::any(), 0));
  return probe.local_endpoint().port();
}

}  // namespace lw::multisync::test
