#pragma once
// A QUIC server on 127.0.0.1 for tests, on the connector's own QUIC
// connection type. Each new client connection is handed to `on_connection`
// before its first packet is answered, so a test (or a protocol layer on
// top) sets its events; by default datagrams are echoed.
//
// Knobs: `alpn` (the protocols the server accepts; the handshake fails when
// none matches), `certificate`, and `hang` (packets are read and never
// answered). Use from one strand: the executor it was made with.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>

#include "lw/fakes/certs.hpp"
#include "lw/net/quic.hpp"

namespace lw::fakes {

struct QuicServerOptions {
  std::vector<std::string> alpn{"h3"};
  CertificateFiles certificate = trusted_server_files();
  bool hang = false;
  net::quic::TransportOptions transport{};
};

class QuicServer {
 public:
  using OnConnection = std::function<void(const std::shared_ptr<net::quic::Connection>&)>;
  QuicServer(boost::asio::any_io_executor executor, QuicServerOptions options, OnConnection on_connection = {});
  ~QuicServer();
  QuicServer(const QuicServer&) = delete;
  QuicServer& operator=(const QuicServer&) = delete;

  std::uint16_t port() const noexcept;
  // Client connections seen (first packets accepted) and completed handshakes.
  std::size_t connections() const noexcept;
  std::size_t handshakes() const noexcept;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

// Sends every datagram back unchanged.
void quic_echo_datagrams(const std::shared_ptr<net::quic::Connection>& connection);

}  // namespace lw::fakes
