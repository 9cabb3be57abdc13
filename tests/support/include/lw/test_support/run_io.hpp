#pragma once
// Driving an io_context from a test: tasks run when the test polls, and work
// that a blocking pool answers from its own threads is waited for (a little
// real time, bounded).
#include <chrono>

#include <boost/asio/io_context.hpp>

namespace lw::test_support {

// Runs every handler that is ready now (and those they make ready).
inline void drain_io(boost::asio::io_context& io) {
  io.restart();
  io.poll();
}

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

}  // namespace lw::test_support
