#pragma once
// For the tests whose outcome comes from another thread (a waiter woken by a
// socket, a run on its own thread): polls until the condition holds.
#include <chrono>
#include <thread>

namespace lw::app_test {

// True once `done()` holds; false after 10 s, so a broken wake-up fails the
// test instead of hanging it.
template <class Done>
bool eventually(Done done) {
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!done()) {
    if (std::chrono::steady_clock::now() > give_up) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

}  // namespace lw::app_test
