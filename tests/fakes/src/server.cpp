#include "lw/fakes/server.hpp"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>
#include <system_error>
#include <utility>

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <condition_variable>
#include <deque>
#include <exception>
#include <cstdio>
#include <limits>
#include <map>
#include <mutex>
#include <thread>

#include "lw/core/first_of.hpp"
#include "lw/fakes/certs.hpp"

namespace lw::fakes {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using asio::awaitable;
using boost::system::error_code;

constexpr auto no_throw = asio::as_tuple(asio::use_awaitable);

// Arguments of co_await'ed calls are named locals: GCC 12 destroys a lambda
// or aggregate temporary with a destructor twice across the suspension
// (CONTRIBUTING, "No lambda or aggregate temporary inside co_await").

char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; }

bool iequals(std::string_view a, std::string_view b) {
  return std::ranges::equal(a, b, [](char x, char y) { return ascii_lower(x) == ascii_lower(y); });
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  c = ascii_lower(c);
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// Percent-decoding of one query component; a malformed escape stays as written.
std::string query_decode(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '+') {
      out += ' ';
    } else if (text[i] == '%' && i + 2 < text.size() && hex_value(text[i + 1]) >= 0 &&
               hex_value(text[i + 2]) >= 0) {
      out += char(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2]));
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

// Splits an origin-form ("/a?b") or absolute-form ("http://h:1/a?b") target.
void split_target(std::string_view target, std::string& path, std::string& query) {
  if (auto fragment = target.find('#'); fragment != target.npos) target = target.substr(0, fragment);
  if (auto scheme = target.find("://"); scheme != target.npos && target.front() != '/') {
    auto slash = target.find_first_of("/?", scheme + 3);
    target = slash == target.npos ? std::string_view("/") : target.substr(slash);
  }
  auto mark = target.find('?');
  path = target.substr(0, mark);
  if (path.empty()) path = "/";
  query = mark == target.npos ? std::string() : std::string(target.substr(mark + 1));
}

template <class Body>
Request to_request(const http::request<Body>& req, std::size_t connection, bool tls) {
  Request out;
  out.connection = connection;
  out.tls = tls;
  out.method = std::string(req.method_string());
  out.target = std::string(req.target());
  split_target(out.target, out.path, out.query);
  for (const auto& field : req) out.headers.emplace_back(field.name_string(), field.value());
  out.body = req.body();
  return out;
}

bool has_header(const Headers& headers, std::string_view name) {
  return std::ranges::any_of(headers, [&](const auto& h) { return iequals(h.first, name); });
}

// Rethrows what escaped a connection's coroutine: a fault of the fake itself,
// which must fail the test run rather than vanish.
void rethrow(std::exception_ptr error) {
  if (error) std::rethrow_exception(error);
}

template <class Stream>
awaitable<void> close_now(Stream& stream) {
  error_code ignored;
  beast::get_lowest_layer(stream).shutdown(tcp::socket::shutdown_both, ignored);
  beast::get_lowest_layer(stream).close(ignored);
  co_return;
}

// An abort: a TCP reset, whatever the peer sent and was not read.
template <class Stream>
void reset_now(Stream& stream) {
  error_code ignored;
  beast::get_lowest_layer(stream).set_option(tcp::socket::linger(true, 0), ignored);
  beast::get_lowest_layer(stream).close(ignored);
}

// A graceful end: TLS sends its close_notify first (bounded, a client may
// never answer it), then the TCP connection is shut down.
awaitable<void> close_gracefully(tcp::socket& socket) {
  error_code ignored;
  socket.shutdown(tcp::socket::shutdown_send, ignored);
  co_return;
}

awaitable<void> close_gracefully(ssl::stream<tcp::socket>& stream) {
  asio::steady_timer limit(stream.get_executor(), std::chrono::seconds(1));
  auto shutting = stream.async_shutdown(no_throw);
  auto limited = limit.async_wait(no_throw);
  auto raced = lw::core::first_of<"shut", "limit">(std::move(shutting), std::move(limited));
  co_await std::move(raced);
  error_code ignored;
  stream.lowest_layer().shutdown(tcp::socket::shutdown_send, ignored);
}

// Reads and drops whatever arrives until the client goes away (or the server stops).
template <class Stream>
awaitable<void> wait_until_closed(Stream& stream) {
  std::array<char, 4096> scratch;
  for (;;) {
    auto [ec, n] = co_await stream.async_read_some(asio::buffer(scratch), no_throw);
    if (ec) co_return;
  }
}

