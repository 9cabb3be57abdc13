#pragma once
// The engine's waits: a plain sleep, a sleep that gives up as soon as a stop
// is requested, and the watch that finishes when a pending envelope would move
// the engine off its active endpoint. All on an injectable TimeSource; all
// resume on the caller's executor. Cancellation: operation_aborted (thrown).
#include <atomic>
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

// One timer wait.
boost::asio::awaitable<void> platform_sleep(core::TimeSource& time, core::SteadyClock::duration d);

// True when a stop was requested, false once `d` passed. One timer wait
// raced against the flag's setting, which ends it at once; a set flag
// returns without sleeping.
boost::asio::awaitable<bool> sleep_unless_stopped(std::shared_ptr<const StopFlag> stop,
                                                  core::SteadyClock::duration d, core::TimeSource& time);

// Whether fresh settings displace the active endpoint: it is missing from
// their endpoint list, or some endpoint lies in a lower group. False without
// an id.
bool materially_differs(const EngineConfig& fresh, const std::optional<std::string>& active_id,
                        const ServiceHosts& hosts = compiled_service_hosts());

// Looks at the slot at the start and after every offer (no timer): nullopt
// once a stop is requested; the pending text once it parses as a version-1
// envelope that materially differs for `active_id` on a copy of `settings`.
// Never changes the engine or the slot.
boost::asio::awaitable<std::optional<std::string>> watch_config_swap(
    std::shared_ptr<const StopFlag> stop, std::shared_ptr<const PendingEnvelope> slot, EngineConfig settings,
    std::optional<std::string> active_id, ServiceHosts hosts = compiled_service_hosts());

}  // namespace lw::timesync
