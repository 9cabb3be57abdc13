#pragma once
// Tests of a cross build run under a user-mode emulator (qemu-user; the
// toolchain files in cmake/toolchains have ctest start every test through
// it and name it in LW_EMULATOR). The emulator runs one program: it does not
// follow an exec into another program of the target, so a test that starts
// a helper program of its own starts it through the emulator
// (`command_for`). A test whose subject the emulator cannot provide (a
// socket option it does not translate, a netlink family it does not carry)
// skips under it with `skip_reason`, and fails anywhere else.
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace lw::test_support {

// The emulator the test runs under ("qemu-arm"), when it runs under one.
inline std::optional<std::string> emulator() {
  const char* name = std::getenv("LW_EMULATOR");
  if (name == nullptr || *name == '\0') return std::nullopt;
  return std::string(name);
}

// The argument vector that starts `program` (a program built for the target,
// such as a test's helper) with `args`: through the emulator under one, so
// that argv[0] is then the emulator, found on PATH (posix_spawnp, execvp).
inline std::vector<std::string> command_for(std::string program, std::vector<std::string> args = {}) {
  std::vector<std::string> argv;
  if (auto name = emulator()) argv.push_back(std::move(*name));
  argv.push_back(std::move(program));
  for (std::string& arg : args) argv.push_back(std::move(arg));
  return argv;
}

// A program for code under test that starts a program by its path alone
// (an opener, a restart script): under an emulator, an executable shell
// script `name` in `folder` that starts `program` through the emulator with
// the arguments it was given (the shell is the host's, which the system runs
// itself); else `program`.
inline std::filesystem::path program_started_by_path(const std::filesystem::path& folder, const std::string& name,
                                                     const std::string& program) {
  const auto name_of_emulator = emulator();
  if (!name_of_emulator) return program;
  auto quoted = [](const std::string& text) {
    std::string out = "'";
    for (char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
  };
  const std::filesystem::path script = folder / name;
  std::ofstream(script) << "#!/bin/sh\nexec " << quoted(*name_of_emulator) << " " << quoted(program) << " \"$@\"\n";
  ::chmod(script.c_str(), 0755);
  return script;
}

// The death-test style for a death test that needs "threadsafe" (its child
// starts the test program again, so that no other thread's state is copied):
// an emulator cannot start the program again, so under one the child is a
// fork of this process ("fast"), which runs the statement the same way.
inline const char* threadsafe_death_test_style() { return emulator() ? "fast" : "threadsafe"; }

// The message a test skips with when the emulator lacks what it tests.
inline std::string skip_reason(const std::string& what) {
  return "the emulator (" + emulator().value_or("none") + ") cannot " + what;
}

// Whether posix_spawn reports a program that cannot start. qemu-user makes
// its clone(CLONE_VM | CLONE_VFORK) a plain fork, so the child's failed exec
// never reaches the parent, which sees a process started (that exits 127).
inline bool spawn_reports_failed_exec() {
  char name[] = "/nonexistent/lw-no-such-program";
  char* argv[] = {name, nullptr};
  pid_t pid = -1;
  if (::posix_spawn(&pid, name, nullptr, nullptr, argv, nullptr) != 0) return true;
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return false;
}

// Under an emulator whose posix_spawn does not report a failed exec, the
// skip message of a test of that report; nothing elsewhere (there the test
// runs, and fails when the report is missing).
inline std::optional<std::string> failed_exec_unseen() {
  if (!emulator() || spawn_reports_failed_exec()) return std::nullopt;
  return skip_reason("report a failed exec from posix_spawn (it makes the vfork a plain fork)");
}

}  // namespace lw::test_support
