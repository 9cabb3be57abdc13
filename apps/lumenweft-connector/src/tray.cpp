/*
 * Runs the tray icon and its menu beside the connector thread. run_tray builds both, starts the
 * connector and stays in the host's loop, which calls TrayLogic for timer ticks, menu choices and
 * double clicks. TrayLogic copies the shared tray status to the host on a tick, and sends requests
 * the other way through the restart watch and the quit token. The connector gets a callback that
 * posts quit to the host; after the loop the icon is removed first and the thread joined last.
 */
#include "lw/app/tray.hpp"

#include <utility>
#include <vector>

#include "lw/core/text.hpp"
#include "lw/log/log.hpp"

namespace lw::app {

namespace {

constexpr std::string_view kTrayTarget = "lumenweft_connector::tray";
constexpr std::string_view kTrayTitle = "Lumenweft Connector";
constexpr std::string_view kReplacementCharacter = "\xEF\xBF\xBD";

std::vector<platform::MenuItem> tray_menu(bool autostart_enabled) {
  using platform::MenuItemKind;
  // The last two values are enabled and checked. The status row is disabled because it only shows
  // text, which on_timer replaces.
  return {
      {tray_item_status, MenuItemKind::item, "Starting\u2026", false, false},
      {101, MenuItemKind::separator, "", true, false},
      {tray_item_open, MenuItemKind::item, "Open Lumenweft Connector", true, false},
      {tray_item_logs, MenuItemKind::item, "View Logs", true, false},
      {102, MenuItemKind::separator, "", true, false},
      {tray_item_restart, MenuItemKind::item, "Restart Connector", true, false},
      {tray_item_autostart, MenuItemKind::check, "Start with Windows", true, autostart_enabled},
      {103, MenuItemKind::separator, "", true, false},
      {tray_item_quit, MenuItemKind::item, "Quit", true, false},
  };
}

}  // namespace

std::string cut_to_utf16_units(std::string_view text, std::size_t units) {
  std::string out;
  std::size_t used = 0;
  for (std::size_t i = 0; i < text.size();) {
    const core::Utf8Step step = core::next_utf8(text, i);
    // A code point from 0x10000 up needs a surrogate pair; an invalid sequence counts 1, the size
    // of its replacement. With units = 3, "ab" followed by U+1F600 keeps just "ab", since 2 + 2 >
    // 3.
    const std::size_t needed = step.valid && step.code_point >= 0x10000 ? 2 : 1;
    if (used + needed > units) break;
    used += needed;
    if (step.valid) {
      out.append(text.substr(i, step.size));
    } else {
      out.append(kReplacementCharacter);
    }
    i += step.size;
  }
  return out;
}

std::string tray_tooltip(const TrayState& state) {
  std::string tooltip(kTrayTitle);
  if (state.label) tooltip += " (" + *state.label + ")";
  tooltip += "\n";
  tooltip += tray_status_text(state);
  // The title and label come first, so an overlong tooltip loses the end of its status text.
  return cut_to_utf16_units(tooltip, tray_tooltip_units);
}

void open_page(TrayStatus& tray, platform::Opener& opener) {
  // Loaded once, so the test and the URL use the same port. Zero means that no page is being
  // served.
  const std::uint16_t port = tray.page_port.load();
  if (port != 0) {
    open_in_browser(opener, page_url(port));
  } else {
    log::warn(kTrayTarget, "the page is not listening (yet); see the log");
  }
}

TrayLogic::TrayLogic(TrayStatusHandle tray, TrayParts parts) : tray_(std::move(tray)), parts_(std::move(parts)) {}

// Failures are logged and not passed on, so the connector still starts without a menu or icon.
// `icon_` records whether there is an icon to update and remove.
void TrayLogic::build() {
  if (const auto built = parts_.host.build_menu(tray_menu(parts_.autostart.enabled())); !built) {
    log::error(kTrayTarget, "tray menu could not be built", {{"error", built.error()}});
  }
  if (const auto shown = parts_.host.show_icon(kTrayTitle); shown) {
    icon_ = true;
  } else {
    log::error(kTrayTarget, "no tray icon; the connector runs without one", {{"error", shown.error()}});
  }
}

void TrayLogic::on_timer() {
  TrayState state = read_tray_status(*tray_);
  // An unchanged state returns early, so the host is touched only when there is something new to
  // show.
  if (state == shown_) return;
  parts_.host.set_item_text(tray_item_status, tray_status_text(state));
  if (icon_) parts_.host.set_tooltip(tray_tooltip(state));
  shown_ = std::move(state);
}

void TrayLogic::on_menu(platform::MenuItemId id) {
  switch (id) {
    case tray_item_open:
      open_page(*tray_, parts_.opener);
      break;
    case tray_item_logs:
      open_folder(parts_.opener, parts_.log_folder);
      break;
    case tray_item_restart:
      log::info(kTrayTarget, "restart requested from the tray");
      request_restart(*tray_);
      break;
    case tray_item_autostart: {
      // The item's mark is taken as the wanted setting. If storing it fails, the mark is put back
      // so that the menu shows the opposite of what was tried.
      const bool enabled = parts_.host.item_checked(tray_item_autostart);
      if (const auto changed = parts_.autostart.set(enabled); changed) {
        log::info(kTrayTarget, "Start with Windows changed", {{"enabled", enabled}});
      } else {
        log::warn(kTrayTarget, "could not change Start with Windows", {{"error", changed.error().message()}});
        parts_.host.set_item_checked(tray_item_autostart, !enabled);
      }
      break;
    }
    case tray_item_quit:
      // A repeated quit is dropped, even if the menu still delivers one after the item was
      // disabled.
      if (quitting_) break;
      quitting_ = true;
      log::info(kTrayTarget, "quit requested from the tray");
      parts_.host.set_item_enabled(tray_item_quit, false);
      parts_.host.set_item_enabled(tray_item_restart, false);
      // Set before the token is cancelled, so Stopping is already published when the shutdown
      // begins.
      set_tray_code(*tray_, TrayStatusCode::Stopping);
      tray_->quit_token.cancel();
      break;
    default:
      break;
  }
}

void TrayLogic::on_icon_double_click() { open_page(*tray_, parts_.opener); }

void TrayLogic::remove_icon() {
  if (!icon_) return;
  parts_.host.remove_icon();
  // Makes a second call do nothing and stops tooltip updates from on_timer.
  icon_ = false;
}

void run_tray(const TrayStatusHandle& tray, TrayParts parts, ConnectorThreadStart start) {
  // Both are taken out before `parts` is moved into the logic, as the connector's callback and the
  // loop need them afterwards.
  platform::TrayHost& host = parts.host;
  const std::chrono::milliseconds tick = parts.tick;
  TrayLogic logic(tray, std::move(parts));
  logic.build();
  ConnectorThread connector(std::move(start), [&host] { host.post_quit(); });
  const platform::TrayHandlers handlers{
      [&logic] { logic.on_timer(); },
      [&logic](platform::MenuItemId id) { logic.on_menu(id); },
      [&logic] { logic.on_icon_double_click(); },
  };
  host.run(handlers, tick);
  // Comes before the join, which blocks until the connector thread has ended, so no unresponsive
  // icon stays behind meanwhile.
  logic.remove_icon();
  if (connector.join()) log::error(kTrayTarget, "the connector thread panicked");
}

}  // namespace lw::app
