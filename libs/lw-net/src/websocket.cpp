// The only source that instantiates Beast's WebSocket stream.
#include "lw/net/websocket.hpp"

#include <algorithm>
#include <atomic>
#include <cassert>
#include <exception>
#include <mutex>
#include <optional>
#include <string_view>
#include <type_traits>

#include <openssl/ssl.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "lw/core/channel.hpp"
#include "lw/core/notify.hpp"
#include "lw/core/select.hpp"
#include "lw/core/strandless.hpp"
#include "lw/core/task.hpp"
#include "lw/log/log.hpp"
#include "lw/log/supervise.hpp"
#include "lw/net/resolve.hpp"
#include "lw/net/url.hpp"
#include "openssl_roots.hpp"

namespace lw::net {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using asio::use_awaitable;
constexpr auto no_throw = asio::as_tuple(use_awaitable);

using Strand = core::TaskStrand;
using PlainWs = websocket::stream<beast::tcp_stream>;
using SecureWs = websocket::stream<beast::ssl_stream<beast::tcp_stream>>;

constexpr std::string_view kWebSocketLogTarget = "lw_net::websocket";
constexpr std::string_view kReaderTaskName = "WebSocket reader";

constexpr std::size_t max_ping_payload = 125;
constexpr std::size_t max_close_reason = 123;

// What the reader hands the owner, across strands: a channel of events.
// Data messages keep it at `capacity` events: the reader waits for room
// before each read. Control frames arrive inside a read and cannot wait;
// they may use a second `capacity` of room, beyond which they are dropped
// and counted. The owner's receiver closes it when the owner goes.
struct ReaderEnd {
  core::Sender<WebSocketEvent> events;
  std::size_t capacity;
  core::Notify room;  // the owner took an event, or went

  // Waits until fewer than `capacity` events wait; false once the owner has gone.
  asio::awaitable<bool> wait_for_room() {
    for (;;) {
      if (events.is_closed()) co_return false;
      if (events.size() < capacity) co_return true;
      auto drained = room.notified();
      co_await std::move(drained);
    }
  }
  // A data message or the end, always taken (dropped once the owner has gone).
  void push(WebSocketEvent event) { events.try_send(std::move(event)); }
  // A control frame; false when it was dropped.
  bool push_control(WebSocketEvent event) {
    if (events.size() >= 2 * capacity) return false;
    events.try_send(std::move(event));
    return true;
  }
};

// The end a faulted reader leaves in the inbox, after its log line.
WebSocketEvent reader_fault_end(const core::TaskFailure& fault) {
  log::log_part_failure(kWebSocketLogTarget, kReaderTaskName, fault, "its connection ends");
  return {WebSocketEvent::Kind::end, std::string(kReaderTaskName) + " failed: " + fault.what(), 0};
}

struct Outgoing {
  enum class Kind { text, binary, ping, close } kind;
  std::string data;
  std::uint16_t close_code = 0;
};

// What every connection offers the public object, whatever its stream type.
class Connection {
 public:
  Connection(Strand strand, std::shared_ptr<ReaderEnd> reader) : strand_(std::move(strand)), reader_(std::move(reader)) {}
  virtual ~Connection() = default;

  // On the strand: writes one frame after the writes queued before it.
  virtual asio::awaitable<bool> write(Outgoing out) = 0;
  // On the strand: ends every pending operation and closes the socket.
  virtual void shut() = 0;
  // On the strand: TCP_NODELAY as the socket reports it.
  virtual bool no_delay_set() = 0;

  const Strand& strand() const { return strand_; }
  void shut_on_strand(std::shared_ptr<Connection> self) {
    asio::dispatch(strand_, [self = std::move(self)] { self->shut(); });
  }
  std::uint64_t dropped_control_frames() const { return dropped_control_.load(std::memory_order_relaxed); }

 protected:
  Strand strand_;
  std::shared_ptr<ReaderEnd> reader_;
  std::atomic<std::uint64_t> dropped_control_{0};
  // Beast allows one write at a time; on the strand only.
  bool writing_ = false;
  core::Notify write_free_;
};

template <class Ws>
class Conn final : public Connection {
 public:
  static constexpr bool secure = std::is_same_v<Ws, SecureWs>;

  Conn(Strand strand, std::shared_ptr<ReaderEnd> reader, std::shared_ptr<asio::ssl::context> ctx)
      : Connection(strand, std::move(reader)), ctx_(std::move(ctx)), tcp_(std::in_place, strand) {}

