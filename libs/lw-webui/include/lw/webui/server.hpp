#pragma once
// Where the web UI listens and how it serves its router.
//
// By default one dual-stack socket on [::] takes IPv4 and IPv6 on every
// interface, after a probe of 0.0.0.0, 127.0.0.1, :: and ::1 has shown the
// port free on each (another program may hold it on one address only). The
// environment variable LW_WEB_BIND narrows this to one bare IP address (no
// probe); any other value binds 127.0.0.1. Listeners set SO_REUSEADDR, so a
// restart in place rebinds at once although connections of the old listener
// linger in TIME_WAIT (on Linux it never lets two listeners share a port).
// Log target: lw_webui.
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "lw/core/blocking_pool.hpp"
#include "lw/core/cancel.hpp"
#include "lw/core/time.hpp"
#include "lw/webui/router.hpp"

namespace lw::webui {

struct SocketAddress {
  std::string ip;  // "0.0.0.0", "::", "127.0.0.1", "::1", ...
  std::uint16_t port = 0;
  bool is_v6() const { return ip.find(':') != std::string::npos; }
  // "0.0.0.0:8089", "[::]:8089"
  std::string to_string() const;
  friend bool operator==(const SocketAddress&, const SocketAddress&) = default;
};

struct BindError {
  std::error_code code;
  std::string text;  // the system's text, or the probe's worded reason
  // Every probe failure has this kind, whatever the underlying error.
  bool address_in_use() const { return code == std::errc::address_in_use; }
};

// The address a value of LW_WEB_BIND selects: blank or absent gives 0.0.0.0;
// a bare IPv4 or IPv6 address (trimmed) that address; anything else logs
// ERROR "LW_WEB_BIND is not a bare IP address; binding loopback" (field
// `value`) and gives 127.0.0.1.
SocketAddress parse_web_bind(const std::optional<std::string>& value, std::uint16_t port);
// parse_web_bind of the environment's LW_WEB_BIND.
SocketAddress web_bind_addr(std::uint16_t port);

// None when the port can be bound on all four probe addresses. A port held
// on one of them gives an error of the address-in-use kind with the text
// "port {port} is in use on {address}: {system text}" (or the "reserved by
// Windows or held exclusively ..." reason). Addresses this host lacks (no
// IPv6) are skipped. Blocking, short.
std::optional<BindError> probe_web_port(std::uint16_t port);
// Whether a new web UI listener could take the port now. Never fails.
bool web_port_available(std::uint16_t port);

// A bound, listening socket registered with the runtime.
class WebListener {
 public:
  struct Impl;
  explicit WebListener(std::unique_ptr<Impl> impl);
  WebListener(WebListener&&) noexcept;
  WebListener& operator=(WebListener&&) noexcept;
  ~WebListener();

  // The address that was bound (the port as asked; see local_port).
  const SocketAddress& address() const;
  // The port the socket listens on (the kernel's choice when 0 was asked).
  std::uint16_t local_port() const;
  Impl& impl() { return *impl_; }

