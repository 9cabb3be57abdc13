/*
 * Two coroutine loops turn upload events and player status changes into reports for one channel
 * type. Each runs until the root token is cancelled or its source ends, and ignores the result of
 * a send.
 */
#include "lw/app/forwarders.hpp"

#include <utility>

#include "lw/core/select.hpp"

namespace lw::app {

// Takes the event by value so its strings can be moved into the report.
uplink::ConnectorReport upload_report(UploadEvent event) {
  if (auto* done = std::get_if<UploadCompleted>(&event)) {
    return uplink::UploadCompleteReport{std::move(done->media_id), std::move(done->source_content_hash), done->size_bytes};
  }
  auto& failed = std::get<UploadFailedEvent>(event);
  return uplink::UploadFailedReport{std::move(failed.media_id), std::move(failed.reason)};
}

boost::asio::awaitable<void> forward_upload_events(core::Receiver<UploadEvent> events, ReportSender reports,
                                                   core::CancelToken root) {
  for (;;) {
    auto wait = core::select<"stop", "event">(core::on_cancelled(root), core::on_recv(events));
    auto ready = co_await std::move(wait);
    if (ready.is<"stop">()) co_return;
    std::optional<UploadEvent> event = std::move(ready.get<"event">());
    // An empty receive means the channel has ended, so the loop finishes.
    if (!event) co_return;
    uplink::ConnectorReport report = upload_report(std::move(*event));
    // A session that is gone loses the report; the loop keeps draining.
    auto sending = reports.send(std::move(report));
    (void)co_await std::move(sending);
  }
}

// Reads the watch before waiting, so a report already present at start-up is forwarded without
// needing a change.
boost::asio::awaitable<void> forward_status_reports(PlayerReportWatch watch, SharedStatusRecord status,
                                                    ReportSender reports, core::CancelToken root) {
  for (;;) {
    std::optional<uplink::PlayerReport> current = watch.get_and_update();
    if (current) {
      // Must precede the send: ConnectorStatusChanged is built without data, so the new player
      // report is found only in the record.
      status->with([&current](uplink::ConnectorStatusState& record) { record.player_report = std::move(current); });
      uplink::ConnectorReport report{uplink::ConnectorStatusChanged{}};
      auto sending = reports.send(std::move(report));
      (void)co_await std::move(sending);
    }
    auto wait = core::select<"stop", "status">(core::on_cancelled(root), core::on_changed(watch));
    auto ready = co_await std::move(wait);
    // Checked before the status result is read, because on a stop that branch holds no result.
    if (ready.is<"stop">()) co_return;
    if (!ready.get<"status">()) co_return;  // the writer is gone
    // on_changed marked the new version seen; get_and_update reads it again.
  }
}

}  // namespace lw::app
