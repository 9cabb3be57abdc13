#pragma once
// The show-catalogue control task: keeps the show media list current. It
// loads the list (load_show_catalog, in the blocking pool) at start, 60 s
// after each load and whenever EZPlayer's state changes, and publishes it on
// the show media watch when it differs from the last one. It ends once every
// receiver of the watch is gone: the last receiver's release wakes it, also
// in the middle of the 60 s (it never wakes only to look).
//
// Show folder: the configured one; without one, the folder EZPlayer reports
// as open (a report without a folder keeps the last one known). With neither
// a show folder nor a media folder nothing can be loaded and no 60-s timer
// runs until EZPlayer names a folder.
//
// A load that throws is ignored (the previous list stays published); the
// task writes no log lines of its own. The task is cancelled through its
// handle (abort) or ends as above.
#include <optional>

#include <boost/asio/any_io_executor.hpp>

#include "lw/core/blocking_pool.hpp"
#include "lw/core/task.hpp"
#include "lw/core/time.hpp"
#include "lw/multisync/show_media.hpp"
#include "lw/multisync/show_paths.hpp"
#include "lw/multisync/config.hpp"
#include "lw/multisync/show_settings.hpp"

namespace lw::multisync {

struct MultisyncControl {
  ShowMediaReceiver show_media;  // for the listed-media pass
  core::Task<void> task;
};

// Starts the control task with copies of the configuration's show settings,
// or nothing (nullopt) when they hold no show folder, no EZPlayer state and
// no media folder. The EZPlayer receiver is copied with the versions it has
// seen; the configuration itself is left to the run task. The caller owns
// the task (it ends once the last show media receiver is released).
// `pool` and `time` must outlive the task.
[[nodiscard]] std::optional<MultisyncControl> spawn_multisync(boost::asio::any_io_executor executor,
                                                              const MultiSyncConfig& config, core::BlockingPool& pool,
                                                              core::TimeSource& time, ShowIndexSettings index = {});

// A copy of the adapter's label, kept for log fields and status before the
// configuration moves into the run task.
adapter::AdapterLabel clone_adapter_label(const adapter::AdapterLabel& label);

}  // namespace lw::multisync