// Waits `duration` (forever: until the client goes away). False when the connection ended.
template <class Stream>
awaitable<bool> pause(Stream& stream, std::chrono::milliseconds duration) {
  if (duration == forever) {
    co_await wait_until_closed(stream);
    co_return false;
  }
  asio::steady_timer timer(stream.get_executor(), duration);
  auto [ec] = co_await timer.async_wait(no_throw);
  co_return !ec;
}

std::string hex(std::size_t n) {
  char text[32];
  std::snprintf(text, sizeof text, "%zx", n);
  return text;
}

std::string status_line(unsigned status) {
  auto reason = http::obsolete_reason(http::int_to_status(status));
  return "HTTP/1.1 " + std::to_string(status) + " " + std::string(reason.data(), reason.size()) + "\r\n";
}

template <class Stream>
awaitable<bool> write_all(Stream& stream, const std::string& bytes) {
  if (bytes.empty()) co_return true;
  auto [ec, n] = co_await asio::async_write(stream, asio::buffer(bytes), no_throw);
  co_return !ec;
}

// Sends one answer. False when the connection is over (closed on purpose,
// by the client, or not to be kept).
template <class Stream>
awaitable<bool> send_answer(Stream& stream, const Answer& answer, bool head_request,
                            bool client_keeps_alive) {
  if (answer.hang) {
    co_await wait_until_closed(stream);
    co_return false;
  }
  if (answer.delay > std::chrono::milliseconds::zero()) {
    if (!co_await pause(stream, answer.delay)) co_return false;
  }
  const bool keep = answer.keep_alive && client_keeps_alive;
  const bool chunked = answer.chunked;
  const std::string& body = answer.body;

  std::string out = status_line(answer.status);
  for (const auto& [name, value] : answer.headers) out += name + ": " + value + "\r\n";
  if (!has_header(answer.headers, "Content-Length") && !has_header(answer.headers, "Transfer-Encoding")) {
    out += chunked ? std::string("Transfer-Encoding: chunked\r\n")
                   : "Content-Length: " + std::to_string(body.size()) + "\r\n";
  }
  if (!keep && !has_header(answer.headers, "Connection")) out += "Connection: close\r\n";
  out += "\r\n";

  const std::size_t size = head_request ? 0 : body.size();
  constexpr std::size_t none = std::numeric_limits<std::size_t>::max();
  const std::size_t stall_at = answer.stall_after_bytes ? std::min(*answer.stall_after_bytes, size) : none;
  const std::size_t close_at = answer.close_after_bytes ? std::min(*answer.close_after_bytes, size) : none;
  std::size_t pos = 0;
  auto append_body = [&](std::size_t to) {
    if (to <= pos) return;
    if (chunked) out += hex(to - pos) + "\r\n";
    out.append(body, pos, to - pos);
    if (chunked) out += "\r\n";
    pos = to;
  };

  if (stall_at != none && stall_at <= close_at) {
    append_body(stall_at);
    if (!co_await write_all(stream, out)) co_return false;
    out.clear();
    if (!co_await pause(stream, answer.stall_for)) co_return false;
  }
  if (close_at != none) {
    append_body(close_at);
    // The connection is cut here whether or not the part before the cut
    // reached the client.
    (void)co_await write_all(stream, out);
    co_await close_now(stream);
    co_return false;
  }
  append_body(size);
  if (chunked && !head_request) out += "0\r\n\r\n";
  if (!co_await write_all(stream, out)) co_return false;
  if (!keep) {
    co_await close_gracefully(stream);
    co_return false;
  }
  co_return true;
}

template <class From, class To>
awaitable<void> relay(From& from, To& to) {
  std::array<char, 16384> data;
  for (;;) {
    auto [rec, n] = co_await from.async_read_some(asio::buffer(data), no_throw);
    if (rec) co_return;
    auto [wec, written] = co_await asio::async_write(to, asio::buffer(data.data(), n), no_throw);
    if (wec) co_return;
  }
}