  // The TCP stream, before the connect and under the WebSocket after it.
  beast::tcp_stream& tcp() { return ws_ ? beast::get_lowest_layer(*ws_) : *tcp_; }
  // Once the TCP connect has succeeded: the WebSocket stream, and its TLS
  // layer, over it. A connect the port refuses (every few seconds while the
  // service is away) builds neither.
  void connected() {
    beast::tcp_stream stream = std::move(*tcp_);
    // Should the layers fail to build (no memory for the TLS state), the
    // socket goes with them and nothing is left to shut.
    tcp_.reset();
    if constexpr (secure) {
      ws_.emplace(std::move(stream), *ctx_);
    } else {
      ws_.emplace(std::move(stream));
    }
  }
  // After connected().
  Ws& ws() { return *ws_; }

  // Before the read loop starts: the limit and what a message over it does.
  void set_oversized(std::size_t limit, WebSocketOptions::Oversized policy) {
    limit_ = limit;
    skip_ = policy == WebSocketOptions::Oversized::skip;
  }

  bool no_delay_set() override {
    tcp::no_delay option;
    beast::error_code ec;
    tcp().socket().get_option(option, ec);
    return !ec && option.value();
  }

  void shut() override {
    if (!ws_ && !tcp_) return;
    beast::error_code ignored;
    // Only a connected socket has a peer to tell.
    if (ws_) tcp().socket().shutdown(tcp::socket::shutdown_both, ignored);
    tcp().close();
  }

  asio::awaitable<bool> write(Outgoing out) override {
    while (writing_) {
      auto freed = write_free_.notified();
      co_await std::move(freed);
    }
    // Whatever ends this write (also a cancellation) lets the next one go.
    struct Turn {
      Conn* conn;
      explicit Turn(Conn* c) : conn(c) { conn->writing_ = true; }
      ~Turn() {
        conn->writing_ = false;
        conn->write_free_.notify_one();
      }
    } turn(this);
    beast::error_code ec;
    switch (out.kind) {
      case Outgoing::Kind::text:
      case Outgoing::Kind::binary: {
        ws_->binary(out.kind == Outgoing::Kind::binary);
        auto [wec, n] = co_await ws_->async_write(asio::buffer(out.data), no_throw);
        ec = wec;
        break;
      }
      case Outgoing::Kind::ping: {
        websocket::ping_data payload(out.data.data(), out.data.size());
        auto [pec] = co_await ws_->async_ping(payload, no_throw);
        ec = pec;
        break;
      }
      case Outgoing::Kind::close: {
        websocket::close_reason reason(static_cast<websocket::close_code>(out.close_code), out.data);
        auto [cec] = co_await ws_->async_close(reason, no_throw);
        ec = cec;
        break;
      }
    }
    co_return !ec;
  }

  // On the strand until the stream ends.
  asio::awaitable<void> read_loop([[maybe_unused]] std::shared_ptr<Conn> self) {  // `self` keeps it alive
    ws_->control_callback([this](websocket::frame_type kind, beast::string_view payload) {
      WebSocketEvent event;
      event.data = std::string(payload);
      switch (kind) {
        case websocket::frame_type::ping: event.kind = WebSocketEvent::Kind::ping; break;
        case websocket::frame_type::pong: event.kind = WebSocketEvent::Kind::pong; break;
        case websocket::frame_type::close:
          event.kind = WebSocketEvent::Kind::close;
          event.data = std::string(ws_->reason().reason.data(), ws_->reason().reason.size());
          event.close_code = peer_close_code();
          break;
      }
      // Inside a read: waiting here is impossible.
      if (!reader_->push_control(std::move(event))) {
        dropped_control_.fetch_add(1, std::memory_order_relaxed);
      }
    });
    for (;;) {
      // Back-pressure: no read while the owner has a full inbox.
      auto waiting = reader_->wait_for_room();
      if (!co_await std::move(waiting)) co_return;
      auto reading = skip_ ? read_in_parts() : read_whole();
      std::optional<WebSocketEvent> event = co_await std::move(reading);
      if (!event) co_return;
      reader_->push(std::move(*event));
    }
  }

 private:
  WebSocketEvent::Kind message_kind() const {
    return ws_->got_binary() ? WebSocketEvent::Kind::binary : WebSocketEvent::Kind::text;
  }

