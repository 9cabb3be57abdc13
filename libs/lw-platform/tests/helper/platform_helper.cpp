// A second process for the platform tests.
//
//   platform_helper second <dir>  behaves as a second launch: exits 10 when the
//                                 lock is held elsewhere and the signal went out,
//                                 11 when it is held but the signal failed,
//                                 0 when it got the lock, 2 when the lock failed.
//   platform_helper hold <dir>    takes the lock and the listener, writes "held"
//                                 and a line end to stdout, then waits until stdin
//                                 ends (or it is killed).
//   platform_helper exit          exits 0 at once.
//   platform_helper probe-as-nobody <pid>
//                                 drops to user "nobody" when root, then exits 0
//                                 when the process counts as alive and probing
//                                 it was refused (EPERM), 1 when it counts as
//                                 dead, 2 when the probe was not refused, 3 when
//                                 the privileges could not be dropped.
//   platform_helper /abs/file     as started by an opener: writes the numbers of
//                                 its open descriptors, one a line, to that file
//                                 (through a temporary name and a rename, so the
//                                 file appears whole); descriptor 0 is followed
//                                 by what it names ("0 /dev/null").
#include <dirent.h>
#include <grp.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include "lw/platform/instance.hpp"
#include "lw/platform/process.hpp"

namespace {

int second(const char* dir) {
  auto lock = lw::platform::InstanceLock::acquire(dir);
  switch (lock.state()) {
    case lw::platform::InstanceLock::State::held: return 0;
    case lw::platform::InstanceLock::State::failed: return 2;
    case lw::platform::InstanceLock::State::other_instance: break;
  }
  return lw::platform::signal_open_page(dir) ? 10 : 11;
}

int hold(const char* dir) {
  auto lock = lw::platform::InstanceLock::acquire(dir);
  if (lock.state() != lw::platform::InstanceLock::State::held) return 2;
  auto listener = lw::platform::OpenPageListener::create(dir);
  if (!listener) return 3;
  std::fputs("held\n", stdout);
  std::fflush(stdout);
  char buffer[16];
  while (::read(0, buffer, sizeof buffer) > 0) {
  }
  return 0;
}

int probe_as_nobody(const char* pid_text) {
  const pid_t pid = static_cast<pid_t>(std::stol(pid_text));
  if (::getuid() == 0) {
    const gid_t nobody = 65534;
    if (::setgroups(0, nullptr) != 0 || ::setgid(nobody) != 0 || ::setuid(nobody) != 0) return 3;
  }
  if (!lw::platform::process_alive(std::uint64_t(pid))) return 1;
  return ::kill(pid, 0) != 0 && errno == EPERM ? 0 : 2;
}

int report_descriptors(const std::string& out) {
  DIR* fds = ::opendir("/proc/self/fd");
  if (fds == nullptr) return 4;
  std::string text;
  while (const dirent* entry = ::readdir(fds)) {
    if (entry->d_name[0] == '.') continue;
    if (std::stoi(entry->d_name) == ::dirfd(fds)) continue;  // the listing's own
    text += entry->d_name;
    if (std::strcmp(entry->d_name, "0") == 0) {
      std::error_code ec;
      text += ' ' + std::filesystem::read_symlink("/proc/self/fd/0", ec).string();
    }
    text += '\n';
  }
  ::closedir(fds);
  const std::string temporary = out + ".part";
  {
    std::ofstream file(temporary, std::ios::binary);
    file << text;
    if (!file) return 5;
  }
  std::error_code ec;
  std::filesystem::rename(temporary, out, ec);
  return ec ? 6 : 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::strcmp(argv[1], "second") == 0) return second(argv[2]);
  if (argc == 3 && std::strcmp(argv[1], "hold") == 0) return hold(argv[2]);
  if (argc == 2 && std::strcmp(argv[1], "exit") == 0) return 0;
  if (argc == 3 && std::strcmp(argv[1], "probe-as-nobody") == 0) return probe_as_nobody(argv[2]);
  if (argc == 2 && argv[1][0] == '/') return report_descriptors(argv[1]);
  return 64;
}
