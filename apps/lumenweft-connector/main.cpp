// Entry of the connector program: reads the command line and hands over to
// the program's modules.
#include <signal.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "lw/app/command_line.hpp"
#include "lw/app/detect.hpp"
#include "lw/app/entry.hpp"
#include "lw/app/run.hpp"
#include "lw/core/memory.hpp"
#include "lw/platform/opener.hpp"
#include "lw/platform/tray_host.hpp"

int main(int argc, char** argv) {
  // Few arenas, and large blocks given back at once (see memory.hpp).
  lw::core::configure_allocator();
  // A closed pipe on standard output or a peer that went away must not end
  // the process; writes report EPIPE instead.
  ::signal(SIGPIPE, SIG_IGN);
  const std::vector<std::string> args(argv + 1, argv + argc);
  const char* console_env = std::getenv("LUMENWEFT_CONSOLE");
  const auto command_line =
      lw::app::parse_command_line(args, console_env ? std::optional<std::string>(console_env) : std::nullopt);
  // No tray is shown here, so nobody reads the status text its timer would
  // refresh once a second: without the timer the main thread sleeps until a
  // quit.
  lw::platform::HeadlessTrayHost tray_host(lw::platform::HeadlessTrayHost::Options{.automatic_timer = false});
  lw::platform::SpawnOpener opener;
  lw::app::RunEnvironment run_env;
  run_env.opener = &opener;
  return lw::app::run_program(command_line,
                              {tray_host, opener, lw::app::Autostart::for_user(),
                               [] { return lw::app::detect_players(); },
                               [&run_env](const lw::app::RunInputs& inputs) {
                                 return lw::app::run_connector_blocking(inputs, run_env);
                               }});
}
