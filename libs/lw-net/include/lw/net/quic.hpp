#pragma once
// A QUIC v1 connection (ngtcp2 with GnuTLS) driven by Asio: the client that
// the clock sync's WebTransport uses, and the same connection type in the
// server role for loopback test servers.
//
// Threading: a connection, its client and its socket are used from one
// strand (the executor they were made with); nothing here locks.
//
// Connection only turns packets into events and events into packets: who
// owns the UDP socket hands it every received packet (receive_packet) and
// gives it a function that sends one packet. The client (connect_quic) owns
// its own socket; a server owns one socket for all its connections.
#include <chrono>
#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/steady_timer.hpp>

#include "lw/core/time.hpp"

struct ngtcp2_connection_close_error;
struct x509_store_st;  // OpenSSL's X509_STORE: the trust anchors a client verifies against

namespace lw::core {
class BlockingPool;
}

namespace lw::net::quic {

struct TlsClientOptions {
  std::string server_name;  // SNI (not sent for an IP address) and the name verified
  std::string roots_pem;    // trust anchors; the built-in roots when empty
  bool verify_peer = true;  // off only for tests that accept any certificate
  std::vector<std::string> alpn{"h3"};
  // Where the anchors are read when they still have to be (the built-in
  // ones once per process, shared with the HTTP and WebSocket clients; a
  // test's own roots each time): never the caller's thread. Default: the
  // process's pool (core::default_blocking_pool()).
  core::BlockingPool* blocking = nullptr;
};

// A server's certificate and key, loaded once and shared by its connections.
class ServerCredentials {
 public:
  [[nodiscard]] static std::expected<std::shared_ptr<ServerCredentials>, std::string> load(const std::string& certificate_file,
                                                                             const std::string& private_key_file);
  ~ServerCredentials();
  ServerCredentials(const ServerCredentials&) = delete;
  ServerCredentials& operator=(const ServerCredentials&) = delete;
  void* native() const noexcept { return native_; }

 private:
  ServerCredentials() = default;
  void* native_ = nullptr;
};

struct TransportOptions {
  // The peer's keep-alive interval must stay below the idle time-out, and the
  // idle time-out above the longest quiet gap of its user (60 s).
  std::chrono::milliseconds idle_timeout{std::chrono::seconds(90)};
  std::chrono::milliseconds keep_alive{std::chrono::seconds(15)};
  std::uint64_t max_datagram_frame_size = 65535;
};

class Connection : public std::enable_shared_from_this<Connection> {
 public:
  using SendPacket = std::function<void(std::span<const std::uint8_t>)>;
  struct Events {
    std::function<void()> handshake_done;
    // Stream bytes in order; `fin` on the last piece.
    std::function<void(std::int64_t stream, std::span<const std::uint8_t> data, bool fin)> stream_data;
    std::function<void(std::span<const std::uint8_t> payload)> datagram;
    // The connection ended; `reason` says why. Called once.
    std::function<void(const std::string& reason)> closed;
    // The peer abandoned sending on a stream (RESET_STREAM) with an
    // application error code; no more bytes come on it.
    std::function<void(std::int64_t stream, std::uint64_t application_error)> stream_reset;
  };

