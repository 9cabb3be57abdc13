#pragma once
// The last resort of a stop. The staged shutdown ends a run within its own
// deadlines (the stages' 5 + 5 + 5 + 5 + 2 + 2 s, 24 s in all, then the
// blocking pool's allowance); a runtime thread that never comes back to its
// io_context (a busy loop in a coroutine) still holds all of it back, and a
// service manager cannot stop a process that ignores SIGTERM short of a kill.
// The watchdog sees SIGTERM and ctrl-c on a thread and an io_context of its
// own, so a stuck runtime cannot hold it back: when the process has not ended
// `bound` after the signal, it logs error "shutdown did not finish in time;
// exiting" {stage, bound_ms, exit_status} (target lumenweft_connector) with
// the stage the ending of the run was in, and ends the process with
// kStopOverdueExitStatus. A stop that finishes in time ends the process
// normally (the watchdog is destroyed on the way) and the watchdog says
// nothing.
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "lw/core/cancel.hpp"
#include "lw/core/time.hpp"

namespace lw::app {

// The shutdown's deadlines (24 s), the allowance of the run's pool and of the
// process's pool (3 s each) and room for the process's own end (the tray's
// loop, the log's shutdown).
inline constexpr std::chrono::milliseconds kStopBound{std::chrono::seconds(36)};
// EX_SOFTWARE: the program failed to end as asked, so a supervisor that
// restarts on failure sees one.
inline constexpr int kStopOverdueExitStatus = 70;

// What the ending of the process is doing, by name, for the watchdog's line:
// the run publishes kRunServingStage when it starts, the shutdown each stage
// (the task names it stops) as it begins it, the run's end the pool's
// allowance. Process-wide; thread-safe.
inline constexpr std::string_view kRunServingStage = "run (shutdown not begun)";
inline constexpr std::string_view kPoolAllowanceStage = "blocking work's allowance";
inline constexpr std::string_view kProgramEndStage = "after the run";
void publish_stop_stage(std::string_view stage);
std::string current_stop_stage();

struct StopWatchSettings {
  // How long after the stop began the process may take to end.
  core::SteadyClock::duration bound = kStopBound;
  core::TimeSource* time = &core::real_time();
  // Read once the bound has passed; default: current_stop_stage.
  std::function<std::string()> stage;
  // Ends the process with the status; default: std::_Exit. Every log writer
  // writes each line through to the kernel as it is logged (none buffers),
  // so the line before it is kept.
  std::function<void(int status)> end_process;
};

// The watchdog's wait, on the caller's executor: from `stop_began`'s
// cancellation, `bound` on `time`; then the line and end_process. Returns
// without a word when `closing` is cancelled first (the process ends by
// itself), before or after the stop began.
boost::asio::awaitable<void> watch_stop(core::CancelToken stop_began, core::CancelToken closing,
                                        StopWatchSettings settings);

// Where the watchdog keeps the signals it sees (the process's TrayStatus
// tokens), so that a signal that comes while no run has a handler (between
// two runs) is still a stop for the connector thread and the next run.
struct ReceivedSignals {
  core::CancelToken ctrl_c;
  core::CancelToken sigterm;
};

// The process's watchdog: a thread of its own (named "stop-watchdog") runs
// watch_stop with the process's SIGTERM and SIGINT as the stop's beginning,
// and cancels `received`'s token of the signal first. Construct it once the
// log is installed and before the first run; destroying it (the process ends
// by itself) stops and joins its thread.
class StopWatchdog {
 public:
  explicit StopWatchdog(StopWatchSettings settings = {}, ReceivedSignals received = {});
  ~StopWatchdog();
  StopWatchdog(const StopWatchdog&) = delete;
  StopWatchdog& operator=(const StopWatchdog&) = delete;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace lw::app
