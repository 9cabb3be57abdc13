#include "lw/platform/opener.hpp"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <string>
#include <utility>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include "child_reaper.hpp"
#include "lw/log/log.hpp"

extern char** environ;

namespace lw::platform {
namespace {

constexpr std::string_view opener_log_target = "lw_platform::opener";

// posix_spawn attributes and file actions, released on every path.
class SpawnSetup {
 public:
  SpawnSetup() {
    attr_ok_ = ::posix_spawnattr_init(&attr_) == 0;
    actions_ok_ = ::posix_spawn_file_actions_init(&actions_) == 0;
  }
  ~SpawnSetup() {
    if (attr_ok_) ::posix_spawnattr_destroy(&attr_);
    if (actions_ok_) ::posix_spawn_file_actions_destroy(&actions_);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;

  // The child keeps 1 and 2 and gets an empty stdin, nothing else: a descriptor this process opened without
  // close-on-exec (ours or a library's) must not leak into the desktop's
  // programs. It starts in its own session with an empty signal mask and
  // default handlers, whatever this process blocks or ignores.
  int prepare() {
    if (!attr_ok_ || !actions_ok_) return ENOMEM;
    if (int rc = ::posix_spawn_file_actions_addclosefrom_np(&actions_, 3); rc != 0) return rc;
    // It never reads input, and this process's stdin may be anything (a GUI
    // program may have none, so a later file took descriptor 0).
    if (int rc = ::posix_spawn_file_actions_addopen(&actions_, 0, "/dev/null", O_RDONLY, 0); rc != 0) return rc;
    sigset_t none, defaults;
    sigemptyset(&none);
    sigemptyset(&defaults);
    for (int sig : {SIGPIPE, SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGCHLD, SIGUSR1, SIGUSR2}) sigaddset(&defaults, sig);
    if (int rc = ::posix_spawnattr_setsigmask(&attr_, &none); rc != 0) return rc;
    if (int rc = ::posix_spawnattr_setsigdefault(&attr_, &defaults); rc != 0) return rc;
    return ::posix_spawnattr_setflags(&attr_, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSID);
  }

  const posix_spawnattr_t* attr() const { return &attr_; }
  const posix_spawn_file_actions_t* actions() const { return &actions_; }

 private:
  posix_spawnattr_t attr_;
  posix_spawn_file_actions_t actions_;
  bool attr_ok_ = false;
  bool actions_ok_ = false;
};

void reap(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
}

}  // namespace

SpawnOpener::SpawnOpener(std::string program) : program_(std::move(program)) {}

bool SpawnOpener::has_display() const {
  for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY"}) {
    const char* value = std::getenv(name);
    if (value != nullptr && *value != '\0') return true;
  }
  return false;
}

std::expected<void, std::error_code> SpawnOpener::open(std::string_view target) {
  auto pid = spawn(target);
  if (!pid) return std::unexpected(pid.error());
  return {};
}

std::expected<pid_t, std::error_code> SpawnOpener::spawn(std::string_view target) {
  if (target.empty() || target.front() == '-' || target.find('\0') != std::string_view::npos) {
    return std::unexpected(std::make_error_code(std::errc::invalid_argument));
  }
  SpawnSetup setup;
  if (int rc = setup.prepare(); rc != 0) return std::unexpected(std::error_code(rc, std::generic_category()));

  std::string program = program_;
  std::string argument(target);
  char* argv[] = {program.data(), argument.data(), nullptr};
  pid_t pid = -1;
  const int rc = ::posix_spawnp(&pid, program.c_str(), setup.actions(), setup.attr(), argv, environ);
  if (rc != 0) return std::unexpected(std::error_code(rc, std::generic_category()));

  // The opening program may run as long as the page or folder is open, so it
  // is collected by the process's reaper rather than waited for here.
  if (!detail::reap_when_ended(pid)) {
    // Without the reaper the child is collected here; opening a page is rare
    // and the program usually hands off and ends quickly.
    lw::log::warn(opener_log_target, "no thread to reap the opener; waiting for it");
    reap(pid);
  }
  return pid;
}

}  // namespace lw::platform
