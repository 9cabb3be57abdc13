#include "lw/uplink/frames.hpp"

#include <chrono>
#include <type_traits>
#include <utility>
#include <variant>

#include "lw/core/memory.hpp"
#include "lw/core/saturating_time.hpp"
#include "lw/log/log.hpp"
#include "log_target.hpp"

namespace lw::uplink {
namespace {

constexpr std::string_view kFramesUnknownText = "?";

// The service may send any u64: a period too long for the clock saturates,
// so the timer's tick after its first never comes instead of wrapping into
// one that is always due.
core::SteadyClock::duration frames_period(std::uint64_t interval_ms) { return core::from_ms(interval_ms); }

// A member of a refused frame as its warning shows it: the text, else "?".
std::string frames_member_text(const wire::Value* document, std::string_view name) {
  if (document == nullptr) return std::string(kFramesUnknownText);
  const wire::Value* member = document->find(name);
  if (member == nullptr || !member->is_string()) return std::string(kFramesUnknownText);
  return member->as_string();
}

void frames_send(WriterSender& writer, UplinkReport report, MessageClass cls) {
  writer.try_send(ClassedItem{std::move(report), cls});  // closed: no writer, dropped
}

// A timeline start, update or stop goes out with `cls` (or, when none is
// given, the class the outbound path gives it); other kinds are skipped.
void frames_send_timeline(WriterSender& writer, const timeline::TimelineReports& reports,
                          std::optional<MessageClass> cls) {
  for (const timeline::TimelineReport& report : reports) {
    std::optional<ClassedItem> item = classify_report(ConnectorReport{report});
    if (!item) continue;
    if (cls) item->cls = *cls;
    writer.try_send(std::move(*item));
  }
}

std::uint64_t frames_next_instance(InboundContext& context) {
  return context.instance_counter->fetch_add(1, std::memory_order_acq_rel) + 1;
}

// Steps shared by a single readiness notice and each id of a status list.
void frames_notify_ready(const std::string& media_id, std::int64_t now_ms, InboundContext& context,
                         WriterSender& writer) {
  const std::uint64_t seq = frames_next_instance(context);
  timeline::TimelineReports reports = context.tracker->with([&](timeline::TimelineTracker& tracker) {
    tracker.update_clock_gate(context.clock->quality());
    return tracker.on_media_ready(media_id, now_ms, seq);
  });
  frames_send_timeline(writer, reports, std::nullopt);  // after the lock is released
}

struct FramesActions {
  InboundContext& context;
  WriterSender& writer;
  InboundSessionState& session;

  void operator()(SourceConfig& config) const {
    const TimelinePolicy& policy = config.timeline_policy;
    context.tracker->with([&](timeline::TimelineTracker& tracker) {
      if (policy.correction_threshold_ms)
        tracker.set_residual_threshold_ms(static_cast<double>(*policy.correction_threshold_ms));
      if (policy.default_timeline_kind) tracker.set_timeline_kind(*policy.default_timeline_kind);
    });
    const std::uint64_t interval = std::max(policy.heartbeat_interval_ms, kMinHeartbeatIntervalMs);
    session.set_heartbeat_interval(interval);
    session.notices.info(kUplinkLogTarget, "source_config applied", "", {{"heartbeat_ms", session.heartbeat_interval_ms}});
  }

  void operator()(SourceResyncRequest& request) const {
    session.notices.info(kUplinkLogTarget, "resync requested", "", {{"reason", debug_name(request.reason)}});
    frames_send(writer, HeartbeatReport{}, MessageClass::Priority);
    switch (request.reason) {
      case ResyncReason::takeover_probe:
      case ResyncReason::recovery:
      case ResyncReason::operator_request: {
        frames_send(writer, MediaCatalogReport{}, MessageClass::Priority);
        const std::int64_t now_ms = context.clock->now_ms();
        // Handed to the writer after the lock is released. A tracker step on
        // another task cannot slip a newer report in before them: its report
        // reaches the writer only through this session's report channel,
        // read by the task running here, after this frame.
        timeline::TimelineReports reasserted = context.tracker->with([&](timeline::TimelineTracker& tracker) {
          tracker.update_clock_gate(context.clock->quality());
          return tracker.reassert_timeline(now_ms);
        });
        frames_send_timeline(writer, reasserted, MessageClass::Priority);
        return;
      }
      case ResyncReason::pool_resync:
        if (!context.pool_refresh) {
          session.repeats.warn(kUplinkLogTarget,
                               "pool_resync demanded, but no interactive pool playlist is configured (plan-16 \xC2\xA7"
                               "13.1 `[audience] playlist`)",
                               "");
          return;
        }
        if (!context.pool_refresh()) {
          session.repeats.warn(kUplinkLogTarget, "pool refresh channel unavailable; re-declaring memory", "");
          frames_send(writer, PlaylistsReport{}, MessageClass::Priority);
        }
        return;
      case ResyncReason::unknown:
        session.repeats.warn(kUplinkLogTarget, "resync requested with an unknown reason; heartbeat only", "");
        return;
    }
  }

  void operator()(SourceUploadRequest& request) const {
    context.uploads->enqueue_upload(std::move(request));
  }

  void operator()(SourceMediaReady& ready) const {
    context.readiness->mark_media_ready(ready.media_id);
    frames_notify_ready(ready.media_id, context.clock->now_ms(), context, writer);
  }

