/*
 * Keeps the status shown in the tray and turns it into text. Writers replace the whole state or
 * just its code under the `status` mutex, and readers take a copy under the same mutex, so nobody
 * sees half an update. Restart requests bypass that state and go through a watch.
 */
#include "lw/app/tray_status.hpp"

#include <string_view>
#include <utility>

#include "lw/core/unicode.hpp"

namespace lw::app {

TrayStatusHandle new_tray_status() { return std::make_shared<TrayStatus>(); }

void set_tray_status(TrayStatus& tray, std::optional<std::string> detail, std::optional<std::string> label,
                     TrayStatusCode code) {
  TrayState next{std::move(detail), std::move(label), code};
  std::lock_guard lock(tray.status);
  // The swap leaves the old strings in `next`, which was declared before the lock and so is
  // destroyed after the unlock.
  std::swap(tray.state, next);
}

// Keeps the detail and label that were stored last.
void set_tray_code(TrayStatus& tray, TrayStatusCode code) {
  std::lock_guard lock(tray.status);
  tray.state.code = code;
}

TrayState read_tray_status(TrayStatus& tray) {
  std::lock_guard lock(tray.status);
  return tray.state;
}

void request_restart(TrayStatus& tray) {
  // Each request changes the value, so receivers can wait for a change without giving the number a
  // meaning.
  tray.restart_watch.send_modify([](std::uint64_t& counter) { ++counter; });
}

namespace {

std::string_view tray_base_text(TrayStatusCode code) {
  switch (code) {
    case TrayStatusCode::Starting: return "Starting\u2026";
    case TrayStatusCode::NotSetUp: return "Not set up \u2014 choose your show player";
    case TrayStatusCode::NotPaired: return "Not paired";
    case TrayStatusCode::Connected: return "Connected";
    case TrayStatusCode::Reconnecting: return "Reconnecting\u2026";
    case TrayStatusCode::Refused: return "Refused by Lumenweft \u2014 open for details";
    case TrayStatusCode::PairingRemoved: return "Pairing removed \u2014 pair again";
    case TrayStatusCode::NotConnectedToken: return "Not connected \u2014 check the token";
    case TrayStatusCode::Restarting: return "Restarting\u2026";
    case TrayStatusCode::Stopping: return "Stopping\u2026";
  }
  return "Starting\u2026";  // unreachable: the code holds only the values above
}

}  // namespace

std::string tray_status_text(const TrayState& state) {
  std::string text(tray_base_text(state.code));
  // Other codes drop the detail, which may be left over from before set_tray_code. Connected with
  // " Hall " reads "Connected — Hall"; a blank detail adds nothing.
  const bool shows_detail = state.code == TrayStatusCode::Connected || state.code == TrayStatusCode::Reconnecting;
  if (shows_detail && state.detail) {
    const std::string detail = core::trim_white_space(*state.detail);
    if (!detail.empty()) text += " \u2014 " + detail;
  }
  return text;
}

}  // namespace lw::app
