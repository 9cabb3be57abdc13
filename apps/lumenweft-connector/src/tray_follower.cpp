/*
 * Mirrors the uplink's link status into the tray: each pass copies the latest status, stores it
 * with a matching tray code, then waits for a change or the stop token. The first pass stores
 * before it waits, so the tray gets the current status at once.
 */
#include "lw/app/tray_follower.hpp"

#include "lw/core/select.hpp"

namespace lw::app {

TrayStatusCode tray_code_for(const uplink::LinkStatus& status) {
  const std::string& state = status.state;
  if (state == "idle") return TrayStatusCode::NotPaired;
  if (state == "active") return TrayStatusCode::Connected;
  if (state == "unlinked") return TrayStatusCode::PairingRemoved;
  if (state == "terminal") return TrayStatusCode::NotConnectedToken;
  // Must come before the credential test: backing off with a disconnect reason is Refused even
  // when the mode is "none". Without a reason, the same status falls through to NotPaired.
  if (state == "backing_off" && status.disconnect_reason) return TrayStatusCode::Refused;
  if (status.credential_mode == "none") return TrayStatusCode::NotPaired;
  return TrayStatusCode::Reconnecting;
}

boost::asio::awaitable<void> mirror_link_status_to_tray(core::WatchReceiver<uplink::LinkStatus> link,
                                                        TrayStatusHandle tray, std::string label,
                                                        core::CancelToken root) {
  for (;;) {
    // Copied out first: the watch's lock and the tray's are never held together.
    const uplink::LinkStatus status = link.get_and_update();
    set_tray_status(*tray, status.display_name, label, tray_code_for(status));
    auto wait = core::select<"stop", "link">(core::on_cancelled(root), core::on_changed(link));
    auto woke = co_await std::move(wait);
    if (woke.is<"stop">()) co_return;
    if (!woke.get<"link">()) co_return;  // the session is gone
  }
}

}  // namespace lw::app
