#pragma once
// A runtime for the module tests: an io_context run by a thread of its own,
// and polling with a time limit for what that thread produces.
#include <chrono>
#include <functional>
#include <thread>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include "lw/core/io_thread.hpp"

namespace lw::app::test_rig {

class RuntimeThread {
 public:
  RuntimeThread() : work_(io_.get_executor()), thread_([this] {
    core::IoThreadScope scope;
    io_.run();
  }) {}
  ~RuntimeThread() {
    work_.reset();
    io_.stop();
    thread_.join();
  }
  boost::asio::io_context& io() { return io_; }
  boost::asio::any_io_executor executor() { return io_.get_executor(); }

 private:
  boost::asio::io_context io_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
  std::thread thread_;
};

// True once `condition` holds; false when `limit` passes first.
inline bool eventually(const std::function<bool()>& condition,
                       std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (condition()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return condition();
}

}  // namespace lw::app::test_rig
