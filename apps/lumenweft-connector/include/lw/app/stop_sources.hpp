#pragma once
// The stop sources of a run and the waits that combine them. A run ends at
// the first of: ctrl-c, a termination signal, the quit token, a restart
// request seen after the run subscribed, and (for a run with a player) the
// run's root token, which a supervisor cancels when a task ends unexpectedly.
//
// Ctrl-c and the termination signal are one-shot triggers (CancelTokens that
// are cancelled when the signal arrives) that live as long as the process's
// TrayStatus, so a signal is kept until a run looks: ProcessSignals and the
// stop watchdog fire them from the real signals, and a test or another front
// end fires them directly.
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "lw/core/cancel.hpp"
#include "lw/core/random.hpp"
#include "lw/core/watch.hpp"
#include "lw/log/log.hpp"

namespace lw::app {

struct TrayStatus;

enum class StopEvent : std::uint8_t { Restart, CtrlC, Sigterm, Quit, InternalShutdown };
enum class RunOutcome : std::uint8_t { Quit, Restart, InternalFailure };

struct StopSignals {
  core::CancelToken ctrl_c;   // cancelled when ctrl-c arrives
  core::CancelToken sigterm;  // cancelled when a termination signal arrives
  core::CancelToken quit;     // the process's quit token
  // Subscribed when the run starts: a restart requested earlier is not seen;
  // a later change, or the counter's sender gone, ends the wait.
  core::WatchReceiver<std::uint64_t> restart;
};

// The tray's triggers for ctrl-c and the termination signal and its quit
// token (a signal or quit that came earlier ends the run at once), with a
// restart receiver subscribed now.
StopSignals subscribe_stop_signals(TrayStatus& tray);

// A stop already received (ctrl-c, the termination signal, quit; in that
// order), which the connector thread reads before it starts a run.
std::optional<StopEvent> stop_already_received(TrayStatus& tray);

// Registers for SIGINT (ctrl-c) and SIGTERM on `ex` and cancels the matching
// trigger when one arrives; unregisters when destroyed. A registration that
// fails logs at debug "no ctrl-c handler (no console); ignoring" {error}
// (target lumenweft_connector::app) and that trigger never fires. One per
// run; must be destroyed before `ex`'s context.
class ProcessSignals {
 public:
  ProcessSignals(boost::asio::any_io_executor ex, core::CancelToken ctrl_c, core::CancelToken sigterm);
  ~ProcessSignals();
  ProcessSignals(const ProcessSignals&) = delete;
  ProcessSignals& operator=(const ProcessSignals&) = delete;

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

// Waits for ctrl-c, the termination signal, quit, restart and the root
// token's cancellation. When several have fired by the time the wait looks,
// each of them is equally likely to be returned (drawn from `random`), so no
// source is favoured. Resumes on the awaiting coroutine's executor; a
// cancelled wait throws operation_aborted.
boost::asio::awaitable<StopEvent> stop_signal(StopSignals signals, core::CancelToken root,
                                              core::RandomSource& random = core::system_random());
// The same without the root token (the setup-only mode).
boost::asio::awaitable<StopEvent> setup_stop_signal(StopSignals signals,
                                                    core::RandomSource& random = core::system_random());

struct StopReport {
  log::Level level;
  std::string_view message;  // logged with target lumenweft_connector, no fields
  RunOutcome outcome;
};
// How a run with a player reports and ends on each event.
StopReport stop_report(StopEvent event) noexcept;
// Logs the event as stop_report says and returns its outcome.
RunOutcome log_stop_event(StopEvent event);

}  // namespace lw::app
