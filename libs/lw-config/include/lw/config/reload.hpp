#pragma once
// Hot reload: keeps the run's configuration watch value in step with the
// configuration file. Every save (ours through the atomic rename, the FPP
// plugin's, or one by hand) reaches the running connector this way.
#include <chrono>
#include <filesystem>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "lw/config/config.hpp"
#include "lw/core/blocking_pool.hpp"
#include "lw/core/cancel.hpp"
#include "lw/core/task.hpp"
#include "lw/core/time.hpp"
#include "lw/core/watch.hpp"

namespace lw::config {

using ConfigSender = lw::core::WatchSender<ConnectorConfig>;
using ConfigReceiver = lw::core::WatchReceiver<ConnectorConfig>;

// How long the folder must be quiet before the file is read again.
inline constexpr std::chrono::milliseconds kReloadDebounce{500};

// Replaces the watch's record with `record` and wakes every receiver, unless
// the two hold the same settings (same_settings: paths compared by
// component), in which case nothing changes and nobody wakes. Returns whether
// the record was replaced. Thread-safe.
bool apply_reloaded_config(ConfigSender& sender, ConnectorConfig record);

// The hot-reload task. Watches the folder that holds `path` (non-recursively;
// "." when the path has no folder), and 500 ms after the last change of a
// burst reads and parses the file and applies it with apply_reloaded_config.
// A file that cannot be read or parsed (missing, too long, a FIFO or a
// folder in its place, no access, a lint finding) keeps the current record
// and logs "config reload skipped (unparseable)" with `error` (the reason)
// and `file`: at warn the first time for each version of the file and
// reason, at debug when the same file fails again for the same reason (a
// change elsewhere in the folder); the next change retries. When the
// folder watcher or the folder's watch cannot be set up it logs a warning and
// ends: the run goes on with the settings it has. Ends when `token` is
// cancelled, also in the middle of a debounce (no reload then). Waits and the
// debounce run on `time`; the file is read on `blocking` (which must outlive
// the task), never on the task's own thread. A cancellation that arrives
// during the read ends the task once the read is back, without applying it.
boost::asio::awaitable<void> run_config_watcher(std::filesystem::path path, ConfigSender sender,
                                                lw::core::CancelToken token,
                                                lw::core::TimeSource& time = lw::core::real_time(),
                                                lw::core::BlockingPool& blocking = lw::core::default_blocking_pool());

// Spawns run_config_watcher on its own strand of `ex` and returns at once.
lw::core::Task<void> spawn_config_watcher(boost::asio::any_io_executor ex, std::filesystem::path path,
                                          ConfigSender sender, lw::core::CancelToken token,
                                          lw::core::TimeSource& time = lw::core::real_time(),
                                          lw::core::BlockingPool& blocking = lw::core::default_blocking_pool());

}  // namespace lw::config
