#pragma once
// Turning clock synchronisation on: the engine's settings from the compiled
// defaults and the cached client-configuration envelope, the engine with its
// published model and clock snapshot, the engine task and the configuration
// refresh task, and the RealClock that answers from what the engine
// publishes. The caller owns both tasks and stops them by cancelling the
// token it passed.
#include <memory>
#include <optional>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "lw/clock/clock.hpp"
#include "lw/clock/snapshot.hpp"
#include "lw/core/cancel.hpp"
#include "lw/core/random.hpp"
#include "lw/core/task.hpp"
#include "lw/core/time.hpp"
#include "lw/timesync/config_plane.hpp"
#include "lw/timesync/service_hosts.hpp"
#include "lw/timesync/sync/connect.hpp"
#include "lw/timesync/sync/engine.hpp"

namespace lw::timesync {

// What start-up may be given besides the source; every default is the real one.
struct StartOptions {
  core::TimeSource* time = nullptr;      // default: the real clocks; must outlive both tasks
  core::RandomSource* random = nullptr;  // the engine's seed; default: the system's
  ServiceHosts hosts = compiled_service_hosts();
  std::optional<Connectors> connectors;  // default: default_connectors(time)
  ConfigRefreshOptions refresh;          // how the refresh task builds its HTTP client
};

struct RealClockStart {
  std::shared_ptr<clock::Clock> clock;  // a RealClock over the engine's model and snapshot
  // Both tasks end through the token; the caller owns them (its task scope
  // joins them and reports a failure by name).
  core::Task<void> engine_task;
  core::Task<void> refresh_task;
};

// Builds everything anew and spawns the two tasks on `executor` (each on a
// strand of its own); returns at once. Blocking only for the read of the
// cache file; no network work. Logs "lwtime endpoints" with the source
// ("cache" or "compiled") and the endpoint summary.
RealClockStart start_real_clock(boost::asio::any_io_executor executor, const ClientConfigSource& source,
                                core::CancelToken token, StartOptions options = {});

// The engine task: the run loop until the token is cancelled, the one way
// the engine is stopped: the loop is then dropped where it stands, silently
// (a token cancelled before the task first runs starts no loop at all). The
// loop does not end by itself; an exception escaping it ends the task at
// once: logged (warn, lw_clock::real, "lwtime-sync engine exited", with an
// "error" field) and rethrown to the join; nothing restarts it. The engine
// is released when the task ends; the model and the snapshot stay with
// their other holders, frozen at their last values.
boost::asio::awaitable<void> run_sync_engine_task(std::unique_ptr<SyncEngine> engine,
                                                  std::shared_ptr<clock::SnapshotCell> snapshot,
                                                  Connectors connectors, core::CancelToken token);

}  // namespace lw::timesync
