#pragma once
// What the page benchmarks measure: one GET /api/status on a new connection,
// timed from connect to the whole reply.
#include <chrono>
#include <string>
#include <string_view>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

namespace lw::bench {

// Its time in seconds, or a negative value when it failed.
inline double timed_status(const boost::asio::ip::tcp::endpoint& server) {
  namespace asio = boost::asio;
  asio::io_context io;
  const auto start = std::chrono::steady_clock::now();
  asio::ip::tcp::socket socket(io);
  boost::system::error_code ec;
  socket.connect(server, ec);
  if (ec) return -1;
  const std::string_view request = "GET /api/status HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
  asio::write(socket, asio::buffer(request), ec);
  if (ec) return -1;
  std::string reply;
  asio::read(socket, asio::dynamic_buffer(reply), ec);
  if (!reply.starts_with("HTTP/1.1 200 ")) return -1;
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace lw::bench
