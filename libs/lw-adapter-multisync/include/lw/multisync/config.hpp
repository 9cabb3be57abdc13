#pragma once
// The MultiSync adapter's configuration (xSchedule, EZPlayer), as the player
// settings build it. Two tasks share it: the run task takes the label, the
// master policy, the machine settings, the resolver, the follower starter and
// the port; the show-catalogue control task takes the show settings.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>

#include "lw/adapter/events.hpp"
#include "lw/core/cancel.hpp"
#include "lw/core/channel.hpp"
#include "lw/core/task.hpp"
#include "lw/multisync/listener.hpp"
#include "lw/multisync/machine.hpp"
#include "lw/multisync/show_settings.hpp"

namespace lw::multisync {

// Starts the player's status follower as a task: called at most once, after
// the socket is open, with the sending end of the follower channel (capacity
// 16) and the run task's own stop token. The follower must end once that
// token is cancelled: the run task waits for it before it completes.
// Returns the follower's handle, or none.
using FollowerStarter =
    std::function<std::optional<core::Task<void>>(core::Sender<FollowerReport> reports, core::CancelToken stop)>;

struct MultiSyncConfig {
  adapter::AdapterLabel label;  // "xschedule" or "ezplayer"
  MasterPolicy policy = MasterPolicy::this_host();
  // The silence and hold (multisync_silence_ms, multisync_hold_ms), the fixed
  // timings and the EZPlayer flag.
  MachineSettings machine;
  // Empty until new_show_catalog_handle fills it; without one the machine
  // knows only the media that packets name and the sequences it has seen
  // play along with them.
  SequenceMediaResolver resolver;
  FollowerStarter follower_starter;  // empty: no follower, its channel closed from the start
  std::uint16_t port = kDefaultMultisyncPort;
  // Show folder, media folders, EZPlayer's state (EZPlayer only) and the
  // xSchedule flag: the control task's and the resolver's share.
  ShowSettings show;

  // Senders already reported as not followed, least recently seen forgotten
  // first beyond this many (spoofed senders must not grow memory). A
  // forgotten sender that comes back is reported again.
  std::size_t warned_masters_limit = 1024;
  // Senders and faults whose ignored packets are counted apart (one line,
  // then a count a minute each); those beyond share one count, so that
  // spoofed senders grow neither memory nor the log.
  std::size_t ignored_packet_keys = 64;
  // The host's IPv4 interface addresses, asked at start and every 30 s.
  std::function<Ipv4Set()> interfaces = local_ipv4_addresses;
};

}  // namespace lw::multisync
