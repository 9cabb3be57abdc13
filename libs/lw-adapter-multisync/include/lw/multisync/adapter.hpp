#pragma once
// The MultiSync adapter's run task (xSchedule, EZPlayer): opens the MultiSync
// socket, keeps it in the multicast group on every IPv4 interface, reads the
// datagrams of the followed master, decodes them, drives the SyncMachine
// (with the reports of the player's status follower) and sends the machine's
// events to the driver. The show catalogue is another task's job.
// Log target "lw_adapter_multisync".
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "lw/adapter/events.hpp"
#include "lw/core/cancel.hpp"
#include "lw/core/channel.hpp"
#include "lw/core/task.hpp"
#include "lw/core/time.hpp"
#include "lw/multisync/config.hpp"

namespace lw::multisync {

using AdapterEventSender = core::Sender<adapter::AdapterEvent>;

// Takes the run task's part of `config` and drops the rest at once (the
// show settings, among them an EZPlayer state receiver, are the control
// task's). Runs until `stop` is cancelled (also while retrying the bind
// every 5 s) or the adapter channel is closed (while sending, which waits
// for room and then ignores `stop`), then waits for the follower task.
// A follower that throws (seen when its channel closes, else at the end) is
// logged once (log_part_failure: error "task failed", `task` "<label> status
// follower", `error`, `next` "packets alone drive the adapter") and
// the task goes on with the packets alone; the follower is not restarted,
// and its failure never ends this task.
// Timers and instants come from `time`, which must outlive the task.
boost::asio::awaitable<void> run_multisync(MultiSyncConfig config, AdapterEventSender events, core::CancelToken stop,
                                           core::TimeSource* time);

// Spawns run_multisync on its own strand of `ex`.
core::Task<void> spawn_multisync_run(boost::asio::any_io_executor ex, MultiSyncConfig config, AdapterEventSender events,
                                     core::CancelToken stop, core::TimeSource& time = core::real_time());

}  // namespace lw::multisync
