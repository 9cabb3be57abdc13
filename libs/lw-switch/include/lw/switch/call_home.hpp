#pragma once
// The switch call-home: once per connector run, as soon as the service link
// is up, tell the site that this display is served by the v2 connector. It
// never affects anything else: whatever happens ends in one log event
// (target lumenweft_connector::switch_call_home).
#include <optional>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "lw/config/config.hpp"
#include "lw/core/cancel.hpp"
#include "lw/core/task.hpp"
#include "lw/core/time.hpp"
#include "lw/core/watch.hpp"
#include "lw/uplink/link_status.hpp"

namespace lw::protocol_switch {

struct CallHomeSettings {
  std::string site_url;
  std::string token;  // the top-level Token, empty when absent
  bool enabled = true;  // [v2] switch_call_home
  bool v2 = true;       // the top-level V2: off for 0, no, off, false
};

// The settings a run starts with: `site_url` as the run's endpoints give it.
CallHomeSettings call_home_settings(const config::ConnectorConfig& config, std::string site_url);

// Decides whether to call home and, when so, spawns run_switch_call_home on
// `executor`; none when skipped (each skip logs why).
std::optional<core::Task<void>> start_switch_call_home(boost::asio::any_io_executor executor,
                                                       CallHomeSettings settings,
                                                       core::WatchReceiver<uplink::LinkStatus> link,
                                                       core::CancelToken token, core::TimeSource& time);

// Waits until the link's state is "active" (ends silently when the token is
// cancelled or the watch closes first), then asks the site for v2 with 3
// tries and logs the outcome.
boost::asio::awaitable<void> run_switch_call_home(CallHomeSettings settings,
                                                  core::WatchReceiver<uplink::LinkStatus> link,
                                                  core::CancelToken token, core::TimeSource& time);

}  // namespace lw::protocol_switch
