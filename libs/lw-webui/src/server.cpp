// The web UI's listener and HTTP/1.1 server. The only source that includes
// Beast: requests and replies cross into the router as the plain values of
// http.hpp.
#include "lw/webui/server.hpp"

#include <sys/resource.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <span>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>

#include "lw/config/save.hpp"
#include "lw/core/task.hpp"
#include "lw/core/text.hpp"
#include "lw/core/unicode.hpp"
#include "lw/log/log.hpp"

namespace lw::webui {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

struct WebListener::Impl {
  tcp::acceptor acceptor;
  SocketAddress address;
};

namespace {

constexpr std::string_view kServerTarget = "lw_webui";
constexpr int kOrdinaryBacklog = 128;
constexpr int kDualStackBacklog = 1024;
constexpr auto kIdleTimeout = std::chrono::seconds(60);
constexpr auto no_throw = asio::as_tuple(asio::use_awaitable);

BindError bind_error(const boost::system::error_code& ec) {
  return BindError{std::error_code(ec.value(), std::system_category()), ec.message()};
}

tcp::endpoint endpoint_of(const SocketAddress& address) {
  return tcp::endpoint(asio::ip::make_address(address.ip), address.port);
}

// Linux lets SO_REUSEADDR listeners bind next to TIME_WAIT connections but
// never next to another listener; Windows would let a second listener take
// the port, so there the socket asks for exclusive use instead.
void set_reuse(tcp::acceptor& acceptor, boost::system::error_code& ec) {
#ifdef _WIN32
  BOOL on = TRUE;
  if (::setsockopt(acceptor.native_handle(), SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&on),
                   sizeof on) != 0)
    ec = boost::system::error_code(WSAGetLastError(), boost::asio::error::get_system_category());
#else
  acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
#endif
}

// The runtime's ordinary listener: a socket of the address's family, bound
// and listening.
std::expected<tcp::acceptor, boost::system::error_code> ordinary_listener(const asio::any_io_executor& ex,
                                                                         const tcp::endpoint& endpoint,
                                                                         int backlog) {
  tcp::acceptor acceptor(ex);
  boost::system::error_code ec;
  acceptor.open(endpoint.protocol(), ec);
  if (!ec) set_reuse(acceptor, ec);
  if (!ec) acceptor.bind(endpoint, ec);
  if (!ec) acceptor.listen(backlog, ec);
  if (ec) return std::unexpected(ec);
  return acceptor;
}

// The dual-stack socket up to its bind.
std::expected<tcp::acceptor, boost::system::error_code> bound_dual_stack(const asio::any_io_executor& ex,
                                                                        const tcp::endpoint& endpoint) {
  tcp::acceptor acceptor(ex);
  boost::system::error_code ec;
  acceptor.open(tcp::v6(), ec);
  if (!ec) acceptor.set_option(asio::ip::v6_only(false), ec);
  if (!ec) set_reuse(acceptor, ec);
  if (!ec) acceptor.bind(endpoint, ec);
  if (ec) return std::unexpected(ec);
  return acceptor;
}

std::optional<std::string> environment_web_bind() {
  const char* value = std::getenv("LW_WEB_BIND");
  if (value == nullptr) return std::nullopt;
  return core::to_valid_utf8(value);
}

WebListener make_listener(tcp::acceptor acceptor, SocketAddress address) {
  return WebListener(std::make_unique<WebListener::Impl>(WebListener::Impl{std::move(acceptor), std::move(address)}));
}

// ---- serving ----

using Steady = std::chrono::steady_clock;

struct Connection {
  explicit Connection(tcp::socket socket) : stream(std::move(socket)) {}
  beast::tcp_stream stream;
  bool busy = false;             // on the strand only
  // Guarded by ServerShared::mutex.
  asio::any_io_executor strand;  // set once the connection's task runs
  bool awaiting_headers = true;  // no complete request header since it opened or its last reply
  Steady::time_point since = Steady::now();
  bool evicted = false;
};

struct ServerShared {
  std::mutex mutex;
  bool stopping = false;                              // guarded by mutex
  std::vector<std::shared_ptr<Connection>> open;      // guarded by mutex; the cap counts these
};

Request to_request(const http::request<http::string_body>& message) {
  Request request;
  request.method = std::string(message.method_string());
  request.target = std::string(message.target());
  for (const auto& field : message) request.headers.push_back({std::string(field.name_string()), std::string(field.value())});
  request.body = message.body();
  return request;
}

http::response<http::string_body> to_message(const Response& response, unsigned version, bool keep_alive) {
  http::response<http::string_body> message{static_cast<http::status>(response.status), version};
  for (const Header& h : response.headers) message.insert(h.name, h.value);
  message.body() = response.body;
  message.keep_alive(keep_alive);
  message.prepare_payload();
  return message;
}

bool stopping(ServerShared& shared) {
  std::lock_guard lock(shared.mutex);
  return shared.stopping;
}

// Closes the connection that has waited longest for request headers, to make
// room for a new one, and gives it; null when every open connection is
// handling a request. Such a connection has sent nothing the page needs
// answered (an idle keep-alive connection is reopened by the browser at
// once).
std::shared_ptr<Connection> evict_oldest_waiting(ServerShared& shared) {
  std::shared_ptr<Connection> oldest;
  asio::any_io_executor strand;
  {
    std::lock_guard lock(shared.mutex);
    auto it = std::min_element(shared.open.begin(), shared.open.end(), [](const auto& a, const auto& b) {
      if (a->awaiting_headers != b->awaiting_headers) return a->awaiting_headers;
      return a->since < b->since;
    });
    if (it == shared.open.end() || !(*it)->awaiting_headers) return nullptr;
    oldest = *it;
    oldest->evicted = true;
    strand = oldest->strand;
    shared.open.erase(it);
  }
  // Its task checks `evicted` before each read; a read already waiting is
  // cancelled on its strand. A task not started yet sees `evicted` first.
  if (strand) {
    asio::post(strand, [oldest] {
      if (!oldest->busy) {
        boost::system::error_code ignored;
        oldest->stream.socket().cancel(ignored);
      }
    });
  }
  return oldest;
}

// A connection the cap leaves no room for gets this short answer; the
// socket is new, so its send buffer takes it without waiting.
void refuse_busy(tcp::socket& socket) {
  static constexpr std::string_view kBusy =
      "HTTP/1.1 503 Service Unavailable\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: 38\r\n"
      "Retry-After: 1\r\nConnection: close\r\n\r\ntoo many connections to this page; retry";
  boost::system::error_code ignored;
  socket.non_blocking(true, ignored);
  socket.send(asio::buffer(kBusy), 0, ignored);
  socket.shutdown(tcp::socket::shutdown_send, ignored);
  socket.close(ignored);
}

// Writes a refusal the server itself makes (no route saw the request) and
// leaves the connection to be closed.
asio::awaitable<void> write_refusal(Connection& conn, const Response& refusal, unsigned version) {
  auto message = to_message(refusal, version, false);
  conn.stream.expires_after(kIdleTimeout);
  auto [write_ec, write_n] = co_await http::async_write(conn.stream, message, no_throw);
  (void)write_ec;
  (void)write_n;
}

asio::awaitable<void> run_connection(std::shared_ptr<Connection> conn, std::shared_ptr<ServerShared> shared,
                                     Router router, std::shared_ptr<core::BlockingPool> pool,
                                     Steady::duration header_wait) {
  const asio::any_io_executor own_strand = co_await asio::this_coro::executor;
  {
    std::lock_guard lock(shared->mutex);
    conn->strand = own_strand;
  }
  struct Unregister {
    ServerShared& shared;
    const std::shared_ptr<Connection>& conn;
    ~Unregister() {
      std::lock_guard lock(shared.mutex);
      std::erase(shared.open, conn);
    }
  } unregister{*shared, conn};
  beast::flat_buffer buffer;
  for (;;) {
    {
      std::lock_guard lock(shared->mutex);
      if (shared->stopping || conn->evicted) break;
      conn->awaiting_headers = true;
      conn->since = Steady::now();
    }
    http::request_parser<http::string_body> parser;
    parser.header_limit(kMaxHeaderBytes);
    parser.body_limit(kMaxBodyBytes);
    // A client gets a short while to send its request's headers, so that
    // silent connections cannot pile up; the body and the reply then get
    // the longer limit.
    conn->stream.expires_after(header_wait);
    auto [header_ec, header_n] = co_await http::async_read_header(conn->stream, buffer, parser, no_throw);
    (void)header_n;
    {
      std::lock_guard lock(shared->mutex);
      conn->awaiting_headers = false;
    }
    if (header_ec == http::error::header_limit) {
      const Response refusal = text_response(431, "Request Header Fields Too Large");
      auto writing = write_refusal(*conn, refusal, 11);
      co_await std::move(writing);
      break;
    }
    // A declared length over the limit is refused as soon as the headers are in.
    boost::system::error_code read_ec = header_ec;
    if (!header_ec) {
      conn->stream.expires_after(kIdleTimeout);
      auto [body_ec, read_n] = co_await http::async_read(conn->stream, buffer, parser, no_throw);
      (void)read_n;
      read_ec = body_ec;
    }
    if (read_ec == http::error::body_limit) {
      const Response refusal = text_response(413, "Failed to buffer the request body: length limit exceeded");
      auto writing = write_refusal(*conn, refusal, parser.get().version());
      co_await std::move(writing);
      break;
    }
    if (read_ec) break;
    conn->busy = true;
    const http::request<http::string_body>& message = parser.get();
    auto handling = router.async_handle(to_request(message), *pool);
    Response response = co_await std::move(handling);
    conn->busy = false;
    const bool keep_alive = message.keep_alive() && !stopping(*shared);
    auto reply = to_message(response, message.version(), keep_alive);
    conn->stream.expires_after(kIdleTimeout);
    auto [write_ec, write_n] = co_await http::async_write(conn->stream, reply, no_throw);
    (void)write_n;
    if (write_ec || !keep_alive) break;
  }
  boost::system::error_code ignored;
  conn->stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
  conn->stream.close();
}

// Closes the idle connections at stop; the busy ones finish their request.
asio::awaitable<void> watch_stop(core::CancelToken stop, std::shared_ptr<ServerShared> shared,
                                 asio::any_io_executor accept_strand, tcp::acceptor* acceptor) {
  co_await stop.cancelled();
  std::vector<std::pair<std::shared_ptr<Connection>, asio::any_io_executor>> open;
  {
    std::lock_guard lock(shared->mutex);
    shared->stopping = true;
    for (const auto& c : shared->open) open.emplace_back(c, c->strand);
  }
  asio::post(accept_strand, [acceptor] {
    boost::system::error_code ignored;
    acceptor->close(ignored);
  });
  for (auto& entry : open) {
    if (!entry.second) continue;  // it sees `stopping` before its first read
    asio::post(entry.second, [c = entry.first] {
      // The connection may have closed its socket since it was listed: a
      // cancel of a closed socket only reports that.
      boost::system::error_code ignored;
      if (!c->busy) c->stream.socket().cancel(ignored);
    });
  }
}

// Accept failures that mean the process (or the system) is out of
// descriptors or buffers: the pending connection stays queued, so accepting
// again at once would only fail again.
bool out_of_descriptors(const boost::system::error_code& ec) {
  return ec == asio::error::no_descriptors || ec == boost::system::errc::too_many_files_open_in_system ||
         ec == asio::error::no_buffer_space || ec == asio::error::no_memory;
}

// A page connection and the task serving it.
struct Served {
  std::shared_ptr<Connection> conn;
  core::Task<void> task;
};

// How long the accept loop waits for a connection it closed for want of
// descriptors to give its descriptor back. One waiting for its headers
// closes at once; one that began a request just then finishes it first.
constexpr auto kEvictedCloseWait = std::chrono::milliseconds(50);

// What the accept loop says about running out of descriptors: the warning
// when it starts, and the recovery once accepts have gone a second without
// failing; never two lines within a second. While a flood of connections
// holds the process at its limit, accepts fail and succeed by turns many
// times a second: that is one episode, not a line each.
class ExhaustionReport {
 public:
  void failed(const boost::system::error_code& ec, core::SteadyTime now) {
    last_failure_ = now;
    ++failures_;
    if (warned_ || (last_line_ && now - *last_line_ < kQuiet)) return;
    log::warn(kServerTarget, "web UI out of file descriptors; pausing new page connections",
              {{"error", ec.message()}});
    warned_ = true;
    last_line_ = now;
  }
  void accepted(core::SteadyTime now) {
    if (!warned_ || now - last_failure_ < kQuiet) return;
    log::info(kServerTarget, "web UI accepting page connections again", {{"failed_accepts", failures_}});
    warned_ = false;
    failures_ = 0;
    last_line_ = now;
  }

