#pragma once
// Keeps the media catalogue (what the service is told the show can play) and
// the media file map (how the driver turns a player's file name into a media)
// in step with the media folders and, for the MultiSync players, the media
// the show itself lists.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "lw/app/run_records.hpp"
#include "lw/core/blocking_pool.hpp"
#include "lw/core/cancel.hpp"
#include "lw/core/channel.hpp"
#include "lw/media/listed.hpp"
#include "lw/multisync/listed_media_pass.hpp"

namespace lw::app {

// The listed-media pass's bare notice that the listed-media store changed.
using multisync::ListedMediaChanged;

// Replaces the file map with one over `merged`, keyed by file name (a later
// entry of the same name wins), under the "file map lock". The map is built
// before the lock is taken.
void rebuild_file_map(core::Guarded<media::MediaFileMap>& file_map, media::MediaList merged);
void rebuild_file_map(core::Guarded<media::MediaFileMap>& file_map, std::vector<media::MediaFile> merged);

struct CatalogRefreshInputs {
  // Each item: every media entry one scan of the media folders found
  // (capacity 8; closes when the media-folder watcher ends).
  core::Receiver<std::vector<media::MediaFile>> media_dir_events;
  // Closed from the start on runs without a listed-media pass (capacity 4).
  core::Receiver<ListedMediaChanged> listed_media_events;
  media::ListedMedia listed;
  SharedFileMap file_map;
  SharedCatalogue catalogue;
  ReportSender reports;
  core::CancelToken root;
  // Where a list the records no longer hold is let go, after which the
  // allocator's free memory is handed back (core::release_free_memory): a
  // scan of a large library frees tens of megabytes of lists, which would
  // otherwise stay with the process. Null: let go on the task's own thread,
  // nothing handed back. Must outlive the task.
  core::BlockingPool* pool = nullptr;
};

// Task body. On every scan result or listed-media notice it merges the two
// sources (listed entries replace media-folder entries of the same name),
// rebuilds the file map, and when the catalogue items differ from the held
// catalogue replaces it, logs "media catalog updated" {items} and sends
// MediaCatalogChanged (waiting for room; a send to a gone session is
// dropped). Ends when `root` is cancelled or both inputs are closed; the
// records keep their last content.
//
// A scan's list is kept once: the merged list is the scan's list itself
// when no listed entry is merged in (otherwise a list of its own), and the
// file map and the catalogue share it.
boost::asio::awaitable<void> refresh_media_catalog(CatalogRefreshInputs inputs);

}  // namespace lw::app
