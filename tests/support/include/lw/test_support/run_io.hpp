#pragma once
// Driving a test's io_context while other threads (the blocking pool, a file
// watcher, the kernel's sockets) answer from threads of their own.
#include <chrono>

#include <boost/asio/io_context.hpp>

namespace lw::test_support {

// Runs every handler that is ready now (and those they make ready).
inline void drain_io(boost::asio::io_context& io) {
  io.restart();
  io.poll();
}

// Runs `io` until `done` holds, waiting at most `limit` of real time for
// the other threads (or processes). False when `done` never held.
template <class F>
bool run_io_until(boost::asio::io_context& io, F done, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    io.restart();
    io.run_one_for(std::chrono::milliseconds(5));
  }
  return true;
}

// Runs `io` for `d` of real time: lets other threads' notifications arrive.
inline void run_io_for(boost::asio::io_context& io, std::chrono::milliseconds d) {
  const auto until = std::chrono::steady_clock::now() + d;
  while (std::chrono::steady_clock::now() < until) {
    io.restart();
    io.run_one_for(std::chrono::milliseconds(5));
  }
}

}  // namespace lw::test_support
