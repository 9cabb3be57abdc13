#include "lw/timesync/transport/websocket.hpp"

#include <deque>
#include <exception>
#include <mutex>
#include <string_view>

#include <openssl/ssl.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "lw/core/notify.hpp"
#include "lw/net/tls_roots.hpp"

namespace lw::timesync {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using asio::use_awaitable;
using namespace asio::experimental::awaitable_operators;
constexpr auto no_throw = asio::as_tuple(use_awaitable);

struct WsUrl {
  bool secure = false;
  std::string host;  // without brackets
  std::string port;
  std::string target;  // path and query, at least "/"
  bool host_is_ip = false;
};

std::optional<WsUrl> parse_ws_url(std::string_view url) {
  WsUrl out;
  if (url.starts_with("wss://")) {
    out.secure = true;
    url.remove_prefix(6);
  } else if (url.starts_with("ws://")) {
    url.remove_prefix(5);
  } else {
    return std::nullopt;
  }
  const std::size_t end = url.find_first_of("/?#");
  std::string_view authority = url.substr(0, end);
  std::string_view rest = end == std::string_view::npos ? std::string_view{} : url.substr(end);
  if (const std::size_t hash = rest.find('#'); hash != std::string_view::npos) rest = rest.substr(0, hash);
  if (authority.find('@') != std::string_view::npos) return std::nullopt;
  std::string_view host = authority, port;
  if (authority.starts_with('[')) {
    const std::size_t close = authority.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    host = authority.substr(1, close - 1);
    std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after[0] != ':') return std::nullopt;
      port = after.substr(1);
    }
  } else if (const std::size_t colon = authority.rfind(':'); colon != std::string_view::npos) {
    host = authority.substr(0, colon);
    port = authority.substr(colon + 1);
  }
  if (host.empty()) return std::nullopt;
  out.host = std::string(host);
  out.port = port.empty() ? (out.secure ? "443" : "80") : std::string(port);
  if (out.port.find_first_not_of("0123456789") != std::string::npos) return std::nullopt;
  out.target = rest.empty() || rest[0] != '/' ? "/" + std::string(rest) : std::string(rest);
  boost::system::error_code ec;
  asio::ip::make_address(out.host, ec);
  out.host_is_ip = !ec;
  return out;
}

// What the reader has taken from the stream, handed across strands.
class Inbox {
 public:
  void push(WsIncoming in) {
    {
      std::lock_guard guard(lock_);
      if (ended_) return;
      if (in.kind == WsIncoming::Kind::end) ended_ = true;
      items_.push_back(std::move(in));
    }
    notify_.notify_one();
  }

  std::optional<WsIncoming> try_pop() {
    std::lock_guard guard(lock_);
    if (!items_.empty()) {
      WsIncoming in = std::move(items_.front());
      items_.pop_front();
      return in;
    }
    if (ended_) return WsIncoming{WsIncoming::Kind::end, {}};
    return std::nullopt;
  }

  asio::awaitable<WsIncoming> pop(core::TimeSource& time, core::SteadyTime deadline) {
    for (;;) {
      if (std::optional<WsIncoming> in = try_pop()) co_return std::move(*in);
      if (time.steady_now() >= deadline) co_return WsIncoming{WsIncoming::Kind::timeout, {}};
      // A notification that loses to the deadline stays stored: nothing is lost.
      co_await (notify_.notified() || time.sleep_until(deadline));
    }
  }

 private:
  std::mutex lock_;
  std::deque<WsIncoming> items_;
  bool ended_ = false;
  core::Notify notify_;
};

using Strand = asio::strand<asio::any_io_executor>;
using PlainWs = websocket::stream<beast::tcp_stream>;
using SecureWs = websocket::stream<beast::ssl_stream<beast::tcp_stream>>;

template <class Ws>
struct Conn {
  static constexpr bool secure = std::is_same_v<Ws, SecureWs>;

  Conn(Strand s, std::unique_ptr<asio::ssl::context> c) : strand(s), ctx(std::move(c)), resolver(s), ws(make(s, ctx.get())) {}

