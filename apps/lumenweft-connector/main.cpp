// Entry of the connector program: reads the command line, makes sure one
// instance runs per user, sets up logging and runs until it is asked to stop.
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "lw/config/config.hpp"
#include "lw/log/log.hpp"
#include "lw/log/setup.hpp"
#include "lw/platform/instance.hpp"
#include "lw/platform/opener.hpp"

namespace {

constexpr std::string_view kTarget = "lumenweft_connector";
constexpr std::string_view kVersion = "2.2.0";
constexpr std::uint16_t kDefaultWebPort = 8089;

struct CommandLine {
  bool console_requested = false;
  std::optional<std::string> config_path;
};

// "--console" requests a console; any other "--" option is warned about and
// ignored; the first positional argument is the configuration file path.
CommandLine parse_command_line(int argc, char** argv) {
  CommandLine result;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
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

// Never fails: a missing file is the normal first start, anything else is
// reported and the defaults are used.
lw::config::ConnectorConfig load_config(const std::filesystem::path& path) {
  auto config = lw::config::read_config(path);
  if (config) return *config;
  std::error_code ec;
  if (!std::filesystem::exists(path, ec) && !ec) return {};
  const std::string error = lw::config::display_config_warning(config.error());
  std::fprintf(stderr, "warning: failed to load config from %s: %s; using defaults\n", path.c_str(), error.c_str());
  lw::log::warn(kTarget, "config not loaded; using defaults", {{"path", path.string()}, {"error", error}});
  return {};
}

std::string page_url(std::uint16_t port) { return "http://localhost:" + std::to_string(port) + "/"; }

}  // namespace

int main(int argc, char** argv) {
  // A closed pipe on standard output or a peer that went away must not end
  // the process; writes report EPIPE instead.
  ::signal(SIGPIPE, SIG_IGN);

  const CommandLine command_line = parse_command_line(argc, argv);
  const std::filesystem::path config_path =
      command_line.config_path ? std::filesystem::path(*command_line.config_path) : lw::config::config_file_path();
  const std::filesystem::path config_dir = lw::config::config_dir();
  // The folder holds the credentials, the single-instance lock and the logs:
  // one that another user owns or may write to is never used.
  if (const auto ready = lw::config::prepare_config_dir(config_dir); !ready) {
    std::fprintf(stderr, "error: configuration folder unusable: %s\n", ready.error().c_str());
    return 1;
  }

  auto instance = lw::platform::InstanceLock::acquire(config_dir);
  if (instance.state() == lw::platform::InstanceLock::State::other_instance) {
    if (lw::platform::signal_open_page(config_dir)) return 0;
    const auto config = load_config(config_path);
    lw::platform::SpawnOpener opener;
    (void)opener.open(page_url(config.web_port.value_or(kDefaultWebPort)));
    return 0;
  }

  const auto config = load_config(config_path);
  auto log_buffer = lw::log::new_log_buffer();
  const auto filter_handle = lw::log::init_logging(config.LogLevel, log_buffer, config_dir);
  (void)filter_handle;
  lw::log::info(kTarget, "Lumenweft Connector (Windows tray app)",
                {{"version", kVersion},
                 {"logs", lw::log::log_folder(config_dir).string()},
                 {"start_with_windows", false},
                 {"start_with_windows_points_here", std::optional<bool>()}});

  // Until the connector runs here, the program waits for a stop signal.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
  int received = 0;
  sigwait(&stop_signals, &received);
  lw::log::info(kTarget, received == SIGINT ? "ctrl-c received" : "SIGTERM received");
  lw::log::shutdown_logging();
  return 0;
}
