#pragma once
// What the session does with each text frame the service sends: keepalive
// frames are recognised and dropped, unreadable frames are logged and
// dropped, and every control message is carried out by handing it to the
// part of the connector it concerns. The handler never answers the service
// except through the writer channel, and never ends the connection.
//
// Runs on the session task, one frame at a time, in arrival order. It keeps
// no state between frames: what it changes lives in the session (interval,
// timers, disconnect notice) and the shared components below.
//
// Lock order: the "tracker lock" is always taken alone; the "catalog lock" is
// taken and released before the readiness set is written and before any
// tracker lock; the readiness set locks inside its own operations.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lw/clock/clock.hpp"
#include "lw/core/blocking_pool.hpp"
#include "lw/core/channel.hpp"
#include "lw/core/interval.hpp"
#include "lw/core/named_mutex.hpp"
#include "lw/core/time.hpp"
#include "lw/log/repeat.hpp"
#include "lw/timeline/tracker.hpp"
#include "lw/uplink/inbound.hpp"
#include "lw/uplink/outbound.hpp"
#include "lw/uplink/queue.hpp"

namespace lw::uplink {

// The two exact keepalive texts the service's WebSocket front sends.
inline constexpr std::string_view kServicePingFrame = R"({"type":"ping","schema":1})";
inline constexpr std::string_view kServicePongFrame = R"({"type":"pong","schema":1})";

// The heartbeat interval the service may set is never below this.
inline constexpr std::uint64_t kMinHeartbeatIntervalMs = 500;

// The set of media the service has declared ready. Each call takes the set's
// own lock.
class MediaReadinessSink {
 public:
  virtual ~MediaReadinessSink() = default;
  virtual void mark_media_ready(const std::string& media_id) = 0;
  // Every id of `catalogue` becomes not ready, then every id of `ready` ready.
  // The catalogue's ids view records the caller holds for the call.
  virtual void replace_ready_media(const std::vector<std::string>& ready,
                                   const std::vector<std::string_view>& catalogue) = 0;
};

// Where upload grants go; the upload runner interprets them.
class UploadIntake {
 public:
  virtual ~UploadIntake() = default;
  virtual void enqueue_upload(SourceUploadRequest request) = 0;
};

// Asks the audience pool to refresh its playlist; true when the request was
// handed over, false when the pool's channel would not take it.
using PoolRefreshHook = std::function<bool()>;

// The directive runtime's intake: a bounded channel that the handler never
// waits on. It carries the action alone, as the directive shell takes it;
// the envelope has been checked by then.
inline constexpr std::size_t kDirectiveIntakeCapacity = 32;
using DirectiveIntake = core::Sender<DirectiveAction>;

// The shared parts of the connector a control message may change. Every
// pointer is required; only the pool hook and the directive intake may be
// missing, and their absence is logged when a message needs them.
struct InboundContext {
  clock::ClockHandle clock;
  std::shared_ptr<core::Guarded<timeline::TimelineTracker>> tracker;   // "tracker lock"
  std::shared_ptr<core::Guarded<media::MediaList>> catalogue;  // "catalog lock"
  std::shared_ptr<MediaReadinessSink> readiness;
  std::shared_ptr<UploadIntake> uploads;
  // The run's timeline instance counter: each readiness notice per media id
  // takes the next value.
  std::shared_ptr<std::atomic<std::uint64_t>> instance_counter;
  PoolRefreshHook pool_refresh;               // empty: no interactive pool playlist
  std::optional<DirectiveIntake> directives;  // none: no directive runtime on this connector
};

// The service asked the connector to go away and come back later.
struct DisconnectRequest {
  std::uint64_t retry_after_ms = 0;
  std::string reason;
  friend bool operator==(const DisconnectRequest&, const DisconnectRequest&) = default;
};

// The session's own state the handler changes.
struct InboundSessionState {
  InboundSessionState(core::TimeSource& time, std::uint64_t interval_ms);

  std::uint64_t heartbeat_interval_ms;
  core::Interval heartbeat_timer;
  core::Interval status_timer;  // the connector-status timer, same period
  // Kept until the session uses or clears it when the connection ends.
  std::optional<DisconnectRequest> disconnect_request;
  // What the service can make repeat without bound, per connection: a
  // warning or error about a refused frame is logged once, then counted
  // (one summary a minute); a notice of a frame it may send at will
  // (source_config, resync) five times a minute, then counted.
  log::RepeatGate repeats;
  log::RepeatGate notices;

  // Writes the counts of repeated lines whose interval has ended (the
  // session calls it on its heartbeat, so a flood that stopped is summed up).
  void flush_repeats();

  // Stores a new interval and restarts both timers with it, first tick due
  // at once. False (nothing changed) when it is the current one.
  bool set_heartbeat_interval(std::uint64_t interval_ms);
};

// Handles one text frame. Sends on `writer` without waiting; a closed channel
// drops the item without a message. The same as
// apply_prepared_frame(prepare_control_frame(text), ...).
void handle_control_frame(std::string_view text, InboundContext& context, WriterSender& writer,
                          InboundSessionState& session);

// A text frame read and checked, not yet applied. Reading is the costly
// part (linear in the frame's size, up to tens of megabytes of parse for a
// frame of a megabyte) and needs none of the session's state, so a large
// frame can be read off the runtime's threads while the rest of the program
// goes on, and applied after, in the order the frames came.
struct PreparedFrame {
  enum class Kind { keepalive, keepalive_reencoded, message, refused };
  Kind kind = Kind::refused;
  std::optional<ControlMessage> message;  // message
  // refused: what its warning tells ("?" for a member the frame lacks).
  std::string error;
  std::string type;
  std::string directive_id;
  std::string command_id;
};

// Reads one text frame; no logging, no shared state: callable on any thread.
PreparedFrame prepare_control_frame(std::string_view text);

// Logs and applies a frame read by prepare_control_frame, on the session's task.
void apply_prepared_frame(PreparedFrame frame, InboundContext& context, WriterSender& writer,
                          InboundSessionState& session);

// Frames of at least this many bytes are read on the blocking pool
// (prepare_control_frame_on); smaller ones take well under a millisecond to
// read where they arrive.
inline constexpr std::size_t kLargeFrameBytes = std::size_t{64} << 10;

// Reads `text` on `pool` and returns what prepare_control_frame gives. The
// text and the parse are let go on the pool, and after a frame of at least
// kLargeFrameBytes the allocator's free memory is given back to the system
// (core::release_free_memory), so that one large frame does not leave the
// process at its peak size. Resumes on the caller's executor. Cancellation:
// operation_aborted (thrown); the reading already under way ends on its own.
boost::asio::awaitable<PreparedFrame> prepare_control_frame_on(core::BlockingPool& pool, std::string text);

// The message handler alone, for a frame already read.
void apply_control_message(ControlMessage message, InboundContext& context, WriterSender& writer,
                           InboundSessionState& session);

}  // namespace lw::uplink
