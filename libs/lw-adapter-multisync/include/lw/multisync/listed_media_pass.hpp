#pragma once
// The listed-media pass: gives every file of the show media list a media id
// through the media index and keeps the result as ListedMedia, telling the
// media catalogue refresh (one data-less message) whenever it changed.
//
// A pass runs at start, whenever the show media list changes and at least
// every 60 s (so an edited or removed listed file is noticed). Hashing runs in
// the blocking pool; only one pass runs at a time.
#include <memory>

#include <boost/asio/awaitable.hpp>

#include "lw/core/blocking_pool.hpp"
#include "lw/core/cancel.hpp"
#include "lw/core/channel.hpp"
#include "lw/core/time.hpp"
#include "lw/media/index.hpp"
#include "lw/media/listed.hpp"
#include "lw/multisync/show_media.hpp"

namespace lw::multisync {

struct ListedMediaChanged {};

struct ListedMediaPass {
  ShowMediaReceiver show_media;
  std::shared_ptr<media::MediaIndex> index;
  core::CancelToken token;  // the run's: cancelled at shutdown
  media::ListedMedia listed;
  core::Sender<ListedMediaChanged> changed;  // to the catalogue refresh, capacity 4
  core::BlockingPool* pool;
  core::TimeSource* time;
};

// Only absolute paths that pass the media-file test are hashed. A pass whose
// blocking job fails is logged and keeps the previous ListedMedia.
// Ends when the token is cancelled (also in the middle of hashing, leaving
// ListedMedia as it was) or when the catalogue refresh dropped its receiver.
// A closed show media watch does not end it: it goes on every 60 s with the
// last list it read.
boost::asio::awaitable<void> run_listed_media_pass(ListedMediaPass pass);

}  // namespace lw::multisync
