#pragma once
// The connector's WebSocket client: one connection over TCP ("ws") or TLS
// ("wss") that sends text, binary, ping and close frames and delivers every
// message and control frame it reads, in the order the peer sent them.
//
// TLS verifies the peer's chain against the built-in public roots
// (lw/net/tls_roots.hpp; never the operating system's store) and its host
// name or IP address, and sends the host as SNI unless it is an IP literal.
//
// Opening (name resolution, TCP connect, TLS, HTTP upgrade) runs under one
// time limit on the caller's TimeSource. The limit holds even when the
// resolver never answers: at the deadline open_websocket returns "connect
// timeout" at once and the abandoned attempt is cancelled and closed in the
// background (a system getaddrinfo cannot be cancelled; its late answer is
// dropped).
//
// Reading: a background reader on the connection's own strand moves each
// message, ping, pong and close frame into a bounded inbox. Policy when full:
// back-pressure. While `inbox_capacity` events wait, the reader does not
// start another read, so no message is lost and memory stays bounded; the
// peer's sending then stalls in TCP and its pings go unanswered until the
// owner drains. Control frames cannot wait (they arrive inside a read):
// they may use a further `inbox_capacity` of room, and beyond that are
// dropped and counted (dropped_control_frames()). A message longer than
// `read_message_max` is never buffered whole; what it does is the caller's
// choice (`oversized`):
// - end (the default): Beast sends the peer close code 1009 and the owner
//   gets an `end` event "message too big" with close_code 1009 (the limit is
//   checked on each frame header);
// - skip: the message is read in parts of at most kReadPart bytes; once it
//   passes the limit what was read is let go and the rest is read and
//   discarded as it arrives; the owner gets one `oversized` event in its
//   place and the connection goes on. The reader then holds at most
//   read_message_max + kReadPart bytes of a message, so the connection pins
//   at most (inbox_capacity + 1) * read_message_max + kReadPart bytes of
//   messages, whatever the peer sends.
//
// Every connection sets TCP_NODELAY: a frame leaves at once instead of
// waiting for the peer's acknowledgement of the one before (no_delay()
// reads it back).
//
// Thread-safety: a WebSocket is used by one task at a time. Every awaiting
// member resumes on the awaiting coroutine's executor. Destroying the
// WebSocket closes the TCP connection without a close frame.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "lw/core/time.hpp"
#include "lw/net/http_client.hpp"  // kUserAgent

namespace lw::core {
class BlockingPool;
}

