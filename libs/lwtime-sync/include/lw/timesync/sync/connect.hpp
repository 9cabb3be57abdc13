#pragma once
// Connecting the engine: the two logged connect operations, one endpoint's
// connect (WebTransport preferred, WebSocket fallback after a failure or
// raced after a slow start) and the staggered race over a ranked list.
//
// Every attempt of a race runs as a child coroutine on the caller's
// executor; abandoning the race (cancelling the awaiting operation) cancels
// every attempt, which releases its sockets. The connect functions are
// injectable so the timing rules are tested on virtual time. Logs go to
// lwtime_sync::sync.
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

#include "lw/core/time.hpp"
#include "lw/timesync/endpoints.hpp"
#include "lw/timesync/settings.hpp"
#include "lw/timesync/transport/transport.hpp"
#include "lw/timesync/transport/native_wt.hpp"
#include "lw/timesync/transport/websocket.hpp"

namespace lw::log {
class RepeatGate;
}

namespace lw::timesync {

// The lines a failed connect repeats ("Connecting ... to ...", a fallback's
// warning, a race's failures) go through the engine's gate when one is
// given (new_engine_state): the first ones of an outage as they are, then a
// count per line at a lower rate. Without a gate they are logged as they
// come.
using AttemptLog = std::shared_ptr<log::RepeatGate>;

// How a transport was obtained, one byte (the engine's connect_path).
enum class ConnectPath : std::uint8_t {
  webtransport = 0,
  ws_no_webtransport = 1,  // reserved: a platform without a WebTransport client
  ws_webtransport_off = 2,
  ws_only_endpoint = 3,
  ws_after_wt_failure = 4,
  ws_after_wt_failed_in_race = 5,
  ws_won_race = 6,
  wt_after_ws_failed_in_race = 7,
};

struct ConnectedTransport {
  TransportPtr transport;
  std::uint32_t connect_ms = 0;  // from the endpoint's start to success, saturating
  TransportKind kind = TransportKind::WebSocket;
  ConnectPath path = ConnectPath::webtransport;
};

struct RaceWin {
  ConnectedTransport connected;
  std::size_t index = 0;  // in the list the race was given
};

using ConnectResult = std::expected<TransportPtr, SyncTransportError>;

// The connect operations a race uses. Each must honour cancellation of the
// awaiting operation and release what it holds when cancelled.
struct Connectors {
  std::function<boost::asio::awaitable<ConnectResult>(std::string url, std::chrono::milliseconds limit,
                                                      bool skip_cert_validation)>
      webtransport;
  std::function<boost::asio::awaitable<ConnectResult>(std::string url, std::chrono::milliseconds limit)> websocket;
};

// connect_webtransport and connect_websocket on `time`, their attempt lines
// through `attempt_log`.
Connectors default_connectors(core::TimeSource& time, WebSocketOptions ws_options = {},
                              WebTransportOptions wt_options = {}, AttemptLog attempt_log = nullptr);

// Logs "Connecting WebSocket to {url}" (through `attempt_log`), opens the
// WebSocket, logs "WebSocket connected" on success.
[[nodiscard]] boost::asio::awaitable<ConnectResult> connect_websocket(std::string url, std::chrono::milliseconds limit,
                                                        core::TimeSource& time, WebSocketOptions options,
                                                        AttemptLog attempt_log);
[[nodiscard]] inline boost::asio::awaitable<ConnectResult> connect_websocket(std::string url,
                                                                      std::chrono::milliseconds limit,
                                                                      core::TimeSource& time,
                                                                      WebSocketOptions options) {
  return connect_websocket(std::move(url), limit, time, std::move(options), nullptr);
}
// With no options. An overload, not a default argument:
// GCC 12 destroys twice a defaulted aggregate built in a caller's co_await
// (CONTRIBUTING.md).
[[nodiscard]] inline boost::asio::awaitable<ConnectResult> connect_websocket(std::string url,
                                                                      std::chrono::milliseconds limit,
                                                                      core::TimeSource& time) {
  return connect_websocket(std::move(url), limit, time, WebSocketOptions{});
}
// Logs "Connecting WebTransport to {url}" (through `attempt_log`), opens the
// WebTransport session (any server certificate accepted when
// `skip_cert_validation` is set), logs "WebTransport connected" on success.
[[nodiscard]] boost::asio::awaitable<ConnectResult> connect_webtransport(std::string url, std::chrono::milliseconds limit,
                                                           bool skip_cert_validation, core::TimeSource& time,
                                                           WebTransportOptions options, AttemptLog attempt_log);
[[nodiscard]] inline boost::asio::awaitable<ConnectResult> connect_webtransport(std::string url,
                                                                         std::chrono::milliseconds limit,
                                                                         bool skip_cert_validation,
                                                                         core::TimeSource& time,
                                                                         WebTransportOptions options) {
  return connect_webtransport(std::move(url), limit, skip_cert_validation, time, std::move(options), nullptr);
}
// With no options. An overload, not a default argument:
// GCC 12 destroys twice a defaulted aggregate built in a caller's co_await
// (CONTRIBUTING.md).
[[nodiscard]] inline boost::asio::awaitable<ConnectResult> connect_webtransport(std::string url,
                                                                         std::chrono::milliseconds limit,
                                                                         bool skip_cert_validation,
                                                                         core::TimeSource& time) {
  return connect_webtransport(std::move(url), limit, skip_cert_validation, time, WebTransportOptions{});
}

struct RaceSettings {
  std::chrono::milliseconds connect_timeout{3000};
  std::chrono::milliseconds wt_slow_threshold{500};
  std::chrono::milliseconds stagger{400};
  ClientLabels labels;
  bool prefer_webtransport = true;
  bool webtransport_skip_cert_validation = false;
  AttemptLog attempt_log;  // the fallbacks' warnings and the race's failures
};

// The race's settings from the engine's settings and labels.
RaceSettings race_settings(const EngineConfig& config, ClientLabels labels, AttemptLog attempt_log = nullptr);

[[nodiscard]] boost::asio::awaitable<std::expected<ConnectedTransport, SyncTransportError>> connect_endpoint(
    EnvelopeEndpoint endpoint, std::size_t index, RaceSettings settings, Connectors connectors, core::TimeSource& time);

// Endpoint i starts no earlier than endpoint i - 1: at once when nothing is
// running, else after the stagger counted from the last start or failure.
// The first success wins; with every endpoint failed, the last failure.
[[nodiscard]] boost::asio::awaitable<std::expected<RaceWin, SyncTransportError>> race_endpoints(
    std::vector<EnvelopeEndpoint> endpoints, RaceSettings settings, Connectors connectors, core::TimeSource& time);

// race_endpoints under an overall limit: nullopt when the limit passed first
// (the race and its attempts are dropped). A race finishing in the same turn
// as the limit counts as finished.
boost::asio::awaitable<std::optional<std::expected<RaceWin, SyncTransportError>>> race_endpoints_within(
    std::chrono::milliseconds limit, std::vector<EnvelopeEndpoint> endpoints, RaceSettings settings,
    Connectors connectors, core::TimeSource& time);

}  // namespace lw::timesync
