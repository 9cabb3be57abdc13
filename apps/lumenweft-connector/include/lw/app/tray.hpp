#pragma once
// The tray: the icon's menu and tooltip follow the shared status once a
// second; the menu opens the page or the logs, restarts the connector,
// switches starting with the session and quits. run_tray owns the calling
// thread until the connector thread has ended.
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>

#include "lw/app/connector_thread.hpp"
#include "lw/app/desktop.hpp"
#include "lw/app/tray_status.hpp"
#include "lw/platform/tray_host.hpp"

namespace lw::platform {
class Opener;
}

namespace lw::app {

// The menu's items, top to bottom (separators have their own ids).
enum TrayItem : platform::MenuItemId {
  tray_item_status = 1,
  tray_item_open = 2,
  tray_item_logs = 3,
  tray_item_restart = 4,
  tray_item_autostart = 5,
  tray_item_quit = 6,
};

// The longest tooltip the notification area shows, in UTF-16 code units.
inline constexpr std::size_t tray_tooltip_units = 127;

// The first `units` UTF-16 code units of `text` as UTF-8, never ending inside
// a surrogate pair (a character that does not fit whole is left out). Bytes
// that are not UTF-8 count as one unit each and come out as U+FFFD.
std::string cut_to_utf16_units(std::string_view text, std::size_t units);

// "Lumenweft Connector ({label})" (or without the parentheses when there is
// no label), a line break and the status line, cut to tray_tooltip_units.
std::string tray_tooltip(const TrayState& state);

// Opens the page when it listens; otherwise logs warn "the page is not
// listening (yet); see the log".
void open_page(TrayStatus& tray, platform::Opener& opener);

// What the tray works with besides the shared status.
struct TrayParts {
  platform::TrayHost& host;
  platform::Opener& opener;
  const Autostart& autostart;
  std::filesystem::path log_folder;
  std::chrono::milliseconds tick{1000};
};

// The tray's reactions, on the tray's thread. run_tray drives it from the
// host's loop; tests may call it directly.
class TrayLogic {
 public:
  TrayLogic(TrayStatusHandle tray, TrayParts parts);

  // Builds the menu and shows the icon; failures are logged and the tray goes on.
  void build();
  // Shows the status when it changed since it was last shown.
  void on_timer();
  void on_menu(platform::MenuItemId id);
  void on_icon_double_click();
  // Removes the icon when it was shown.
  void remove_icon();

 private:
  TrayStatusHandle tray_;
  TrayParts parts_;
  bool icon_ = false;
  bool quitting_ = false;
  TrayState shown_{std::nullopt, std::nullopt, TrayStatusCode::Stopping};
};

// Builds the tray, starts the connector thread with `start` and runs the
// host's loop until that thread has ended; then removes the icon, joins the
// thread and logs error "the connector thread panicked" when it ended by an
// exception.
void run_tray(const TrayStatusHandle& tray, TrayParts parts, ConnectorThreadStart start);

}  // namespace lw::app
