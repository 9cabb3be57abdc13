#include "lw/platform/process.hpp"

#include <cerrno>
#include <algorithm>
#include <limits>

#include <array>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include "child_reaper.hpp"

extern char** environ;

namespace lw::platform {

bool process_alive(std::uint64_t pid) noexcept {
  // kill() reads 0 and negative ids as process groups, and would probe the
  // wrong processes for an id that does not fit pid_t.
  if (pid == 0 || pid > std::uint64_t(std::numeric_limits<pid_t>::max())) return false;
  if (::kill(static_cast<pid_t>(pid), 0) == 0) return true;
  // EPERM: it exists but belongs to someone else.
  return errno == EPERM;
}

std::expected<std::filesystem::path, std::error_code> current_executable_path() {
  std::error_code ec;
  auto path = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return std::unexpected(ec);
  return path;
}

namespace {

std::error_code errno_code(int e) { return {e, std::generic_category()}; }

// A posix_spawn setting object, freed on every path.
template <class T, int (*Init)(T*), int (*Destroy)(T*)>
class SpawnObject {
 public:
  SpawnObject() { ok_ = Init(&object_) == 0; }
  ~SpawnObject() {
    if (ok_) Destroy(&object_);
  }
  SpawnObject(const SpawnObject&) = delete;
  SpawnObject& operator=(const SpawnObject&) = delete;
  bool ok() const { return ok_; }
  T* get() { return &object_; }

 private:
  T object_{};
  bool ok_ = false;
};
using SpawnActions = SpawnObject<posix_spawn_file_actions_t, ::posix_spawn_file_actions_init,
                                 ::posix_spawn_file_actions_destroy>;
using SpawnAttributes = SpawnObject<posix_spawnattr_t, ::posix_spawnattr_init, ::posix_spawnattr_destroy>;

// argv for posix_spawn: the program's name first, then the arguments.
std::vector<char*> argument_vector(std::string& name, std::vector<std::string>& arguments) {
  std::vector<char*> argv;
  argv.push_back(name.data());
  for (std::string& argument : arguments) argv.push_back(argument.data());
  argv.push_back(nullptr);
  return argv;
}

// Standard input and error on the null device, standard output on `out_fd`
// (or the null device when negative), and every other descriptor closed,
// whatever close-on-exec flag it carries.
int set_up_descriptors(SpawnActions& actions, int out_fd) {
  if (!actions.ok()) return ENOMEM;
  if (int e = ::posix_spawn_file_actions_addopen(actions.get(), 0, "/dev/null", O_RDONLY, 0)) return e;
  if (out_fd >= 0) {
    if (int e = ::posix_spawn_file_actions_adddup2(actions.get(), out_fd, 1)) return e;
  } else if (int e = ::posix_spawn_file_actions_addopen(actions.get(), 1, "/dev/null", O_WRONLY, 0)) {
    return e;
  }
  if (int e = ::posix_spawn_file_actions_addopen(actions.get(), 2, "/dev/null", O_WRONLY, 0)) return e;
  return ::posix_spawn_file_actions_addclosefrom_np(actions.get(), 3);
}

}  // namespace

std::expected<ProgramOutput, std::error_code> run_program(const std::string& program,
                                                          const std::vector<std::string>& arguments,
                                                          std::size_t max_output) {
  std::array<int, 2> pipe_fds{-1, -1};
  if (::pipe2(pipe_fds.data(), O_CLOEXEC) != 0) return std::unexpected(errno_code(errno));
  SpawnActions actions;
  std::string name = program;
  std::vector<std::string> args = arguments;
  std::vector<char*> argv = argument_vector(name, args);
  pid_t pid = 0;
  int e = set_up_descriptors(actions, pipe_fds[1]);
  if (e == 0) e = ::posix_spawnp(&pid, program.c_str(), actions.get(), nullptr, argv.data(), environ);
  ::close(pipe_fds[1]);
  if (e != 0) {
    ::close(pipe_fds[0]);
    return std::unexpected(errno_code(e));
  }
  ProgramOutput output;
  std::array<char, 4096> buffer{};
  for (;;) {
    const ssize_t n = ::read(pipe_fds[0], buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    const std::size_t room = max_output - std::min(max_output, output.standard_output.size());
    output.standard_output.append(buffer.data(), std::min(room, std::size_t(n)));
  }
  ::close(pipe_fds[0]);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return std::unexpected(errno_code(errno));
  }
  if (WIFEXITED(status)) output.exit_status = WEXITSTATUS(status);
  return output;
}

std::expected<std::uint64_t, std::error_code> spawn_detached(const std::filesystem::path& program,
                                                             const std::vector<std::string>& arguments) {
  SpawnActions actions;
  SpawnAttributes attributes;
  std::string name = program.string();
  std::vector<std::string> args = arguments;
  std::vector<char*> argv = argument_vector(name, args);
  int e = set_up_descriptors(actions, -1);
  if (e == 0 && !attributes.ok()) e = ENOMEM;
  // Its own session: a signal to this process's group (a terminal's ^C, a
  // service manager stopping us) does not reach it.
  if (e == 0) e = ::posix_spawnattr_setflags(attributes.get(), POSIX_SPAWN_SETSID);
  pid_t pid = 0;
  if (e == 0) e = ::posix_spawn(&pid, name.c_str(), actions.get(), attributes.get(), argv.data(), environ);
  if (e != 0) return std::unexpected(errno_code(e));
  // Nobody waits for the program, yet an exited child stays a zombie until
  // its parent collects it: the process's reaper does that. Without it (no
  // thread to be had) it stays a zombie only until this process ends.
  (void)detail::reap_when_ended(pid);
  return static_cast<std::uint64_t>(pid);
}

}  // namespace lw::platform
