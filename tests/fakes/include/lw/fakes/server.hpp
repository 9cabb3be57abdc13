#pragma once
// A scriptable HTTP/1.1 and WebSocket server for tests, on 127.0.0.1 with a
// port chosen by the kernel. It runs on its own thread, so blocking clients
// (libcurl, a synchronous socket) can talk to it from the test's thread.
//
//   lw::fakes::Server server;                               // plain HTTP
//   server.script("GET", "/status", {.status = 503});
//   server.script("GET", "/status", {.body = R"({"ok":true})"});
//   ... client fetches server.url("/status?verbose=1") twice ...
//   ASSERT_TRUE(server.wait_for_requests(2, 2s));
//   EXPECT_EQ(server.requests()[1].query_param("verbose"), "1");
//
// The same server is a forward-proxy stub: it records absolute-form targets
// ("GET http://host/a?b", routed by "/a") and, for CONNECT (routed by the
// target "127.0.0.1:port"), a scripted 2xx answer opens a tunnel to that
// loopback port; other answers are sent as they are.
//
// Every public member may be called from any thread. Handlers (Handler,
// WsHandler) run on the server's thread: keep them short and never block
// there on something the server itself must do.
//
// Stopping (stop() or the destructor) closes the listener and every open
// connection without a goodbye: clients waiting on a hung or stalled answer
// see the connection end.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace lw::fakes {

// Header fields in order, names as written.
using Headers = std::vector<std::pair<std::string, std::string>>;

// A wait that lasts until the client goes away or the server stops.
inline constexpr std::chrono::milliseconds forever = std::chrono::milliseconds::max();

// One request as received (HTTP, or the upgrade request of a WebSocket).
struct Request {
  std::size_t connection = 0;  // 1, 2, ... in accept order: equal numbers share a TCP connection
  bool tls = false;
  std::string method;          // "GET", "POST", ...
  std::string target;          // as sent: "/a/b?x=1", or "http://host/a?x=1" through a proxy
  std::string path;            // target without query: "/a/b"
  std::string query;           // raw text after '?', empty when none
  Headers headers;
  std::string body;

  // The first field with this name (ASCII case-insensitive).
  std::optional<std::string> header(std::string_view name) const;
  // The first query parameter with this name, percent-decoded ('+' is a space).
  std::optional<std::string> query_param(std::string_view name) const;
};

// One scripted answer. Defaults: 200, no extra headers, empty body, sent at once
// with Content-Length, connection kept open for the next request.
struct Answer {
  unsigned status = 200;
  // Sent as given, in order. Content-Length or Transfer-Encoding is added only
  // when neither is present, so a test can send a wrong length on purpose.
  Headers headers;
  std::string body;
  std::chrono::milliseconds delay{0};         // wait before the status line
  bool chunked = false;                       // Transfer-Encoding: chunked instead of Content-Length
  std::optional<std::size_t> stall_after_bytes;  // send this much of the body, then wait...
  std::chrono::milliseconds stall_for = forever; // ...this long before the rest
  std::optional<std::size_t> close_after_bytes;  // send this much of the body, then close the TCP connection
  bool hang = false;                          // read the request and never answer
  bool keep_alive = true;                     // false: "Connection: close" and close after the answer
};

// Builds the answer for one request; runs on the server's thread.
using Handler = std::function<Answer(const Request&)>;

// What a route answers once its queue of scripted answers is empty.
enum class WhenEmpty {
  not_found,    // 404 with an empty body: an unexpected extra request is visible (the default)
  repeat_last,  // the last answer served again (a handler route never runs empty)
};

// Which certificate a TLS server presents (files in certs.hpp).
enum class Tls {
  none,        // plain TCP
  trusted,     // localhost / 127.0.0.1 / ::1, issued by the test CA
  wrong_host,  // "wrong.host.invalid", issued by the test CA
  untrusted,   // localhost / 127.0.0.1 / ::1, issued by a CA that no client trusts
};

// A WebSocket data message.
struct WsMessage {
  bool binary = false;
  std::string data;
  bool operator==(const WsMessage&) const = default;
};

// Steps of a WebSocket connection's script.
namespace ws {
struct Text { std::string data; };
struct Binary { std::string data; };
struct Ping { std::string payload; };
// Wait for this many data messages; each is recorded and given to the script's handler.
struct Receive { std::size_t count = 1; };
// Send a close frame and wait for the client's; the connection then ends.
struct Close { std::uint16_t code = 1000; std::string reason; };
// Close the TCP connection without a close frame.
struct Drop {};
// Neither read nor write (so the client's pings go unanswered) for this long.
struct Stall { std::chrono::milliseconds duration = forever; };
// An unsolicited pong control frame.
struct Pong { std::string payload; };
}  // namespace ws
using WsStep = std::variant<ws::Text, ws::Binary, ws::Ping, ws::Receive, ws::Close, ws::Drop, ws::Stall, ws::Pong>;

// Answers one received data message with zero or more messages; runs on the server's thread.
using WsHandler = std::function<std::vector<WsMessage>(const WsMessage&)>;
// A handler that sends every message back unchanged.
WsHandler ws_echo();

// A service that fails while it serves: it stops reading at once (so nothing
// after the message is read, and no later ping is answered), and `delay`
// later resets the TCP connection, which discards what it has not read.
// `forget`: the message itself is not recorded nor answered, as by a service
// that fails before it handles it.
struct WsAbort {
  std::chrono::microseconds delay{0};
  bool forget = false;
};
// Decides for each data message read while serving: nullopt goes on.
using WsAbortRule = std::function<std::optional<WsAbort>(const WsMessage&)>;