 private:
  static constexpr auto kQuiet = std::chrono::seconds(1);
  bool warned_ = false;
  std::size_t failures_ = 0;  // failed accepts since the last recovery line
  core::SteadyTime last_failure_{};
  std::optional<core::SteadyTime> last_line_;
};

void rethrow_panic(const core::Task<void>& task) {
  auto result = task.take_result();
  if (!result && result.error().is_panic()) std::rethrow_exception(result.error().exception());
}

}  // namespace

std::string SocketAddress::to_string() const {
  return is_v6() ? "[" + ip + "]:" + std::to_string(port) : ip + ":" + std::to_string(port);
}

WebListener::WebListener(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
WebListener::WebListener(WebListener&&) noexcept = default;
WebListener& WebListener::operator=(WebListener&&) noexcept = default;
WebListener::~WebListener() = default;
const SocketAddress& WebListener::address() const { return impl_->address; }
std::uint16_t WebListener::local_port() const {
  boost::system::error_code ec;
  auto endpoint = impl_->acceptor.local_endpoint(ec);
  return ec ? 0 : endpoint.port();
}

SocketAddress parse_web_bind(const std::optional<std::string>& value, std::uint16_t port) {
  if (!value) return {"0.0.0.0", port};
  const std::string trimmed = core::trim_white_space(*value);
  if (trimmed.empty()) return {"0.0.0.0", port};
  boost::system::error_code ec;
  const asio::ip::address address = asio::ip::make_address(trimmed, ec);
  if (!ec) return {address.to_string(), port};
  log::error(kServerTarget, "LW_WEB_BIND is not a bare IP address; binding loopback", {{"value", trimmed}});
  return {"127.0.0.1", port};
}

SocketAddress web_bind_addr(std::uint16_t port) { return parse_web_bind(environment_web_bind(), port); }

std::optional<BindError> probe_web_port(std::uint16_t port) {
  asio::io_context io;
  for (const char* ip : {"0.0.0.0", "127.0.0.1", "::", "::1"}) {
    auto listener = ordinary_listener(io.get_executor(), tcp::endpoint(asio::ip::make_address(ip), port),
                                      kOrdinaryBacklog);
    if (listener) continue;  // closed at once
    const boost::system::error_code ec = listener.error();
    std::string_view reason;
    if (ec == asio::error::access_denied) {
      reason = "reserved by Windows or held exclusively (see netsh int ipv4 show excludedportrange protocol=tcp)";
    } else if (ec == asio::error::address_in_use) {
      reason = "in use";
    } else {
      continue;  // e.g. no IPv6 on this host
    }
    return BindError{std::make_error_code(std::errc::address_in_use),
                     "port " + std::to_string(port) + " is " + std::string(reason) + " on " + ip + ": " +
                         ec.message()};
  }
  return std::nullopt;
}

bool web_port_available(std::uint16_t port) {
  if (probe_web_port(port)) return false;
  asio::io_context io;
  auto dual = bound_dual_stack(io.get_executor(), tcp::endpoint(asio::ip::address_v6::any(), port));
  if (!dual && dual.error() == asio::error::address_in_use) return false;
  dual = std::unexpected(boost::system::error_code());  // closes it
  return ordinary_listener(io.get_executor(), tcp::endpoint(asio::ip::address_v4::any(), port), kOrdinaryBacklog)
      .has_value();
}

std::expected<WebListener, BindError> open_web_listener(const asio::any_io_executor& ex,
                                                        const SocketAddress& address) {
  boost::system::error_code ec;
  const asio::ip::address ip = asio::ip::make_address(address.ip, ec);
  if (ec) return std::unexpected(bind_error(ec));
  auto acceptor = bound_dual_stack(ex, tcp::endpoint(ip, address.port));
  if (!acceptor) return std::unexpected(bind_error(acceptor.error()));
  acceptor->non_blocking(true, ec);
  if (!ec) acceptor->listen(kDualStackBacklog, ec);
  if (ec) return std::unexpected(bind_error(ec));
  return make_listener(std::move(*acceptor), address);
}

std::expected<WebListener, BindError> bind_web_listener(const asio::any_io_executor& ex, std::uint16_t port) {
  const std::optional<std::string> value = environment_web_bind();
  if (value && !core::trim_white_space(*value).empty()) {
    const SocketAddress address = parse_web_bind(value, port);
    auto acceptor = ordinary_listener(ex, endpoint_of(address), kOrdinaryBacklog);
    if (!acceptor) return std::unexpected(bind_error(acceptor.error()));
    return make_listener(std::move(*acceptor), address);
  }
  if (auto taken = probe_web_port(port)) return std::unexpected(std::move(*taken));
  auto dual = open_web_listener(ex, SocketAddress{"::", port});
  if (dual || dual.error().address_in_use()) return dual;
  log::warn(kServerTarget, "web UI: no IPv6 on this host; listening on IPv4 only", {{"error", dual.error().text}});
  const SocketAddress address = parse_web_bind(value, port);
  auto acceptor = ordinary_listener(ex, endpoint_of(address), kOrdinaryBacklog);
  if (!acceptor) return std::unexpected(bind_error(acceptor.error()));
  return make_listener(std::move(*acceptor), address);
}

std::size_t page_connection_cap(std::size_t asked) {
  if (asked != 0) return asked;
  std::size_t cap = kMaxPageConnections;
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY)
    cap = std::min<std::size_t>(cap, std::max<std::size_t>(8, std::size_t(limit.rlim_cur) / 4));
  return cap;
}

