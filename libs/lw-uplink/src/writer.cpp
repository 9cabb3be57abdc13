#include "lw/uplink/writer.hpp"

#include <algorithm>
#include <exception>
#include <type_traits>
#include <utility>
#include <variant>

#include <boost/asio/this_coro.hpp>

#include "lw/core/select.hpp"
#include "lw/core/task.hpp"
#include "lw/uplink/outbound.hpp"

namespace lw::uplink {

namespace {

// The anchor of a start or update that went out on a clock the gate would
// shut is re-asserted by the tracker on its next good sample.
const std::string* anchor_instance(const UplinkReport& report) {
  if (const auto* s = std::get_if<timeline::TimelineStart>(&report)) return &s->instance_id;
  if (const auto* u = std::get_if<timeline::TimelineUpdate>(&report)) return &u->instance_id;
  return nullptr;
}

struct TrackerReading {
  std::optional<std::string> live_instance_id;
  std::optional<TimelineStopReason> asserted_stop;
};

}  // namespace

WriterStamper::WriterStamper(ConnectionIdentity identity, clock::ClockHandle clock, WriterShared shared)
    : identity_(std::move(identity)), clock_(std::move(clock)), shared_(std::move(shared)) {}

std::optional<std::string> WriterStamper::frame_for(OutboundItem item) {
  if (std::holds_alternative<KeepaliveItem>(item)) return std::string(kKeepaliveText);
  if (auto* upload = std::get_if<UploadResultItem>(&item)) {
    OutboundItem report =
        std::visit([](auto& r) -> OutboundItem { return UplinkReport{std::move(r)}; }, upload->report);
    item = std::move(report);
  }
  if (std::holds_alternative<ConnectorStatusItem>(item) && !connector_status_ready(shared_.status)) {
    return std::nullopt;
  }

  const std::uint64_t observation = ++observation_;
  StampReadings readings;
  readings.clock = clock_ ? clock_->quality() : clock::default_quality();
  const UplinkReport* report = std::get_if<UplinkReport>(&item);
  if (shared_.tracker) {
    TrackerReading t = shared_.tracker->with([&](timeline::TimelineTracker& tracker) {
      if (report != nullptr) {
        const std::string* instance = anchor_instance(*report);
        if (instance != nullptr && !timeline::gate_open(readings.clock, tracker.settings())) {
          tracker.mark_anchor_reassert(*instance);
        }
      }
      TrackerReading out;
      out.live_instance_id = tracker.active_instance_id();
      if (const auto* stopped = std::get_if<timeline::StoppedState>(&tracker.state())) {
        out.asserted_stop = stopped->reason;
      }
      return out;
    });
    readings.live_instance_id = std::move(t.live_instance_id);
    readings.asserted_stop = t.asserted_stop;
  }
  // The catalogue and the playlists grow with the show (a library of 50000
  // files is a catalogue of some 12 MB as items): they are read only for
  // the message that carries them, not for every heartbeat.
  if (shared_.catalogue && report != nullptr && std::holds_alternative<MediaCatalogReport>(*report)) {
    readings.catalogue = shared_.catalogue->with([](const media::MediaList& c) { return c; });
  }
  if (shared_.playlists && report != nullptr && std::holds_alternative<PlaylistsReport>(*report)) {
    readings.playlists = shared_.playlists->with([](const std::vector<PlaylistReport>& p) { return p; });
  }

  std::optional<OutboundMessage> message;
  if (report != nullptr) {
    if (std::holds_alternative<HeartbeatReport>(*report) && shared_.last_heartbeat_lw_ms) {
      const std::int64_t now = clock_ ? clock_->now_ms() : 0;
      shared_.last_heartbeat_lw_ms->store(now < 0 ? 0 : static_cast<std::uint64_t>(now));
    }
    message = stamp_report(std::move(*report), observation, identity_, std::move(readings));
  } else if (auto* preload = std::get_if<PreloadItem>(&item)) {
    message = SourcePreloadCandidates{stamp_envelope(identity_, observation), std::move(preload->items)};
  } else if (auto* shell = std::get_if<ShellEventItem>(&item)) {
    if (shared_.holdover) {
      shared_.holdover->with([&](ReportHoldover& h) { h.move_pending(shell->seq); });
    }
    message = std::visit(
        [&](auto& event) -> OutboundMessage {
          event.envelope = stamp_envelope(identity_, observation);
          return std::move(event);
        },
        shell->event);
  } else {
    const std::uint64_t sequence = shared_.status_seq ? shared_.status_seq->fetch_add(1) + 1 : 1;
    std::optional<ConnectorStatus> status =
        build_connector_status(*shared_.status, stamp_envelope(identity_, observation), sequence);
    if (!status) return std::nullopt;
    message = std::move(*status);
  }

  std::string text;
  text.reserve(128);
  serialize_outbound_message(*message, text);
  return text;
}

boost::asio::awaitable<std::string> run_ws_writer(WriterArgs args) {
  core::TimeSource& time = args.time != nullptr ? *args.time : core::real_time();
  boost::asio::any_io_executor executor = co_await boost::asio::this_coro::executor;
  OutboundQueue queue(args.settings.queue_capacity);
  WriterStamper stamper(std::move(args.identity), std::move(args.clock), args.shared);
  const std::shared_ptr<LinkCounters>& counters = args.shared.counters;

  for (;;) {
    if (queue.empty()) {
      auto on_stop = core::on_cancelled(args.cancel);
      auto on_item = core::on_recv(args.items);
      auto woke = co_await core::select<"stop", "item">(std::move(on_stop), std::move(on_item));
      if (woke.is<"stop">()) co_return std::string("shutdown");
      std::optional<ClassedItem>& got = woke.get<"item">();
      if (!got) co_return std::string("queue closed");
      queue.push(std::move(got->item), got->cls);
    }
    while (std::optional<ClassedItem> more = args.items.try_recv()) queue.push(std::move(more->item), more->cls);
    if (counters) counters->queue_dropped.store(queue.dropped());

    std::optional<ClassedItem> next = queue.pop();
    if (!next) continue;
    const bool keepalive = std::holds_alternative<KeepaliveItem>(next->item);
    const auto* upload = std::get_if<UploadResultItem>(&next->item);
    const std::optional<std::uint64_t> held_upload = upload ? std::optional(upload->seq) : std::nullopt;
    std::optional<std::string> text = stamper.frame_for(std::move(next->item));
    if (!text) continue;  // a connector status that is not ready yet
    const bool large = text->size() >= args.settings.large_write_threshold_bytes;

    core::Task<std::expected<void, std::string>> send = core::spawn(executor, args.sender->send_text(std::move(*text)));
    // A frame that went out: what its sending tells the session and the
    // link's counts.
    const auto went_out = [&] {
      if (keepalive) {
        args.ping_sent.try_send(time.steady_now());  // a closed channel is ignored
      } else if (counters) {
        counters->messages_sent.fetch_add(1);
      }
      // The kernel takes the frame whether or not the service lives to read
      // it: the result stays held, and the session learns when it went out.
      if (held_upload && args.upload_sent) args.upload_sent->try_send(SentUpload{*held_upload, time.steady_now()});
      if (large && args.shared.large_write) {
        const core::SteadyTime now = time.steady_now();
        args.shared.large_write->with([now](std::optional<core::SteadyTime>& at) { at = now; });
      }
    };
    const core::SteadyTime limit = time.steady_now() + args.settings.send_limit;
    auto on_stop = core::on_cancelled(args.cancel);
    auto on_sent = core::on_join(send);
    auto on_limit = core::on_deadline(time, limit);
    auto done = co_await core::select<"stop", "sent", "limit">(std::move(on_stop), std::move(on_sent), std::move(on_limit));
    if (done.is<"stop">()) {
      using Duration = core::SteadyClock::duration;
      const core::SteadyTime now = time.steady_now();
      const Duration left = limit > now ? limit - now : Duration{};
      auto finishing = send.join_for(std::min<Duration>(args.settings.stop_grace, left), time);
      if (co_await std::move(finishing) == core::JoinStatus::finished) {
        std::expected<std::expected<void, std::string>, core::TaskFailure> finished = send.take_result();
        if (!finished && finished.error().threw()) std::rethrow_exception(finished.error().exception());
        if (finished && *finished) went_out();
        co_return std::string("shutdown");
      }
    }
    if (!done.is<"sent">()) {
      // Wait for the aborted send to unwind, so that nothing of this writer
      // still uses the connection once it has returned.
      // A send that failed before the abort is the writer's own failure, for
      // its owner (the session) to log by name; what ends it after the abort
      // is the abort's unwinding.
      const bool ended_by_itself = send.is_finished();
      send.abort();
      std::expected<std::expected<void, std::string>, core::TaskFailure> unwound = co_await send.join();
      if (ended_by_itself && !unwound && unwound.error().threw()) {
        std::rethrow_exception(unwound.error().exception());
      }
      co_return std::string(done.is<"stop">() ? "shutdown" : "ws send timed out");
    }
    auto& joined = done.get<"sent">();
    if (!joined) {
      if (joined.error().exception()) std::rethrow_exception(joined.error().exception());
      co_return joined.error().to_string();
    }
    if (!*joined) co_return joined->error();
    went_out();
  }
}

}  // namespace lw::uplink
