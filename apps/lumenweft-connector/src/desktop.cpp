/*
 * Ties the connector to the user's desktop: it writes, removes and reads back the autostart entry,
 * builds the address of the local page and hands pages and folders to the platform's opener.
 * Switching autostart on sends the executable's path through two layers of escaping in
 * exec_argument. Reading undoes them in reverse, the value layer in unescape_desktop_value and
 * then the quoting in command_points_to_exe, so a change to one side needs its match on the other.
 * The entry file is read afresh at each question.
 */
#include "lw/app/desktop.hpp"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <utility>

#include "lw/core/atomic_file.hpp"
#include "lw/core/text.hpp"
#include "lw/log/log.hpp"
#include "lw/platform/instance.hpp"
#include "lw/platform/opener.hpp"
#include "lw/platform/process.hpp"

namespace lw::app {

namespace {

constexpr std::string_view kDesktopTarget = log::kProgramTarget;
constexpr std::string_view kAutostartFileName = "lumenweft-connector.desktop";
// An autostart entry is a few lines; anything larger is not ours.
constexpr std::size_t kAutostartFileCap = 64 * 1024;

// Tries XDG_CONFIG_HOME, then HOME, then the account's home from the password database. A relative
// XDG_CONFIG_HOME is skipped rather than resolved against the working directory. With none of them
// the result is empty, and the Autostart built on it refuses to act because its folder is then
// relative.
std::filesystem::path desktop_config_home() {
  if (const char* xdg = std::getenv("XDG_CONFIG_HOME"); xdg && *xdg) {
    std::filesystem::path path(xdg);
    if (path.is_absolute()) return path;
  }
  if (const char* home = std::getenv("HOME"); home && *home) return std::filesystem::path(home) / ".config";
  if (const passwd* account = ::getpwuid(::getuid()); account && account->pw_dir)
    return std::filesystem::path(account->pw_dir) / ".config";
  return {};
}

std::optional<std::string> desktop_read_capped(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::string text;
  // One byte beyond the cap is requested, so a file of 65536 bytes passes while a larger one fills
  // the buffer and is refused. A short read sets only the end and fail bits, hence the test of
  // bad().
  text.resize(kAutostartFileCap + 1);
  in.read(text.data(), static_cast<std::streamsize>(text.size()));
  if (in.bad()) return std::nullopt;
  text.resize(static_cast<std::size_t>(in.gcount()));
  if (text.size() > kAutostartFileCap) return std::nullopt;
  return text;
}

std::string_view desktop_trim_blanks(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r')) text.remove_suffix(1);
  return text;
}

// The raw (still escaped) values of Exec and Hidden in the [Desktop Entry]
// group; the first of each wins.
struct DesktopEntryKeys {
  std::optional<std::string> exec;
  std::optional<std::string> hidden;
};

DesktopEntryKeys read_desktop_entry_keys(std::string_view text) {
  DesktopEntryKeys keys;
  bool in_entry_group = false;
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    const std::string_view line = desktop_trim_blanks(text.substr(0, end));
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    if (line.empty() || line.front() == '#') continue;
    if (line.front() == '[') {
      in_entry_group = line == "[Desktop Entry]";
      continue;
    }
    if (!in_entry_group) continue;
    const std::size_t eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    const std::string_view key = desktop_trim_blanks(line.substr(0, eq));
    const std::string value(desktop_trim_blanks(line.substr(eq + 1)));
    if (key == "Exec" && !keys.exec) keys.exec = value;
    if (key == "Hidden" && !keys.hidden) keys.hidden = value;
  }
  return keys;
}

}  // namespace

std::string page_url(std::uint16_t port) { return "http://localhost:" + std::to_string(port) + "/"; }

std::string unescape_desktop_value(std::string_view value) {
  std::string out;
  out.reserve(value.size());
  for (std::size_t i = 0; i < value.size(); ++i) {
    if (value[i] != '\\' || i + 1 == value.size()) {
      out += value[i];
      continue;
    }
    // Stepping past the second character keeps it from starting another escape: two backslashes
    // and an s give a backslash and an s, not a backslash and a space.
    const char next = value[++i];
    switch (next) {
      case 's': out += ' '; break;
      case 'n': out += '\n'; break;
      case 't': out += '\t'; break;
      case 'r': out += '\r'; break;
      case '\\': out += '\\'; break;
      default: out += '\\', out += next; break;  // not an escape of this layer
    }
  }
  return out;
}

// Expects the command after unescape_desktop_value. A quoted program ends at the next unescaped
// quote and its arguments are ignored; an unquoted one ends at the first space, with no escapes
// undone. The comparison is of text alone, so a link to the same executable does not match.
bool command_points_to_exe(std::string_view command, const std::filesystem::path& exe) {
  const auto is_space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  while (!command.empty() && is_space(command.front())) command.remove_prefix(1);
  while (!command.empty() && is_space(command.back())) command.remove_suffix(1);
  std::string program;
  if (command.starts_with('"')) {
    for (std::size_t i = 1; i < command.size(); ++i) {
      const char c = command[i];
      if (c == '"') break;
      if (c == '\\' && i + 1 < command.size()) {
        program += command[++i];
      } else if (c == '%' && i + 1 < command.size() && command[i + 1] == '%') {
        program += '%';
        ++i;
      } else {
        program += c;
      }
    }
  } else {
    program = std::string(command.substr(0, command.find(' ')));
  }
  return program == exe.string();
}

