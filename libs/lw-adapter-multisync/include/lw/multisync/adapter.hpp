#pragma once
// The MultiSync adapter's run task (xSchedule, EZPlayer): opens the MultiSync
// socket, keeps it in the multicast group on every IPv4 interface, reads the
// datagrams of the followed master, decodes them, drives the SyncMachine
// (with the reports of the player's status follower) and sends the machine's
// events to the driver. The show catalogue is another task's job.
// Log target "lw_adapter_multisync".
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>

#include "lw/adapter/events.hpp"
#include "lw/core/cancel.hpp"
#include "lw/core/channel.hpp"
#include "lw/core/task.hpp"
#include "lw/core/time.hpp"
#include "lw/multisync/listener.hpp"
#include "lw/multisync/machine.hpp"

namespace lw::multisync {

// Starts the player's status follower as a task: called at most once, after
// the socket is open, with the sending end of the follower channel (capacity
// 16) and the run task's own stop token. The follower must end once that
// token is cancelled: the run task waits for it before it completes.
// Returns the follower's handle, or none.
using FollowerStarter =
    std::function<std::optional<core::Task<void>>(core::Sender<FollowerReport> reports, core::CancelToken stop)>;

// What the run task takes from the MultiSync adapter's configuration.
struct MultiSyncRunConfig {
  adapter::AdapterLabel label;  // "xschedule" or "ezplayer"
  MasterPolicy policy = MasterPolicy::this_host();
  MachineSettings machine;
  MediaNameResolver resolver;
  FollowerStarter follower_starter;  // empty: no follower, its channel closed from the start
  std::uint16_t port = kDefaultMultisyncPort;
  // Senders already reported as not followed, least recently seen forgotten
  // first beyond this many (spoofed senders must not grow memory). A
  // forgotten sender that comes back is reported again.
  std::size_t warned_masters_limit = 1024;
  // The host's IPv4 interface addresses, asked at start and every 30 s.
  std::function<Ipv4Set()> interfaces = local_ipv4_addresses;
};

using AdapterEventSender = core::Sender<adapter::AdapterEvent>;

// Runs until `stop` is cancelled (also while retrying the bind every 5 s) or
// the adapter channel is closed (while sending, which waits for room and
// then ignores `stop`), then waits for the follower task. Timers and
// instants come from `time`, which must outlive the task.
boost::asio::awaitable<void> run_multisync(MultiSyncRunConfig config, AdapterEventSender events, core::CancelToken stop,
                                           core::TimeSource* time);

// Spawns run_multisync on its own strand of `ex`.
core::Task<void> spawn_multisync_run(boost::asio::any_io_executor ex, MultiSyncRunConfig config,
                                     AdapterEventSender events, core::CancelToken stop,
                                     core::TimeSource& time = core::real_time());

}  // namespace lw::multisync