  // `anchors`: what the server's chain is verified against (OpenSSL's
  // verifier, as GnuTLS hands over the chain); needed unless
  // tls.verify_peer is off.
  [[nodiscard]] static std::expected<std::shared_ptr<Connection>, std::string> client(boost::asio::any_io_executor executor,
                                                                        const TlsClientOptions& tls,
                                                                        std::shared_ptr<x509_store_st> anchors,
                                                                        const TransportOptions& transport,
                                                                        const boost::asio::ip::udp::endpoint& local,
                                                                        const boost::asio::ip::udp::endpoint& remote,
                                                                        SendPacket send);
  // A server connection for a client's first packet; an error when the
  // packet does not start a connection (it is then dropped).
  [[nodiscard]] static std::expected<std::shared_ptr<Connection>, std::string> accept(
      boost::asio::any_io_executor executor, std::shared_ptr<ServerCredentials> credentials,
      std::vector<std::string> alpn, const TransportOptions& transport, const boost::asio::ip::udp::endpoint& local,
      const boost::asio::ip::udp::endpoint& remote, std::span<const std::uint8_t> first_packet, SendPacket send);

  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Replaces the handlers. What arrives while a handler is missing is kept
  // and handed to the next one set, in order, from a handler posted on the
  // executor (never inside set_events): stream bytes and resets while no
  // stream handler is set (the bytes' flow-control credit is granted only
  // then, so a peer can send at most one window's worth unread), up to `held_datagram_limit` datagrams (later ones are
  // dropped) and the connection's end. A server may send its first stream
  // bytes with the handshake, before the caller of connect_quic could set
  // its handlers.
  void set_events(Events events);
  static constexpr std::size_t held_datagram_limit = 64;
  // Starts the handshake (client) or answers the first packet (server).
  void start();
  void receive_packet(std::span<const std::uint8_t> packet);

  [[nodiscard]] std::expected<std::int64_t, std::string> open_bidi_stream();
  [[nodiscard]] std::expected<std::int64_t, std::string> open_uni_stream();
  // Queues bytes (and the end) on a stream: false when the connection or
  // the stream's sending side is gone.
  bool write_stream(std::int64_t stream, std::span<const std::uint8_t> data, bool fin = false);
  // Abandons a stream in both directions (RESET_STREAM and STOP_SENDING
  // with `application_error`); unsent bytes are dropped.
  void reset_stream(std::int64_t stream, std::uint64_t application_error);
  // Hands one datagram to the connection at once: false when the
  // connection is closed or the peer takes no datagram of this size.
  bool send_datagram(std::span<const std::uint8_t> payload);
  // Sends CONNECTION_CLOSE with an application error and ends.
  void close(std::uint64_t application_error, const std::string& reason);
  // Ends at once without a word to the peer: for a first flight that the
  // peer's address refused (ICMP port unreachable), where nothing would
  // read a CONNECTION_CLOSE and sending one only earns another refusal.
  void abandon(const std::string& reason) { finish(reason); }

  bool handshake_completed() const noexcept { return handshake_done_; }
  bool is_closed() const noexcept { return closed_; }
  const std::string& close_reason() const noexcept { return close_reason_; }
  std::string selected_alpn() const;

 private:
  struct OutStream {
    std::deque<std::vector<std::uint8_t>> chunks;  // stable storage until acknowledged
    std::uint64_t front_offset = 0;
    std::size_t send_chunk = 0;
    std::size_t send_pos = 0;
    bool fin = false;
    bool fin_sent = false;
  };
  struct Native;
  struct HeldStreamData {
    std::int64_t stream = 0;
    std::vector<std::uint8_t> data;
    bool fin = false;
    std::optional<std::uint64_t> reset;  // a reset, in its place behind the bytes before it
  };

  Connection(boost::asio::any_io_executor executor, SendPacket send);
  [[nodiscard]] std::expected<void, std::string> init_tls_client(const TlsClientOptions& tls,
                                                                   std::shared_ptr<x509_store_st> anchors);
  // 0, or GnuTLS's verification error with verify_failure_ saying why.
  int verify_server_chain();
  [[nodiscard]] std::expected<void, std::string> init_tls_server(const ServerCredentials& credentials,
                                                   const std::vector<std::string>& alpn);
  [[nodiscard]] std::expected<void, std::string> start_tls(bool server, void* credentials, const std::vector<std::string>& alpn);
  void send_close(const ngtcp2_connection_close_error& ccerr, const std::string& reason);
  [[nodiscard]] std::expected<std::int64_t, std::string> open_stream(bool bidirectional);
  void flush();
  void arm_timer();
  void on_timer();
  void fail(int liberr, const std::string& reason);
  void finish(const std::string& reason);
  void post_held_delivery();
  void deliver_held();
  std::string tls_failure_text(int liberr) const;
  std::string peer_close_text() const;

