// Entry of the connector program: reads the command line, makes sure one
// instance runs per user, sets up logging and runs until it is asked to stop.
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lw/app/command_line.hpp"
#include "lw/config/config.hpp"
#include "lw/log/log.hpp"
#include "lw/log/setup.hpp"
#include "lw/platform/instance.hpp"
#include "lw/platform/opener.hpp"

namespace {

constexpr std::string_view kTarget = "lumenweft_connector";
constexpr std::string_view kVersion = "2.2.0";
constexpr std::uint16_t kDefaultWebPort = 8089;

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

  const std::vector<std::string> args(argv + 1, argv + argc);
  const char* console_env = std::getenv("LUMENWEFT_CONSOLE");
  const lw::app::CommandLine command_line =
      lw::app::parse_command_line(args, console_env ? std::optional<std::string>(console_env) : std::nullopt);
  for (const std::string& option : command_line.unknown_options) {
    std::fprintf(stderr, "warning: unknown option %s (ignored)\n", option.c_str());
  }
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
