#pragma once
// A WebTransport session over HTTP/3 on the connector's QUIC client, for
// unreliable datagrams only (the clock sync's probes): the control stream
// with SETTINGS, the extended CONNECT on a request stream, datagrams tagged
// with the session's quarter stream id, and the session's end by CLOSE
// capsule, the request stream's end, or the QUIC connection's end.
// A GOAWAY or DRAIN from the server marks the session draining; it stays
// usable until the server ends it.
//
// Use from one strand: the executor that opened it.
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "lw/core/time.hpp"
#include "lw/net/quic.hpp"

namespace lw::net {

struct WebTransportOptions {
  // Tests only: trust exactly these PEM roots instead of the built-in ones.
  std::string roots_pem;
  // Accept any server certificate (never on unless a test asks).
  bool skip_certificate_verification = false;
  quic::TransportOptions transport{};
  // Datagrams kept for the reader; the newest are dropped when it is full.
  std::size_t inbox_capacity = 256;
  // Where the trust anchors are read when they still have to be (see
  // quic::TlsClientOptions::blocking). Default: the process's pool.
  core::BlockingPool* blocking = nullptr;
};

class WebTransportSession {
 public:
  struct Impl;
  explicit WebTransportSession(std::shared_ptr<Impl> impl);
  // Sends the CLOSE capsule and ends the QUIC connection.
  ~WebTransportSession();
  WebTransportSession(const WebTransportSession&) = delete;
  WebTransportSession& operator=(const WebTransportSession&) = delete;

  // Hands one datagram to the session at once: false when the session is
  // closed or the datagram is too large.
  bool try_send_datagram(std::span<const std::uint8_t> payload);

  struct Received {
    enum class Status { datagram, timeout, lost };
    Status status = Status::timeout;
    std::string payload;
  };
  // The next datagram; `timeout` once `deadline` on the open's TimeSource
  // passed; `lost` when the session ended. Cancellation: operation_aborted
  // (thrown), nothing lost.
  boost::asio::awaitable<Received> receive_datagram(core::SteadyTime deadline);

  bool is_closed() const noexcept;
  bool is_draining() const noexcept;
  const std::string& close_reason() const noexcept;

 private:
  std::shared_ptr<Impl> impl_;
};

// Opens a session to `url` ("https://host[:port]/path?query"): QUIC with
// TLS (ALPN "h3", the host verified against the built-in roots, which are
// read off the caller's thread the first time), then the
// session request, all within `limit` on `time` ("connect timeout" after
// it). Other errors are texts: "unsupported URL ...", "endpoint: ..." (no
// local socket), the TLS or QUIC reason, "WebTransport session refused:
// status N", or the server's missing support.
// Cancellation: operation_aborted (thrown); everything is released.
[[nodiscard]] boost::asio::awaitable<std::expected<std::unique_ptr<WebTransportSession>, std::string>> open_webtransport(
    std::string url, std::chrono::nanoseconds limit, core::TimeSource& time, WebTransportOptions options);

}  // namespace lw::net
