#pragma once
// The program's command line: what the entry needs before anything else runs.
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace lw::app {

struct CommandLine {
  bool console_requested = false;
  std::optional<std::string> config_path;
  // Options this build does not know; the entry warns about each and goes on.
  std::vector<std::string> unknown_options;
};

// "--console" requests a console; any other "--" option that is valid UTF-8
// is collected as unknown (exact, case-sensitive comparison); every other
// argument is positional, and the first positional argument is the
// configuration file path.
// `console_env` is the value of LUMENWEFT_CONSOLE (absent when unset): only
// the exact value "1" requests a console.
CommandLine parse_command_line(std::span<const std::string> args, std::optional<std::string> console_env);

}  // namespace lw::app
