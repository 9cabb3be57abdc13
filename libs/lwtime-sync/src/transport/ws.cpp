// The WebSocket transport: the sync engine's MessageTransport on lw-net's
// WebSocket client.
#include "lw/timesync/transport/websocket.hpp"

#include <utility>

#include "lw/net/websocket.hpp"

namespace lw::timesync {

namespace {

namespace asio = boost::asio;

// Replies arrive one per probe and are taken at once during a round; between
// rounds only what the service pushes unasked collects here. Once full the
// reader stops reading (back-pressure) until the next round drains it.
constexpr std::size_t probe_inbox_capacity = 64;

WsIncoming incoming(net::WebSocketEvent event) {
  using In = WsIncoming::Kind;
  using Ev = net::WebSocketEvent::Kind;
  In kind = In::end;
  switch (event.kind) {
    case Ev::text: kind = In::text; break;
    case Ev::binary: kind = In::binary; break;
    case Ev::ping: kind = In::ping; break;
    case Ev::pong: kind = In::pong; break;
    case Ev::close: kind = In::close; break;
    case Ev::oversized:  // only under the skip policy, which this transport leaves off
    case Ev::end: kind = In::end; break;
  }
  return WsIncoming{kind, std::move(event.data)};
}

class WsTransport final : public MessageTransport {
 public:
  explicit WsTransport(net::WebSocket ws) : ws_(std::move(ws)) {}

  asio::awaitable<bool> send_binary(std::string payload) override { return ws_.send_binary(std::move(payload)); }

  std::optional<WsIncoming> try_receive() override {
    std::optional<net::WebSocketEvent> event = ws_.try_receive();
    if (!event) return std::nullopt;
    return incoming(std::move(*event));
  }

  // The deadline is measured on the TimeSource the transport was opened with.
  asio::awaitable<WsIncoming> receive(core::TimeSource&, core::SteadyTime deadline) override {
    auto next = ws_.receive(deadline);
    std::optional<net::WebSocketEvent> event = co_await std::move(next);
    if (!event) co_return WsIncoming{WsIncoming::Kind::timeout, {}};
    co_return incoming(std::move(*event));
  }

 private:
  net::WebSocket ws_;  // destroying it closes the TCP connection without a close frame
};

}  // namespace

asio::awaitable<std::expected<TransportPtr, SyncTransportError>> open_websocket(std::string url,
                                                                                std::chrono::nanoseconds limit,
                                                                                core::TimeSource& time,
                                                                                WebSocketOptions options) {
  net::WebSocketOptions net_options;
  net_options.open_limit = limit;
  net_options.inbox_capacity = probe_inbox_capacity;
  net_options.roots_pem = std::move(options.roots_pem);
  auto opening = net::open_websocket(std::move(url), time, std::move(net_options));
  std::expected<net::WebSocket, net::WebSocketError> opened = co_await std::move(opening);
  if (!opened) co_return std::unexpected(SyncTransportError::connection_failed(std::move(opened.error().text)));
  co_return TransportPtr(std::make_unique<WsTransport>(std::move(*opened)));
}

}  // namespace lw::timesync
