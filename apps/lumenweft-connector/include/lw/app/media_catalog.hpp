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
#include "lw/core/cancel.hpp"
#include "lw/core/channel.hpp"
#include "lw/media/listed.hpp"
#include "lw/multisync/listed_media_pass.hpp"

namespace lw::app {

// The listed-media pass's bare notice that the listed-media store changed.
using multisync::ListedMediaChanged;

// The catalogue items of a merged list: one per entry, in order, named by
// the file name, kind "audio", no duration.
std::vector<uplink::CatalogItem> catalogue_items(const std::vector<media::MediaFile>& merged);

// Replaces the file map with `merged`, keyed by file name (a later entry of
// the same name wins), under the "file map lock".
void rebuild_file_map(core::Guarded<MediaFileMap>& file_map, const std::vector<media::MediaFile>& merged);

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
};

// Task body. On every scan result or listed-media notice it merges the two
// sources (listed entries replace media-folder entries of the same name),
// rebuilds the file map, and when the catalogue items differ from the held
// catalogue replaces it, logs "media catalog updated" {items} and sends
// MediaCatalogChanged (waiting for room; a send to a gone session is
// dropped). Ends when `root` is cancelled or both inputs are closed; the
// records keep their last content.
boost::asio::awaitable<void> refresh_media_catalog(CatalogRefreshInputs inputs);

}  // namespace lw::app