namespace lw::net {

// RFC 6455 close codes.
namespace ws_close {
inline constexpr std::uint16_t normal = 1000;
inline constexpr std::uint16_t going_away = 1001;
inline constexpr std::uint16_t protocol_error = 1002;
inline constexpr std::uint16_t no_status = 1005;  // a close frame without a code
inline constexpr std::uint16_t policy_violation = 1008;
inline constexpr std::uint16_t too_big = 1009;
inline constexpr std::uint16_t internal_error = 1011;
}  // namespace ws_close

// The largest part of a message read at once under the skip policy.
inline constexpr std::size_t kReadPart = std::size_t{64} << 10;

// One thing read from the connection.
struct WebSocketEvent {
  enum class Kind { text, binary, ping, pong, close, end, oversized };
  Kind kind = Kind::end;
  // text/binary: the message; ping/pong: the payload; close: the peer's
  // reason; end: why the stream ended ("message too big", the transport's
  // error text, "closed" after a close handshake); oversized: the skipped
  // message's kind, "text" or "binary".
  std::string data;
  // close: the peer's code (1005 when its frame held none). end: the close
  // code that ended the stream (the peer's, or 1009 for a message over the
  // cap), 0 when the stream ended without one.
  std::uint16_t close_code = 0;
  // oversized: the skipped message's length in bytes.
  std::uint64_t size = 0;
  friend bool operator==(const WebSocketEvent&, const WebSocketEvent&) = default;
};

struct WebSocketError {
  enum class Kind {
    invalid_url,      // "invalid WebSocket URL: {url without user-info and query}"
    invalid_request,  // an extra header that is not a valid HTTP field
    timeout,          // "connect timeout": the open limit passed first
    failed,           // resolve, connect or TLS failed: the client's own text
    declined,         // the server answered the upgrade with another status
  };
  // The step of the open that failed or ran out of time (failed, timeout
  // and declined only): resolving, the TCP connect, or the handshake (TLS
  // and the upgrade).
  enum class Phase { none, resolve, connect, handshake };
  Kind kind = Kind::failed;
  std::string text;
  unsigned http_status = 0;  // declined: the server's status (404, 401, ...)
  // declined: the answer's header fields in order (e.g. WWW-Authenticate).
  std::vector<std::pair<std::string, std::string>> headers;
  Phase phase = Phase::none;
};

// Resolves a host name or IP literal to the endpoints to try, in order. Runs
// on the connection's strand before anything of the connection is made; may
// honour cancellation (the open cancels it at its deadline) but need not:
// the open never waits for it past the deadline.
using ResolveResult = std::expected<std::vector<boost::asio::ip::tcp::endpoint>, std::string>;
using Resolver = std::function<boost::asio::awaitable<ResolveResult>(std::string host, std::uint16_t port)>;

// The process's lookups (lw/net/resolve.hpp): an IP literal at once on the
// caller's thread, a name through getaddrinfo on Asio's resolver thread, an
// answer kept for a while as long as the network does not change.
Resolver system_resolver();

struct WebSocketOptions {
  // One limit over resolve + connect + TLS + upgrade, on the open's TimeSource.
  std::chrono::nanoseconds open_limit = std::chrono::seconds(10);
  // Limits of the TCP connect and of the handshake (TLS and the upgrade),
  // each counted from the start of its step and never past open_limit; a
  // step past its limit ends the open as a timeout of that phase. Unset: the
  // step has only open_limit.
  std::optional<std::chrono::nanoseconds> connect_limit;
  std::optional<std::chrono::nanoseconds> handshake_limit;
  // The largest message accepted, in bytes (RFC 6455 payload, all frames of
  // one message). What a larger one does: `oversized`.
  std::size_t read_message_max = std::size_t{1} << 20;
  enum class Oversized { end, skip };
  Oversized oversized = Oversized::end;
  // Events the inbox holds before the reader stops reading (at least 1).
  std::size_t inbox_capacity = 64;
  // The User-Agent field of the upgrade request.
  std::string user_agent{kUserAgent};
  // Extra fields of the upgrade request (e.g. Authorization), set in order
  // after the User-Agent. A name or value holding CR, LF or NUL is refused
  // (invalid_request).
  std::vector<std::pair<std::string, std::string>> headers;
  // Empty: system_resolver().
  Resolver resolver;
  // Tests only: trust exactly these PEM roots instead of the built-in ones.
  // Verification stays on either way.
  std::optional<std::string> roots_pem;
  // Where the roots of a "wss" open are read when they still have to be
  // (the built-in ones once per process; `roots_pem` each time), never on
  // the caller's thread. Default: the process's pool.
  core::BlockingPool* blocking = nullptr;
};

class WebSocket {
 public:
  WebSocket(WebSocket&&) noexcept;
  WebSocket& operator=(WebSocket&&) noexcept;
  ~WebSocket();

  // Write one frame and flush it; false on an error (the stream has then
  // ended, and the reader reports why). Writes are queued in call order.
  // A ping payload holds at most 125 bytes, a close reason at most 123
  // (false otherwise, nothing sent). Cancellation: operation_aborted
  // (thrown); the frame may still be written.
  boost::asio::awaitable<bool> send_text(std::string payload);
  boost::asio::awaitable<bool> send_binary(std::string payload);
  boost::asio::awaitable<bool> ping(std::string payload);
  // Sends a close frame with `code` and `reason` and waits, until `deadline`
  // on the open's TimeSource, for the closing handshake to finish. True when
  // it finished in time; otherwise the TCP connection is closed. The inbox
  // still delivers what arrived before, then `end`.
  boost::asio::awaitable<bool> close(std::uint16_t code, std::string reason, core::SteadyTime deadline);

  // The next event already read, without waiting; nullopt when none is ready.
  // After `end` every later read returns that `end` again.
  std::optional<WebSocketEvent> try_receive();
  // The next event, or nullopt once `deadline` on the open's TimeSource has
  // passed. Cancellation: operation_aborted (thrown), nothing lost.
  boost::asio::awaitable<std::optional<WebSocketEvent>> receive(core::SteadyTime deadline);

  // Control frames dropped because the inbox was full.
  std::uint64_t dropped_control_frames() const noexcept;

  // Whether the TCP socket has TCP_NODELAY set, read back from the socket
  // (getsockopt on the connection's strand); false once it is closed.
  boost::asio::awaitable<bool> no_delay();

  struct Impl;
  explicit WebSocket(std::shared_ptr<Impl> impl);

 private:
  std::shared_ptr<Impl> impl_;
};

// Opens a WebSocket to `url` ("ws://" or "wss://"; user-info is refused as
// invalid_url: credentials go in `headers`). `time` must outlive the
// WebSocket. The connection runs on a strand of the caller's executor. Logs
// nothing. Cancellation: operation_aborted (thrown); the attempt is closed.
[[nodiscard]] boost::asio::awaitable<std::expected<WebSocket, WebSocketError>> open_websocket(std::string url,
                                                                              core::TimeSource& time,
                                                                              WebSocketOptions options);

}  // namespace lw::net