  // One message; Beast ends the connection on one over the limit. Nullopt
  // once the stream has ended (its end is in the inbox).
  asio::awaitable<std::optional<WebSocketEvent>> read_whole() {
    beast::flat_buffer buffer;
    auto [ec, n] = co_await ws_->async_read(buffer, no_throw);
    if (ec) {
      reader_->push(ending(ec));
      co_return std::nullopt;
    }
    co_return WebSocketEvent{message_kind(), beast::buffers_to_string(buffer.data()), 0};
  }

  // One message read in parts; one over the limit is let go as soon as it
  // passes it and the rest is read and discarded, so no more than
  // limit_ + kReadPart bytes of it are ever held.
  asio::awaitable<std::optional<WebSocketEvent>> read_in_parts() {
    beast::flat_buffer buffer;
    std::uint64_t total = 0;
    bool over = false;
    do {
      auto [ec, n] = co_await ws_->async_read_some(buffer, kReadPart, no_throw);
      if (ec) {
        reader_->push(ending(ec));
        co_return std::nullopt;
      }
      total += n;
      if (!over && total > limit_) {
        over = true;
        buffer = beast::flat_buffer();  // gives the memory back, not only the bytes
      }
      if (over) buffer.consume(buffer.size());
    } while (!ws_->is_message_done());
    if (!over) co_return WebSocketEvent{message_kind(), beast::buffers_to_string(buffer.data()), 0};
    WebSocketEvent skipped{WebSocketEvent::Kind::oversized, ws_->got_binary() ? "binary" : "text", 0};
    skipped.size = total;
    co_return skipped;
  }

  // A close frame without a code reads as 1005 (RFC 6455 7.1.5).
  std::uint16_t peer_close_code() const {
    const auto code = static_cast<std::uint16_t>(ws_->reason().code);
    return code == 0 ? ws_close::no_status : code;
  }

  WebSocketEvent ending(const beast::error_code& ec) {
    if (ec == websocket::error::message_too_big) return {WebSocketEvent::Kind::end, "message too big", ws_close::too_big};
    if (ec == websocket::error::closed) {
      return {WebSocketEvent::Kind::end, "closed", peer_close_code()};
    }
    return {WebSocketEvent::Kind::end, ec.message(), 0};
  }

  std::shared_ptr<asio::ssl::context> ctx_;  // outlives the stream that uses it
  std::optional<beast::tcp_stream> tcp_;     // until connected()
  std::optional<Ws> ws_;                     // from connected()
  std::size_t limit_ = 0;
  bool skip_ = false;
};

// A write that keeps its connection alive until it ends.
asio::awaitable<bool> write_holding(std::shared_ptr<Connection> c, Outgoing out) {
  auto writing = c->write(std::move(out));
  co_return co_await std::move(writing);
}

// Runs `task` on `strand` as a task of its own and waits for it until
// `deadline` on `time`: nullopt when the deadline came first, and the task
// then runs on unobserved, releasing what it holds when it ends. A fault of
// the task reaches the waiter.
template <class T>
asio::awaitable<std::optional<T>> run_until(Strand strand, asio::awaitable<T> task, core::TimeSource& time,
                                            core::SteadyTime deadline) {
  core::Task<T> running = core::spawn_on(std::move(strand), std::move(task));
  auto waiting = core::select<"ended", "expired">(core::on_join(running), core::on_deadline(time, deadline));
  auto woke = co_await std::move(waiting);
  if (woke.template is<"expired">()) co_return std::nullopt;
  co_return core::value_or_rethrow(std::move(woke.template get<"ended">()));
}

asio::awaitable<ResolveResult> system_resolve(std::string host, std::uint16_t port) {
  auto resolving = host_lookups().resolve(std::move(host));
  AddressesResult addresses = co_await std::move(resolving);
  if (!addresses) co_return std::unexpected(std::move(addresses.error()));
  std::vector<tcp::endpoint> out;
  out.reserve(addresses->size());
  for (const asio::ip::address& a : *addresses) out.emplace_back(a, port);
  co_return out;
}

bool valid_field_text(std::string_view text) { return text.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos; }

using OpenError = std::optional<WebSocketError>;
using Phase = WebSocketError::Phase;

// The step an open has reached, told by the handshake (on its strand) to the
// waiter (on the caller's), which times each step from when it sees it begin.
// The handshake never reads the caller's clock: it may outlive the wait.
struct OpenProgress {
  std::mutex lock;
  Phase phase = Phase::connect;  // the handshake begins at the connect: the name is resolved before it
  core::Notify changed;