 private:
  std::unique_ptr<Impl> impl_;
};

// The dual-stack listener on `address` (IPV6_V6ONLY off, backlog 1024).
[[nodiscard]] std::expected<WebListener, BindError> open_web_listener(const boost::asio::any_io_executor& ex,
                                                        const SocketAddress& address);
// Binds as described at the top. A host without IPv6 logs WARN "web UI: no
// IPv6 on this host; listening on IPv4 only" and listens on 0.0.0.0.
[[nodiscard]] std::expected<WebListener, BindError> bind_web_listener(const boost::asio::any_io_executor& ex, std::uint16_t port);

// Page connections open at once, at most. A browser opens up to six to one
// host and the page polls over one or two, so a few people with a few tabs
// each stay far below it; well below the usual descriptor limit (1,024), it
// leaves the connector's own work (media files, the service link, the clock
// sync, logs) its descriptors however many connections arrive. Lowered to a
// quarter of the process's descriptor limit when that is smaller.
inline constexpr std::size_t kMaxPageConnections = 128;

struct ServeLimits {
  // 0: kMaxPageConnections, or a quarter of RLIMIT_NOFILE when smaller (at
  // least 8).
  std::size_t max_connections = 0;
  // How long a connection may take to send a request's headers, from its
  // opening or its last reply on. A page's poll comes every few seconds.
  std::chrono::milliseconds header_wait{10'000};
  // A request body must keep moving: each read of it brings bytes within
  // `body_gap`, and the whole body arrives within `body_total`. The largest
  // body read (2 MiB) takes 60 s only below 35 KB/s, far slower than any
  // LAN; the page's own bodies are under a few KiB.
  std::chrono::milliseconds body_gap{10'000};
  std::chrono::milliseconds body_total{60'000};
  // Threads of the page's own blocking pool (file reads, the status
  // reader). Saves of the configuration run one at a time on a thread of
  // their own beside it, so that reads never wait behind saves.
  std::size_t page_threads = 4;
};

// The connection cap serve_web_ui applies for `max_connections` (`asked`):
// itself when not 0, else as described there, from the soft RLIMIT_NOFILE
// at the call.
std::size_t page_connection_cap(std::size_t asked);

// Serves `router` until `stop` is cancelled: then it stops accepting, closes
// idle connections, lets requests being handled finish, and ends. Requests:
// HTTP/1.1 with keep-alive, headers up to 8 KiB (431 beyond), bodies up to 2
// MiB (413 beyond), a chunk line or the trailer fields after a chunked body
// up to 8 KiB (400 beyond); trailer fields never reach the router as
// headers. The body must keep moving (`body_gap`, `body_total`: 408 and
// closed otherwise); the reply must leave within 60 s. Handlers' blocking
// work runs on a pool of the page's own (`page_threads`; configuration
// saves one at a time on a thread of their own), never on the connector's;
// network routes wait on the runtime.
//
// Faults: an exception while a request is read or handled (a route's bug)
// ends that request only: logged at ERROR "page request failed; its
// connection is closed, the page and the connector go on" with `route`,
// `error` and `status`, answered 400 (while reading) or 500 (while
// handling) unless the reply had begun, and the connection closed. The
// server goes on.
//
// Connections: at most `max_connections` open. When a new one finds the cap
// reached, the one idle longest (no bytes from its client, or its reply not
// taken, for the longest time) is closed to make room, whatever it waits
// for; a connection a route is handling is never closed for room, and when
// every open one is handled the new one gets 503 and is closed. A
// connection that has not sent its headers within `header_wait` (from its
// opening or its last reply) is closed. Closing connections for room or for
// a slow body is logged once per episode (an episode ends after 60 s
// without such a closure): WARN "web UI closing page connections that hold
// it (slow or idle clients); one line per episode" with `reason`, `open`,
// `cap` and `previous_episode_closed`. All these limits run on `time`.
//
// When accepting fails for want of descriptors, the server closes the
// connection idle longest (as for the cap) and, once it is closed (up to 50
// ms), accepts again at once; with no such connection it tries again after a pause doubling from 50 ms to 1 s. It logs
// WARN "web UI out of file descriptors; pausing new page connections" (field
// `error`) when this starts, and INFO "web UI accepting page connections
// again" (field `failed_accepts`) at the first accept a second or more after
// the last failure; never two of these lines within a second. Other accept
// failures are logged at most once a second. Pauses and the log's pace are
// measured on `time`, which must outlive the coroutine.
boost::asio::awaitable<void> serve_web_ui(WebListener listener, Router router, core::CancelToken stop,
                                          ServeLimits limits = {}, core::TimeSource& time = core::real_time());

// The start-up's binding with retries and the fallback port.
struct WebStartOptions {
  std::uint16_t port = kDefaultWebPort;           // [v2] web_port, else the default
  std::optional<std::uint16_t> configured_port;   // [v2] web_port as the file holds it
  std::filesystem::path config_path;              // where a fallback port is saved
  std::uint16_t default_port = kDefaultWebPort;
  std::uint16_t fallback_port = 8189;
  // Where the start's events (listening, fallback, bind failure) are logged:
  // the program that starts the page names its own target.
  std::string_view log_target = "lw_webui";
};

// The last port the web UI listened on in this process (0: none yet).
std::atomic<std::uint16_t>& last_listened_port();

// Up to 4 binds 500 ms apart (on `time`), retried only while the port is in
// use. When all found it in use, the port is the default one, the
// configuration names no other, and it is not the port this process last
// listened on (a restart in place that meets its own old listener does not
// move), binds the fallback port once, logs WARN and saves it as [v2]
// web_port. When the fallback port is taken too, the error logged joins
// both: "{last in-use error}; the fallback port {port} is not available
// either: {fallback's error}". A final failure logs ERROR and gives none: the
// connector runs on without its page. On success logs INFO "web UI listening" and records the
// port in `last_port`.
boost::asio::awaitable<std::optional<WebListener>> start_web_listener(
    WebStartOptions options, core::TimeSource* time, std::atomic<std::uint16_t>* last_port);

}  // namespace lw::webui
