#pragma once
// The program's entry: one instance per user; a second launch asks the
// running one to open its page; the first instance sets up logging, starts
// the second-launch waiter and gives the calling thread to the tray.
#include <chrono>
#include <filesystem>
#include <functional>

#include "lw/app/command_line.hpp"
#include "lw/app/connector_thread.hpp"
#include "lw/app/desktop.hpp"
#include "lw/app/stop_watchdog.hpp"
#include "lw/config/config.hpp"
#include "lw/config/machine.hpp"

namespace lw::platform {
class Opener;
class TrayHost;
}  // namespace lw::platform

namespace lw::app {

enum class SecondLaunch {
  signalled,      // the running instance was asked to open its page
  opened_itself,  // no answer: the page was opened here with the configured or default port
};

// What a launch that found another instance running does. Logging is not set
// up on this path; only standard-error lines can appear.
SecondLaunch second_launch(const std::filesystem::path& config_dir, const std::filesystem::path& config_path,
                           platform::Opener& opener);

// The parts the program runs with; tests put doubles in their place.
struct ProgramParts {
  platform::TrayHost& tray_host;
  platform::Opener& opener;
  Autostart autostart;
  std::function<DetectedPlayers()> detect_players;
  RunConnector run;
  std::function<void(std::chrono::seconds)> pause;  // null: sleeps
  std::chrono::milliseconds tray_tick{1000};
  // FPP's media folder: where it exists the configuration is FPP's plugin
  // settings file in its config folder (config::config_file_path).
  std::filesystem::path fpp_media_dir{config::kFppMediaFolder};
  // How long a SIGTERM or ctrl-c may take to end the process (StopWatchdog).
  std::chrono::milliseconds stop_bound{kStopBound};
};

// The whole program after the command line was read: for "--help" or
// "--version" prints the usage or the version on standard output and
// returns 0 without touching anything else; otherwise warns about unknown
// options on standard error, takes the single-instance lock in the
// configuration folder, and either signals the running instance or runs as
// the first one until its connector thread ends. Returns the exit status: 0,
// or 1 when the configuration folder cannot be used safely.
int run_program(const CommandLine& command_line, ProgramParts parts);

}  // namespace lw::app
