#pragma once
// The one record the tray, the connector thread, every run and the web UI
// share for the life of the process: what the tray shows, the restart and
// quit requests, the stop signals received, and the port the local page
// listens on.
//
// Thread-safe: every member may be used from any thread. The status lock is
// held only to copy or replace the record; it is a plain mutex, so a holder
// that unwinds leaves it usable for every later caller.
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "lw/core/cancel.hpp"
#include "lw/core/watch.hpp"

namespace lw::app {

// The tray's status codes; no other value exists.
enum class TrayStatusCode : std::uint8_t {
  Starting = 0,
  NotSetUp = 1,
  NotPaired = 2,
  Connected = 3,
  Reconnecting = 4,
  Refused = 5,
  PairingRemoved = 6,
  NotConnectedToken = 7,
  Restarting = 8,
  Stopping = 9,
};

struct TrayState {
  std::optional<std::string> detail;
  std::optional<std::string> label;  // the player's display name ("FPP", "xSchedule", ...)
  TrayStatusCode code = TrayStatusCode::Starting;

  friend bool operator==(const TrayState&, const TrayState&) = default;
};

struct TrayStatus {
  // The restart counter: only grows. A run subscribes at its start; a change
  // seen after that ends the run with a restart.
  core::WatchSender<std::uint64_t> restart_watch = core::Watch<std::uint64_t>::make(0).sender;
  // Cancelled once by the tray's Quit, never reset.
  core::CancelToken quit_token;
  // Cancelled once the process has received ctrl-c, or a termination signal;
  // never reset. The stop watchdog sees the signals from before the first
  // run to the process's end, and the running run's own handler sees them
  // too: a signal that comes while no run listens (during a restart) is kept
  // here for the connector thread and the next run.
  core::CancelToken ctrl_c_received;
  core::CancelToken sigterm_received;
  // 0 while the local page does not listen.
  std::atomic<std::uint16_t> page_port{0};
  // Guards `state`; see read_tray_status / set_tray_status.
  std::mutex status;
  TrayState state;
  // The last non-zero port the page listened on in this process.
  std::atomic<std::uint16_t> last_page_port{0};
  // The page should be opened in the browser once it listens.
  std::atomic<bool> open_page_pending{false};
};

using TrayStatusHandle = std::shared_ptr<TrayStatus>;

// All fields at their initial values.
TrayStatusHandle new_tray_status();
// Replaces detail, label and code together.
void set_tray_status(TrayStatus& tray, std::optional<std::string> detail, std::optional<std::string> label,
                     TrayStatusCode code);
// Replaces the code only, keeping detail and label (the connector thread's
// Restarting and Stopping, the tray's Stopping).
void set_tray_code(TrayStatus& tray, TrayStatusCode code);
TrayState read_tray_status(TrayStatus& tray);
// Adds 1 to the restart counter and wakes its receivers.
void request_restart(TrayStatus& tray);

// The status line: "Starting…", "Not set up — choose your show player", ...
// Codes Connected and Reconnecting append " — " and the detail trimmed of
// white space when something remains; every other code ignores the detail.
std::string tray_status_text(const TrayState& state);

}  // namespace lw::app
