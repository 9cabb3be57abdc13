#pragma once
// A runtime for the module tests: an io_context run by a thread of its own,
// and polling with a time limit for what that thread produces.
#include <chrono>
#include <functional>
#include <thread>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include "lw/core/io_thread.hpp"
#include "lw/test_support/eventually.hpp"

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

using lw::test_support::eventually;

}  // namespace lw::app::test_rig
