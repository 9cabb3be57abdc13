#pragma once
// What ties the connector to the desktop: starting with the user's session
// (an XDG autostart entry), opening the local page or a folder with the
// desktop's default program, and the waiter that opens the running
// instance's page when the program is launched a second time.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "lw/app/tray_status.hpp"

namespace lw::platform {
class Opener;
class OpenPageListener;
}  // namespace lw::platform

namespace lw::app {

// The log target of the desktop integration's events.
inline constexpr std::string_view desktop_log_target = "lumenweft_connector::desktop::windows_impl";

// "http://localhost:{port}/".
std::string page_url(std::uint16_t port);

// Whether `command` (an autostart entry's command line) starts the program at
// `exe`. The program part is the text after a leading double quote up to the
// closing one, with backslash escapes of the quoted form undone; otherwise
// the text up to the first blank. Blanks at both ends of the command are
// ignored. Paths are compared exactly: on this system letter case makes a
// different file.
bool command_points_to_exe(std::string_view command, const std::filesystem::path& exe);

// The program path as one argument of a desktop entry's Exec line: in double
// quotes, with '"', '`', '$' and '\' escaped by a backslash, every '%'
// doubled, and then the string escape of the entry's values applied (so a
// backslash is written as four). invalid_argument for a relative path or one
// holding a control character, which an Exec line cannot carry.
std::expected<std::string, std::error_code> exec_argument(const std::filesystem::path& program);

// Undoes the value escapes (\s \n \t \r \\) of a desktop entry's value.
std::string unescape_desktop_value(std::string_view value);

// Starting with the user's session through the file
// "<autostart folder>/lumenweft-connector.desktop". The entry starts the
// program with no arguments. Blocking (file system); any thread.
class Autostart {
 public:
  using ExecutablePath = std::function<std::expected<std::filesystem::path, std::error_code>()>;

  // `folder`: the autostart folder (a relative one, as when no home folder
  // is known, holds no entry and cannot get one); `executable`: the running
  // program's path.
  Autostart(std::filesystem::path folder, ExecutablePath executable);

  // The user's folder: $XDG_CONFIG_HOME/autostart when that is absolute, else
  // $HOME/.config/autostart (HOME, else the account's home folder); the
  // program path as the system records it.
  static Autostart for_user();

  // Writes (atomically, creating the folder) or removes the entry. Removing
  // an entry that is not there succeeds.
  std::expected<void, std::error_code> set(bool enabled) const;
  // Whether an entry with a command exists, wherever it points. Unreadable:
  // false.
  bool enabled() const;
  // Whether the entry starts this very program; nullopt when that cannot be
  // told (no entry, unreadable, or the program path unknown).
  std::optional<bool> points_here() const;
  // The entry's command line (Exec, value escapes undone), or nullopt.
  std::optional<std::string> command() const;

  const std::filesystem::path& file() const noexcept { return file_; }

 private:
  std::filesystem::path folder_;
  std::filesystem::path file_;
  ExecutablePath executable_;
};

// Opens `url` with `opener`; a failure logs warn "could not open the browser"
// {error, url}. Without a display (a box without a desktop) nothing is
// started: one info line says where the page is ("no display to open a
// browser on; open the page in a browser at its address" {url}). Any thread.
void open_in_browser(platform::Opener& opener, std::string_view url);
// Creates `dir` (errors ignored) and opens it; a failure logs warn "could not
// open the folder" {error, dir}.
void open_folder(platform::Opener& opener, const std::filesystem::path& dir);

// The body of the `second-launch` thread: on each wake of `listener` logs
// "the connector was launched again; opening its page" and opens the page at
// the tray's current port, or logs warn "the page is not listening yet" while
// it has none. Returns when the listener is stopped.
void watch_second_launch(TrayStatus& tray, platform::OpenPageListener& listener, platform::Opener& opener);

}  // namespace lw::app
