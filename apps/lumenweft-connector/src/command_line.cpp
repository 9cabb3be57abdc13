/*
 * Turns the program's arguments into a CommandLine record and builds the help and version texts.
 * Parsing does no I/O and reports no error itself: it scans left to right, sets flags and collects
 * unknown options for the caller to act on. Help and version requests do not stop the scan, so
 * several flags can be set at once. The two text functions only return strings ending in a
 * newline.
 */
#include "lw/app/command_line.hpp"

#include <string_view>

#include "lw/core/text.hpp"
#include "lw/core/version.hpp"

namespace lw::app {

CommandLine parse_command_line(std::span<const std::string> args, std::optional<std::string> console_env) {
  constexpr std::string_view kConfigEquals = "--config=";
  CommandLine result;
  bool named_config = false;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    // The next argument is taken whatever it looks like, so "--config --console" names a file
    // called "--console". As the last argument, "--config" has no value and falls through to the
    // unknown options, as does a bare "--config=".
    if (arg == "--config" && i + 1 < args.size()) {
      // The named form wins over a positional path, wherever it stands.
      result.config_path = args[++i];
      named_config = true;
    } else if (arg.starts_with(kConfigEquals) && arg.size() > kConfigEquals.size()) {
      // A later named form replaces an earlier one: "a --config b --config=c" ends with c.
      result.config_path = arg.substr(kConfigEquals.size());
      named_config = true;
    } else if (arg == "--console") {
      result.console_requested = true;
    } else if (arg == "--help" || arg == "-h") {
      result.help_requested = true;
    } else if (arg == "--version") {
      result.version_requested = true;
    } else if (std::string_view(arg).starts_with("--") && core::is_valid_utf8(arg)) {
      // An argument that is not text cannot be an option: it is a path.
      result.unknown_options.push_back(arg);
    } else if (!result.config_path && !named_config) {
      // Only the first positional path is kept; further ones are ignored. A single-dash word such
      // as "-x" also lands here as a path.
      result.config_path = arg;
    }
  }
  // Only the exact value "1" counts; any other value leaves a --console request standing.
  if (console_env && *console_env == "1") result.console_requested = true;
  return result;
}

// The caller passes the default path, so the help shows the one in effect on this computer.
std::string usage_text(const std::filesystem::path& default_config) {
  return "Usage: lumenweft-connector [OPTION]... [CONFIG_FILE]\n"
         "Follows the show player on this computer (FPP, xSchedule, EZPlayer) and\n"
         "streams its timeline to Lumenweft. Its setup and status page is served on\n"
         "port 8089 ([v2] web_port in the configuration file).\n"
         "\n"
         "  CONFIG_FILE, --config CONFIG_FILE\n"
         "                 the configuration file; by default\n"
         "                 " +
         default_config.string() +
         "\n"
         "  --console      keep a console window for the log (Windows)\n"
         "  -h, --help     show this help and exit\n"
         "  --version      show the version and exit\n"
         "\n"
         "Environment:\n"
         "  LW_WEB_BIND=ADDRESS    serve the page on this IP address only\n"
         "                         (default: every address of this computer)\n"
         "  LUMENWEFT_CONSOLE=1    the same as --console\n";
}

std::string version_text() { return "lumenweft-connector " + std::string(core::kVersion) + "\n"; }

}  // namespace lw::app
