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
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>

#include "lw/config/save.hpp"
#include "lw/core/first_of.hpp"
#include "lw/core/select.hpp"
#include "lw/core/task.hpp"
#include "lw/core/text.hpp"
#include "lw/core/unicode.hpp"
#include "lw/log/log.hpp"
#include "lw/log/supervise.hpp"
#include "log_target.hpp"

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

constexpr int kOrdinaryBacklog = 128;
constexpr int kDualStackBacklog = 1024;
// How long a reply may take to leave: a client that does not read it is
// closed.
constexpr auto kIdleTimeout = std::chrono::seconds(60);
// What one socket read takes at most.
constexpr std::size_t kReadChunkBytes = 16 * 1024;
// What a connection holds unparsed at once: the parser must see the request
// head, a chunk line, or all the trailer fields after a chunked body, whole.
// The head's cap is the parser's own; the trailer's is this one, the same
// 8 KiB (Beast's head limit does not cover trailers, and its fields throw
// on a value of 64 KiB). A body itself is parsed as it arrives and never
// piles up here.
constexpr std::size_t kMaxBufferedBytes = kMaxHeaderBytes;
// A request's path in a log line, at most.
constexpr std::size_t kLoggedRouteBytes = 200;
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

// What a connection is doing. A connection a route handles is working for
// its client and never closed to make room; in every other phase it waits
// for its client (headers, body, or the client's reading of the reply).
enum class Phase { headers, body, handling, replying };

struct Connection {
  Connection(tcp::socket s, core::SteadyTime now) : socket(std::move(s)), last_active(now) {}
  tcp::socket socket;
  bool busy = false;   // on the strand only: a route handles its request
  std::string route;   // on the strand only: the path of the request being read or handled
  // Guarded by ServerShared::mutex.
  asio::any_io_executor strand;  // set once the connection's task runs
  Phase phase = Phase::headers;
  core::SteadyTime last_active;  // opened, last brought bytes, or last had a reply written
  bool evicted = false;
};

// Why page connections were closed against their clients' will.
enum class Shed { cap, stalled_body, slow_body };

std::string_view shed_text(Shed why) {
  switch (why) {
    case Shed::cap: return "connection cap reached";
    case Shed::stalled_body: return "request body stalled";
    case Shed::slow_body: return "request body too slow";
  }
  return {};
}

// The line that starts an episode of closed connections.
struct ShedLine {
  Shed why;
  std::size_t open = 0;
  std::size_t cap = 0;
  std::size_t previous = 0;  // how many the episode before closed; 0: none before
};

// One log line per episode of closed connections: a wave of slow clients
// would otherwise write a line per connection. An episode ends after
// kShedQuiet without a closure; the next one's line says how many the one
// before closed.
class ShedReport {
 public:
  static constexpr auto kShedQuiet = std::chrono::seconds(60);

  // The line to log now, if this closure starts an episode. Called under
  // the server's lock; the caller logs after releasing it.
  std::optional<ShedLine> closed(Shed why, core::SteadyTime now, std::size_t open, std::size_t cap) {
    const bool starts = !last_ || now - *last_ >= kShedQuiet;
    last_ = now;
    if (!starts) {
      ++closed_;
      return std::nullopt;
    }
    ShedLine line{why, open, cap, closed_};
    closed_ = 1;
    return line;
  }

 private:
  std::optional<core::SteadyTime> last_;
  std::size_t closed_ = 0;  // in the current episode
};

struct ServerShared {
  ServerShared(core::TimeSource& t, std::size_t c) : time(t), cap(c) {}
  core::TimeSource& time;  // outlives the server (serve_web_ui's contract)
  const std::size_t cap;
  std::mutex mutex;
  bool stopping = false;                              // guarded by mutex
  std::vector<std::shared_ptr<Connection>> open;      // guarded by mutex; the cap counts these
  ShedReport shed;                                    // guarded by mutex
};

void log_shed(const std::optional<ShedLine>& line) {
  if (!line) return;
  log::warn(kWebUiLogTarget, "web UI closing page connections that hold it (slow or idle clients); one line per episode",
            {{"reason", shed_text(line->why)},
             {"open", line->open},
             {"cap", line->cap},
             {"previous_episode_closed", line->previous == 0 ? std::optional<std::size_t>() : line->previous}});
}