// A forward proxy's CONNECT: after the scripted 2xx answer the connection
// carries bytes both ways to `authority`. Only loopback destinations are
// reached; anything else gets 502, as does a refused connection.
template <class Stream>
awaitable<void> tunnel(Stream& client, beast::flat_buffer& buffer, std::string authority, const Answer& answer) {
  auto colon = authority.rfind(':');
  std::string host = authority.substr(0, colon);
  if (host.size() > 1 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  if (host == "localhost") host = "127.0.0.1";
  error_code ec;
  asio::ip::address address = asio::ip::make_address(host, ec);
  unsigned long port = colon == authority.npos ? 0 : std::strtoul(authority.c_str() + colon + 1, nullptr, 10);
  tcp::socket upstream(client.get_executor());
  if (!ec && address.is_loopback() && port > 0 && port < 65536) {
    auto [connect_ec] = co_await upstream.async_connect(tcp::endpoint(address, std::uint16_t(port)), no_throw);
    ec = connect_ec;
  } else {
    ec = asio::error::host_unreachable;
  }
  if (ec) {
    const Answer bad_gateway{.status = 502, .keep_alive = false};
    // The connection ends after it, written or not.
    (void)co_await send_answer(client, bad_gateway, false, false);
    co_return;
  }
  if (answer.delay > std::chrono::milliseconds::zero()) {
    bool open = co_await pause(client, answer.delay);
    if (!open) co_return;
  }
  // A 2xx answer to CONNECT has no framing headers: the tunnel follows at once.
  std::string head = status_line(answer.status);
  for (const auto& [name, value] : answer.headers) head += name + ": " + value + "\r\n";
  head += "\r\n";
  if (!co_await write_all(client, head)) co_return;
  if (buffer.size() > 0) {
    auto [wec, n] = co_await asio::async_write(upstream, buffer.data(), no_throw);
    if (wec) co_return;
    buffer.consume(buffer.size());
  }
  auto there = relay(client, upstream);
  auto back = relay(upstream, client);
  auto raced = lw::core::first_of<"there", "back">(std::move(there), std::move(back));
  co_await std::move(raced);
}

struct Route {
  std::deque<Answer> queue;
  std::optional<Answer> last;
  Handler handler;
  std::optional<WhenEmpty> when_empty;
};

struct WsRoute {
  std::deque<WsScript> queue;
  std::optional<WsScript> last;
  Server::WsChooser chooser;
};

// A connection that finished its script: the test reaches it through `push`.
struct WsLink {
  std::size_t connection;
  std::string path;
  std::function<void(WsStep)> push;
  bool serving = false;  // its script has run: counted by ws_serving
};

}  // namespace

std::optional<std::string> Request::header(std::string_view name) const {
  for (const auto& [key, value] : headers)
    if (iequals(key, name)) return value;
  return std::nullopt;
}

std::optional<std::string> Request::query_param(std::string_view name) const {
  std::string_view rest = query;
  while (!rest.empty()) {
    auto amp = rest.find('&');
    std::string_view pair = rest.substr(0, amp);
    rest = amp == rest.npos ? std::string_view() : rest.substr(amp + 1);
    auto eq = pair.find('=');
    if (query_decode(pair.substr(0, eq)) == name)
      return eq == pair.npos ? std::string() : query_decode(pair.substr(eq + 1));
  }
  return std::nullopt;
}

WsHandler ws_echo() {
  return [](const WsMessage& message) { return std::vector<WsMessage>{message}; };
}

struct Server::Impl {
  Options options;
  std::unique_ptr<asio::io_context> ioc;
  std::unique_ptr<ssl::context> tls;
  std::unique_ptr<tcp::acceptor> acceptor;
  std::thread thread;
  std::uint16_t port = 0;

  mutable std::mutex mutex;
  mutable std::condition_variable changed;
  std::map<std::pair<std::string, std::string>, Route> routes;
  std::map<std::string, WsRoute, std::less<>> ws_routes;
  std::vector<Request> requests;
  std::vector<WsEvent> ws_events;
  std::vector<WsLink> ws_links;
  std::size_t connections = 0;
  std::size_t ended_connections = 0;

  template <class F>
  void update(F&& f) {
    {
      std::lock_guard lock(mutex);
      f();
    }
    changed.notify_all();
  }

