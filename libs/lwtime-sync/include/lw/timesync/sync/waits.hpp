#pragma once
// The engine's waits: a plain sleep, and the watch that finishes when a
// pending envelope would move the engine off its active endpoint. Both on an
// injectable TimeSource; both resume on the caller's executor. Neither knows
// of a stop: the engine is stopped by dropping the run loop where it waits
// (its task's cancellation token, start.hpp), which ends either wait with
// operation_aborted (thrown).
#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "lw/core/time.hpp"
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

// Looks at the slot at the start and after every offer (no timer), and
// finishes with the pending text once it parses as a version-1 envelope that
// materially differs for `active_id` on a copy of `settings`; until then it
// waits. Never changes the engine or the slot.
boost::asio::awaitable<std::string> watch_config_swap(std::shared_ptr<const PendingEnvelope> slot,
                                                      EngineConfig settings, std::optional<std::string> active_id,
                                                      ServiceHosts hosts = compiled_service_hosts());

}  // namespace lw::timesync