void note_shed(ServerShared& shared, Shed why) {
  std::optional<ShedLine> line;
  {
    std::lock_guard lock(shared.mutex);
    line = shared.shed.closed(why, shared.time.steady_now(), shared.open.size(), shared.cap);
  }
  log_shed(line);
}

void enter(ServerShared& shared, Connection& conn, Phase phase) {
  std::lock_guard lock(shared.mutex);
  conn.phase = phase;
  conn.last_active = shared.time.steady_now();
}

// The request as its head gives it, taken before the body is read: trailer
// fields (after a chunked body) join the message's fields but are not
// request headers, so they never reach the router.
Request request_head(const http::request<http::string_body>& message, std::uint16_t local_port) {
  Request request;
  request.method = std::string(message.method_string());
  request.target = std::string(message.target());
  for (const auto& field : message) request.headers.push_back({std::string(field.name_string()), std::string(field.value())});
  request.local_port = local_port;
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

// Closes the connection that has been idle longest, whatever it waits for
// (headers, the rest of a body, its client's reading of a reply), to make
// room for a new one, and gives it; null when a route handles every open
// connection's request. An idle keep-alive connection is reopened by the
// browser at once; one trickling a body is the kind of client the cap is
// there against. For the cap (`counted`), logged once per episode; a
// descriptor shortage has its own report.
std::shared_ptr<Connection> evict_idlest(ServerShared& shared, bool counted) {
  std::shared_ptr<Connection> idlest;
  asio::any_io_executor strand;
  std::optional<ShedLine> line;
  {
    std::lock_guard lock(shared.mutex);
    auto it = std::min_element(shared.open.begin(), shared.open.end(), [](const auto& a, const auto& b) {
      const bool a_waits = a->phase != Phase::handling;
      const bool b_waits = b->phase != Phase::handling;
      if (a_waits != b_waits) return a_waits;
      return a->last_active < b->last_active;
    });
    if (it == shared.open.end() || (*it)->phase == Phase::handling) return nullptr;
    idlest = *it;
    idlest->evicted = true;
    strand = idlest->strand;
    shared.open.erase(it);
    if (counted) line = shared.shed.closed(Shed::cap, shared.time.steady_now(), shared.open.size() + 1, shared.cap);
  }
  log_shed(line);
  // Its task checks `evicted` before each read; a read or write already
  // waiting is cancelled on its strand. A task not started yet sees
  // `evicted` first.
  if (strand) {
    asio::post(strand, [idlest] {
      if (!idlest->busy) {
        boost::system::error_code ignored;
        idlest->socket.cancel(ignored);
      }
    });
  }
  return idlest;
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

// What a socket read or write gives when its time limit ran out first.
const boost::system::error_code kTimedOut = asio::error::timed_out;

// Writes `message` within kIdleTimeout (a client that does not read its
// reply is closed).
template <class Message>
asio::awaitable<boost::system::error_code> write_within(Connection& conn, Message& message, core::TimeSource& time) {
  auto writing = http::async_write(conn.socket, message, no_throw);
  auto raced = core::first_of<"written", "expired">(std::move(writing), core::on_sleep(time, kIdleTimeout));
  auto ended = co_await std::move(raced);
  if (ended.template is<"expired">()) co_return kTimedOut;
  co_return std::get<0>(ended.template get<"written">());
}

// Writes a refusal the server itself makes (no route saw the request) and
// leaves the connection to be closed.
asio::awaitable<void> write_refusal(Connection& conn, Response refusal, unsigned version, core::TimeSource& time) {
  auto message = to_message(refusal, version, false);
  auto writing = write_within(conn, message, time);
  // A refusal that cannot be written changes nothing: the connection is
  // closed next either way.
  (void)co_await std::move(writing);
}

using Parser = http::request_parser<http::string_body>;

// How a read of the request (or a part of it) ended.
enum class ReadEnd { done, closed, timed_out, stalled, too_slow };

struct ReadOutcome {
  ReadEnd end = ReadEnd::done;
  boost::system::error_code error;  // the parser's or the socket's, when closed
};

// Feeds the parser from `buffer`, reading the socket while it needs more,
// until the headers (`headers_only`) or the whole message are parsed. The
// parser runs here, on the connection's coroutine, never inside an I/O
// completion, so whatever it throws reaches the connection's boundary.
// Every socket read must end by `deadline(now)`. The buffer's cap bounds
// what the parser must hold at once: a chunk line, or the trailer fields
// after a chunked body (Beast's own head limit does not cover those).
template <class Deadline>
asio::awaitable<ReadOutcome> read_request_part(std::shared_ptr<Connection> conn, ServerShared& shared,
                                              beast::flat_buffer& buffer, Parser& parser, bool headers_only,
                                              Deadline deadline) {
  auto finished = [&] { return headers_only ? parser.is_header_done() : parser.is_done(); };
  for (;;) {
    if (finished()) co_return ReadOutcome{};
    if (buffer.size() != 0) {
      boost::system::error_code ec;
      const std::size_t used = parser.put(buffer.data(), ec);
      buffer.consume(used);
      if (ec && ec != http::error::need_more) co_return ReadOutcome{ReadEnd::closed, ec};
      if (!ec && used != 0) continue;
    }
    if (buffer.size() >= buffer.max_size()) co_return ReadOutcome{ReadEnd::closed, http::error::buffer_overflow};
    {
      std::lock_guard lock(shared.mutex);
      if (shared.stopping || conn->evicted) co_return ReadOutcome{ReadEnd::closed, asio::error::operation_aborted};
    }
    const std::pair<ReadEnd, core::SteadyTime> limit = deadline(shared.time.steady_now());
    const std::size_t room = std::min<std::size_t>(kReadChunkBytes, buffer.max_size() - buffer.size());
    auto reading = conn->socket.async_read_some(buffer.prepare(room), no_throw);
    auto raced = core::first_of<"read", "expired">(std::move(reading), core::on_deadline(shared.time, limit.second));
    auto ended = co_await std::move(raced);
    if (ended.template is<"expired">()) co_return ReadOutcome{limit.first, kTimedOut};
    const auto& [ec, n] = ended.template get<"read">();
    buffer.commit(n);
    if (ec == asio::error::eof && n == 0) {
      // A client that closes before sending anything ends the connection
      // quietly; one that closes mid-request leaves a partial message.
      boost::system::error_code eof_ec;
      if (parser.got_some()) parser.put_eof(eof_ec);
      co_return ReadOutcome{ReadEnd::closed, parser.got_some() ? eof_ec : ec};
    }
    if (ec) co_return ReadOutcome{ReadEnd::closed, ec};
    if (n != 0) {
      std::lock_guard lock(shared.mutex);
      conn->last_active = shared.time.steady_now();
    }
  }
}

// The answer to a request the server refuses before any route sees it, or
// none (the connection just closes).
std::optional<Response> read_refusal(const boost::system::error_code& ec) {
  if (ec == http::error::header_limit) return text_response(431, "Request Header Fields Too Large");
  if (ec == http::error::body_limit)
    return text_response(413, "Failed to buffer the request body: length limit exceeded");
  if (ec == http::error::buffer_overflow)
    return text_response(400, "Bad Request: the trailer fields or a chunk line are over 8 KiB");
  return std::nullopt;
}

// What serving one request left the connection to do.
enum class Next { serve_again, close };

// The page's own blocking threads: its requests never wait behind the
// connector's file work, nor hold the threads that work runs on. Reads of
// the page run on `reads`; saves of the configuration one at a time on
// `saves`, so that a client saving in a loop (each save holds the file's
// lock and syncs it to disk) queues behind its own saves while the page's
// reads always find a free thread. Connections keep both alive, also past
// an aborted server: the saves' thread goes with the reads' threads, joined
// by the last frame that holds them, as the page's pool always was.
struct PagePools {
  explicit PagePools(std::size_t read_threads) : reads(read_threads) {}
  core::BlockingPool reads;
  core::BlockingPool saves{1};
};

asio::awaitable<Next> serve_one(std::shared_ptr<Connection> conn, std::shared_ptr<ServerShared> shared,
                                Router router, std::shared_ptr<PagePools> pools, ServeLimits limits,
                                std::uint16_t local_port, beast::flat_buffer& buffer) {
  core::TimeSource& time = shared->time;
  conn->route.clear();
  Parser parser;
  parser.header_limit(kMaxHeaderBytes);
  parser.body_limit(kMaxBodyBytes);
  // The head alone first: its fields are counted before any trailer joins them.
  parser.eager(false);
  // A client gets a short while to send its request's headers, from its
  // opening or its last reply on, so that silent connections cannot pile up.
  core::SteadyTime header_deadline;
  {
    std::lock_guard lock(shared->mutex);
    header_deadline = conn->last_active + limits.header_wait;
  }
  auto header_limit = [header_deadline](core::SteadyTime) { return std::pair(ReadEnd::timed_out, header_deadline); };
  auto heading = read_request_part(conn, *shared, buffer, parser, true, header_limit);
  const ReadOutcome head = co_await std::move(heading);
  if (head.end != ReadEnd::done) {
    // A head that fills the buffer is over its cap, whichever check saw it first.
    const boost::system::error_code error =
        head.error == http::error::buffer_overflow ? http::error::header_limit : head.error;
    if (auto refusal = read_refusal(error)) {
      auto writing = write_refusal(*conn, std::move(*refusal), 11, time);
      co_await std::move(writing);
    }
    co_return Next::close;
  }
  conn->route = core::to_valid_utf8(std::string_view(parser.get().target()).substr(0, kLoggedRouteBytes));
  if (auto query = conn->route.find('?'); query != std::string::npos) conn->route.resize(query);
  Request request = request_head(parser.get(), local_port);

  // The body must keep moving: each read within the gap, the whole of it
  // within the total.
  enter(*shared, *conn, Phase::body);
  parser.eager(true);
  const core::SteadyTime body_deadline = time.steady_now() + limits.body_total;
  auto body_limit = [gap = limits.body_gap, body_deadline](core::SteadyTime now) {
    return now + gap < body_deadline ? std::pair(ReadEnd::stalled, now + gap)
                                     : std::pair(ReadEnd::too_slow, body_deadline);
  };
  auto reading = read_request_part(conn, *shared, buffer, parser, false, body_limit);
  const ReadOutcome body = co_await std::move(reading);
  if (body.end == ReadEnd::stalled || body.end == ReadEnd::too_slow) {
    note_shed(*shared, body.end == ReadEnd::stalled ? Shed::stalled_body : Shed::slow_body);
    auto writing = write_refusal(*conn, text_response(408, "Request Timeout"), parser.get().version(), time);
    co_await std::move(writing);
    co_return Next::close;
  }
  if (body.end != ReadEnd::done) {
    if (auto refusal = read_refusal(body.error)) {
      auto writing = write_refusal(*conn, std::move(*refusal), parser.get().version(), time);
      co_await std::move(writing);
    }
    co_return Next::close;
  }

  enter(*shared, *conn, Phase::handling);
  conn->busy = true;
  http::request<http::string_body>& message = parser.get();
  request.body = std::move(message.body());
  auto handling = router.async_handle(std::move(request), pools->reads, pools->saves);
  Response response = co_await std::move(handling);
  conn->busy = false;
  enter(*shared, *conn, Phase::replying);
  const bool keep_alive = message.keep_alive() && !stopping(*shared);
  auto reply = to_message(response, message.version(), keep_alive);
  auto writing = write_within(*conn, reply, time);
  const boost::system::error_code write_ec = co_await std::move(writing);
  if (write_ec || !keep_alive) co_return Next::close;
  enter(*shared, *conn, Phase::headers);
  co_return Next::serve_again;
}

// The boundary of one page connection: a fault while serving a request
// (a bug in a route, a parser that throws on a request it was not built
// for) ends that request and its connection, is logged once with its
// route, and leaves the listener and the connector running.
asio::awaitable<void> run_connection(std::shared_ptr<Connection> conn, std::shared_ptr<ServerShared> shared,
                                     Router router, std::shared_ptr<PagePools> pools, ServeLimits limits) {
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
  boost::system::error_code port_ec;
  const tcp::endpoint local = conn->socket.local_endpoint(port_ec);
  const std::uint16_t local_port = port_ec ? 0 : local.port();
  beast::flat_buffer buffer(kMaxBufferedBytes);
  for (;;) {
    std::exception_ptr failure;
    Next next = Next::close;
    try {
      auto serving = serve_one(conn, shared, router, pools, limits, local_port, buffer);
      next = co_await std::move(serving);
    } catch (...) {
      failure = std::current_exception();
    }
    if (failure) {
      conn->busy = false;
      Phase phase;
      {
        std::lock_guard lock(shared->mutex);
        phase = conn->phase;
      }
      // Before any byte of the reply: the client learns the request failed.
      const std::uint16_t status = phase == Phase::handling ? 500 : phase == Phase::replying ? 0 : 400;
      const std::string error = core::exception_text(failure);
      log::error(kWebUiLogTarget, "page request failed; its connection is closed, the page and the connector go on",
                 {{"route", conn->route}, {"error", error}, {"status", status}});
      if (status != 0) {
        auto writing = write_refusal(*conn, text_response(status, reason_phrase(status)), 11, shared->time);
        co_await std::move(writing);
      }
      break;
    }
    if (next == Next::close) break;
  }
  boost::system::error_code ignored;
  conn->socket.shutdown(tcp::socket::shutdown_send, ignored);
  conn->socket.close(ignored);
}

// Closes the idle connections at stop; the busy ones finish their request.
asio::awaitable<void> watch_stop(core::CancelToken stop, std::shared_ptr<ServerShared> shared,
                                 asio::any_io_executor accept_strand, tcp::acceptor* acceptor,
                                 std::shared_ptr<std::atomic<bool>> saves_stopping) {
  co_await stop.cancelled();
  // A save waiting for another program's lock must not hold the stop.
  saves_stopping->store(true);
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
      if (!c->busy) c->socket.cancel(ignored);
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
    log::warn(kWebUiLogTarget, "web UI out of file descriptors; pausing new page connections",
              {{"error", ec.message()}});
    warned_ = true;
    last_line_ = now;
  }
  void accepted(core::SteadyTime now) {
    if (!warned_ || now - last_failure_ < kQuiet) return;
    log::info(kWebUiLogTarget, "web UI accepting page connections again", {{"failed_accepts", failures_}});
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

// A connection's task keeps its faults inside (run_connection): one that
// still escapes is logged, and the listener goes on.
void report_connection_end(const core::Task<void>& task) {
  auto result = task.take_result();
  if (!result && result.error().threw()) log::log_part_failure(kWebUiLogTarget, "page connection", result.error(), "the page goes on");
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
  log::error(kWebUiLogTarget, "LW_WEB_BIND is not a bare IP address; binding loopback", {{"value", trimmed}});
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
  log::warn(kWebUiLogTarget, "web UI: no IPv6 on this host; listening on IPv4 only", {{"error", dual.error().text}});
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
  const std::size_t cap = page_connection_cap(limits.max_connections);
  auto shared = std::make_shared<ServerShared>(time, cap);
  auto pools = std::make_shared<PagePools>(limits.page_threads);
  core::Task<void> watcher = core::spawn(strand, watch_stop(stop, shared, strand, &acceptor, router.state().stopping));
  std::vector<Served> connections;
  ExhaustionReport exhaustion;
  auto pause = std::chrono::milliseconds(0);
  std::optional<core::SteadyTime> last_failure_log;
  for (;;) {
    auto [ec, socket] = co_await acceptor.async_accept(no_throw);
    if (!acceptor.is_open() || ec == asio::error::operation_aborted) break;
    std::erase_if(connections, [](const Served& s) {
      if (!s.task.is_finished()) return false;
      report_connection_end(s.task);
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
        if (std::shared_ptr<Connection> evicted = evict_idlest(*shared, false)) {
          const auto it = std::find_if(connections.begin(), connections.end(),
                                       [&](const Served& s) { return s.conn == evicted; });
          if (it != connections.end()) {
            const core::Task<void> closing = it->task;
            auto closed = closing.join_for(kEvictedCloseWait, time);
            // One still closing after the wait is left to finish on its own;
            // the accept is tried again either way.
            (void)co_await std::move(closed);
            continue;
          }
        }
        pause = std::clamp(pause * 2, std::chrono::milliseconds(50), std::chrono::milliseconds(1000));
      } else {
        // A connection that failed on its way in; the next may be fine.
        const core::SteadyTime now = time.steady_now();
        if (!last_failure_log || now - *last_failure_log >= std::chrono::seconds(1)) {
          log::warn(kWebUiLogTarget, "web UI accept failed", {{"error", ec.message()}});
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
    auto conn = std::make_shared<Connection>(std::move(socket), time.steady_now());
    bool room = true;
    {
      std::unique_lock lock(shared->mutex);
      if (shared->open.size() >= cap) {
        lock.unlock();
        room = evict_idlest(*shared, true) != nullptr;
        lock.lock();
      }
      if (room) shared->open.push_back(conn);
    }
    if (!room) {
      refuse_busy(conn->socket);
      continue;
    }
    connections.push_back(Served{conn, core::spawn(io, run_connection(conn, shared, router, pools, limits))});
  }
  for (const Served& s : connections) {
    auto joined = co_await s.task.join();
    (void)joined;
    report_connection_end(s.task);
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
