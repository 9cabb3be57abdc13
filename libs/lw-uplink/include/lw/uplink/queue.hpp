#pragma once
// The outbound path before the writer: what a report becomes on the writer
// channel (an item and its class), the replay store of directive and command
// reports (the holdover), and the writer's two-lane queue.
//
// Classes: NonCritical items may be shed when the normal lane overflows;
// Critical items share the normal lane but are never shed; Priority items
// have their own unbounded lane that is always served first.
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "lw/core/channel.hpp"
#include "lw/core/named_mutex.hpp"
#include "lw/timeline/reports.hpp"
#include "lw/uplink/outbound.hpp"
#include "lw/uplink/stamping.hpp"

namespace lw::uplink {

enum class MessageClass : std::uint8_t { NonCritical = 0, Critical = 1, Priority = 2 };

// A report of the directive shell: a directive's status or a command's
// acknowledgement. Its envelope is filled in when it is sent.
using ShellEvent = std::variant<SourceDirectiveStatus, SourceCommandStatus>;

struct PreloadItem {
  std::vector<PreloadCandidate> items;
};
struct ShellEventItem {
  ShellEvent event;
  std::uint64_t seq = 0;  // its number in the holdover
};
// The result of an upload: the service must hear it, so it is held until its
// application can have read it (see ReportHoldover).
using UploadResult = std::variant<UploadCompleteReport, UploadFailedReport>;
struct UploadResultItem {
  UploadResult report;
  std::uint64_t seq = 0;  // its number among the held upload results
};
struct ConnectorStatusItem {};  // built when sent, from the status record
struct KeepaliveItem {};        // the keepalive ping text, no envelope

using OutboundItem =
    std::variant<UplinkReport, PreloadItem, ShellEventItem, ConnectorStatusItem, KeepaliveItem, UploadResultItem>;

struct ClassedItem {
  OutboundItem item;
  MessageClass cls = MessageClass::Critical;
};

using WriterSender = core::Sender<ClassedItem>;
using WriterReceiver = core::Receiver<ClassedItem>;

// The writer's queue. One writer owns it; not thread-safe.
class OutboundQueue {
 public:
  explicit OutboundQueue(std::size_t capacity) : capacity_(capacity) {}

  // Priority items go to the priority lane; the others to the normal lane,
  // which then sheds its oldest NonCritical items while it is longer than
  // the capacity (warn "outbound queue overflow: dropped oldest non-critical
  // message", dropped_total). A lane of Critical items only is never shed.
  void push(OutboundItem item, MessageClass cls);
  // The first priority item, else the first normal item.
  std::optional<ClassedItem> pop();

  bool empty() const noexcept { return priority_.empty() && normal_.empty(); }
  std::size_t priority_size() const noexcept { return priority_.size(); }
  std::size_t normal_size() const noexcept { return normal_.size(); }
  std::uint64_t dropped() const noexcept { return dropped_; }

 private:
  std::deque<ClassedItem> priority_;
  std::deque<ClassedItem> normal_;
  std::size_t capacity_;
  std::uint64_t dropped_ = 0;
};

struct HeldReport {
  std::uint64_t seq = 0;
  ShellEvent event;
};

struct HeldUpload {
  std::uint64_t seq = 0;
  UploadResult report;
};

// The last directive and command reports of the run, replayed at the start
// of every connection, and the upload results the service's application may
// not have read yet, sent after the opening burst of every connection until
// the session lets them go (its rule: a connection that carried the result
// stayed open well past it). Lives as long as the session; shared under the
// "unflushed lock" (see SharedHoldover).
class ReportHoldover {
 public:
  static constexpr std::size_t cap = 256;
  // Upload results held at most. One result is a few hundred bytes and one
  // upload gives one result; a show's media counts in the hundreds, so an
  // outage through a whole show's uploads still fits.
  static constexpr std::size_t upload_cap = 1024;

  // Gives the event the next sequence number, holds it as unsent, trims.
  std::uint64_t record(ShellEvent event);
  // While more than `cap` are held: evict the oldest report a writer has
  // already taken, else the oldest unsent one; each eviction is logged at
  // error level. Sent reports go first so that what was made while the link
  // was down is not lost to reports the service has probably seen.
  void trim();
  // At the start of a connection: taken reports rejoin the unsent ones, all
  // in sequence order; then trim.
  void merge();
  std::vector<HeldReport> snapshot_unsent() const;
  // A writer took report `seq` for sending: move it from unsent to taken.
  void move_pending(std::uint64_t seq);

  const std::deque<HeldReport>& unsent() const noexcept { return unsent_; }
  const std::deque<HeldReport>& taken() const noexcept { return taken_; }
  std::uint64_t next_seq() const noexcept { return next_seq_; }

  // Holds an upload result until it is delivered; returns its number. Past
  // upload_cap the oldest is dropped (error "upload result holdover full;
  // dropping the oldest unsent upload result").
  std::uint64_t hold_upload(UploadResult report);
  // Upload result `seq` is delivered: held no more, never sent again. The
  // session decides when (a frame that a writer merely handed to the socket
  // is not delivered: the kernel takes it even when the service goes away
  // before reading it, and the service's WebSocket library answers pings
  // before its application has read what came before them).
  void release_upload(std::uint64_t seq);
  const std::deque<HeldUpload>& uploads() const noexcept { return uploads_; }

 private:
  std::deque<HeldReport> unsent_;
  std::deque<HeldReport> taken_;
  std::uint64_t next_seq_ = 0;
  std::deque<HeldUpload> uploads_;
  std::uint64_t next_upload_seq_ = 0;
};

using SharedHoldover = std::shared_ptr<core::Guarded<ReportHoldover>>;
SharedHoldover make_report_holdover();

// The connector's report channel item, as the link reads it.
struct MediaCatalogChanged {};
struct PlaylistsChanged {};
struct ConnectorStatusChanged {};
using ConnectorReport =
    std::variant<timeline::TimelineReport, MediaCatalogChanged, UploadCompleteReport, UploadFailedReport,
                 std::vector<PreloadCandidate>, PlaylistsChanged, ShellEvent, ConnectorStatusChanged>;

// The item and class a report becomes; none for a tracker report that is
// not a timeline start, update or stop.
std::optional<ClassedItem> classify_report(const ConnectorReport& report);

// Hands the report to the writer channel without waiting. A shell event is
// first recorded in the holdover (under its lock) and keeps its copy there
// when no writer runs; an upload result is held there until it is
// delivered (ReportHoldover::release_upload). True when the report was a timeline start, update or stop,
// whether or not the channel took it.
bool offer_report(ConnectorReport report, WriterSender& writer, const SharedHoldover& holdover);

// The holdover replay of a new connection: merge, then one Critical
// ShellEventItem per held report in sequence order, offered once the lock
// is released. Returns how many the writer channel took; a refused one
// stays unsent in the holdover.
std::size_t replay_report_holdover(WriterSender& writer, const SharedHoldover& holdover);

// After the opening burst of a new connection: one Critical UploadResultItem
// per held upload result, oldest first (they stay held until delivered),
// offered once the lock is released. Returns how many the writer channel
// took.
std::size_t send_held_uploads(WriterSender& writer, const SharedHoldover& holdover);

}  // namespace lw::uplink