  static Ws make(Strand s, asio::ssl::context* c) {
    if constexpr (secure) {
      return Ws(s, *c);
    } else {
      return Ws(s);
    }
  }

  // On the strand only.
  void close() {
    resolver.cancel();
    beast::get_lowest_layer(ws).close();
  }

  Strand strand;
  std::unique_ptr<asio::ssl::context> ctx;  // outlives the stream that uses it
  tcp::resolver resolver;
  Ws ws;
  Inbox inbox;
};

template <class Ws>
void close_on_strand(const std::shared_ptr<Conn<Ws>>& conn) {
  asio::dispatch(conn->strand, [conn] { conn->close(); });
}

// Runs on the connection's strand; nullopt on success, else the client's error text.
template <class Ws>
asio::awaitable<std::optional<std::string>> handshake(std::shared_ptr<Conn<Ws>> conn, WsUrl url) {
  auto [rec, results] = co_await conn->resolver.async_resolve(url.host, url.port, no_throw);
  if (rec) co_return rec.message();
  auto [cec, endpoint] = co_await beast::get_lowest_layer(conn->ws).async_connect(results, no_throw);
  if (cec) co_return cec.message();
  if constexpr (Conn<Ws>::secure) {
    auto& tls = conn->ws.next_layer();
    // SNI carries host names only; an IP literal is checked against the certificate's IP entries.
    if (!url.host_is_ip && !SSL_set_tlsext_host_name(tls.native_handle(), url.host.c_str())) {
      co_return std::string("cannot set the TLS server name");
    }
    tls.set_verify_mode(asio::ssl::verify_peer);
    tls.set_verify_callback(asio::ssl::host_name_verification(url.host));
    auto [tec] = co_await tls.async_handshake(asio::ssl::stream_base::client, no_throw);
    if (tec) co_return tec.message();
  }
  const std::string host_field =
      (url.host.find(':') != std::string::npos ? "[" + url.host + "]" : url.host) + ":" + url.port;
  auto [wec] = co_await conn->ws.async_handshake(host_field, url.target, no_throw);
  if (wec) co_return wec.message();
  co_return std::nullopt;
}

// Runs on the connection's strand until the stream ends.
template <class Ws>
asio::awaitable<void> read_loop(std::shared_ptr<Conn<Ws>> conn) {
  Conn<Ws>* raw = conn.get();
  conn->ws.control_callback([raw](websocket::frame_type kind, beast::string_view payload) {
    const WsIncoming::Kind k = kind == websocket::frame_type::ping   ? WsIncoming::Kind::ping
                               : kind == websocket::frame_type::pong ? WsIncoming::Kind::pong
                                                                     : WsIncoming::Kind::close;
    raw->inbox.push(WsIncoming{k, std::string(payload)});
  });
  for (;;) {
    beast::flat_buffer buffer;
    auto [ec, n] = co_await conn->ws.async_read(buffer, no_throw);
    if (ec) {
      conn->inbox.push(WsIncoming{WsIncoming::Kind::end, ec.message()});
      co_return;
    }
    conn->inbox.push(WsIncoming{conn->ws.got_binary() ? WsIncoming::Kind::binary : WsIncoming::Kind::text,
                                beast::buffers_to_string(buffer.data())});
  }
}

// Runs on the connection's strand, beside the reader.
template <class Ws>
asio::awaitable<bool> write_binary(std::shared_ptr<Conn<Ws>> conn, std::string data) {
  conn->ws.binary(true);
  auto [ec, n] = co_await conn->ws.async_write(asio::buffer(data), no_throw);
  co_return !ec;
}

template <class Ws>
class WsTransport final : public MessageTransport {
 public:
  explicit WsTransport(std::shared_ptr<Conn<Ws>> conn) : conn_(std::move(conn)) {}
  // The reader ends once the socket is closed; no close frame is sent.
  ~WsTransport() override { close_on_strand(conn_); }

  asio::awaitable<bool> send_binary(std::string_view payload) override {
    std::shared_ptr<Conn<Ws>> conn = conn_;
    co_return co_await asio::co_spawn(conn->strand, write_binary(conn, std::string(payload)), use_awaitable);
  }

  std::optional<WsIncoming> try_receive() override { return conn_->inbox.try_pop(); }

