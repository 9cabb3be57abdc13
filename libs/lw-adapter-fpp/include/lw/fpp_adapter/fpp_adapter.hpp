#pragma once
// The FPP adapter: the Adapter variant of the player fpp. Its main task, the
// player-event listener, starts the request-plugin log tailer (when a log
// path is set) and follows fppd's status (status_follower.hpp), which yields
// the Cued, Sample, Held and Stopped events of FPP's shows; the tailer adds
// its Queued events. Log target "lw_adapter_fpp".
//
// The status is read through a callback the run hands in: the fppd client
// sits in a component above this one, and the follower needs nothing of it
// but one read of the status.
#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "lw/adapter/events.hpp"
#include "lw/core/blocking_pool.hpp"
#include "lw/core/cancel.hpp"
#include "lw/core/task.hpp"
#include "lw/core/time.hpp"
#include "lw/fpp_adapter/rf_tailer.hpp"
#include "lw/fpp_adapter/status_follower.hpp"

namespace lw::fpp_adapter {

// One read of fppd's status (GET /api/fppd/status): the answer, or the text
// of the failure. Called on the listener's strand, one call at a time; the
// callback bounds its own wait (a time-out of its choosing). Cancelling the
// awaiting operation abandons the request.
using FppdStatusRead = std::function<boost::asio::awaitable<std::expected<FppdStatus, std::string>>()>;

// Asked before each read, on the listener's strand, and never blocks: the
// text of the failure a read would meet when fppd cannot be reached at all
// now (its port on this computer is closed), so that the follower counts
// that failure without starting a read; nullopt: read. While fppd is down,
// a poll then costs this check alone, not a read raced against the stop.
using FppdUnreachable = std::function<std::optional<std::string>()>;

struct StatusFollowSettings {
  // Between the starts of two reads while a file plays or is paused. Four
  // answers a second see a pause or a stop within 250 ms, and give the
  // timeline tracker its samples well inside its three-second silence.
  core::SteadyClock::duration engaged_interval = std::chrono::milliseconds(250);
  // Between two reads while fppd is idle (or does not answer). A show's
  // start is seen within a second, and its first position is exact all the
  // same (fppd's own elapsed time at the answer); an idle fppd is asked no
  // more often than the directive shell already asks it.
  core::SteadyClock::duration idle_interval = std::chrono::seconds(1);
};

struct FppAdapter {
  // The request plugin's log; none: no tailer runs.
  std::optional<std::filesystem::path> rf_log = std::filesystem::path(kDefaultRfLogPath);
  // Pass timings of the tailer.
  RfTailerSettings tailer;
  // fppd's status; empty: FPP's shows are not followed (a warning says so).
  FppdStatusRead read_status;
  // Asked before each of those reads; empty: every poll reads.
  FppdUnreachable fppd_unreachable;
  StatusFollowSettings follow;
};

// "fpp" with PlayerKind fpp; the adapter itself is not looked at.
adapter::AdapterLabel fpp_adapter_name(const FppAdapter& adapter);

// Follows fppd's status until `stop` is cancelled or the channel is closed:
// reads it (`engaged_interval` apart, from the start of one read to the next,
// while the follower is engaged, else `idle_interval`), hands each answer to
// an FppdStatusFollower with the instant in the middle of the read's round
// trip, and sends the events it gives, waiting for room in the channel (that
// wait ignores `stop`). A failed read gives no event: a show whose status is
// lost ends at the timeline's own silence. The first failure after an answer
// logs "fppd status unreadable; FPP's player events wait for it" (warn,
// `error`), the first answer after failures "fppd status readable again"
// (info). Waits run on `time`, which must outlive the task. With
// `unreachable`, a poll for which it gives a text fails with that text and
// makes no read.
boost::asio::awaitable<void> run_status_follower(FppdStatusRead read, StatusFollowSettings settings,
                                                 AdapterEventSender events, core::CancelToken stop,
                                                 core::TimeSource* time, FppdUnreachable unreachable = {});

// The names of the listener's two parts in its log lines.
inline constexpr std::string_view kRfTailerTaskName = "rf-log tailer";
inline constexpr std::string_view kStatusFollowerTaskName = "fppd status follower";

// The listener's task: starts run_rf_tailer on its own strand of `ex` (with a
// copy of the path and of `events`) when a log path is set; with a status
// read, logs "following fppd's status (GET /api/fppd/status)" (info) and
// starts run_status_follower with its own `events`, else logs "no fppd status
// to follow; FPP's shows reach no timeline" (warn). It then waits for `stop`
// and for both parts. A part that throws is logged once (log_part_failure:
// error "task failed", `task` its name, `error`, `next` "the listener goes on
// without it");
// the other part and the listener go on until `stop`, and the failed part is
// not started again: a part's failure never ends the listener. `pool` and
// `time` serve the tailer and the follower and must outlive them.
boost::asio::awaitable<void> run_fpp_listener(boost::asio::any_io_executor ex, FppAdapter adapter,
                                              AdapterEventSender events, core::CancelToken stop,
                                              core::BlockingPool* pool, core::TimeSource* time);

// Spawns run_fpp_listener on its own strand of `ex`.
core::Task<void> spawn_fpp_listener(boost::asio::any_io_executor ex, FppAdapter adapter, AdapterEventSender events,
                                    core::CancelToken stop, core::TimeSource& time = core::real_time(),
                                    core::BlockingPool& pool = core::default_blocking_pool());

}  // namespace lw::fpp_adapter