  void operator()(SourceMediaStatus& status) const {
    const media::MediaList catalogue = context.catalogue->with([](const media::MediaList& c) { return c; });
    // Views of the held list, which `catalogue` keeps alive for the call.
    std::vector<std::string_view> catalogue_ids;
    if (catalogue) {
      catalogue_ids.reserve(catalogue->size());
      for (const media::MediaFile& file : *catalogue) catalogue_ids.push_back(file.hash());
    }
    context.readiness->replace_ready_media(status.ready_media_ids, catalogue_ids);
    const std::int64_t now_ms = context.clock->now_ms();
    for (const std::string& media_id : status.ready_media_ids) frames_notify_ready(media_id, now_ms, context, writer);
  }

  void operator()(SourceDisconnect& notice) const {
    log::info(kUplinkLogTarget, "authority sent source_disconnect",
              {{"reason", notice.reason}, {"retry_after_ms", notice.retry_after_ms}});
    session.disconnect_request = DisconnectRequest{notice.retry_after_ms, std::move(notice.reason)};
  }

  void operator()(SourcePlayDirective& directive) const {
    if (!context.directives) {
      session.repeats.warn(kUplinkLogTarget, "received a play directive on a connector with no interactive pool", "");
      return;
    }
    const core::SendResult result = context.directives->try_send(std::move(directive.action));
    if (result == core::SendResult::sent) return;
    constexpr std::string_view refused = "directive channel full; the directive was NOT accepted";
    // A full channel is what a flood of directives makes; a closed one (the
    // runtime has ended) is told apart, not counted into the flood.
    if (result == core::SendResult::full) {
      session.repeats.error(kUplinkLogTarget, refused, "", {{"error", "full"}});
    } else {
      session.repeats.error(kUplinkLogTarget, refused, "closed", {{"error", "closed"}});
    }
  }
};

}  // namespace

InboundSessionState::InboundSessionState(core::TimeSource& time, std::uint64_t interval_ms)
    : heartbeat_interval_ms(interval_ms),
      heartbeat_timer(time, frames_period(interval_ms)),
      status_timer(time, frames_period(interval_ms)),
      repeats(time),
      notices(time, {.lines = 5}) {}

void InboundSessionState::flush_repeats() {
  repeats.flush();
  notices.flush();
}

bool InboundSessionState::set_heartbeat_interval(std::uint64_t interval_ms) {
  if (interval_ms == heartbeat_interval_ms) return false;
  heartbeat_interval_ms = interval_ms;
  // Fresh timers: the first tick is due at once, and a late tick delays the
  // next by a whole period instead of bursting.
  heartbeat_timer = core::Interval(heartbeat_timer.time(), frames_period(interval_ms));
  status_timer = core::Interval(status_timer.time(), frames_period(interval_ms));
  return true;
}

void apply_control_message(ControlMessage message, InboundContext& context, WriterSender& writer,
                           InboundSessionState& session) {
  std::visit(FramesActions{context, writer, session}, message);
}

PreparedFrame prepare_control_frame(std::string_view text) {
  PreparedFrame out;
  if (text == kServicePingFrame || text == kServicePongFrame) {
    out.kind = PreparedFrame::Kind::keepalive;
    return out;
  }
  wire::ReadResult<ControlMessage> message = parse_control_message(text, kControlFrameLimits);
  if (message) {
    out.kind = PreparedFrame::Kind::message;
    out.message = std::move(*message);
    return out;
  }
  // Pick what can still be told about the frame out of the plain JSON.
  wire::ReadResult<wire::Value> document = parse_json_document(text, kControlFrameLimits);
  const wire::Value* object = document && document->is_object() ? &*document : nullptr;
  out.type = frames_member_text(object, "type");
  if (out.type == "ping" || out.type == "pong") {
    out.kind = PreparedFrame::Kind::keepalive_reencoded;
    return out;
  }
  out.kind = PreparedFrame::Kind::refused;
  out.error = message.error().text();
  out.directive_id = frames_member_text(object, "directive_id");
  out.command_id = frames_member_text(object, "command_id");
  return out;
}

void apply_prepared_frame(PreparedFrame frame, InboundContext& context, WriterSender& writer,
                          InboundSessionState& session) {
  switch (frame.kind) {
    case PreparedFrame::Kind::keepalive:
      log::trace(kUplinkLogTarget, "authority auto-response keepalive frame");
      return;
    case PreparedFrame::Kind::keepalive_reencoded:
      log::trace(kUplinkLogTarget, "authority auto-response keepalive frame (re-encoded)");
      return;
    case PreparedFrame::Kind::message:
      apply_control_message(std::move(*frame.message), context, writer, session);
      return;
    case PreparedFrame::Kind::refused:
      session.repeats.warn(kUplinkLogTarget, "dropping a control message this build cannot parse", "",
                           {{"error", frame.error},
                            {"type", frame.type},
                            {"directive_id", frame.directive_id},
                            {"command_id", frame.command_id}});
      return;
  }
}

void handle_control_frame(std::string_view text, InboundContext& context, WriterSender& writer,
                          InboundSessionState& session) {
  apply_prepared_frame(prepare_control_frame(text), context, writer, session);
}

boost::asio::awaitable<PreparedFrame> prepare_control_frame_on(core::BlockingPool& pool, std::string text) {
  auto reading = [text = std::move(text)]() mutable {
    const bool large = text.size() >= kLargeFrameBytes;
    PreparedFrame prepared = prepare_control_frame(text);
    // The frame and its parse are let go here, on the pool: a large one used
    // up to tens of megabytes, which the allocator would otherwise keep.
    std::string().swap(text);
    if (large) core::release_free_memory();
    return prepared;
  };
  auto job = pool.run(std::move(reading));
  std::expected<PreparedFrame, core::TaskFailure> prepared = co_await std::move(job);
  if (!prepared) prepared.error().rethrow();
  co_return std::move(*prepared);
}

}  // namespace lw::uplink
