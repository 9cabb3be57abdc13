// A scan whose process is killed (SIGKILL) in the middle leaves a whole hash
// cache file that the strict reader accepts, holding what the last save
// held; the next scan hashes only the files that the cache lacks.
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "lw/media/index.hpp"
#include "lw/test_support/emulator.hpp"
#include "media_test_util.hpp"

extern char** environ;

namespace lw::media {
namespace {

using namespace testing;

// The scan helper with its stdin and stdout on pipes.
struct ScanChild {
  pid_t pid = -1;
  int to_child = -1;
  int from_child = -1;
};

ScanChild spawn_scan_helper(const std::vector<std::string>& args) {
  int in[2], out[2];
  if (::pipe(in) != 0 || ::pipe(out) != 0) return {};
  posix_spawn_file_actions_t actions;
  ::posix_spawn_file_actions_init(&actions);
  ::posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
  ::posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  ::posix_spawn_file_actions_addclose(&actions, in[1]);
  ::posix_spawn_file_actions_addclose(&actions, out[0]);
  const std::vector<std::string> command =
      test_support::command_for(args.front(), std::vector<std::string>(args.begin() + 1, args.end()));
  std::vector<char*> argv;
  for (const auto& a : command) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  ScanChild child;
  if (::posix_spawnp(&child.pid, argv[0], &actions, nullptr, argv.data(), environ) != 0) child.pid = -1;
  ::posix_spawn_file_actions_destroy(&actions);
  ::close(in[0]);
  ::close(out[1]);
  child.to_child = in[1];
  child.from_child = out[0];
  return child;
}

// Reads the child's "hashing" lines until `stop_at` of them have come (or
// its output ends); returns how many came.
std::size_t read_hashing_lines(int fd, std::size_t stop_at) {
  std::size_t lines = 0;
  char c = 0;
  while (lines < stop_at && ::read(fd, &c, 1) == 1)
    if (c == '\n') ++lines;
  return lines;
}

int wait_scan_helper(pid_t pid) {
  int status = 0;
  ::waitpid(pid, &status, 0);
  return status;
}

TEST(ScanKill, KilledScanLeavesAWholeCacheAndTheNextScanHashesOnlyWhatItLacks) {
  constexpr std::size_t kFiles = 600;
  constexpr std::size_t kKillAt = 400;  // killed before hashing this file
  TempDir dir;
  const fs::path folder = dir.path() / "music";
  const fs::path cache = dir.path() / "hash_cache.json";
  for (std::size_t i = 0; i < kFiles; ++i)
    write_file(folder / ("f" + std::to_string(i) + ".mp3"), std::string(1024, char('a' + i % 26)) + std::to_string(i));
  const std::vector<std::string> args = {LW_SCAN_HELPER, folder.string(), cache.string()};

  std::vector<std::string> lockstep = args;
  lockstep.push_back("lockstep");
  const ScanChild first = spawn_scan_helper(lockstep);
  ASSERT_GT(first.pid, 0);
  // Lets the first kKillAt - 1 files through, one at a time, and kills the
  // child while it waits before the next one.
  std::size_t started = 0;
  while (started < kKillAt && read_hashing_lines(first.from_child, 1) == 1) {
    ++started;
    if (started < kKillAt) {
      ASSERT_EQ(::write(first.to_child, "g", 1), 1);
    }
  }
  ASSERT_EQ(started, kKillAt);
  ::kill(first.pid, SIGKILL);
  const int killed = wait_scan_helper(first.pid);
  ::close(first.to_child);
  ::close(first.from_child);
  ASSERT_TRUE(WIFSIGNALED(killed) && WTERMSIG(killed) == SIGKILL) << killed;

  const auto saved = parse_hash_cache(read_file(cache));
  ASSERT_TRUE(saved) << "the cache file is not whole";
  EXPECT_EQ(saved->version, 1u);
  // The first save comes after ten results; nothing not yet hashed is there.
  EXPECT_GE(saved->entries.size(), 10u);
  EXPECT_LE(saved->entries.size(), kKillAt - 1);
  for (const auto& [key, entry] : saved->entries) {
    ASSERT_TRUE(entry.full_hash) << key;
    EXPECT_EQ(entry.hash, entry.full_hash->substr(0, 24)) << key;
    EXPECT_EQ(std::uint64_t(entry.file_size), fs::file_size(key)) << key;
  }

  const ScanChild second = spawn_scan_helper(args);
  ASSERT_GT(second.pid, 0);
  ::close(second.to_child);
  const std::size_t hashed_again = read_hashing_lines(second.from_child, kFiles + 1);
  ::close(second.from_child);
  const int done = wait_scan_helper(second.pid);
  ASSERT_TRUE(WIFEXITED(done) && WEXITSTATUS(done) == 0) << done;
  EXPECT_EQ(hashed_again, kFiles - saved->entries.size());
  const auto complete = parse_hash_cache(read_file(cache));
  ASSERT_TRUE(complete);
  EXPECT_EQ(complete->entries.size(), kFiles);
  for (const auto& [key, entry] : saved->entries) EXPECT_EQ(complete->entries.at(key), entry) << key;
}

}  // namespace
}  // namespace lw::media
