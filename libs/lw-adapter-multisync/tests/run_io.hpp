#pragma once
// Driving an io_context from a test while the blocking pool answers from its
// own threads, and a free port for the real sockets.
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>
#include <chrono>
#include <cstdint>
#include <string_view>

#include "lw/test_support/run_io.hpp"

namespace lw::multisync::test {

// The run task's first info line.
inline constexpr std::string_view kListening =
    "multisync: listening for 239.70.80.80 multicast, broadcast and unicast";

using test_support::run_io_until;

// A UDP port that was free on all IPv4 addresses a moment ago.
inline std::uint16_t free_udp_port() {
  boost::asio::io_context io;
  boost::asio::ip::udp::socket probe(io, boost::asio::ip::udp::endpoint(boost::asio::ip::address_v4::any(), 0));
  return probe.local_endpoint().port();
}

}  // namespace lw::multisync::test
