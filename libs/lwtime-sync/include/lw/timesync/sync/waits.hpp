#pragma once
// The engine's waits: a plain sleep, and the watch that finishes when a
// pending envelope would move the engine off its active endpoint. Both on an
// injectable TimeSource; both resume on the caller's executor. Neither knows
// of a stop: the engine is stopped by dropping the run loop where it waits
// (its task's cancellation token, start.hpp), which ends either wait with
// operation_aborted (thrown).
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "lw/core/select_source.hpp"
#include "lw/core/time.hpp"
#include "lw/core/watch.hpp"
#include "lw/timesync/service_hosts.hpp"
#include "lw/timesync/settings.hpp"
#include "lw/timesync/sync/engine.hpp"

namespace lw::timesync {

// One timer wait, on the runtime's one timer for the kit's waits.
boost::asio::awaitable<void> platform_sleep(core::TimeSource& time, core::SteadyClock::duration d);

// Whether fresh settings displace the active endpoint: it is missing from
// their endpoint list, or some endpoint lies in a lower group. False without
// an id.
bool materially_differs(const EngineConfig& fresh, const std::optional<std::string>& active_id,
                        const ServiceHosts& hosts = compiled_service_hosts());

// The swap watch as a select source (select_source.hpp): ready with the
// pending text once it parses as a version-1 envelope that materially
// differs for `active_id` on a copy of `settings`. It looks at the slot at
// its first poll and after every offer (no timer); it is subscribed to the
// offers when made, so that nothing offered after that is missed. Never
// changes the engine or the slot. The run loop races every connect and
// calibration against it with first_of, which it nearly always loses: as a
// source, its wait then ends without an exception to unwind.
class ConfigSwapSource {
 public:
  using result_type = std::string;

  ConfigSwapSource(std::shared_ptr<const PendingEnvelope> slot, EngineConfig settings,
                   std::optional<std::string> active_id, ServiceHosts hosts = compiled_service_hosts());

  std::optional<std::string> poll(const std::shared_ptr<core::Waiter>& waiter);

 private:
  std::shared_ptr<const PendingEnvelope> slot_;
  EngineConfig settings_;
  std::optional<std::string> active_id_;
  ServiceHosts hosts_;
  core::WatchReceiver<std::uint64_t> offers_;
  bool look_ = true;  // the slot has not been looked at since the last offer
};

// Waits on a ConfigSwapSource and finishes with its text.
boost::asio::awaitable<std::string> watch_config_swap(std::shared_ptr<const PendingEnvelope> slot,
                                                      EngineConfig settings, std::optional<std::string> active_id,
                                                      ServiceHosts hosts = compiled_service_hosts());

}  // namespace lw::timesync
