#pragma once
// The FPP adapter: the Adapter variant of the player fpp. Its main task, the
// player-event listener, starts the request-plugin log tailer (when a log
// path is set), warns once that no player events arrive here, and then only
// waits for its stop token: it yields no Sample, Cued, Stopped or Held, only
// the tailer's Queued events. Log target "lw_adapter_fpp".
#include <filesystem>
#include <optional>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "lw/adapter/events.hpp"
#include "lw/core/blocking_pool.hpp"
#include "lw/core/cancel.hpp"
#include "lw/core/task.hpp"
#include "lw/core/time.hpp"
#include "lw/fpp_adapter/rf_tailer.hpp"

namespace lw::fpp_adapter {

// FPP's player-event socket, used when `lumen_socket` is not set.
inline constexpr const char* kDefaultLumenSocket = "/tmp/LUMEN";

struct FppAdapter {
  // The player-event socket; only named in the listener's warning.
  std::filesystem::path socket_path = kDefaultLumenSocket;
  // The request plugin's log; none: no tailer runs.
  std::optional<std::filesystem::path> rf_log = std::filesystem::path(kDefaultRfLogPath);
  // Pass timings of the tailer.
  RfTailerSettings tailer;
};

// "fpp" with PlayerKind fpp; the adapter itself is not looked at.
adapter::AdapterLabel fpp_adapter_name(const FppAdapter& adapter);

// The listener's task: starts run_rf_tailer on its own strand of `ex` (with a
// copy of the path, a copy of `events` and the same `stop`) when a log path
// is set, logs "FPP unixgram listener is unix-only; no player events on this
// platform" (warn, field `socket`), releases its own `events`, waits for
// `stop`, then waits for the tailer and discards how it ended. `pool` and
// `time` serve the tailer and must outlive it.
boost::asio::awaitable<void> run_fpp_listener(boost::asio::any_io_executor ex, FppAdapter adapter,
                                              AdapterEventSender events, core::CancelToken stop,
                                              core::BlockingPool* pool, core::TimeSource* time);

// Spawns run_fpp_listener on its own strand of `ex`.
core::Task<void> spawn_fpp_listener(boost::asio::any_io_executor ex, FppAdapter adapter, AdapterEventSender events,
                                    core::CancelToken stop, core::TimeSource& time = core::real_time(),
                                    core::BlockingPool& pool = core::default_blocking_pool());

}  // namespace lw::fpp_adapter
