#pragma once
// The sync engine's run loop: connect race over the ranked endpoints,
// calibration on the winner, monitoring rounds that keep the clock model
// fresh, upgrade probes toward better endpoints, and a re-race sweep when
// the transport dies or goes quiet. Fresh envelopes are applied at every
// connect phase and once per monitoring cycle; one that displaces the
// active endpoint interrupts a race or a calibration at once.
//
// Every wait runs on the engine's TimeSource. Errors are never fatal: every
// error path ends in a new connect phase. Log events go to lwtime_sync::sync.
#include <chrono>
#include <cstdint>
#include <memory>

#include <boost/asio/awaitable.hpp>

#include "lw/clock/snapshot.hpp"
#include "lw/timesync/sync/connect.hpp"
#include "lw/timesync/sync/engine.hpp"

namespace lw::timesync {

// The first upgrade probe after monitoring (re)starts waits this long (plus
// a jitter after a live configuration change).
inline constexpr std::chrono::milliseconds first_upgrade_delay{2500};

// Runs until its owner drops it: it never returns by itself (an exception
// that escapes it is a fault). Statuses go to `snapshot` (with the engine's
// model). Cancellation (the engine task's token, start.hpp): operation_aborted
// (thrown) at the current wait; the transport and any race or probe in
// flight are released with the frame (the engine record keeps whatever it
// held then), nothing is logged or published, so the last published status
// stays as it was.
boost::asio::awaitable<void> run_loop(SyncEngine& engine, std::shared_ptr<clock::SnapshotCell> snapshot,
                                      Connectors connectors);

// Whether monitoring gives up the transport: dead_rounds_max dead rounds in a
// row, or re_race_silence_s whole seconds since the last round with samples
// (at once when there never was one); 0 disables either rule.
bool re_race_due(const SyncEngine& engine);

// A delay of 0..max_ms ms drawn from the monotonic reading mixed with the
// engine's seed through one SplitMix64 step; 0 when max_ms is 0.
std::chrono::milliseconds jitter_delay(const SyncEngine& engine, std::uint64_t max_ms);
// The sweep's jitter (up to re_race_jitter_max_ms) and the first upgrade
// probe's after a live change (up to upgrade_probe_interval_ms).
std::chrono::milliseconds re_race_jitter(const SyncEngine& engine);
std::chrono::milliseconds first_upgrade_jitter(const SyncEngine& engine);

}  // namespace lw::timesync
