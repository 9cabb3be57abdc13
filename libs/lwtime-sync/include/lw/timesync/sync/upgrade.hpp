#pragma once
// The upgrade probe: moves the engine to an endpoint of a better group
// without giving up the working one first. The better-grouped endpoints are
// raced within one monitoring interval; the winner must prove a lock of its
// own ("side lock": probe rounds on its connection into a private offset
// filter, the engine untouched) before the engine switches to it and
// re-baselines with a full calibration. A candidate that fails costs only a
// health penalty; the incumbent keeps serving the clock meanwhile.
#include <cstdint>

#include <boost/asio/awaitable.hpp>

#include "lw/clock/snapshot.hpp"
#include "lw/timesync/sync/connect.hpp"
#include "lw/timesync/sync/engine.hpp"

namespace lw::timesync {

// Rounds a side lock may run at most.
inline constexpr int side_lock_round_limit = 30;

// True when the engine now runs on another endpoint. Does nothing while
// the last switch is younger than upgrade_cooldown_ms, or when no endpoint
// lies in a better group than the active one. A switch publishes one status
// (after the re-baseline); anything else publishes nothing. Never fails.
// Cancellation: operation_aborted (thrown); before the switch the
// candidate's connection goes with it and the engine is left as it was.
// `engine` and `snapshot` are the caller's and must outlive the returned
// coroutine; the connectors are copied into it.
boost::asio::awaitable<bool> upgrade_probe(SyncEngine& engine, clock::SnapshotCell& snapshot, Connectors connectors);

}  // namespace lw::timesync