  template <class Pred>
  bool wait(std::chrono::milliseconds timeout, Pred pred) const {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, timeout, pred);
  }

  void record(Request request) {
    update([&] { requests.push_back(std::move(request)); });
  }

  void record(WsEvent event) {
    update([&] { ws_events.push_back(std::move(event)); });
  }

  Answer answer_for(const Request& request) {
    Handler handler;
    {
      std::lock_guard lock(mutex);
      auto it = routes.find({request.method, request.path});
      if (it == routes.end()) return Answer{.status = 404};
      Route& route = it->second;
      if (route.handler) {
        handler = route.handler;
      } else if (!route.queue.empty()) {
        route.last = std::move(route.queue.front());
        route.queue.pop_front();
        return *route.last;
      } else if (route.when_empty.value_or(options.when_empty) == WhenEmpty::repeat_last && route.last) {
        return *route.last;
      } else {
        return Answer{.status = 404};
      }
    }
    return handler(request);  // outside the lock: a handler may call back into the server
  }

  std::optional<WsScript> take_ws_script(const Request& request) {
    const std::string& path = request.path;
    Server::WsChooser chooser;
    {
      std::lock_guard lock(mutex);
      if (auto it = ws_routes.find(path); it != ws_routes.end()) chooser = it->second.chooser;
    }
    if (chooser) return chooser(request);  // outside the lock: it may call back into the server
    std::lock_guard lock(mutex);
    auto it = ws_routes.find(path);
    if (it == ws_routes.end()) return std::nullopt;
    WsRoute& route = it->second;
    if (!route.queue.empty()) {
      route.last = std::move(route.queue.front());
      route.queue.pop_front();
      return route.last;
    }
    // An upgrade is a GET of the path: that route's own policy applies.
    WhenEmpty policy = options.when_empty;
    if (auto r = routes.find({"GET", path}); r != routes.end() && r->second.when_empty) policy = *r->second.when_empty;
    if (policy == WhenEmpty::repeat_last) return route.last;
    return std::nullopt;
  }

  awaitable<void> accept_loop() {
    for (;;) {
      auto [ec, socket] = co_await acceptor->async_accept(no_throw);
      if (ec == asio::error::operation_aborted || !acceptor->is_open()) co_return;
      if (ec) continue;  // e.g. the client gave up before the accept
      std::size_t id = 0;
      update([&] { id = ++connections; });
      error_code ignored;
      socket.set_option(tcp::no_delay(true), ignored);
      asio::co_spawn(*ioc, serve_and_count(std::move(socket), id), rethrow);
    }
  }

  // Serves one connection; once its socket is closed, counts it as ended.
  awaitable<void> serve_and_count(tcp::socket socket, std::size_t id) {
    auto serving = serve_connection(std::move(socket), id);
    co_await std::move(serving);
    update([&] { ++ended_connections; });
  }

  awaitable<void> serve_connection(tcp::socket socket, std::size_t id) {
    if (!tls) {
      co_await serve_http(std::move(socket), id);
      co_return;
    }
    ssl::stream<tcp::socket> stream(std::move(socket), *tls);
    auto [ec] = co_await stream.async_handshake(ssl::stream_base::server, no_throw);
    if (ec) co_return;  // a client that refuses the certificate ends here
    co_await serve_http(std::move(stream), id);
  }

  template <class Stream>
  awaitable<void> serve_http(Stream stream, std::size_t id) {
    beast::flat_buffer buffer;
    for (;;) {
      http::request_parser<http::string_body> parser;
      parser.body_limit(std::numeric_limits<std::uint64_t>::max());
      auto [ec, n] = co_await http::async_read_header(stream, buffer, parser, no_throw);
      if (ec) co_return;
      // A client that asks first (curl does for large uploads) would
      // otherwise wait its own time-out before sending the body.
      if (iequals(parser.get()[http::field::expect], "100-continue")) {
        const std::string go_on = "HTTP/1.1 100 Continue\r\n\r\n";
        if (!co_await write_all(stream, go_on)) co_return;
      }
      if (!parser.is_done()) {
        auto [body_ec, body_n] = co_await http::async_read(stream, buffer, parser, no_throw);
        if (body_ec) co_return;
      }
      http::request<http::string_body> req = parser.release();
      Request request = to_request(req, id, tls != nullptr);

      if (websocket::is_upgrade(req)) {
        if (auto script = take_ws_script(request)) {
          std::string path = request.path;
          record(std::move(request));
          co_await serve_websocket(std::move(stream), std::move(req), id, std::move(path), std::move(*script));
          co_return;
        }
      }
      record(request);
      Answer answer = answer_for(request);
      if (req.method() == http::verb::connect && answer.status / 100 == 2 && !answer.hang) {
        co_await tunnel(stream, buffer, request.target, answer);
        co_return;
      }
      if (!co_await send_answer(stream, answer, req.method() == http::verb::head, req.keep_alive())) co_return;
    }
  }

  template <class Stream>
  struct WsConnection {
    WsConnection(Stream&& stream, std::size_t id, std::string path)
        : ws(std::move(stream)), wake(ws.get_executor()), id(id), path(std::move(path)) {}
    websocket::stream<Stream> ws;
    asio::steady_timer wake;  // cancelled when the outbox gets a step
    std::deque<WsStep> outbox;
    // Pushed while the script still ran: sent once it has, in push order.
    std::deque<WsStep> held;
    bool scripted = false;
    std::size_t id;
    std::string path;
    bool close_recorded = false;
    // Messages the library read while the application was busy, in order.
    std::deque<WsMessage> app_inbox;
    std::chrono::steady_clock::time_point app_ready{};
  };

  template <class Conn>
  void record_close(Conn& conn) {
    if (conn.close_recorded) return;
    conn.close_recorded = true;
    const websocket::close_reason& reason = conn.ws.reason();
    record(WsEvent{.connection = conn.id,
                   .path = conn.path,
                   .kind = WsEvent::Kind::close,
                   .data = std::string(reason.reason.data(), reason.reason.size()),
                   .close_code = std::uint16_t(reason.code)});
  }

  // Removes the connection from ws_links however its coroutine ends
  // (including destruction when the server stops).
  struct LinkGuard {
    Impl* impl;
    std::size_t connection;
    ~LinkGuard() {
      impl->update([&] { std::erase_if(impl->ws_links, [&](const WsLink& l) { return l.connection == connection; }); });
    }
  };

  template <class Conn>
  void deliver(Conn& conn, const WsScript& script, const std::string& path, std::size_t id,
               const WsMessage& message) {
    record(WsEvent{.connection = id,
                   .path = path,
                   .kind = message.binary ? WsEvent::Kind::binary : WsEvent::Kind::text,
                   .data = message.data});
    if (!script.on_message) return;
    for (auto& reply : script.on_message(message))
      conn.outbox.push_back(reply.binary ? WsStep(ws::Binary{std::move(reply.data)}) : WsStep(ws::Text{std::move(reply.data)}));
  }

  // Reads one data message. False when the connection is over.
  template <class Conn>
  awaitable<bool> read_message(Conn& conn, WsMessage& message) {
    beast::flat_buffer buffer;
    auto [ec, n] = co_await conn.ws.async_read(buffer, no_throw);
    if (ec) co_return false;
    message.binary = conn.ws.got_binary();
    message.data = beast::buffers_to_string(buffer.data());
    co_return true;
  }

  // Runs one step. False when the connection is over.
  template <class Conn>
  awaitable<bool> run_step(Conn& conn, WsStep step) {
    auto& ws = conn.ws;
    if (auto* text = std::get_if<ws::Text>(&step)) {
      ws.text(true);
      auto [ec, n] = co_await ws.async_write(asio::buffer(text->data), no_throw);
      co_return !ec;
    }
    if (auto* binary = std::get_if<ws::Binary>(&step)) {
      ws.binary(true);
      auto [ec, n] = co_await ws.async_write(asio::buffer(binary->data), no_throw);
      co_return !ec;
    }
    if (auto* ping = std::get_if<ws::Ping>(&step)) {
      websocket::ping_data payload;
      payload.assign(ping->payload.data(), std::min(ping->payload.size(), payload.max_size()));
      auto [ec] = co_await ws.async_ping(payload, no_throw);
      co_return !ec;
    }
    if (auto* close = std::get_if<ws::Close>(&step)) {
      websocket::close_reason reason(websocket::close_code(close->code), close->reason);
      auto [ec] = co_await ws.async_close(reason, no_throw);
      // The close handshake reads the client's close frame without the
      // control callback; record it here.
      if (!ec && conn.ws.reason().code != websocket::close_code::none) record_close(conn);
      co_return false;
    }
    if (auto* pong = std::get_if<ws::Pong>(&step)) {
      websocket::ping_data payload;
      payload.assign(pong->payload.data(), std::min(pong->payload.size(), payload.max_size()));
      auto [ec] = co_await ws.async_pong(payload, no_throw);
      co_return !ec;
    }
    if (std::holds_alternative<ws::Drop>(step)) {
      co_await close_now(ws.next_layer());
      co_return false;
    }
    if (auto* stall = std::get_if<ws::Stall>(&step)) {
      asio::steady_timer timer(ws.get_executor());
      if (stall->duration == forever)
        timer.expires_at(asio::steady_timer::time_point::max());
      else
        timer.expires_after(stall->duration);
      auto [ec] = co_await timer.async_wait(no_throw);
      co_return !ec;
    }
    co_return true;  // Receive is handled by the script runner
  }

  // The application handles what the library kept for it while it was busy.
  template <class Conn>
  void handle_app_inbox(Conn& conn, const WsScript& script, const std::string& path, std::size_t id) {
    if (conn.app_inbox.empty()) return;
    while (!conn.app_inbox.empty()) {
      WsMessage message = std::move(conn.app_inbox.front());
      conn.app_inbox.pop_front();
      deliver(conn, script, path, id, message);
    }
    conn.wake.cancel();
  }

  template <class Conn>
  awaitable<void> ws_reader(Conn& conn, const WsScript& script, const std::string& path, std::size_t id) {
    for (;;) {
      WsMessage message;
      if (!co_await read_message(conn, message)) co_return;
      if (script.auto_response) {
        if (std::optional<WsMessage> reply = script.auto_response(message)) {
          conn.outbox.push_back(reply->binary ? WsStep(ws::Binary{std::move(reply->data)})
                                              : WsStep(ws::Text{std::move(reply->data)}));
          conn.wake.cancel();
          continue;
        }
      }
      if (std::chrono::steady_clock::now() < conn.app_ready) {
        conn.app_inbox.push_back(std::move(message));
        continue;
      }
      handle_app_inbox(conn, script, path, id);
      const std::optional<WsAbort> abort = script.abort_rule ? script.abort_rule(message) : std::nullopt;
      if (!abort || !abort->forget) {
        deliver(conn, script, path, id, message);
        conn.wake.cancel();
      }
      if (abort) {
        asio::steady_timer timer(conn.ws.get_executor());
        timer.expires_after(abort->delay);
        co_await timer.async_wait(no_throw);
        reset_now(conn.ws.next_layer());
        co_return;
      }
    }
  }

  // The application's busy span and the connection's reset, on their times
  // (measured from when serving began); waits on until cancelled once
  // neither is left, and ends the connection when it resets it.
  template <class Conn>
  awaitable<void> ws_timers(Conn& conn, const WsScript& script, const std::string& path, std::size_t id) {
    using Clock = std::chrono::steady_clock;
    std::optional<Clock::time_point> ready;
    if (Clock::now() < conn.app_ready) ready = conn.app_ready;
    std::optional<Clock::time_point> reset;
    if (script.reset_after) reset = conn.app_ready - script.app_busy + *script.reset_after;
    asio::steady_timer timer(conn.ws.get_executor());
    for (;;) {
      const bool reset_first = reset && (!ready || *reset <= *ready);
      if (!ready && !reset)
        timer.expires_at(asio::steady_timer::time_point::max());
      else
        timer.expires_at(reset_first ? *reset : *ready);
      auto [ec] = co_await timer.async_wait(no_throw);
      if (ec) co_return;
      if (reset_first) {
        conn.app_inbox.clear();  // never handled: lost with the connection
        reset_now(conn.ws.next_layer());
        co_return;
      }
      if (ready) {
        ready.reset();
        handle_app_inbox(conn, script, path, id);
      }
    }
  }

  template <class Conn>
  awaitable<void> ws_writer(Conn& conn) {
    for (;;) {
      while (conn.outbox.empty()) {
        conn.wake.expires_at(asio::steady_timer::time_point::max());
        co_await conn.wake.async_wait(no_throw);
        // A cancelled wait is either a wake-up or the end of the connection.
        auto state = co_await asio::this_coro::cancellation_state;
        if (state.cancelled() != asio::cancellation_type::none) co_return;
      }
      WsStep step = std::move(conn.outbox.front());
      conn.outbox.pop_front();
      if (std::holds_alternative<ws::Receive>(step) || std::holds_alternative<ws::Stall>(step)) continue;
      if (!co_await run_step(conn, std::move(step))) co_return;
    }
  }

  template <class Stream>
  awaitable<void> serve_websocket(Stream stream, http::request<http::string_body> req, std::size_t id,
                                  std::string path, WsScript script) {
    using Conn = WsConnection<Stream>;
    auto conn = std::make_shared<Conn>(std::move(stream), id, path);
    auto& ws = conn->ws;
    ws.control_callback([this, id, path, c = conn.get()](websocket::frame_type kind, beast::string_view payload) {
      if (kind == websocket::frame_type::close) {
        record_close(*c);
        return;
      }
      record(WsEvent{.connection = id,
                     .path = path,
                     .kind = kind == websocket::frame_type::ping ? WsEvent::Kind::ping : WsEvent::Kind::pong,
                     .data = std::string(payload)});
    });
    // Pushes are taken from before the handshake's answer is sent: the peer
    // (and a test that pushes as soon as the peer is connected) may act on
    // the answer, or on the script's last frame, before this coroutine
    // resumes; they are held until the script has run.
    std::weak_ptr<Conn> weak = conn;
    auto executor = ws.get_executor();
    LinkGuard guard{this, id};
    update([&] {
      ws_links.push_back(WsLink{id, path, [weak, executor](WsStep step) {
                                  asio::post(executor, [weak, step = std::move(step)]() mutable {
                                    auto c = weak.lock();
                                    if (!c) return;
                                    if (!c->scripted) {
                                      c->held.push_back(std::move(step));
                                      return;
                                    }
                                    c->outbox.push_back(std::move(step));
                                    c->wake.cancel();
                                  });
                                }});
    });
    auto [accept_ec] = co_await ws.async_accept(req, no_throw);
    if (accept_ec) co_return;

    for (auto& step : script.steps) {
      if (auto* receive = std::get_if<ws::Receive>(&step)) {
        for (std::size_t i = 0; i < receive->count; ++i) {
          WsMessage message;
          if (!co_await read_message(*conn, message)) co_return;
          deliver(*conn, script, path, id, message);
          while (!conn->outbox.empty()) {
            WsStep reply = std::move(conn->outbox.front());
            conn->outbox.pop_front();
            if (!co_await run_step(*conn, std::move(reply))) co_return;
          }
        }
      } else if (!co_await run_step(*conn, step)) {
        co_return;
      }
    }

    conn->scripted = true;
    for (WsStep& step : conn->held) conn->outbox.push_back(std::move(step));
    conn->held.clear();
    update([&] {
      for (WsLink& link : ws_links)
        if (link.connection == id) link.serving = true;
    });
    conn->app_ready = std::chrono::steady_clock::now() + script.app_busy;
    auto reading = ws_reader(*conn, script, path, id);
    auto writing = ws_writer(*conn);
    auto timing = ws_timers(*conn, script, path, id);
    auto rest = lw::core::first_of<"writer", "timers">(std::move(writing), std::move(timing));
    auto raced = lw::core::first_of<"reader", "rest">(std::move(reading), std::move(rest));
    co_await std::move(raced);
  }
};

