#pragma once
// The tray shows what the service link is doing: a task of each run with a
// player follows the link-status watch and replaces the tray's code, detail
// (the linked display's name) and player label on every change.
#include <string>

#include <boost/asio/awaitable.hpp>

#include "lw/app/tray_status.hpp"
#include "lw/core/cancel.hpp"
#include "lw/core/watch.hpp"
#include "lw/uplink/link_status.hpp"

namespace lw::app {

// The tray code for one link status.
TrayStatusCode tray_code_for(const uplink::LinkStatus& status);

// Writes the current status at once, then after every change; ends without
// another write when `root` is cancelled or the watch's sender is gone.
boost::asio::awaitable<void> mirror_link_status_to_tray(core::WatchReceiver<uplink::LinkStatus> link,
                                                        TrayStatusHandle tray, std::string label,
                                                        core::CancelToken root);

}  // namespace lw::app
