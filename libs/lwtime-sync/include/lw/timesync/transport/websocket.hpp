#pragma once
// The WebSocket transport: a client over TCP ("ws") or TLS ("wss") that
// sends binary probes and reads every message and control frame in order.
//
// TLS verifies the peer's chain against the built-in public roots (never the
// operating system's store) and its host name, and sends the host as SNI
// (unless it is an IP literal). The whole opening (name resolution, TCP
// connect, TLS, HTTP upgrade) runs under one time limit on `time`.
//
// The stream lives on a strand of its own; a background reader moves each
// message, ping, pong and close frame into the transport's queue (Beast
// answers pings itself and reports control frames only through its control
// callback), so timed waits never cancel a read. Destroying the transport
// closes the TCP connection without a close frame.
#include <chrono>
#include <expected>
#include <optional>
#include <string>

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
// with "connect timeout" when `limit` passed first, otherwise with the
// client's own error text. Logs nothing. Resumes on the caller's executor.
// Cancellation: operation_aborted (thrown); everything the attempt held is
// released.
boost::asio::awaitable<std::expected<TransportPtr, SyncTransportError>> open_websocket(
    std::string url, std::chrono::nanoseconds limit, core::TimeSource& time, WebSocketOptions options = {});

}  // namespace lw::timesync