ReservedPort::ReservedPort() {
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd_ < 0) throw std::system_error(errno, std::generic_category(), "socket");
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (::bind(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
      ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    const int error = errno;
    ::close(fd_);
    throw std::system_error(error, std::generic_category(), "bind");
  }
  port_ = ntohs(address.sin_port);
}

ReservedPort::~ReservedPort() {
  if (fd_ >= 0) ::close(fd_);
}

std::string ReservedPort::url(std::string_view target) const {
  return "http://127.0.0.1:" + std::to_string(port_) + std::string(target);
}

int ReservedPort::take() { return std::exchange(fd_, -1); }

Server::Server() : Server(Options{}) {}

Server::Server(Options options) : impl_(std::make_unique<Impl>()) {
  Impl& impl = *impl_;
  impl.options = options;
  impl.ioc = std::make_unique<asio::io_context>(1);
  if (options.tls != Tls::none) {
    CertificateFiles files = options.tls == Tls::trusted      ? trusted_server_files()
                             : options.tls == Tls::wrong_host ? wrong_host_server_files()
                                                              : untrusted_server_files();
    impl.tls = std::make_unique<ssl::context>(ssl::context::tls_server);
    impl.tls->use_certificate_chain_file(files.certificate);
    impl.tls->use_private_key_file(files.private_key, ssl::context::pem);
  }
  if (options.reserved != nullptr) {
    const int fd = options.reserved->take();
    if (fd < 0) throw std::logic_error("the reserved port was taken before");
    impl.acceptor = std::make_unique<tcp::acceptor>(*impl.ioc, tcp::v4(), fd);
    impl.acceptor->listen();
    impl.options.reserved = nullptr;
  } else {
    impl.acceptor = std::make_unique<tcp::acceptor>(
        *impl.ioc, tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), 0));
  }
  impl.port = impl.acceptor->local_endpoint().port();
  asio::co_spawn(*impl.ioc, impl.accept_loop(), rethrow);
  impl.thread = std::thread([&impl] { impl.ioc->run(); });
}