  // ngtcp2 callbacks (static trampolines in the source file reach these).
  friend struct CallbackAccess;

  boost::asio::any_io_executor executor_;
  SendPacket send_;
  Events events_;
  std::unique_ptr<Native> native_;
  boost::asio::steady_timer timer_;
  std::map<std::int64_t, OutStream> out_;
  std::deque<std::vector<std::uint8_t>> datagrams_;
  std::deque<HeldStreamData> held_stream_data_;
  std::deque<std::vector<std::uint8_t>> held_datagrams_;
  bool held_close_ = false;  // the end, not yet handed to a `closed` handler
  bool held_delivery_posted_ = false;
  bool in_io_ = false;
  bool handshake_done_ = false;
  bool closed_ = false;
  std::string close_reason_;
  std::shared_ptr<ServerCredentials> credentials_;
  std::vector<std::string> client_alpn_;
  std::vector<std::string> server_alpn_;
  std::string verify_name_;
  std::string verify_failure_;  // why the server's chain was refused
  std::vector<std::uint8_t> pending_first_;
};

// Events that call `target`'s on_handshake(), on_stream(id, data, fin),
// on_datagram(payload), on_closed(reason) and, where it has one,
// on_stream_reset(id, application_error) while it lives.
template <class T>
Connection::Events forward_events(const std::shared_ptr<T>& target) {
  std::weak_ptr<T> weak = target;
  return {.handshake_done =
              [weak] {
                if (auto t = weak.lock()) t->on_handshake();
              },
          .stream_data =
              [weak](std::int64_t id, std::span<const std::uint8_t> data, bool fin) {
                if (auto t = weak.lock()) t->on_stream(id, data, fin);
              },
          .datagram =
              [weak](std::span<const std::uint8_t> payload) {
                if (auto t = weak.lock()) t->on_datagram(payload);
              },
          .closed =
              [weak](const std::string& reason) {
                if (auto t = weak.lock()) t->on_closed(reason);
              },
          .stream_reset =
              [weak](std::int64_t id, std::uint64_t application_error) {
                if constexpr (requires(T& t) { t.on_stream_reset(id, application_error); }) {
                  if (auto t = weak.lock()) t->on_stream_reset(id, application_error);
                }
              }};
}

struct ClientAccess;

// A client connection with its own UDP socket. Destroying it closes the
// connection (CONNECTION_CLOSE, best effort) and the socket.
class Client {
 public:
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;
  Connection& connection() noexcept { return *connection_; }
  const std::shared_ptr<Connection>& connection_ptr() const noexcept { return connection_; }
  boost::asio::ip::udp::endpoint local_endpoint() const;

 private:
  friend struct ClientAccess;
  struct Link;
  Client() = default;
  std::shared_ptr<Link> link_;
  std::shared_ptr<Connection> connection_;
};

// Reads the trust anchors where they still have to be (tls.blocking),
// resolves `host` (host_lookups(): an IP literal at once), opens a UDP
// socket on an ephemeral port and completes the QUIC handshake before
// `deadline` on `time` ("connect timeout" after it). The server's chain is
// verified as it arrives ("certificate verification failed: ..."). Errors
// are texts: "endpoint: ..." when no local socket can be made, otherwise
// the resolver's ("resolve <host>: ..."), TLS's or the peer's reason.
[[nodiscard]] boost::asio::awaitable<std::expected<std::unique_ptr<Client>, std::string>> connect_quic(
    std::string host, std::uint16_t port, TlsClientOptions tls, TransportOptions transport, core::TimeSource& time,
    core::SteadyTime deadline);

}  // namespace lw::net::quic
