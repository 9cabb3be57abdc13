#pragma once
// Driving the runtime from the module tests: tasks run on an io_context that
// the test polls, on virtual time where timing matters.
#include <chrono>

#include <boost/asio/io_context.hpp>

namespace lw::app::test {

// Runs every handler that is ready now (and those they make ready).
inline void drain(boost::asio::io_context& io) {
  io.restart();
  io.poll();
}

// Runs `io` until `done` holds, for at most 10 s of real time (for work that
// a blocking pool answers from its own threads). False when it never held.
template <class F>
bool run_until(boost::asio::io_context& io, F done) {
  const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!done()) {
    if (std::chrono::steady_clock::now() > limit) return false;
    io.restart();
    io.run_one_for(std::chrono::milliseconds(5));
  }
  return true;
}

}  // namespace lw::app::test
