#pragma once
// Calibration: the engine's acquisition phase over a freshly connected
// transport. Rounds of timed probes feed the estimators until the offset
// filter converges (the lock), publishing the clock model after every kept
// round so readers follow the estimate while it forms; at the lock the
// smoothed offset restarts from the filter's estimate, so the model published
// then is the one that converged. At most 100 rounds;
// the pause between rounds doubles while probes fail, up to a ceiling.
//
// Calibration learns no frequency: the drift tracker is reset and not fed,
// so every model it publishes carries no known rate.
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "lw/timesync/sync/engine.hpp"

namespace lw::timesync {

inline constexpr int calibration_round_limit = 100;

// Runs one calibration on `engine` (owned exclusively meanwhile; it must
// outlive the returned coroutine, which starts when first awaited). Returns
// the lock time in ms when the offset filter converged, nullopt otherwise;
// never fails. Outcomes, as engine states: Locked on a lock or when the
// rounds ran out with samples (best estimate); Reconnecting when they ran
// out without any; Calibrating (unchanged) without a transport. `reason`
// appears only in the lock
// message. Publishes the model, not the clock snapshot: that is the
// caller's, with the new state. Cancellation: operation_aborted (thrown) at
// a probe round or a pause; whatever was fed and published stays.
boost::asio::awaitable<std::optional<double>> calibrate(SyncEngine& engine, std::string reason);

}  // namespace lw::timesync
