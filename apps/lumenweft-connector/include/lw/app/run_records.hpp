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

// File name (exact bytes, letter case counts) to the media-folder or listed
// entry of that name, rebuilt whole by the catalogue refresh: where entries
// share a name, the later one of the list. It indexes the merged list the
// catalogue holds too instead of copying its entries (4 bytes per file, where
// a copy of a file's record is some 300).
class MediaFileMap {
 public:
  MediaFileMap() = default;
  explicit MediaFileMap(media::MediaList files);

  // The entry of that name, valid while this map (or a copy) lives.
  const media::MediaFile* find(std::string_view name) const;
  bool empty() const { return by_name_.empty(); }
  std::size_t size() const { return by_name_.size(); }
  // Calls `f` with every entry the map names, in name byte order.
  template <class F>
  void for_each(F&& f) const {
    for (const std::uint32_t at : by_name_) f((*files_)[at]);
  }

 private:
  media::MediaList files_;
  std::vector<std::uint32_t> by_name_;  // positions in files_, one per name, in name order
};
using SharedFileMap = std::shared_ptr<core::Guarded<MediaFileMap>>;
inline SharedFileMap new_file_map() { return std::make_shared<core::Guarded<MediaFileMap>>("file map lock"); }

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
