/*
 * Opens an authenticated WebSocket session by trying a host's addresses one after another under a
 * single deadline. The URL, token and port are settled before any lookup; then the name is
 * resolved, the addresses are put in dialling order and each is opened with what is left of the
 * budget. An address that gives no HTTP answer is noted and the next one tried, while the first
 * answer, accepting or declining, ends the dial. The error kind tells refused credentials from
 * other HTTP statuses and from getting no answer.
 */
#include "lw/uplink/dial.hpp"

#include <algorithm>
#include <string_view>
#include <utility>

#include "lw/core/select.hpp"
#include "lw/log/log.hpp"
#include "lw/net/url.hpp"
#include "log_target.hpp"

namespace lw::uplink {

namespace {

using boost::asio::ip::tcp;

DialError dial_failure(std::string text) { return DialError{.kind = DialError::Kind::failed, .text = std::move(text)}; }

// One address's failure: "tcp: timed out", "tcp: {error}", "handshake: timed
// out", or the handshake's own error text.
std::string attempt_failure(const net::WebSocketError& error) {
  using Phase = net::WebSocketError::Phase;
  const bool timed_out = error.kind == net::WebSocketError::Kind::timeout;
  if (error.phase == Phase::handshake) return timed_out ? "handshake: timed out" : error.text;
  // The resolver given to the open hands over the one address at once, so
  // anything before the handshake is the TCP step.
  return timed_out ? std::string("tcp: timed out") : "tcp: " + error.text;
}

// Tab is allowed; every other control character and DEL would break the
// header line (or be refused by the peer).
bool valid_bearer(std::string_view token) {
  return std::ranges::none_of(token, [](char c) {
    // Without the cast, a byte above 0x7F would be negative where char is signed, and would be
    // refused as a control character.
    const auto u = static_cast<unsigned char>(c);
    return (u < 0x20 && u != '\t') || u == 0x7F;
  });
}

std::string joined(const std::vector<std::string>& parts) {
  std::string out;
  for (const auto& part : parts) {
    if (!out.empty()) out += "; ";
    out += part;
  }
  return out;
}


}  // namespace

// Interleaves the two families, IPv4 first, and keeps the resolver's order within each: v4
// addresses A, B, C and v6 address X give A, X, B, C. If one family is unreachable, the other gets
// its turn after one failed attempt instead of after the whole list.
std::vector<tcp::endpoint> dial_order(const std::vector<tcp::endpoint>& resolved) {
  std::vector<tcp::endpoint> v4, v6, out;
  for (const auto& e : resolved) (e.address().is_v4() ? v4 : v6).push_back(e);
  out.reserve(resolved.size());
  for (std::size_t i = 0; i < std::max(v4.size(), v6.size()); ++i) {
    if (i < v4.size()) out.push_back(v4[i]);
    if (i < v6.size()) out.push_back(v6[i]);
  }
  return out;
}

std::string endpoint_text(const tcp::endpoint& endpoint) {
  const std::string address = endpoint.address().to_string();
  const std::string port = std::to_string(endpoint.port());
  return endpoint.address().is_v6() ? "[" + address + "]:" + port : address + ":" + port;
}

// The credential and options are taken by value because they must outlive the caller's expression
// while the coroutine is suspended. The time source is held by reference and has to live until the
// dial ends.
boost::asio::awaitable<std::expected<DialSuccess, DialError>> dial_session(SessionCredential credential,
                                                                           core::TimeSource& time,
                                                                           DialOptions options) {
  const std::string shown = net::url_for_log(credential.url);
  const auto parsed = net::parse_url(credential.url);
  if (!parsed) {
    if (parsed.error() == net::UrlError::missing_host) co_return std::unexpected(dial_failure("bad url " + shown + ": no host"));
    co_return std::unexpected(dial_failure("bad url " + shown + ": " + std::string(net::display_text(parsed.error()))));
  }
  if (!valid_bearer(credential.token)) co_return std::unexpected(dial_failure("token is not a valid header value"));
  // Fixed before the lookup, so resolving and all connection attempts draw on the same budget; a
  // slow resolver leaves less time for the addresses.
  const core::SteadyTime deadline = time.steady_now() + kDialBudget;

  std::uint16_t port = 0;
  if (parsed->port) {
    port = *parsed->port;
  } else if (parsed->scheme == "ws" || parsed->scheme == "wss") {
    port = *net::default_port(parsed->scheme);
  } else {
    co_return std::unexpected(dial_failure("bad url " + shown + ": unsupported scheme"));
  }
  // The bearer token never travels in the clear beyond this machine.
  if (!credential_may_go_to(credential.url))
    co_return std::unexpected(dial_failure("bad url " + shown + ": credentials need wss"));
  const std::string host = parsed->host;

  net::Resolver resolver = options.resolver ? options.resolver : net::system_resolver();
  auto resolving = resolver(host, port);
  auto raced = core::first_of<"resolved", "expired">(std::move(resolving), core::on_deadline(time, deadline));
  auto resolved = co_await std::move(raced);
  if (resolved.is<"expired">())
    co_return std::unexpected(dial_failure("resolve " + host + " timed out after " +
                                           std::to_string(kDialBudget.count()) + "s"));
  net::ResolveResult& endpoints = resolved.get<"resolved">();
  if (!endpoints) co_return std::unexpected(dial_failure("resolve " + host + ": " + endpoints.error()));

  std::vector<std::string> skipped;
  // The ordered list is a temporary that the range-for keeps alive, also across the co_await in
  // the body.
  for (const tcp::endpoint& address : dial_order(*endpoints)) {
    const std::string where = endpoint_text(address);
    const auto now = time.steady_now();
    // The loop goes on after the budget is spent, so the final error still names each address that
    // was not tried.
    if (now >= deadline) {
      skipped.push_back(where + ": not tried, connect budget spent");
      continue;
    }
    net::WebSocketOptions ws;
    // The remaining budget caps the whole open, next to the fixed limits for the connect and
    // handshake steps. With 3 seconds left, an attempt gets at most 3 seconds even if the step
    // limits are longer.
    ws.open_limit = deadline - now;
    ws.connect_limit = kDialConnectLimit;
    ws.handshake_limit = kDialHandshakeLimit;
    ws.read_message_max = options.read_message_max;
    ws.oversized = options.oversized;
    ws.inbox_capacity = options.inbox_capacity;
    ws.roots_pem = options.roots_pem;
    ws.headers.emplace_back("Authorization", "Bearer " + credential.token);
    // Pins this attempt to one address while the URL, and with it the host name, is passed on
    // unchanged. The address is captured by value, so the resolver does not depend on the loop
    // variable.
    ws.resolver = [address](std::string, std::uint16_t) -> boost::asio::awaitable<net::ResolveResult> {
      co_return std::vector<tcp::endpoint>{address};
    };
    auto opening = net::open_websocket(credential.url, time, std::move(ws));
    std::expected<net::WebSocket, net::WebSocketError> opened = co_await std::move(opening);
    // A declined handshake counts as an answer: the peer replied with an HTTP status, so the
    // remaining addresses are not asked.
    const bool answered = opened || opened.error().kind == net::WebSocketError::Kind::declined;
    if (!answered) {
      skipped.push_back(where + ": " + attempt_failure(opened.error()));
      continue;
    }
    if (!skipped.empty())
      log::info(kUplinkLogTarget, "authority reached on a fallback address", {{"addr", where}, {"skipped", joined(skipped)}});
    if (opened) co_return DialSuccess{.socket = std::move(*opened), .address = address};
    const unsigned status = opened.error().http_status;
    // These two statuses get their own kind, so a caller can tell a credential problem from other
    // HTTP answers without reading the text.
    if (status == 401 || status == 403)
      co_return std::unexpected(DialError{.kind = DialError::Kind::rejected,
                                          .text = "authority rejected credentials: " + std::to_string(status),
                                          .http_status = status});
    co_return std::unexpected(
        DialError{.kind = DialError::Kind::http, .text = "http error: " + std::to_string(status), .http_status = status});
  }
  // The list is empty here when the resolver succeeded but returned no addresses, as the loop body
  // then never ran.
  co_return std::unexpected(dial_failure("connect to " + host + " failed: " +
                                         (skipped.empty() ? std::string("no addresses to dial") : joined(skipped))));
}

}  // namespace lw::uplink
