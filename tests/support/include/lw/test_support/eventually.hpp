#pragma once
// For tests whose outcome comes from another thread (a fake server, a file
// watcher, a run on its own thread, a child process): polls until the
// condition holds.
#include <chrono>
#include <thread>

namespace lw::test_support {

// True once `done()` holds; false when `limit` of real time passes first,
// so a broken wake-up fails the test instead of hanging it. The default is
// generous: a loaded machine may hold the other thread off for a long while,
// and only a failing test waits it out.
template <class F>
bool eventually(F done, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  const auto give_up = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > give_up) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

}  // namespace lw::test_support
