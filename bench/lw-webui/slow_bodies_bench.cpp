// How the page answers while many clients hold connections by trickling
// request bodies (a byte every half second, reconnecting whenever they are
// closed): one normal GET /api/status after another, on a new connection
// each, timed from connect to the whole reply. Goal: every answer within
// 1 s, throughout.
//
//   lw_webui_slow_bodies_bench [--tricklers 300] [--seconds 30]
//
// Prints the figures and exits 1 when an answer took 1 s or more, or failed.
// Everything runs on loopback: the server on a runtime thread of its own
// (as in the connector, one thread), the clients on another.
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "lw/core/cancel.hpp"
#include "lw/core/memory.hpp"
#include "lw/core/task.hpp"
#include "lw/webui/router.hpp"
#include "lw/webui/server.hpp"
#include "status_probe.hpp"

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

namespace {

// One client that holds a connection by sending a body a byte at a time,
// and opens a new one whenever the server closes it.
asio::awaitable<void> trickle(tcp::endpoint server, std::shared_ptr<std::atomic<bool>> running,
                              std::shared_ptr<std::atomic<std::size_t>> reconnects) {
  const std::string head =
      "POST /api/log-level HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
      "Content-Length: 1000000\r\n\r\n";
  auto ex = co_await asio::this_coro::executor;
  asio::steady_timer timer(ex);
  while (running->load()) {
    tcp::socket socket(ex);
    boost::system::error_code ec;
    co_await socket.async_connect(server, asio::redirect_error(asio::use_awaitable, ec));
    if (!ec) co_await asio::async_write(socket, asio::buffer(head), asio::redirect_error(asio::use_awaitable, ec));
    while (!ec && running->load()) {
      timer.expires_after(std::chrono::milliseconds(500));
      co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
      if (!ec) co_await asio::async_write(socket, asio::buffer(" ", 1), asio::redirect_error(asio::use_awaitable, ec));
    }
    reconnects->fetch_add(1);
    if (running->load()) {
      timer.expires_after(std::chrono::milliseconds(10));
      co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  lw::core::configure_allocator();  // as the program does
  std::size_t tricklers = 300;
  int seconds = 30;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string_view name = argv[i];
    if (name == "--tricklers") tricklers = std::strtoul(argv[i + 1], nullptr, 10);
    if (name == "--seconds") seconds = std::atoi(argv[i + 1]);
  }
  const std::filesystem::path dir = std::filesystem::temp_directory_path() / ("lw-webui-bench-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);

  lw::webui::WebState state;
  state.config_path = dir / "config.ini";
  state.plugin_dir = dir / "plugin";
  state.restart_script = dir / "plugin" / "restart.sh";
  state.status_reader = [] {
    return lw::wire::Value(lw::wire::Object{{"service", lw::wire::Value("lumenweft-connector")}});
  };

  asio::io_context server_io;
  ::setenv("LW_WEB_BIND", "127.0.0.1", 1);
  auto listener = lw::webui::bind_web_listener(server_io.get_executor(), 0);
  if (!listener) {
    std::fprintf(stderr, "bind failed: %s\n", listener.error().text.c_str());
    return 2;
  }
  const tcp::endpoint server(asio::ip::make_address("127.0.0.1"), listener->local_port());
  const std::size_t cap = lw::webui::page_connection_cap(0);
  lw::core::CancelToken stop;
  lw::core::Task<void> serving = lw::core::spawn(
      server_io, lw::webui::serve_web_ui(std::move(*listener), lw::webui::build_router(std::move(state)), stop));
  std::thread server_thread([&] { server_io.run(); });

  asio::io_context client_io;
  auto running = std::make_shared<std::atomic<bool>>(true);
  auto reconnects = std::make_shared<std::atomic<std::size_t>>(0);
  std::vector<lw::core::Task<void>> clients;
  for (std::size_t i = 0; i < tricklers; ++i)
    clients.push_back(lw::core::spawn(client_io, trickle(server, running, reconnects)));
  std::thread client_thread([&] { client_io.run(); });

  // Let the flood fill the cap first.
  std::this_thread::sleep_for(std::chrono::seconds(2));
  std::vector<double> times;
  std::size_t failed = 0;
  const auto until = Clock::now() + std::chrono::seconds(seconds);
  while (Clock::now() < until) {
    const double t = lw::bench::timed_status(server);
    if (t < 0) {
      ++failed;
    } else {
      times.push_back(t);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }

  running->store(false);
  client_thread.join();
  stop.cancel();
  server_thread.join();
  std::filesystem::remove_all(dir);

  std::sort(times.begin(), times.end());
  auto at = [&](double q) { return times.empty() ? 0.0 : times[std::size_t(q * double(times.size() - 1))]; };
  std::printf("tricklers %zu, connection cap %zu, %d s, trickler reconnections %zu\n", tricklers, cap, seconds,
              reconnects->load());
  std::printf("GET /api/status: %zu answered, %zu failed; p50 %.1f ms, p99 %.1f ms, max %.1f ms\n", times.size(),
              failed, at(0.5) * 1e3, at(0.99) * 1e3, times.empty() ? 0.0 : times.back() * 1e3);
  const bool met = failed == 0 && !times.empty() && times.back() < 1.0;
  std::printf("goal (every answer within 1 s): %s\n", met ? "met" : "NOT met");
  return met ? 0 : 1;
}
