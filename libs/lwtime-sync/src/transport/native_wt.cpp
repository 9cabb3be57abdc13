// The WebTransport transport: the sync engine's DatagramTransport on lw-net's
// WebTransport session.
#include "lw/timesync/transport/native_wt.hpp"

#include <utility>

#include "lw/net/webtransport.hpp"

namespace lw::timesync {

namespace {

namespace asio = boost::asio;

// Adapts a session to the interface datagram_round works with. It is the session's sole owner, so
// destroying the transport destroys the session too.
class WtTransport final : public DatagramTransport {
 public:
  explicit WtTransport(std::unique_ptr<net::WebTransportSession> session) : session_(std::move(session)) {}

  // A false result is passed on unchanged; datagram_round then counts the probe as failed and does
  // not send it again.
  bool try_send_datagram(std::span<const std::uint8_t> payload) override {
    return session_->try_send_datagram(payload);
  }

  // The deadline is measured on the TimeSource the session was opened with.
  asio::awaitable<Received> receive_datagram(core::TimeSource&, core::SteadyTime deadline) override {
    auto next = session_->receive_datagram(deadline);
    net::WebTransportSession::Received got = co_await std::move(next);
    using From = net::WebTransportSession::Received::Status;
    Received out;
    // Translated value by value rather than cast, so the two enums need not share an order.
    // Whatever is neither datagram nor lost becomes a timeout, which ends the round with its open
    // probes counted as timed out.
    out.status = got.status == From::datagram ? Received::Status::datagram
                 : got.status == From::lost   ? Received::Status::lost
                                              : Received::Status::timeout;
    // Moved whatever the status; datagram_round reads it only after ruling out timeout and lost.
    out.payload = std::move(got.payload);
    co_return out;
  }

 private:
  std::unique_ptr<net::WebTransportSession> session_;
};

}  // namespace

// The url and options are taken by value, so they live in the coroutine across the wait, while
// time is a reference that the caller must keep alive.
asio::awaitable<std::expected<TransportPtr, SyncTransportError>> open_webtransport(std::string url,
                                                                                   std::chrono::nanoseconds limit,
                                                                                   core::TimeSource& time,
                                                                                   bool skip_cert_validation,
                                                                                   WebTransportOptions options) {
  net::WebTransportOptions net_options;
  net_options.roots_pem = options.roots_pem.value_or("");
  net_options.skip_certificate_verification = skip_cert_validation;
  auto opening = net::open_webtransport(std::move(url), limit, time, std::move(net_options));
  std::expected<std::unique_ptr<net::WebTransportSession>, std::string> opened = co_await std::move(opening);
  // A failed opening creates no transport; its text travels on inside the error, which the caller
  // must check before using the result.
  if (!opened) co_return std::unexpected(SyncTransportError::connection_failed(std::move(opened.error())));
  co_return TransportPtr(std::make_unique<WtTransport>(std::move(*opened)));
}

}  // namespace lw::timesync