  void enter(Phase next) {
    {
      std::lock_guard guard(lock);
      phase = next;
    }
    changed.notify_one();
  }
  Phase current() {
    std::lock_guard guard(lock);
    return phase;
  }
};

WebSocketError failure(Phase phase, std::string text) {
  WebSocketError error{WebSocketError::Kind::failed, std::move(text)};
  error.phase = phase;
  return error;
}

// On the connection's strand: connect to the resolved `endpoints`, TLS,
// upgrade.
template <class Ws>
asio::awaitable<OpenError> handshake(std::shared_ptr<Conn<Ws>> conn, Url url, WebSocketOptions options,
                                     std::shared_ptr<OpenProgress> progress,
                                     std::vector<tcp::endpoint> endpoints) {
  auto [cec, endpoint] = co_await conn->tcp().async_connect(endpoints, no_throw);
  if (cec) co_return failure(Phase::connect, cec.message());
  conn->connected();
  auto& tcp_stream = conn->tcp();
  // Frames leave at once rather than after the peer's acknowledgement of the
  // one before. A socket that refuses the option still works, only later.
  beast::error_code nodelay_ec;
  tcp_stream.socket().set_option(tcp::no_delay(true), nodelay_ec);

  progress->enter(Phase::handshake);
  if constexpr (Conn<Ws>::secure) {
    auto& tls = conn->ws().next_layer();
    // SNI carries host names only; an IP literal is checked against the certificate's IP entries.
    if (!url.host_is_ip && !SSL_set_tlsext_host_name(tls.native_handle(), url.host.c_str())) {
      co_return failure(Phase::handshake, "cannot set the TLS server name");
    }
    tls.set_verify_mode(asio::ssl::verify_peer);
    tls.set_verify_callback(asio::ssl::host_name_verification(url.host));
    auto [tec] = co_await tls.async_handshake(asio::ssl::stream_base::client, no_throw);
    if (tec) co_return failure(Phase::handshake, tec.message());
  }

  conn->ws().set_option(websocket::stream_base::decorator(
      [agent = options.user_agent, headers = options.headers](websocket::request_type& request) {
        request.set(http::field::user_agent, agent);
        for (const auto& [name, value] : headers) request.set(name, value);
      }));
  // Skipping reads every message in parts and checks the limit itself; 0
  // lifts Beast's own limit (16 MiB by default) so that it never ends the
  // connection instead.
  const bool skip = options.oversized == WebSocketOptions::Oversized::skip;
  conn->ws().read_message_max(skip ? 0 : options.read_message_max);
  conn->set_oversized(options.read_message_max, options.oversized);
  websocket::response_type response;
  const std::string host_field = url.host_field();
  const std::string target = url.target();
  auto [wec] = co_await conn->ws().async_handshake(response, host_field, target, no_throw);
  if (wec == websocket::error::upgrade_declined) {
    const unsigned status = response.result_int();
    WebSocketError declined{WebSocketError::Kind::declined,
                            "WebSocket upgrade declined with HTTP " + std::to_string(status), status, {}};
    for (const auto& field : response) {
      declined.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
    }
    declined.phase = Phase::handshake;
    co_return declined;
  }
  if (wec) co_return failure(Phase::handshake, wec.message());
  co_return std::nullopt;
}

// A TLS client context that verifies peers against `roots`.
std::shared_ptr<asio::ssl::context> client_context(const detail::RootStore& roots) {
  auto ctx = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_client);
  SSL_CTX_set1_cert_store(ctx->native_handle(), roots.get());
  ctx->set_verify_mode(asio::ssl::verify_peer);
  return ctx;
}

// The built-in roots' context, made on the first secure open and shared by
// every later one: making a context costs more than the connect it serves
// (OpenSSL looks up its providers' algorithms anew), and the clock races its
// endpoints every few seconds for as long as the service is away. Every
// setting a connection needs of its own (the server name, the name check) is
// made on its own TLS stream, never on the shared context.
std::shared_ptr<asio::ssl::context> builtin_client_context(const detail::RootStore& roots) {
  static std::mutex lock;
  static std::shared_ptr<asio::ssl::context> shared;
  std::lock_guard guard(lock);
  if (!shared) shared = client_context(roots);
  return shared;
}

}  // namespace

