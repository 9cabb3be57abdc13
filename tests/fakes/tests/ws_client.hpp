#pragma once
// A blocking WebSocket client for the fakes' own tests, on the connector's
// WebSocket client (lw/net/websocket.hpp): one connection on a private
// io_context, a deadline on every wait, and the control frames it receives
// (pings the server sends, pongs to its own pings, the server's close) kept
// in order apart from the messages.
#include <chrono>
#include <cstdint>
#include <future>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "lw/fakes/certs.hpp"
#include "lw/net/websocket.hpp"

namespace lw::fakes::testing {

using namespace std::chrono_literals;

// What the client trusts and which name it checks.
struct WsTls {
  std::string ca_file;
  std::string host = "localhost";
};

// The next message, or how the stream ended.
struct WsReceived {
  enum class Kind { message, closed, ended, timeout };
  Kind kind = Kind::timeout;  // closed: after a close handshake; ended: without one
  bool binary = false;
  std::string data;             // the message, or why the stream ended
  std::uint16_t close_code = 0; // closed: the code the server sent
};

class WsClient {
 public:
  // Connects to 127.0.0.1:`port` whatever the host name (`tls->host` is
  // what TLS checks), so the name never leaves the test.
  WsClient(std::uint16_t port, std::string target, std::optional<WsTls> tls = std::nullopt,
           std::vector<std::pair<std::string, std::string>> headers = {}) {
    net::WebSocketOptions options;
    options.open_limit = 5s;
    options.headers = std::move(headers);
    options.resolver = [port](std::string, std::uint16_t) { return loopback(port); };
    std::string url = "ws://127.0.0.1:" + std::to_string(port) + target;
    if (tls) {
      options.roots_pem = pem_text(tls->ca_file);
      url = "wss://" + tls->host + ":" + std::to_string(port) + target;
    }
    auto opened = run(net::open_websocket(url, core::real_time(), std::move(options)));
    if (opened) {
      ws_.emplace(std::move(*opened));
    } else {
      error_ = std::move(opened.error());
    }
  }

  // Empty when the upgrade succeeded.
  const std::optional<net::WebSocketError>& handshake_error() const { return error_; }

  bool send(bool binary, std::string data) {
    return run(binary ? ws_->send_binary(std::move(data)) : ws_->send_text(std::move(data)));
  }
  bool ping(std::string payload) { return run(ws_->ping(std::move(payload))); }
  // Sends a close frame and waits for the server's.
  bool close(std::uint16_t code) { return run(ws_->close(code, "", core::real_time().steady_now() + 5s)); }

  // The next message; control frames met on the way go to controls().
  WsReceived read(std::chrono::milliseconds timeout = 5s) {
    const core::SteadyTime deadline = core::real_time().steady_now() + timeout;
    for (;;) {
      std::optional<net::WebSocketEvent> event = run(ws_->receive(deadline));
      if (!event) return WsReceived{};
      switch (event->kind) {
        case net::WebSocketEvent::Kind::text:
        case net::WebSocketEvent::Kind::binary:
          return WsReceived{WsReceived::Kind::message, event->kind == net::WebSocketEvent::Kind::binary,
                            std::move(event->data), 0};
        case net::WebSocketEvent::Kind::end:
          if (event->close_code != 0) {
            return WsReceived{WsReceived::Kind::closed, false, std::move(event->data), event->close_code};
          }
          return WsReceived{WsReceived::Kind::ended, false, std::move(event->data), 0};
        default: controls_.push_back(std::move(*event)); break;
      }
    }
  }
  const std::vector<net::WebSocketEvent>& controls() const { return controls_; }

 private:
  static boost::asio::awaitable<net::ResolveResult> loopback(std::uint16_t port) {
    co_return std::vector<boost::asio::ip::tcp::endpoint>{
        {boost::asio::ip::make_address("127.0.0.1"), port}};
  }

  template <class T>
  static boost::asio::awaitable<std::optional<T>> optional_of(boost::asio::awaitable<T> body) {
    co_return co_await std::move(body);
  }

  // Runs one operation to completion; the connection's reader stays pending.
  template <class T>
  T run(boost::asio::awaitable<T> task) {
    auto future = boost::asio::co_spawn(io_, optional_of(std::move(task)), boost::asio::use_future);
    io_.restart();
    while (future.wait_for(0s) != std::future_status::ready) io_.run_for(5ms);
    return std::move(*future.get());
  }

  boost::asio::io_context io_;
  std::optional<net::WebSocket> ws_;
  std::optional<net::WebSocketError> error_;
  std::vector<net::WebSocketEvent> controls_;
};

}  // namespace lw::fakes::testing
