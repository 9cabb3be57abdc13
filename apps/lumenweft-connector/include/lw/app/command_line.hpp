#pragma once
// The program's command line: what the entry needs before anything else runs.
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace lw::app {

struct CommandLine {
  bool console_requested = false;
  // "--help" or "-h", "--version": the program prints and ends, touching
  // nothing (help wins over version).
  bool help_requested = false;
  bool version_requested = false;
  std::optional<std::string> config_path;
  // Options this build does not know; the entry warns about each and goes on.
  std::vector<std::string> unknown_options;
};

// "--console" requests a console; "--help" and "-h" ask for the usage,
// "--version" for the version; "--config PATH" or "--config=PATH" names the
// configuration file (the last one wins); any other "--" option that is
// valid UTF-8 is collected as unknown (exact, case-sensitive comparison);
// every other argument is positional, and without "--config" the first
// positional argument is the configuration file path.
// `console_env` is the value of LUMENWEFT_CONSOLE (absent when unset): only
// the exact value "1" requests a console.
CommandLine parse_command_line(std::span<const std::string> args, std::optional<std::string> console_env);

// The usage text for "--help", ending in a newline. `default_config` is the
// configuration file the program uses without a path argument.
std::string usage_text(const std::filesystem::path& default_config);

// "lumenweft-connector {version}" and a newline, for "--version".
std::string version_text();

}  // namespace lw::app
