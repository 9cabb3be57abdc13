#pragma once
// The media-folder watcher: keeps the media catalogue in step with the media
// folders. It watches the folders, then scans every folder
// (MediaIndex::scan_media_dirs) once at start (a watcher that cannot be set
// up still gets that scan, then the task ends), again after any change in a
// watched folder once changes have been quiet for a while, again a little
// after a scan that found files still being written, and again when a folder
// that could not be watched becomes watchable. A finished scan's list of
// media files goes on the media-folder channel unless it equals the last
// list sent there (an intermediate one or a scan's), which the receiver
// still holds; such a list is not even made. Which file changed is never
// looked at: any change rescans all folders.
//
// A folder that is removed is watched again once it is back (the periodic
// check registers it), and a folder whose watch fails is still scanned on
// every scan. Log target "lw_adapter_fpp::watcher".
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <system_error>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "lw/core/blocking_pool.hpp"
#include "lw/core/cancel.hpp"
#include "lw/core/channel.hpp"
#include "lw/core/task.hpp"
#include "lw/core/time.hpp"
#include "lw/media/index.hpp"
#include "lw/media/media_file.hpp"
#include "lw/platform/folder_watcher.hpp"

namespace lw::fpp_adapter {

// The media-folder channel (capacity 8 at the run function): a scan's
// intermediate lists and its files, each a list unlike the one before it.
using MediaDirEventSender = core::Sender<std::vector<media::MediaFile>>;

using FolderWatcherFactory =
    std::function<std::expected<std::unique_ptr<platform::FolderWatcher>, std::error_code>(
        platform::FolderWatcher::Callback)>;

struct MediaWatcherSettings {
  // A file modified less than this before a scan is still being written.
  std::chrono::nanoseconds settle = std::chrono::seconds(5);
  // A scan follows a change once no further change came for this long.
  core::SteadyClock::duration quiet = std::chrono::milliseconds(500);
  // A scan that saw unsettled files is followed by another one settle +
  // this much after it ended.
  core::SteadyClock::duration rescan_margin = std::chrono::milliseconds(500);
  // While a folder is not watched, this long without any other event makes
  // the task look whether it can be watched now.
  core::SteadyClock::duration registration_retry = std::chrono::seconds(30);
  // Makes the file-system watcher (created once per run).
  FolderWatcherFactory make_watcher = &platform::FolderWatcher::create;
};

// Tries to watch (non-recursively) each folder of `folders` whose flag is
// false, in order; a success sets its flag and logs "watching media dir"
// (debug). A failure logs "media dir absent; not watched yet" (debug) when
// the folder's metadata cannot be read, else "media dir watch failed; will
// retry, and its files are rescanned on any other change" (warn). Blocking.
void register_media_watch(platform::FolderWatcher& watcher, const std::vector<std::filesystem::path>& folders,
                          std::vector<bool>& watched);

// The watcher's task. Ends when `stop` is cancelled (seen while waiting, or by
// a scan that still had files to hash, which then sends nothing), when a
// scan ends and the channel is closed (its list, if any, not delivered), when
// the watcher cannot be created, or when its setup or a registration job
// fails.
// Scans, watcher creation and registration run on `pool`, one at a time;
// waits run on `time`. `pool` and `time` must outlive the task.
boost::asio::awaitable<void> run_media_watcher(std::vector<std::filesystem::path> folders,
                                               std::shared_ptr<media::MediaIndex> index, MediaDirEventSender lists,
                                               core::CancelToken stop, core::BlockingPool* pool,
                                               core::TimeSource* time, MediaWatcherSettings settings);

// Spawns run_media_watcher on its own strand of `ex`. The owner keeps the
// handle; at shutdown it cancels `stop` and waits a bounded time.
core::Task<void> spawn_media_watcher(boost::asio::any_io_executor ex, std::vector<std::filesystem::path> folders,
                                     std::shared_ptr<media::MediaIndex> index, MediaDirEventSender lists,
                                     core::CancelToken stop, core::TimeSource& time, core::BlockingPool& pool,
                                     MediaWatcherSettings settings);
// With the default settings. An overload, not a default argument:
// GCC 12 destroys twice a defaulted aggregate built in a caller's co_await
// (CONTRIBUTING.md).
inline core::Task<void> spawn_media_watcher(boost::asio::any_io_executor ex, std::vector<std::filesystem::path> folders,
                                            std::shared_ptr<media::MediaIndex> index, MediaDirEventSender lists,
                                            core::CancelToken stop, core::TimeSource& time = core::real_time(),
                                            core::BlockingPool& pool = core::default_blocking_pool()) {
  return spawn_media_watcher(std::move(ex), std::move(folders), std::move(index), std::move(lists), std::move(stop),
                             time, pool, MediaWatcherSettings{});
}

}  // namespace lw::fpp_adapter