  asio::awaitable<WsIncoming> receive(core::TimeSource& time, core::SteadyTime deadline) override {
    std::shared_ptr<Conn<Ws>> conn = conn_;
    co_return co_await conn->inbox.pop(time, deadline);
  }

 private:
  std::shared_ptr<Conn<Ws>> conn_;
};

struct HandshakeOutcome {
  std::mutex lock;
  bool done = false;
  std::optional<std::string> error;
  core::Notify notify;

  bool is_done() {
    std::lock_guard guard(lock);
    return done;
  }
};

template <class Ws>
asio::awaitable<std::expected<TransportPtr, SyncTransportError>> connect_with_limit(
    std::shared_ptr<Conn<Ws>> conn, WsUrl url, std::chrono::nanoseconds limit, core::TimeSource& time) {
  const core::SteadyTime deadline = time.steady_now() + std::chrono::duration_cast<core::SteadyClock::duration>(limit);
  auto outcome = std::make_shared<HandshakeOutcome>();
  asio::co_spawn(conn->strand, handshake(conn, std::move(url)),
                 [outcome](std::exception_ptr e, std::optional<std::string> error) {
                   {
                     std::lock_guard guard(outcome->lock);
                     outcome->done = true;
                     outcome->error = e ? std::optional<std::string>("handshake failed") : std::move(error);
                   }
                   outcome->notify.notify_one();
                 });
  // Whatever ends this attempt other than success (a time-out, an error, the
  // caller abandoning it) closes the socket so the handshake cannot linger.
  struct CloseGuard {
    std::shared_ptr<Conn<Ws>> conn;
    bool armed = true;
    ~CloseGuard() {
      if (armed) close_on_strand(conn);
    }
  } guard{conn};

  while (!outcome->is_done()) {
    if (time.steady_now() >= deadline) {
      close_on_strand(conn);
      while (!outcome->is_done()) co_await outcome->notify.notified();
      co_return std::unexpected(SyncTransportError::connection_failed("connect timeout"));
    }
    co_await (outcome->notify.notified() || time.sleep_until(deadline));
  }
  std::optional<std::string> error;
  {
    std::lock_guard lock(outcome->lock);
    error = outcome->error;
  }
  if (error) co_return std::unexpected(SyncTransportError::connection_failed(*error));
  guard.armed = false;
  asio::co_spawn(conn->strand, read_loop(conn), [](std::exception_ptr e) {
    if (e) std::rethrow_exception(e);  // a fault, not a network error: let the runtime report it
  });
  co_return TransportPtr(std::make_unique<WsTransport<Ws>>(std::move(conn)));
}

}  // namespace

asio::awaitable<std::expected<TransportPtr, SyncTransportError>> open_websocket(std::string url,
                                                                                std::chrono::nanoseconds limit,
                                                                                core::TimeSource& time,
                                                                                WebSocketOptions options) {
  std::optional<WsUrl> parsed = parse_ws_url(url);
  if (!parsed) co_return std::unexpected(SyncTransportError::connection_failed("invalid WebSocket URL: " + url));
  Strand strand = asio::make_strand(co_await asio::this_coro::executor);
  if (!parsed->secure) {
    auto conn = std::make_shared<Conn<PlainWs>>(strand, nullptr);
    co_return co_await connect_with_limit(std::move(conn), std::move(*parsed), limit, time);
  }
  auto ctx = std::make_unique<asio::ssl::context>(asio::ssl::context::tls_client);
  const std::string_view roots = options.roots_pem ? std::string_view(*options.roots_pem) : net::builtin_roots_pem();
  boost::system::error_code ec;
  ctx->add_certificate_authority(asio::buffer(roots.data(), roots.size()), ec);
  if (ec) co_return std::unexpected(SyncTransportError::connection_failed("trust anchors: " + ec.message()));
  ctx->set_verify_mode(asio::ssl::verify_peer);
  auto conn = std::make_shared<Conn<SecureWs>>(strand, std::move(ctx));
  co_return co_await connect_with_limit(std::move(conn), std::move(*parsed), limit, time);
}

}  // namespace lw::timesync
