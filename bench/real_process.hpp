#pragma once
// Peaks as a user's process sees them: a benchmark runs its measured work in
// a fresh process of its own (an exec of this very program, libraries and
// all, not a fork that shares its parent's pages) and reads that process's
// VmHWM from /proc/<pid>/status once the work is done.
//
// The child side: the program, started with `child_args`, does its work,
// prints its figures to standard output, then calls wait_for_parent(), which
// closes standard output and waits until the parent has read the peak.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

extern char** environ;

namespace lw::bench {

// A field of /proc/<pid>/status in KiB ("VmHWM", "VmRSS"); -1 when absent.
inline long status_kib(const std::string& pid, const char* field) {
  std::ifstream in("/proc/" + pid + "/status");
  std::string line;
  const std::string key = std::string(field) + ":";
  while (std::getline(in, line)) {
    if (line.rfind(key, 0) == 0) return std::strtol(line.c_str() + key.size(), nullptr, 10);
  }
  return -1;
}

struct ProcessRun {
  std::string output;   // what the child printed
  double peak_mib = 0;  // its VmHWM once the work was done
  bool ok = false;      // started, exited with 0
};

// Runs this program again with `args` and waits for it.
inline ProcessRun run_self(const std::vector<std::string>& args) {
  ProcessRun run;
  int out[2], in[2];
  if (::pipe2(out, O_CLOEXEC) != 0) return run;
  if (::pipe2(in, O_CLOEXEC) != 0) return run;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  std::string self = "/proc/self/exe";
  char resolved[4096];
  const ssize_t n = ::readlink(self.c_str(), resolved, sizeof resolved - 1);
  if (n > 0) self.assign(resolved, std::size_t(n));
  std::vector<std::string> all{self};
  all.insert(all.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (std::string& a : all) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  const int spawned = posix_spawn(&pid, self.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  ::close(in[0]);
  if (spawned != 0) {
    ::close(out[0]);
    ::close(in[1]);
    return run;
  }
  char buffer[4096];
  for (ssize_t got; (got = ::read(out[0], buffer, sizeof buffer)) > 0;) run.output.append(buffer, std::size_t(got));
  ::close(out[0]);
  run.peak_mib = double(status_kib(std::to_string(pid), "VmHWM")) / 1024.0;
  ::close(in[1]);  // the child may end now
  int status = 0;
  ::waitpid(pid, &status, 0);
  run.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0 && run.peak_mib > 0;
  return run;
}

// In the child, after its figures are printed: lets the parent read the
// peak before the process ends.
inline void wait_for_parent() {
  std::fflush(stdout);
  ::close(1);
  char c;
  while (::read(0, &c, 1) > 0) {
  }
}

}  // namespace lw::bench