// Builds the quoted program for the Exec line. For /opt/a$b the quoting puts one backslash before
// the dollar and the value layer doubles it; for /opt/50%x the percent is doubled once. Control
// characters are refused, since a newline would end the line and let the rest of the path be read
// as another key.
std::expected<std::string, std::error_code> exec_argument(const std::filesystem::path& program) {
  const std::string& text = program.native();
  if (!program.is_absolute() || !core::is_valid_utf8(text))
    return std::unexpected(std::make_error_code(std::errc::invalid_argument));
  std::string quoted = "\"";
  for (const char c : text) {
    // Where char is signed, the bytes of a non-ASCII letter would be negative and be taken for
    // control characters without this cast.
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte == 0x7F) return std::unexpected(std::make_error_code(std::errc::invalid_argument));
    if (c == '"' || c == '`' || c == '$' || c == '\\') quoted += '\\';
    if (c == '%') quoted += '%';
    quoted += c;
  }
  quoted += '"';
  // The value layer's escape comes on top of the quoting: each backslash of
  // the quoted form is written twice.
  std::string value;
  for (const char c : quoted) {
    if (c == '\\') value += '\\';
    value += c;
  }
  return value;
}

// The parameter is already moved from, so file_ is built from the member; that needs folder_
// declared ahead of file_.
Autostart::Autostart(std::filesystem::path folder, ExecutablePath executable)
    : folder_(std::move(folder)), file_(folder_ / kAutostartFileName), executable_(std::move(executable)) {}

Autostart Autostart::for_user() {
  return Autostart(desktop_config_home() / "autostart", [] { return platform::current_executable_path(); });
}

std::expected<void, std::error_code> Autostart::set(bool enabled) const {
  // Without a home folder there is no autostart folder; a relative one would
  // land wherever the program was started.
  if (!folder_.is_absolute()) return std::unexpected(std::make_error_code(std::errc::no_such_file_or_directory));
  std::error_code ec;
  if (!enabled) {
    // Removing an entry that is not there counts as success, so switching off twice is fine.
    std::filesystem::remove(file_, ec);
    if (ec && ec != std::errc::no_such_file_or_directory) return std::unexpected(ec);
    return {};
  }
  // The path is resolved and escaped before the disk is touched, so a path that is refused leaves
  // an existing entry as it was.
  const auto exe = executable_();
  if (!exe) return std::unexpected(exe.error());
  const auto exec = exec_argument(*exe);
  if (!exec) return std::unexpected(exec.error());
  std::filesystem::create_directories(folder_, ec);
  if (ec) return std::unexpected(ec);
  const std::string text =
      "[Desktop Entry]\n"
      "Type=Application\n"
      "Name=Lumenweft Connector\n"
      "Exec=" + *exec + "\n"
      "Terminal=false\n";
  if (const auto written = core::write_file_atomic(file_, core::sibling_with_suffix(file_, ".tmp-write"), text);
      written) {
    return std::unexpected(written);
  }
  return {};
}

// No home folder, an unreadable or oversized file, a missing Exec key and a hidden entry all give
// the same empty result.
std::optional<std::string> Autostart::command() const {
  if (!folder_.is_absolute()) return std::nullopt;
  const auto text = desktop_read_capped(file_);
  if (!text) return std::nullopt;
  const DesktopEntryKeys keys = read_desktop_entry_keys(*text);
  // A hidden entry is one the user switched off: the desktop ignores it.
  if (!keys.exec || (keys.hidden && *keys.hidden == "true")) return std::nullopt;
  return unescape_desktop_value(*keys.exec);
}

bool Autostart::enabled() const { return command().has_value(); }

// Empty means there is no active entry or the own path is unknown; false means the entry starts
// some other path, as after the executable has moved.
std::optional<bool> Autostart::points_here() const {
  const auto command_line = command();
  if (!command_line) return std::nullopt;
  const auto exe = executable_();
  if (!exe) return std::nullopt;
  return command_points_to_exe(*command_line, *exe);
}

void open_in_browser(platform::Opener& opener, std::string_view url) {
  if (!opener.has_display()) {
    log::info(kDesktopTarget, "no display to open a browser on; open the page in a browser at its address",
              {{"url", url}});
    return;
  }
  if (const auto opened = opener.open(url); !opened) {
    log::warn(kDesktopTarget, "could not open the browser", {{"error", opened.error().message()}, {"url", url}});
  }
}

void open_folder(platform::Opener& opener, const std::filesystem::path& dir) {
  std::error_code ignored;
  std::filesystem::create_directories(dir, ignored);
  if (const auto opened = opener.open(dir.string()); !opened) {
    log::warn(desktop_log_target, "could not open the folder",
              {{"error", opened.error().message()}, {"dir", dir.string()}});
  }
}

// Blocks the calling thread and returns at the first wake other than signalled. A launch while
// page_port is 0 is only logged, not kept for when the page is ready.
void watch_second_launch(TrayStatus& tray, platform::OpenPageListener& listener, platform::Opener& opener) {
  while (listener.wait() == platform::OpenPageListener::Wake::signalled) {
    log::info(desktop_log_target, "the connector was launched again; opening its page");
    const std::uint16_t port = tray.page_port.load();
    if (port != 0) {
      open_in_browser(opener, page_url(port));
    } else {
      log::warn(desktop_log_target, "the page is not listening yet");
    }
  }
}

}  // namespace lw::app
