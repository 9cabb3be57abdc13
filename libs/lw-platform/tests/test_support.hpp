#pragma once
// Temp folders, child processes and bounded waits for the platform tests.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "lw/test_support/emulator.hpp"
#include "lw/test_support/eventually.hpp"
#include "lw/test_support/temp_dir.hpp"

extern char** environ;

namespace lw::platform::testing {

using namespace std::chrono_literals;

// Generous: only a failing test waits this long.
inline constexpr auto bounded_wait = 10s;

using lw::test_support::TempDir;

using lw::test_support::eventually;

inline std::string helper_path() { return LW_PLATFORM_HELPER; }

// The helper for code under test that starts a program by its path alone
// (an opener): a script in `dir` that starts it through the emulator, when
// the tests run under one.
inline std::string helper_started_by_path(const TempDir& dir) {
  return lw::test_support::program_started_by_path(dir.path(), "platform-helper", helper_path()).string();
}

// The helper started with `args`, its stdin and stdout on pipes.
class Child {
 public:
  explicit Child(const std::vector<std::string>& args) {
    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) std::abort();
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    std::vector<std::string> all = lw::test_support::command_for(helper_path(), args);
    std::vector<char*> argv;
    for (auto& a : all) argv.push_back(a.data());
    argv.push_back(nullptr);
    if (::posix_spawnp(&pid_, argv[0], &actions, nullptr, argv.data(), environ) != 0) std::abort();
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    ::close(out[1]);
    stdin_ = in[1];
    stdout_ = out[0];
  }
  ~Child() {
    close_stdin();
    if (stdout_ >= 0) ::close(stdout_);
    if (!status_) {
      ::kill(pid_, SIGKILL);
      wait();
    }
  }

  pid_t pid() const { return pid_; }
  void close_stdin() {
    if (stdin_ >= 0) ::close(stdin_);
    stdin_ = -1;
  }
  // One line of its output, without the line end (blocks until it comes or
  // the child closes its output).
  std::string read_line() {
    std::string line;
    char c;
    while (::read(stdout_, &c, 1) == 1 && c != '\n') line += c;
    return line;
  }
  // Its wait status once it ended.
  int wait() {
    if (!status_) {
      int status = 0;
      while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
      }
      status_ = status;
    }
    return *status_;
  }
  int exit_code() {
    const int status = wait();
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

 private:
  pid_t pid_ = -1;
  int stdin_ = -1;
  int stdout_ = -1;
  std::optional<int> status_;
};

}  // namespace lw::platform::testing