// A reply the service's platform sends to a data message by itself, as a
// WebSocket platform's auto-response does (a keepalive answered without
// waking the application): the reply, or nullopt for a message the
// application must handle.
using WsAutoResponse = std::function<std::optional<WsMessage>(const WsMessage&)>;

// The script of one WebSocket connection: after the handshake the steps run in
// order; unless a step ended the connection, the connection then serves until
// the client leaves: every data message is recorded and answered by
// on_message (when set), and ws_push() sends from the test. `abort_rule`
// (when set) is asked first about each message read while serving.
//
// The service's application and its WebSocket library are told apart while
// serving: the library reads every frame as it comes, answers control pings
// and `auto_response`, and hands the other messages to the application in
// order; a message counts as received (recorded, answered by on_message)
// only once the application handled it. `app_busy`: the application handles
// nothing for this long after serving began (the library reads on).
// `reset_after`: this long after serving began the TCP connection is reset;
// what the application had not handled by then is lost with it.
struct WsScript {
  std::vector<WsStep> steps;
  WsHandler on_message;
  WsAbortRule abort_rule;
  WsAutoResponse auto_response;
  std::chrono::milliseconds app_busy{0};
  std::optional<std::chrono::microseconds> reset_after;
};

// A frame the server received on a WebSocket connection.
struct WsEvent {
  enum class Kind { text, binary, ping, pong, close };
  std::size_t connection = 0;  // as in Request::connection
  std::string path;
  Kind kind = Kind::text;
  std::string data;            // message, ping/pong payload or close reason
  std::uint16_t close_code = 0;
};

// A TCP port on 127.0.0.1, bound but not listening: every connect to it is
// refused, and no other socket can take the port, until a Server takes it
// over (Server::Options::reserved) and a peer "appears" on it. The socket is
// closed when the ReservedPort goes, unless a Server took it.
class ReservedPort {
 public:
  ReservedPort();  // throws std::system_error when no port can be bound
  ~ReservedPort();
  ReservedPort(const ReservedPort&) = delete;
  ReservedPort& operator=(const ReservedPort&) = delete;

  std::uint16_t port() const { return port_; }
  // "http://127.0.0.1:<port>" + target.
  std::string url(std::string_view target = "/") const;
  // The bound socket, now the caller's; -1 when it was taken before.
  int take();

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
};

class Server {
 public:
  struct Options {
    Tls tls = Tls::none;
    WhenEmpty when_empty = WhenEmpty::not_found;  // for routes without their own policy
    // Listen on this reserved port (its socket is taken over) instead of
    // one the kernel picks; it must not have been taken before.
    ReservedPort* reserved = nullptr;
  };

  Server();
  explicit Server(Options options);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  std::uint16_t port() const;
  // "http://127.0.0.1:<port>" + target ("https", "ws", "wss" as configured).
  std::string url(std::string_view target = "/") const;
  std::string ws_url(std::string_view target = "/") const;

  // Routes match the method and the path exactly (the query is ignored).
  // Appends answers to the route's queue; each request takes the next one.
  void script(std::string method, std::string path, Answer answer);
  void script_all(std::string method, std::string path, std::vector<Answer> answers);
  // Answers every request of the route with the handler (replaces its queue).
  void handle(std::string method, std::string path, Handler handler);
  void when_empty(std::string method, std::string path, WhenEmpty policy);
  // Scripted answers of the route not yet taken.
  std::size_t unserved(std::string_view method, std::string_view path) const;

  // Every request so far, in arrival order (complete requests only).
  std::vector<Request> requests() const;
  std::size_t request_count() const;
  // True once at least `count` requests arrived; false after `timeout`.
  bool wait_for_requests(std::size_t count, std::chrono::milliseconds timeout) const;
  // TCP connections accepted so far.
  std::size_t connection_count() const;
  // True once at least `count` TCP connections have ended (their socket
  // closed, by either side); false after `timeout`.
  bool wait_for_ended_connections(std::size_t count, std::chrono::milliseconds timeout) const;

  // WebSocket upgrades on `path` take the next script of the path's queue;
  // with the queue empty, the path's WhenEmpty applies (a 404 refusal, or the
  // last script again). An upgrade on a path without scripts is answered by the
  // HTTP routes, so a refused handshake is scripted as an ordinary answer.
  void ws_script(std::string path, WsScript script);
  // Decides each upgrade of `path` from its request (runs on the server's
  // thread, before the script queue): a script accepts it, nullopt leaves it
  // to the HTTP routes (a refusal).
  using WsChooser = std::function<std::optional<WsScript>(const Request&)>;
  void ws_handle(std::string path, WsChooser chooser);
  // Runs a step on every open connection of `path` (Text, Binary, Ping, Pong,
  // Close or Drop; other steps are ignored); on one still running its script,
  // once the script has finished, so a push never slips between its steps
  // and is never lost to a peer that acts on the script's last frame at once.
  void ws_push(std::string_view path, WsStep step);
  // Connections of `path` that finished their script and are still open.
  std::size_t ws_serving(std::string_view path) const;
  bool wait_for_ws_serving(std::string_view path, std::size_t count,
                           std::chrono::milliseconds timeout) const;
  std::vector<WsEvent> ws_events() const;
  bool wait_for_ws_events(std::size_t count, std::chrono::milliseconds timeout) const;

  // Closes everything and joins the thread; idempotent.
  void stop();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace lw::fakes