Server::~Server() { stop(); }

void Server::stop() {
  Impl& impl = *impl_;
  if (!impl.thread.joinable()) return;
  impl.ioc->stop();
  impl.thread.join();
  // Destroying the context destroys the suspended connections, which closes
  // their sockets; their guards still find the rest of Impl alive.
  impl.acceptor.reset();
  impl.ioc.reset();
}

std::uint16_t Server::port() const { return impl_->port; }

std::string Server::url(std::string_view target) const {
  return std::string(impl_->options.tls == Tls::none ? "http" : "https") + "://127.0.0.1:" +
         std::to_string(impl_->port) + std::string(target);
}

std::string Server::ws_url(std::string_view target) const {
  return std::string(impl_->options.tls == Tls::none ? "ws" : "wss") + "://127.0.0.1:" +
         std::to_string(impl_->port) + std::string(target);
}

void Server::script(std::string method, std::string path, Answer answer) {
  impl_->update([&] {
    Route& route = impl_->routes[{std::move(method), std::move(path)}];
    route.handler = nullptr;
    route.queue.push_back(std::move(answer));
  });
}

void Server::script_all(std::string method, std::string path, std::vector<Answer> answers) {
  impl_->update([&] {
    Route& route = impl_->routes[{std::move(method), std::move(path)}];
    route.handler = nullptr;
    for (auto& answer : answers) route.queue.push_back(std::move(answer));
  });
}

