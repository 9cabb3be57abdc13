#pragma once
// The dial of the service's WebSocket with a session credential: one
// attempt over every resolved address (IPv4 and IPv6 taken in turn) within
// one 20 s budget, stopping at the first address that gives an HTTP answer.
#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "lw/core/time.hpp"
#include "lw/net/websocket.hpp"
#include "lw/uplink/exchange.hpp"

namespace lw::uplink {

// The whole dial: resolving and every address.
inline constexpr std::chrono::seconds kDialBudget{20};
// One address: its TCP connect, then its handshake (TLS and the upgrade),
// each also within what is left of the budget.
inline constexpr std::chrono::seconds kDialConnectLimit{5};
inline constexpr std::chrono::seconds kDialHandshakeLimit{10};

// The resolver's addresses, IPv4 and IPv6 alternately starting with IPv4,
// each family in the resolver's order; the longer family's rest at the end.
std::vector<boost::asio::ip::tcp::endpoint> dial_order(const std::vector<boost::asio::ip::tcp::endpoint>& resolved);

// "127.0.0.1:443", "[::1]:443".
std::string endpoint_text(const boost::asio::ip::tcp::endpoint& endpoint);

struct DialError {
  enum class Kind {
    failed,    // the request could not be made or no address answered
    rejected,  // HTTP 401 or 403: "authority rejected credentials: {status}"
    http,      // another HTTP status: "http error: {status}"
  };
  Kind kind = Kind::failed;
  std::string text;
  unsigned http_status = 0;  // rejected and http
};

struct DialSuccess {
  net::WebSocket socket;
  boost::asio::ip::tcp::endpoint address;  // the address that answered
};

struct DialOptions {
  // Empty: the system resolver.
  net::Resolver resolver;
  // Passed to the WebSocket client (tests trust their own CA with it).
  std::optional<std::string> roots_pem;
  std::size_t read_message_max = std::size_t{1} << 20;
  // What a message over read_message_max does (net::WebSocketOptions).
  net::WebSocketOptions::Oversized oversized = net::WebSocketOptions::Oversized::end;
  // Inbound events the socket holds before it stops reading.
  std::size_t inbox_capacity = 64;
};

// Opens the session's WebSocket at `credential.url` with "Authorization:
// Bearer {token}". Never retries; logs "authority reached on a fallback
// address" when earlier addresses failed. `time` must outlive the socket.
[[nodiscard]] boost::asio::awaitable<std::expected<DialSuccess, DialError>> dial_session(SessionCredential credential,
                                                                           core::TimeSource& time,
                                                                           DialOptions options);

}  // namespace lw::uplink