asio::awaitable<void> serve_web_ui(WebListener listener, Router router, core::CancelToken stop, ServeLimits limits,
                                   core::TimeSource& time) {
  tcp::acceptor& acceptor = listener.impl().acceptor;
  const asio::any_io_executor strand = co_await asio::this_coro::executor;
  // Each connection gets a strand of its own on the runtime, not one nested
  // in this loop's strand, so requests are served side by side.
  const asio::any_io_executor io = acceptor.get_executor();
  auto shared = std::make_shared<ServerShared>();
  // The page's own pool: its requests never wait behind the connector's
  // file work, nor hold the threads that work runs on. Connections keep it
  // alive, also past an aborted server.
  auto pool = std::make_shared<core::BlockingPool>(limits.page_threads);
  const std::size_t cap = page_connection_cap(limits.max_connections);
  const Steady::duration header_wait = limits.header_wait;
  core::Task<void> watcher = core::spawn(strand, watch_stop(stop, shared, strand, &acceptor));
  std::vector<Served> connections;
  ExhaustionReport exhaustion;
  auto pause = std::chrono::milliseconds(0);
  std::optional<core::SteadyTime> last_failure_log;
  for (;;) {
    auto [ec, socket] = co_await acceptor.async_accept(no_throw);
    if (!acceptor.is_open() || ec == asio::error::operation_aborted) break;
    std::erase_if(connections, [](const Served& s) {
      if (!s.task.is_finished()) return false;
      rethrow_panic(s.task);
      return true;
    });
    if (ec) {
      if (out_of_descriptors(ec)) {
        exhaustion.failed(ec, time.steady_now());
        // A page connection that sent nothing gives its descriptor back:
        // once it is closed, the pending connection can be taken at once.
        // Each such round costs the page one idle connection, so it cannot
        // spin; with none to close, the accepts back off. (The kernel takes
        // the descriptor before it looks for a connection, so the accept
        // after the one that filled the table fails too: the page then
        // leaves one descriptor free for the rest of the process.)
        if (std::shared_ptr<Connection> evicted = evict_oldest_waiting(*shared)) {
          const auto it = std::find_if(connections.begin(), connections.end(),
                                       [&](const Served& s) { return s.conn == evicted; });
          if (it != connections.end()) {
            const core::Task<void> closing = it->task;
            auto closed = closing.join_for(kEvictedCloseWait, time);
            (void)co_await std::move(closed);
            continue;
          }
        }
        pause = std::clamp(pause * 2, std::chrono::milliseconds(50), std::chrono::milliseconds(1000));
      } else {
        // A connection that failed on its way in; the next may be fine.
        const core::SteadyTime now = time.steady_now();
        if (!last_failure_log || now - *last_failure_log >= std::chrono::seconds(1)) {
          log::warn(kServerTarget, "web UI accept failed", {{"error", ec.message()}});
          last_failure_log = now;
        }
        pause = std::chrono::milliseconds(10);
      }
      auto pausing = time.sleep_for(pause);
      co_await std::move(pausing);
      continue;
    }
    exhaustion.accepted(time.steady_now());
    pause = std::chrono::milliseconds(0);
    socket.set_option(tcp::no_delay(true), ec);  // an answer leaves at once, not after the browser's ACK
    auto conn = std::make_shared<Connection>(std::move(socket));
    bool room = true;
    {
      std::unique_lock lock(shared->mutex);
      if (shared->open.size() >= cap) {
        lock.unlock();
        room = evict_oldest_waiting(*shared) != nullptr;
        lock.lock();
      }
      if (room) shared->open.push_back(conn);
    }
    if (!room) {
      refuse_busy(conn->stream.socket());
      continue;
    }
    connections.push_back(Served{conn, core::spawn(io, run_connection(conn, shared, router, pool, header_wait))});
  }
  for (const Served& s : connections) {
    auto joined = co_await s.task.join();
    if (!joined && joined.error().is_panic()) std::rethrow_exception(joined.error().exception());
  }
  auto watched = co_await watcher.join();
  (void)watched;
}

