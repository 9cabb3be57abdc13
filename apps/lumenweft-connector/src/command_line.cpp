#include "lw/app/command_line.hpp"

#include <string_view>

#include "lw/core/text.hpp"

namespace lw::app {

CommandLine parse_command_line(std::span<const std::string> args, std::optional<std::string> console_env) {
  CommandLine result;
  for (const std::string& arg : args) {
    if (arg == "--console") {
      result.console_requested = true;
    } else if (std::string_view(arg).starts_with("--") && core::is_valid_utf8(arg)) {
      // An argument that is not text cannot be an option: it is a path.
      result.unknown_options.push_back(arg);
    } else if (!result.config_path) {
      result.config_path = arg;
    }
  }
  if (console_env && *console_env == "1") result.console_requested = true;
  return result;
}

}  // namespace lw::app