struct WebSocket::Impl {
  Impl(std::shared_ptr<Connection> c, core::Receiver<WebSocketEvent> e, std::shared_ptr<ReaderEnd> r,
       core::Task<void> reading, core::TimeSource& t)
      : conn(std::move(c)), events(std::move(e)), reader(std::move(r)), reading(std::move(reading)), time(t) {}
  // No close frame: the reader ends once the socket is closed. What waits
  // is let go at once, not when the reader ends.
  ~Impl() {
    events.close();
    while (events.try_recv()) {
    }
    reader->room.notify_one();
    conn->shut_on_strand(conn);
  }

  // After `end`, that `end` again.
  std::optional<WebSocketEvent> try_receive() {
    if (ended) return ended;
    return taken(events.try_recv());
  }
  // An event taken from the channel: the reader may have room again.
  std::optional<WebSocketEvent> taken(std::optional<WebSocketEvent> event) {
    if (!event) return event;
    reader->room.notify_one();
    if (event->kind == WebSocketEvent::Kind::end) ended = event;
    return event;
  }

  // The write runs on the strand as a task of its own that the caller only
  // observes: Boost 1.81's co_spawn forwards a caller's cancellation to the
  // strand after the spawned write may already have freed its signal. A
  // cancelled caller stops waiting and shuts the connection (as a cancelled
  // Beast write would leave it), so the write ends promptly.
  asio::awaitable<bool> write(Outgoing out) {
    std::shared_ptr<Connection> c = conn;
    // The spawned write holds the connection, so a caller that stops waiting
    // cannot free it under the write.
    auto writing = write_holding(c, std::move(out));
    core::Task<bool> task = core::spawn_on(c->strand(), std::move(writing));
    auto joining = task.join();
    std::expected<bool, core::TaskFailure> written;
    bool cancelled = false;
    try {
      written = co_await std::move(joining);
    } catch (const boost::system::system_error&) {
      cancelled = true;
    }
    if (cancelled) {
      c->shut_on_strand(c);
      throw boost::system::system_error(asio::error::operation_aborted);
    }
    co_return core::value_or_rethrow(std::move(written));
  }

  std::shared_ptr<Connection> conn;
  core::Receiver<WebSocketEvent> events;
  std::shared_ptr<ReaderEnd> reader;
  // The reader's task (run_reader), whose end is the stream's end in
  // `events`: nothing to join; it ends once the connection is shut.
  core::Task<void> reading;
  core::TimeSource& time;
  std::optional<WebSocketEvent> ended;
};

Resolver system_resolver() { return [](std::string host, std::uint16_t port) { return system_resolve(std::move(host), port); }; }

