#pragma once
// The shared records of one run that the driver, the catalogue refresh, the
// forwarders and the service link's session hand each other. Each named lock
// is held only for one copy or one step, never across a wait.
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "lw/core/channel.hpp"
#include "lw/core/named_mutex.hpp"
#include "lw/media/file_map.hpp"
#include "lw/media/media_file.hpp"
#include "lw/timeline/tracker.hpp"
#include "lw/uplink/outbound.hpp"
#include "lw/uplink/queue.hpp"
#include "lw/uplink/session.hpp"

namespace lw::app {

// The run's report channel towards the session (capacity
// uplink::kReportChannelCapacity): a send waits while it is full and fails
// only when the session's end is gone.
using uplink::kReportChannelCapacity;
using ReportSender = core::Sender<uplink::ConnectorReport>;
using ReportReceiver = core::Receiver<uplink::ConnectorReport>;

// The media file map, rebuilt whole by the catalogue refresh over the
// merged list the catalogue holds too.
using SharedFileMap = std::shared_ptr<core::Guarded<media::MediaFileMap>>;
inline SharedFileMap new_file_map() { return std::make_shared<core::Guarded<media::MediaFileMap>>("file map lock"); }

// The media catalogue last published to the service (the merged list; null
// until the first one).
using SharedCatalogue = std::shared_ptr<core::Guarded<media::MediaList>>;
inline SharedCatalogue new_catalogue() { return std::make_shared<core::Guarded<media::MediaList>>("catalog lock"); }

using SharedTracker = std::shared_ptr<core::Guarded<timeline::TimelineTracker>>;
inline SharedTracker new_shared_tracker(timeline::TimelineTracker tracker) {
  return std::make_shared<core::Guarded<timeline::TimelineTracker>>("tracker lock", std::move(tracker));
}

// Bumped by each resolved player sample; the tracker gets the new value.
using ObservationCounter = std::shared_ptr<std::atomic<std::uint64_t>>;

}  // namespace lw::app
