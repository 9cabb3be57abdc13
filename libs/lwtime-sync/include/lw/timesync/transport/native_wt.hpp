#pragma once
// The WebTransport transport: lw-net's WebTransport session
// (lw/net/webtransport.hpp) as a DatagramTransport. TLS offers only "h3"
// and verifies the server against the built-in public roots and the host
// name, or accepts any certificate when the engine's
// webtransport_skip_cert_validation is set. The whole opening (QUIC, TLS,
// HTTP/3 settings, the session request) runs under one time limit on `time`,
// which also measures every later receive deadline. Destroying the
// transport closes the session and its QUIC connection.
#include <chrono>
#include <expected>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "lw/core/time.hpp"
#include "lw/timesync/transport/transport.hpp"

namespace lw::timesync {

struct WebTransportOptions {
  // Tests only: trust exactly these PEM roots instead of the built-in ones.
  std::optional<std::string> roots_pem;
};

// Opens a WebTransport session to `url` ("https://" only). Errors:
// ConnectionFailed with "connect timeout" when `limit` passed first,
// "endpoint: {}" when no local UDP socket could be made, otherwise the
// client's own error text. Logs nothing. Resumes on the caller's executor.
// Cancellation: operation_aborted (thrown); everything is released.
[[nodiscard]] boost::asio::awaitable<std::expected<TransportPtr, SyncTransportError>> open_webtransport(
    std::string url, std::chrono::nanoseconds limit, core::TimeSource& time, bool skip_cert_validation,
    WebTransportOptions options);

}  // namespace lw::timesync