WebSocket::WebSocket(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
WebSocket::WebSocket(WebSocket&&) noexcept = default;
WebSocket& WebSocket::operator=(WebSocket&&) noexcept = default;
WebSocket::~WebSocket() = default;

asio::awaitable<bool> WebSocket::send_text(std::string payload) {
  std::shared_ptr<Impl> impl = impl_;
  auto writing = impl->write(Outgoing{Outgoing::Kind::text, std::move(payload)});
  co_return co_await std::move(writing);
}

asio::awaitable<bool> WebSocket::send_binary(std::string payload) {
  std::shared_ptr<Impl> impl = impl_;
  auto writing = impl->write(Outgoing{Outgoing::Kind::binary, std::move(payload)});
  co_return co_await std::move(writing);
}

asio::awaitable<bool> WebSocket::ping(std::string payload) {
  if (payload.size() > max_ping_payload) co_return false;
  std::shared_ptr<Impl> impl = impl_;
  auto writing = impl->write(Outgoing{Outgoing::Kind::ping, std::move(payload)});
  co_return co_await std::move(writing);
}

asio::awaitable<bool> WebSocket::close(std::uint16_t code, std::string reason, core::SteadyTime deadline) {
  if (reason.size() > max_close_reason) co_return false;
  std::shared_ptr<Impl> impl = impl_;
  std::shared_ptr<Connection> conn = impl->conn;
  auto closing = conn->write(Outgoing{Outgoing::Kind::close, std::move(reason), code});
  auto waiting = run_until(conn->strand(), std::move(closing), impl->time, deadline);
  std::optional<bool> closed = co_await std::move(waiting);
  if (!closed) conn->shut_on_strand(conn);
  co_return closed.value_or(false);
}

std::optional<WebSocketEvent> WebSocket::try_receive() { return impl_->try_receive(); }

asio::awaitable<std::optional<WebSocketEvent>> WebSocket::receive(core::SteadyTime deadline) {
  std::shared_ptr<Impl> impl = impl_;
  for (;;) {
    if (std::optional<WebSocketEvent> ready = impl->try_receive()) co_return ready;
    if (impl->time.steady_now() >= deadline) co_return std::nullopt;
    // An event stays in the channel unless its branch is the one returned.
    auto waiting =
        core::select<"event", "expired">(core::on_recv(impl->events), core::on_deadline(impl->time, deadline));
    auto woke = co_await std::move(waiting);
    if (woke.is<"event">()) {
      // Never empty: the owner holds the reader's end, and with it a sender.
      assert(woke.get<"event">().has_value());
      co_return impl->taken(std::move(woke.get<"event">()));
    }
  }
}

std::uint64_t WebSocket::dropped_control_frames() const noexcept { return impl_->conn->dropped_control_frames(); }

namespace {
asio::awaitable<bool> read_no_delay(std::shared_ptr<Connection> conn) { co_return conn->no_delay_set(); }
}  // namespace

asio::awaitable<bool> WebSocket::no_delay() {
  std::shared_ptr<Connection> conn = impl_->conn;
  auto reading = read_no_delay(conn);
  core::Task<bool> task = core::spawn_on(conn->strand(), std::move(reading));
  auto joining = task.join();
  std::expected<bool, core::TaskFailure> set = co_await std::move(joining);
  co_return core::value_or_rethrow(std::move(set));
}

namespace {

// The reader belongs to the connection: its read loop runs as a task on the
// connection's strand, and a fault in it (a bug, not a network error) is
// logged with its name and ends this stream, whose owner sees the end and
// decides; it never escapes into the runtime's threads, where it would skip
// the program's shutdown.
template <class Ws>
asio::awaitable<void> run_reader(std::shared_ptr<Conn<Ws>> conn, std::shared_ptr<ReaderEnd> reader) {
  auto reading = conn->read_loop(conn);
  core::Task<void> loop = core::spawn_on(conn->strand(), std::move(reading));
  auto joining = loop.join();
  const std::expected<void, core::TaskFailure> ended = co_await std::move(joining);
  if (!ended && ended.error().threw()) reader->push(reader_fault_end(ended.error()));
}

template <class Ws>
asio::awaitable<std::expected<WebSocket, WebSocketError>> open_on(Strand strand, std::shared_ptr<asio::ssl::context> ctx,
                                                                 Url url, core::TimeSource& time,
                                                                 WebSocketOptions options) {
  const core::SteadyTime deadline =
      time.steady_now() + std::chrono::duration_cast<core::SteadyClock::duration>(options.open_limit);
  if (!options.resolver) options.resolver = system_resolver();
  // The name first, timed by the open's own deadline: an attempt whose
  // lookup fails (on a box with no network, every attempt, from the
  // lookups' memory) builds no connection and no TLS state. A task of its
  // own, abandoned at the deadline: a resolver need not end when cancelled.
  struct AbortGuard {
    core::Task<ResolveResult> task;
    ~AbortGuard() {
      if (!task.is_finished()) task.abort();
    }
  } resolving{core::spawn_on(strand, options.resolver(url.host, *url.port_or_default()))};
  auto resolved = co_await core::select<"resolved", "expired">(core::on_join(resolving.task),
                                                               core::on_deadline(time, deadline));
  if (resolved.template is<"expired">()) {
    WebSocketError timed_out{WebSocketError::Kind::timeout, "connect timeout"};
    timed_out.phase = Phase::resolve;
    co_return std::unexpected(std::move(timed_out));
  }
  ResolveResult endpoints = core::value_or_rethrow(std::move(resolved.template get<"resolved">()));
  if (!endpoints) co_return std::unexpected(failure(Phase::resolve, std::move(endpoints.error())));

  auto [events_tx, events_rx] = core::Channel<WebSocketEvent>::unbounded();
  auto reader = std::make_shared<ReaderEnd>(
      ReaderEnd{std::move(events_tx), std::max<std::size_t>(options.inbox_capacity, 1), core::Notify()});
  auto conn = std::make_shared<Conn<Ws>>(strand, reader, std::move(ctx));

  // Whatever ends this attempt other than success (the deadline, an error,
  // the caller abandoning it) cancels and closes it without waiting for it.
  struct ShutGuard {
    std::shared_ptr<Conn<Ws>> conn;
    core::Task<OpenError> opening;
    bool armed = true;
    ~ShutGuard() {
      if (!armed) return;
      if (opening.valid()) opening.abort();
      conn->shut_on_strand(conn);
    }
  } guard{conn, {}};

  const auto connect_limit = options.connect_limit;
  const auto handshake_limit = options.handshake_limit;
  auto progress = std::make_shared<OpenProgress>();
  auto opening = handshake(conn, std::move(url), std::move(options), progress, std::move(*endpoints));
  guard.opening = core::spawn_on(strand, std::move(opening));
  // Each step is timed from when the waiter sees it begin, and never past the
  // open's own deadline.
  Phase seen = Phase::connect;
  core::SteadyTime step_started = time.steady_now();
  OpenError opened;
  for (;;) {
    if (guard.opening.is_finished()) {
      opened = core::value_or_rethrow(guard.opening.take_result());
      break;
    }
    if (const Phase now_in = progress->current(); now_in != seen) {
      seen = now_in;
      step_started = time.steady_now();
    }
    const auto& step_limit = seen == Phase::connect ? connect_limit : seen == Phase::handshake ? handshake_limit
                                                                                                 : std::nullopt;
    core::SteadyTime until = deadline;
    if (step_limit) until = std::min(until, step_started + std::chrono::duration_cast<core::SteadyClock::duration>(*step_limit));
    if (time.steady_now() >= until) {
      WebSocketError timed_out{WebSocketError::Kind::timeout, "connect timeout"};
      timed_out.phase = seen;
      co_return std::unexpected(std::move(timed_out));
    }
    auto waiting = core::select<"ended", "moved_on", "expired">(
        core::on_join(guard.opening), core::on_notified(progress->changed), core::on_deadline(time, until));
    co_await std::move(waiting);
  }
  if (opened) co_return std::unexpected(std::move(*opened));

  guard.armed = false;
  auto reading = run_reader(conn, reader);
  core::Task<void> reader_task = core::spawn_on(strand, std::move(reading));
  co_return WebSocket(std::make_shared<WebSocket::Impl>(std::move(conn), std::move(events_rx), std::move(reader),
                                                        std::move(reader_task), time));
}

}  // namespace

asio::awaitable<std::expected<WebSocket, WebSocketError>> open_websocket(std::string url, core::TimeSource& time,
                                                                       WebSocketOptions options) {
  const auto invalid_url = [&url] {
    return std::unexpected(WebSocketError{WebSocketError::Kind::invalid_url, "invalid WebSocket URL: " + url_for_log(url)});
  };
  std::expected<Url, UrlError> parsed = parse_url(url);
  if (!parsed || (parsed->scheme != "ws" && parsed->scheme != "wss") || parsed->user_info) co_return invalid_url();
  for (const auto& [name, value] : options.headers) {
    if (name.empty() || !valid_field_text(name) || !valid_field_text(value)) {
      co_return std::unexpected(
          WebSocketError{WebSocketError::Kind::invalid_request, "invalid header field: " + name});
    }
  }

  Strand strand = core::make_task_strand(co_await asio::this_coro::executor);
  if (parsed->scheme == "ws") {
    auto opening = open_on<PlainWs>(strand, nullptr, std::move(*parsed), time, std::move(options));
    co_return co_await std::move(opening);
  }
  // The built-in store is parsed once for the process (off this thread) and
  // shared by reference; only a caller's own roots are parsed per connection.
  core::BlockingPool& pool = options.blocking != nullptr ? *options.blocking : core::default_blocking_pool();
  const bool builtin = !options.roots_pem;
  auto reading = detail::trust_anchors(options.roots_pem, pool);
  std::expected<detail::RootStore, std::string> roots = co_await std::move(reading);
  if (!roots) co_return std::unexpected(WebSocketError{WebSocketError::Kind::failed, "trust anchors: " + roots.error()});
  std::shared_ptr<asio::ssl::context> ctx = builtin ? builtin_client_context(*roots) : client_context(*roots);
  auto opening = open_on<SecureWs>(strand, std::move(ctx), std::move(*parsed), time, std::move(options));
  co_return co_await std::move(opening);
}

}  // namespace lw::net
