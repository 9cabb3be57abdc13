#pragma once
// A web UI server for tests: bound and served on a runtime thread of its own.
#include <stdexcept>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "lw/core/cancel.hpp"
#include "lw/core/task.hpp"
#include "lw/webui/server.hpp"

namespace lw::webui::testing {

// A server on the runtime's thread, serving a router over `state`.
class RunningServer {
 public:
  // Binds `port` (0: the kernel's choice) by the environment's rules, on
  // the runtime that then serves it.
  RunningServer(WebState state, std::uint16_t port, ServeLimits limits = {})
      : RunningServer(build_router(std::move(state)), port, limits) {}
  // Serving `router`, a copy of which the test may keep to look at.
  RunningServer(Router router, std::uint16_t port, ServeLimits limits = {}) {
    auto listener = bind_web_listener(io_.get_executor(), port);
    if (!listener) throw std::runtime_error(listener.error().text);
    port_ = listener->local_port();
    task_ = core::spawn(io_, serve_web_ui(std::move(*listener), std::move(router), stop_, limits));
    thread_ = std::thread([this] { io_.run(); });
  }
  ~RunningServer() { stop(); }

  std::uint16_t port() const { return port_; }
  // Cancels the stop token and waits for the server to end. The runtime
  // thread keeps running until then (work guard), so the join always has a
  // thread to run on, also when the server ended by itself before.
  void stop() {
    if (!thread_.joinable()) return;
    stop_.cancel();
    auto joined = boost::asio::co_spawn(io_, task_.join(), boost::asio::use_future).get();
    EXPECT_TRUE(joined.has_value()) << joined.error().to_string();
    work_.reset();
    thread_.join();
  }

 private:
  boost::asio::io_context io_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_{io_.get_executor()};
  core::CancelToken stop_;
  std::uint16_t port_ = 0;
  core::Task<void> task_;
  std::thread thread_;
};

}  // namespace lw::webui::testing
