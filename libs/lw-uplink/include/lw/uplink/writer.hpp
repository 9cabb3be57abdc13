#pragma once
// The writer task of one connection: moves items from the writer channel
// into its two-lane queue, takes them one at a time (priority first), stamps
// each into its wire message at sending time, and sends it as one text frame
// with a 30 s limit. It also sends the keepalive text, reports when each
// keepalive went out (for the session's reply deadline), records when a large
// frame went out, and keeps the link's sent and dropped counts.
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "lw/clock/clock.hpp"
#include "lw/core/cancel.hpp"
#include "lw/core/channel.hpp"
#include "lw/core/named_mutex.hpp"
#include "lw/core/time.hpp"
#include "lw/timeline/tracker.hpp"
#include "lw/uplink/connector_status.hpp"
#include "lw/uplink/link_status.hpp"
#include "lw/uplink/queue.hpp"
#include "lw/uplink/stamping.hpp"

namespace lw::uplink {

// The sending half of a connection: one text frame at a time. An error is
// the connection's own text for why the frame could not go out.
class FrameSender {
 public:
  virtual ~FrameSender() = default;
  [[nodiscard]] virtual boost::asio::awaitable<std::expected<void, std::string>> send_text(std::string text) = 0;
};

// Adapts anything with `awaitable<bool> send_text(std::string)` (lw-net's
// WebSocket) to a FrameSender. The socket must outlive the adapter.
template <class Socket>
class SocketFrameSender final : public FrameSender {
 public:
  explicit SocketFrameSender(Socket& socket) : socket_(&socket) {}
  [[nodiscard]] boost::asio::awaitable<std::expected<void, std::string>> send_text(std::string text) override {
    const bool sent = co_await socket_->send_text(std::move(text));
    if (!sent) co_return std::unexpected(std::string("websocket send failed"));
    co_return std::expected<void, std::string>{};
  }

 private:
  Socket* socket_;
};

inline constexpr std::string_view kKeepaliveText = R"({"type":"ping","schema":1})";

// State shared with the session and the connector's other parts, each under
// its named lock.
struct WriterShared {
  std::shared_ptr<core::Guarded<timeline::TimelineTracker>> tracker;       // "tracker lock"
  std::shared_ptr<core::Guarded<media::MediaList>> catalogue;                // "catalog lock"
  std::shared_ptr<core::Guarded<std::vector<PlaylistReport>>> playlists;   // "pool lock"
  std::optional<ConnectorStatusSource> status;                             // "status lock"
  SharedHoldover holdover;                                                 // "unflushed lock"
  std::shared_ptr<core::Guarded<std::optional<core::SteadyTime>>> large_write;  // "large write lock"
  std::shared_ptr<LinkCounters> counters;                  // messages_sent, queue_dropped
  std::shared_ptr<std::atomic<std::uint64_t>> status_seq;  // "connector_status" sequence
  std::shared_ptr<std::atomic<std::uint64_t>> last_heartbeat_lw_ms;
};

struct WriterSettings {
  std::size_t queue_capacity = 100;
  std::uint64_t large_write_threshold_bytes = 65536;
  std::chrono::nanoseconds send_limit = std::chrono::seconds(30);
  // A frame under way when the token fires is let finish for this long (and
  // never past the send limit): a frame cut off halfway leaves a stream that
  // no close frame can follow, and the service would read the stop as a lost
  // connection.
  std::chrono::nanoseconds stop_grace = std::chrono::seconds(1);
};

// An upload result's frame that went out on this connection, and when.
struct SentUpload {
  std::uint64_t seq = 0;  // its number among the held upload results
  core::SteadyTime at;
  friend bool operator==(const SentUpload&, const SentUpload&) = default;
};

struct WriterArgs {
  WriterReceiver items;
  std::shared_ptr<FrameSender> sender;
  ConnectionIdentity identity;
  clock::ClockHandle clock;
  WriterShared shared;
  core::Sender<core::SteadyTime> ping_sent;  // one instant per keepalive that went out
  core::CancelToken cancel;
  core::TimeSource* time = nullptr;  // the send limit and the instants; must outlive the task
  WriterSettings settings;
  // One record per upload result whose frame went out (a closed channel is
  // ignored); absent: not told.
  std::optional<core::Sender<SentUpload>> upload_sent;
};

// One writer's stamping state: the observation counter and what it reads
// from the shared state. Exposed so the frame a writer would send for an item
// can be checked without a connection.
class WriterStamper {
 public:
  WriterStamper(ConnectionIdentity identity, clock::ClockHandle clock, WriterShared shared);
  // The frame text for `item`, or none when it is not sent (a connector
  // status while the record is not ready).
  std::optional<std::string> frame_for(OutboundItem item);
  std::uint64_t observations() const noexcept { return observation_; }

 private:
  ConnectionIdentity identity_;
  clock::ClockHandle clock_;
  WriterShared shared_;
  std::uint64_t observation_ = 0;
};

// Runs until the token fires ("shutdown"), the channel is closed and empty
// ("queue closed"), a send takes longer than the limit ("ws send timed out")
// or fails (the sender's error text). Whatever is still queued is lost, but
// shell events and upload results stay in the holdover: an upload result
// whose frame went out is told on `upload_sent` and stays held (the session
// lets it go). A send under way when the token fires may finish within the
// stop grace; one cut short is aborted and awaited first: once the writer
// has returned it no longer uses the sender.
boost::asio::awaitable<std::string> run_ws_writer(WriterArgs args);

}  // namespace lw::uplink
