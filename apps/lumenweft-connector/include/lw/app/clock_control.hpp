#pragma once
// Clock synchronisation runs only while the run has a usable session
// credential and the service has not unlinked or rejected the connector:
// then the real clock is installed in the run's clock slot; otherwise the
// slot is emptied and readers fall back to the local clock.
// Log target: lumenweft_connector.
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "lw/clock/gated_clock.hpp"
#include "lw/core/cancel.hpp"
#include "lw/core/task.hpp"
#include "lw/core/task_scope.hpp"
#include "lw/core/watch.hpp"
#include "lw/uplink/exchange.hpp"
#include "lw/uplink/link_status.hpp"

namespace lw::app {

// Starts the synchronisation engine under `token` and returns its clock.
using ClockStarter = std::function<clock::ClockHandle(core::CancelToken token)>;

// The names under which the real engine's two tasks join the run's scope.
inline constexpr std::string_view kClockEngineTaskName = "clock sync engine";
inline constexpr std::string_view kClockConfigRefreshTaskName = "clock config refresh";

// The real engine: the client configuration from the built-in host, cached
// as client-config.json in `state_dir`. Each start spawns the engine and its
// configuration refresh into `scope`, stopped by the start's token.
ClockStarter service_clock_starter(std::shared_ptr<core::TaskScope> scope, std::filesystem::path state_dir);

struct ClockControl {
  std::shared_ptr<clock::GatedClock> slot;
  ClockStarter start;
  core::CancelToken root;
  std::optional<core::CancelToken> running;  // the running engine's token
  bool link_unusable = false;
};

// Applies one decision: starts ("LW clock sync started") or stops ("LW clock
// sync stopped: no usable session credential") the engine, or does nothing.
void set_clock_sync(ClockControl& control, bool usable);

// Decides once from the current values, then spawns the task that follows
// both watches until the root is cancelled or a watch closes, and returns
// its handle for the caller's scope. A watch that closes (the run is
// ending) stops the engine with a debug line, "LW clock sync stopped with
// the run", not the stop's own event.
core::Task<void> toggle_clock_sync(boost::asio::any_io_executor ex, std::shared_ptr<clock::GatedClock> slot,
                       core::WatchReceiver<uplink::LinkCredential> credentials,
                       core::WatchReceiver<uplink::LinkStatus> link, ClockStarter start, core::CancelToken root);

}  // namespace lw::app
