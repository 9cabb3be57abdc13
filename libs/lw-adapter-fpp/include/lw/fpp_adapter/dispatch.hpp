#pragma once
// The run's adapter, one per player, and the dispatch that starts its main
// task. The MultiSync adapter's show-catalogue control task and the
// media-folder watcher are started by the run function, not here.
#include <memory>
#include <variant>

#include <boost/asio/any_io_executor.hpp>

#include "lw/adapter/events.hpp"
#include "lw/core/blocking_pool.hpp"
#include "lw/core/cancel.hpp"
#include "lw/core/task.hpp"
#include "lw/core/time.hpp"
#include "lw/fpp_adapter/fpp_adapter.hpp"
#include "lw/multisync/config.hpp"

namespace lw::fpp_adapter {

// xSchedule and EZPlayer: the configuration in a heap allocation of its own.
struct MultiSyncAdapter {
  std::unique_ptr<multisync::MultiSyncConfig> config;
};

// Light-O-Rama: no integration, only the label ("lor").
struct IdleAdapter {
  adapter::AdapterLabel label;
};

using Adapter = std::variant<FppAdapter, MultiSyncAdapter, IdleAdapter>;

// Starts the adapter's main task and returns its handle: the FPP listener,
// the MultiSync run task (the configuration is moved out and its allocation
// released) or the idle adapter. `stop` is the adapter's token; the task ends
// once it is cancelled (the MultiSync run task also when nobody receives
// events any more). `time` and `pool` must outlive the task.
core::Task<void> spawn_adapter(boost::asio::any_io_executor ex, Adapter chosen, AdapterEventSender events,
                               core::CancelToken stop, core::TimeSource& time = core::real_time(),
                               core::BlockingPool& pool = core::default_blocking_pool());

}  // namespace lw::fpp_adapter
