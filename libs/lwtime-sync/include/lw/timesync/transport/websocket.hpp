#pragma once
// The WebSocket transport: lw-net's WebSocket client (lw/net/websocket.hpp)
// as a MessageTransport. TLS verifies against the built-in public roots and
// the host name; the whole opening runs under one time limit on `time`,
// which also measures every later receive deadline. Every message and
// control frame is delivered in order from a bounded inbox (64 events); when
// it is full the reader stops reading until a round drains it. Destroying
// the transport closes the TCP connection without a close frame.
#include <chrono>
#include <expected>
#include <optional>
#include <string>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "lw/core/time.hpp"
#include "lw/timesync/transport/transport.hpp"

namespace lw::timesync {

struct WebSocketOptions {
  // Tests only: trust exactly these PEM roots instead of the built-in ones.
  // Verification stays on either way.
  std::optional<std::string> roots_pem;
};

// Opens a WebSocket to `url` ("ws://" or "wss://"). Errors: ConnectionFailed
// with "connect timeout" when `limit` passed first (at once, even while name
// resolution still runs), "invalid WebSocket URL: {url}" (shown without
// user-info and query), otherwise with the client's own error text. Logs
// nothing. Resumes on the caller's executor.
// Cancellation: operation_aborted (thrown); everything the attempt held is
// released.
[[nodiscard]] boost::asio::awaitable<std::expected<TransportPtr, SyncTransportError>> open_websocket(
    std::string url, std::chrono::nanoseconds limit, core::TimeSource& time, WebSocketOptions options);
// With no options. An overload, not a default argument:
// GCC 12 destroys twice a defaulted aggregate built in a caller's co_await
// (CONTRIBUTING.md).
[[nodiscard]] inline boost::asio::awaitable<std::expected<TransportPtr, SyncTransportError>> open_websocket(
    std::string url, std::chrono::nanoseconds limit, core::TimeSource& time) {
  return open_websocket(std::move(url), limit, time, WebSocketOptions{});
}

}  // namespace lw::timesync
