#pragma once
// Driving an io_context from a test while the blocking pool answers from its
// own threads.
#include <boost/asio/io_context.hpp>
#include <chrono>

namespace lw::multisync::test {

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

}  // namespace lw::multisync::test
