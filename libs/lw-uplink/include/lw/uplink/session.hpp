#pragma once
// The link's one long-lived task: it reads the credential, exchanges a device
// token for a session credential (reusing a recent answer), dials the
// service, opens each connection with its fixed burst of reports, then runs
// one select loop over the report channel, the inbound frames, the timers,
// the keepalive reply deadline, the credential watch, the writer task and the
// stop token. Each connection ends with a logged reason and a wait (back-off,
// parked, or a wait for a new credential) before the next attempt. Every step
// is published as a whole new LinkStatus; every inbound frame the loop has
// handled is logged at trace ("inbound frame handled"). A task of the session
// that fails (its writer, its reader, the exchange or the dial) is logged at
// error ("link task failed", `task`, `error`): a writer or reader that fails
// while its connection runs ends that connection (the next one starts
// afresh); any other failure ends the session with its exception.
//
// Time and randomness come from the environment so that every wait runs on
// virtual time in tests.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "lw/core/cancel.hpp"
#include "lw/core/channel.hpp"
#include "lw/core/random.hpp"
#include "lw/core/time.hpp"
#include "lw/core/watch.hpp"
#include "lw/uplink/connector_status.hpp"
#include "lw/uplink/dial.hpp"
#include "lw/uplink/exchange.hpp"
#include "lw/uplink/frames.hpp"
#include "lw/uplink/link_status.hpp"
#include "lw/uplink/queue.hpp"
#include "lw/uplink/timing.hpp"

namespace lw::uplink {

// Capacity of the report channel the run gives the session.
inline constexpr std::size_t kReportChannelCapacity = 256;

// The largest inbound message accepted on the session's WebSocket: 1 MiB.
// The largest message the service sends is a readiness list of a few
// thousand media ids (a few hundred KiB); configurations and directives are
// a few KiB. A larger one is a dropped frame (warn "dropping an inbound
// frame over the size cap"): the socket reads past it in parts without
// holding it, and the connection stays. The socket holds at most
// kInboundEvents events and the message being read (at most the cap plus
// one part of net::kReadPart), the session's channel one more and the
// session the one it handles: what inbound frames can pin stays under
// (kInboundEvents + 3) MiB + 64 KiB, 11.1 MiB, whatever the service sends.
inline constexpr std::size_t kInboundFrameCap = std::size_t{1} << 20;
inline constexpr std::size_t kInboundEvents = 8;

// The run's shared parts the session reads or passes on to the writer and the
// inbound handler. The inbound context carries the clock, the tracker
// ("tracker lock"), the catalogue ("catalog lock") and the hand-offs.
struct SessionHandles {
  InboundContext inbound;
  std::shared_ptr<core::Guarded<std::vector<PlaylistReport>>> playlists;  // "pool lock"
  std::optional<ConnectorStatusSource> status;                            // "status lock"
  std::optional<UploadHook> upload_hook;
  // The report holdover shared with every connection's writer; empty: the
  // session makes its own (the run's case). Given, the caller can watch it.
  SharedHoldover holdover;
};

// The seams of the outside world.
struct SessionEnvironment {
  core::TimeSource* time = nullptr;      // null: the real clocks
  core::RandomSource* random = nullptr;  // null: the system generator (jitter, session ids)
  // Where inbound frames of kLargeFrameBytes or more are read; must outlive
  // the session. Null: core::default_blocking_pool().
  core::BlockingPool* pool = nullptr;
  // Empty: provision_http_client, with the exchange's host name first asked
  // of dial.resolver (or of the process's lookups).
  ExchangeClientFactory exchange_client;
  DialOptions dial;                       // resolver and trusted roots; the frame cap is set here
};

struct SessionArgs {
  UplinkSettings settings;
  SessionHandles handles;
  core::Receiver<ConnectorReport> reports;
  core::WatchReceiver<LinkCredential> credentials;
  std::shared_ptr<LinkControl> control;
  std::shared_ptr<core::WatchSender<LinkStatus>> status;
  core::CancelToken stop;
  SessionEnvironment env;
};

// The text when it has 1 to 64 characters, each of 0-9, a-z and "_"; else
// "unknown".
std::string sanitize_disconnect_reason(std::string_view reason);

// The text of a connection the service closed, for the link status and logs:
// "authority closed the session (no close frame)" when the close frame held
// no code, else "authority closed the session: {code} {reason}".
std::string closed_by_service_text(std::uint16_t close_code, std::string_view reason);

// How long the connection that carried an upload result must stay open past
// its frame before the result counts as delivered and is held no more: a
// frame of the service arriving that long after it shows the connection
// was still open then. Nothing the service sends sooner can show that its
// application has read the result: its WebSocket library, or its platform's
// auto-response to the keepalive text, answers a ping while the application
// has not yet read the frames before it, and a frame the kernel took is lost
// when the connection dies before the application reads it. The span is the
// link's own measure of a connection that held (a longer life resets the
// back-off), three times the longest reply deadline of a ping (20 s, while
// the link flaps): an application that has not read a frame a minute after
// it arrived, on a connection that stays open, is not one the link can work
// with anyway. Until then every new
// connection sends the result again after its opening burst; a repeated
// "source_upload_complete" (same media id, hash and size) is harmless to the
// service, a lost one leaves it waiting for an upload that finished.
inline constexpr std::chrono::nanoseconds kUploadSettleSpan = kResetLifetime;

// Runs until the stop token is cancelled, the credential watch closes or the
// report channel closes. Publishes no state when it ends. An open connection
// is then closed with code 1001 (going away), after a frame under way has
// had up to 1 s to finish (the writer's stop grace), waiting at most 1 s for
// the service's answer. A held upload result is let go once a frame of the
// service arrives kUploadSettleSpan or more after the result's frame went out
// on the same connection; until then every new connection sends it again.
boost::asio::awaitable<void> run_authority_session(SessionArgs args);

}  // namespace lw::uplink
