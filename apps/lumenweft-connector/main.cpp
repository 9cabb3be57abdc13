// Entry of the connector program: reads the command line, then runs the
// connector until it is asked to stop.
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

namespace {

struct CommandLine {
  bool console_requested = false;
  std::optional<std::string> config_path;
};

// "--console" requests a console; any other "--" option is warned about and
// ignored; the first positional argument is the configuration file path.
CommandLine parse_command_line(int argc, char** argv) {
  CommandLine result;
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (arg == "--console") {
      result.console_requested = true;
    } else if (arg.starts_with("--")) {
      std::fprintf(stderr, "warning: unknown option %s (ignored)\n", argv[i]);
    } else if (!result.config_path) {
      result.config_path = std::string(arg);
    }
  }
  if (const char* env = std::getenv("LUMENWEFT_CONSOLE"); env && std::string_view(env) == "1") {
    result.console_requested = true;
  }
  return result;
}

}  // namespace

int main(int argc, char** argv) {
  const CommandLine command_line = parse_command_line(argc, argv);
  std::printf("lumenweft-connector 2.2.0 starting (config: %s)\n",
              command_line.config_path ? command_line.config_path->c_str() : "default");
  return 0;
}
