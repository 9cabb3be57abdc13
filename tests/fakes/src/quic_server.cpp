#include "lw/fakes/quic_server.hpp"

#include <array>
#include <map>
#include <stdexcept>

#include <boost/asio/ip/udp.hpp>

namespace lw::fakes {

namespace asio = boost::asio;
using udp = asio::ip::udp;

struct QuicServer::State : std::enable_shared_from_this<QuicServer::State> {
  State(asio::any_io_executor ex, QuicServerOptions opts, OnConnection on)
      : executor(ex), socket(ex, udp::endpoint(asio::ip::make_address("127.0.0.1"), 0)), options(std::move(opts)),
        on_connection(std::move(on)) {}

  asio::any_io_executor executor;
  udp::socket socket;
  QuicServerOptions options;
  OnConnection on_connection;
  std::shared_ptr<net::quic::ServerCredentials> credentials;
  std::array<std::uint8_t, 65536> buffer{};
  udp::endpoint sender;
  std::map<udp::endpoint, std::shared_ptr<net::quic::Connection>> connections;
  std::size_t accepted = 0;

  void receive() {
    socket.async_receive_from(asio::buffer(buffer), sender,
                              [self = shared_from_this()](boost::system::error_code ec, std::size_t n) {
                                if (ec == asio::error::operation_aborted || !self->socket.is_open()) return;
                                if (!ec) self->on_packet({self->buffer.data(), n});
                                self->receive();
                              });
  }

  void on_packet(std::span<const std::uint8_t> packet) {
    if (options.hang) return;
    auto it = connections.find(sender);
    if (it != connections.end() && it->second->is_closed()) {
      connections.erase(it);
      it = connections.end();
    }
    if (it != connections.end()) {
      auto connection = it->second;
      connection->receive_packet(packet);
      return;
    }
    const udp::endpoint peer = sender;
    std::weak_ptr<State> weak = weak_from_this();
    auto made = net::quic::Connection::accept(
        executor, credentials, options.alpn, options.transport, socket.local_endpoint(), peer, packet,
        [weak, peer](std::span<const std::uint8_t> out) {
          if (auto s = weak.lock()) {
            boost::system::error_code send_ec;
            s->socket.send_to(asio::buffer(out.data(), out.size()), peer, 0, send_ec);
          }
        });
    if (!made) return;  // not a connection's first packet: dropped
    ++accepted;
    auto connection = *made;
    connections[peer] = connection;
    if (on_connection) {
      on_connection(connection);
    } else {
      quic_echo_datagrams(connection);
    }
    connection->start();
  }

  std::size_t count_handshakes() {
    std::size_t n = 0;
    for (auto& [peer, c] : connections) n += c->handshake_completed() ? 1 : 0;
    return n;
  }
};

QuicServer::QuicServer(asio::any_io_executor executor, QuicServerOptions options, OnConnection on_connection)
    : state_(std::make_shared<State>(executor, std::move(options), std::move(on_connection))) {
  auto credentials =
      net::quic::ServerCredentials::load(state_->options.certificate.certificate, state_->options.certificate.private_key);
  if (!credentials) throw std::runtime_error("QuicServer: " + credentials.error());
  state_->credentials = std::move(*credentials);
  state_->receive();
}

QuicServer::~QuicServer() {
  for (auto& [peer, c] : state_->connections) c->close(0, "server closed");
  state_->connections.clear();
  boost::system::error_code ec;
  state_->socket.close(ec);
}

std::uint16_t QuicServer::port() const noexcept {
  boost::system::error_code ec;
  return state_->socket.local_endpoint(ec).port();
}

std::size_t QuicServer::connections() const noexcept { return state_->accepted; }
std::size_t QuicServer::handshakes() const noexcept { return state_->count_handshakes(); }

void quic_echo_datagrams(const std::shared_ptr<net::quic::Connection>& connection) {
  std::weak_ptr<net::quic::Connection> weak = connection;
  connection->set_events({.handshake_done = {},
                          .stream_data = {},
                          .datagram =
                              [weak](std::span<const std::uint8_t> payload) {
                                if (auto c = weak.lock()) c->send_datagram(payload);
                              },
                          .closed = {}});
}

}  // namespace lw::fakes
