#pragma once
// Two small tasks of every run that carry news to the service link's session
// over the report channel: finished and failed uploads, and each new player
// report (copied into the status record first). Neither logs anything.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include <boost/asio/awaitable.hpp>

#include "lw/app/run_records.hpp"
#include "lw/core/cancel.hpp"
#include "lw/core/channel.hpp"
#include "lw/core/named_mutex.hpp"
#include "lw/core/watch.hpp"
#include "lw/media/upload.hpp"
#include "lw/uplink/connector_status.hpp"

namespace lw::app {

// What the upload intake and executor report, read as they send it (upload
// event channel, capacity 8; it closes when both have ended).
using media::UploadCompleted;
using media::UploadEvent;
using media::UploadFailedEvent;
inline constexpr std::size_t kUploadEventCapacity = 8;

// The report an upload event becomes, fields unchanged.
uplink::ConnectorReport upload_report(UploadEvent event);

// Task body: each event becomes its report, sent in order, waiting for room
// (a send to a gone session is dropped and the loop goes on). Ends when
// `root` is cancelled or the channel is closed and drained.
boost::asio::awaitable<void> forward_upload_events(core::Receiver<UploadEvent> events, ReportSender reports,
                                                   core::CancelToken root);

using PlayerReportWatch = core::WatchReceiver<std::optional<uplink::PlayerReport>>;
using SharedStatusRecord = std::shared_ptr<core::Guarded<uplink::ConnectorStatusState>>;

// Task body: whenever the watch holds a report (also at once when it holds
// one at the start) copies it into the status record's player-report place
// and sends ConnectorStatusChanged, waiting for room; a watch back at none
// changes nothing. Several changes between two looks count as one. Ends when
// `root` is cancelled or the watch's sender is gone.
boost::asio::awaitable<void> forward_status_reports(PlayerReportWatch watch, SharedStatusRecord status,
                                                    ReportSender reports, core::CancelToken root);

}  // namespace lw::app