void Server::handle(std::string method, std::string path, Handler handler) {
  impl_->update([&] {
    Route& route = impl_->routes[{std::move(method), std::move(path)}];
    route.queue.clear();
    route.handler = std::move(handler);
  });
}

void Server::when_empty(std::string method, std::string path, WhenEmpty policy) {
  impl_->update([&] { impl_->routes[{std::move(method), std::move(path)}].when_empty = policy; });
}

std::size_t Server::unserved(std::string_view method, std::string_view path) const {
  std::lock_guard lock(impl_->mutex);
  auto it = impl_->routes.find({std::string(method), std::string(path)});
  return it == impl_->routes.end() ? 0 : it->second.queue.size();
}

std::vector<Request> Server::requests() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->requests;
}

std::size_t Server::request_count() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->requests.size();
}

bool Server::wait_for_requests(std::size_t count, std::chrono::milliseconds timeout) const {
  return impl_->wait(timeout, [&] { return impl_->requests.size() >= count; });
}

std::size_t Server::connection_count() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->connections;
}

bool Server::wait_for_ended_connections(std::size_t count, std::chrono::milliseconds timeout) const {
  return impl_->wait(timeout, [&] { return impl_->ended_connections >= count; });
}

void Server::ws_script(std::string path, WsScript script) {
  impl_->update([&] { impl_->ws_routes[std::move(path)].queue.push_back(std::move(script)); });
}