std::atomic<std::uint16_t>& last_listened_port() {
  static std::atomic<std::uint16_t> port{0};
  return port;
}

asio::awaitable<std::optional<WebListener>> start_web_listener(WebStartOptions options, core::TimeSource* time,
                                                               std::atomic<std::uint16_t>* last_port) {
  const asio::any_io_executor ex = co_await asio::this_coro::executor;
  constexpr int kAttempts = 4;
  constexpr auto kRetryWait = std::chrono::milliseconds(500);
  std::uint16_t port = options.port;
  std::expected<WebListener, BindError> bound = std::unexpected(BindError{});
  bool all_in_use = true;
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    if (attempt > 0) co_await time->sleep_for(kRetryWait);
    bound = bind_web_listener(ex, port);
    if (bound) break;
    if (!bound.error().address_in_use()) {
      all_in_use = false;
      break;
    }
  }
  const bool default_port = options.port == options.default_port &&
                            (!options.configured_port || *options.configured_port == options.default_port);
  if (!bound && all_in_use && default_port && options.port != last_port->load()) {
    auto fallback = bind_web_listener(ex, options.fallback_port);
    if (fallback) {
      port = options.fallback_port;
      bound = std::move(fallback);
      log::warn(options.log_target,
                "web UI port " + std::to_string(options.port) +
                    " is not available (another program uses it, as the Lumenweft LOR connector does, or Windows "
                    "reserves it); listening on " +
                    std::to_string(port) + " instead, saved as [v2] web_port",
                {{"taken", options.port}, {"port", port}});
      const std::pair<std::string, std::string> setting{"web_port", std::to_string(port)};
      auto saved = config::set_v2_settings(options.config_path, std::span(&setting, 1));
      if (!saved)
        log::warn(options.log_target, "could not save the fallback web UI port",
                  {{"error", config::display_config_warning(saved.error())}});
    } else {
      // Both ports in the one error, so the log says why neither serves.
      bound = std::unexpected(BindError{fallback.error().code, bound.error().text + "; the fallback port " +
                                                                   std::to_string(options.fallback_port) +
                                                                   " is not available either: " +
                                                                   fallback.error().text});
    }
  }
  if (!bound) {
    log::error(options.log_target,
               "web UI bind failed: is another program using port " + std::to_string(options.port) +
                   "? Set another port as [v2] web_port",
               {{"error", bound.error().text}, {"addr", web_bind_addr(options.port).to_string()}});
    co_return std::nullopt;
  }
  last_port->store(port);
  log::info(options.log_target, "web UI listening",
            {{"addr", bound->address().to_string()}, {"url", "http://localhost:" + std::to_string(port) + "/"}});
  co_return std::move(*bound);
}

std::string_view reason_phrase(unsigned status) {
  const http::status known = http::int_to_status(status);
  if (known == http::status::unknown) return {};
  const auto reason = http::obsolete_reason(known);
  return {reason.data(), reason.size()};
}

}  // namespace lw::webui