void Server::ws_handle(std::string path, WsChooser chooser) {
  impl_->update([&] { impl_->ws_routes[std::move(path)].chooser = std::move(chooser); });
}

void Server::ws_push(std::string_view path, WsStep step) {
  std::vector<std::function<void(WsStep)>> targets;
  {
    std::lock_guard lock(impl_->mutex);
    for (const auto& link : impl_->ws_links)
      if (link.path == path) targets.push_back(link.push);
  }
  for (auto& push : targets) push(step);
}

std::size_t Server::ws_serving(std::string_view path) const {
  std::lock_guard lock(impl_->mutex);
  return std::ranges::count_if(impl_->ws_links, [&](const WsLink& l) { return l.path == path && l.serving; });
}

bool Server::wait_for_ws_serving(std::string_view path, std::size_t count, std::chrono::milliseconds timeout) const {
  return impl_->wait(timeout, [&] {
    return std::size_t(std::ranges::count_if(impl_->ws_links,
                                             [&](const WsLink& l) { return l.path == path && l.serving; })) >= count;
  });
}

std::vector<WsEvent> Server::ws_events() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->ws_events;
}

bool Server::wait_for_ws_events(std::size_t count, std::chrono::milliseconds timeout) const {
  return impl_->wait(timeout, [&] { return impl_->ws_events.size() >= count; });
}

}  // namespace lw::fakes
