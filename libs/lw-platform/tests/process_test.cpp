#include "lw/platform/process.hpp"

#include <unistd.h>

#include <fstream>
#include <iterator>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "test_support.hpp"

namespace lw::platform {
namespace {

TEST(ProcessAlive, ThisProcessIsAlive) { EXPECT_TRUE(process_alive(std::uint64_t(::getpid()))); }

TEST(ProcessAlive, InitIsAlive) { EXPECT_TRUE(process_alive(1)); }

TEST(ProcessAlive, ReapedChildIsDead) {
  testing::Child child({"exit"});
  const pid_t pid = child.pid();
  EXPECT_EQ(child.exit_code(), 0);
  EXPECT_FALSE(process_alive(std::uint64_t(pid)));
}

TEST(ProcessAlive, UnreapedChildStillCounts) {
  testing::Child child({"exit"});
  const auto stat_file = "/proc/" + std::to_string(child.pid()) + "/stat";
  ASSERT_TRUE(testing::eventually([&] {
    std::ifstream in(stat_file);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    return text.find(") Z ") != std::string::npos;
  }));
  // Ended but not yet reaped: the system still holds it as a process.
  EXPECT_TRUE(process_alive(std::uint64_t(child.pid())));
  child.wait();
  EXPECT_FALSE(process_alive(std::uint64_t(child.pid())));
}

// Nobody waits for a program started on its own, yet it must not stay a
// zombie: gone from the process table means it was collected. Several at
// once, so that one reaper serves them all.
TEST(SpawnDetached, EveryEndedProgramIsCollected) {
  std::vector<std::uint64_t> pids;
  testing::TempDir dir;
  const std::string helper = testing::helper_started_by_path(dir);
  for (int i = 0; i < 4; ++i) {
    auto pid = spawn_detached(helper, {"exit"});
    ASSERT_TRUE(pid) << pid.error().message();
    pids.push_back(*pid);
  }
  for (std::uint64_t pid : pids) {
    EXPECT_TRUE(testing::eventually([&] { return !process_alive(pid); })) << "pid " << pid << " stays a zombie";
  }
}

TEST(ProcessAlive, ProcessOfAnotherUserIsAlive) {
  // From an unprivileged process, probing init is refused: that still means alive.
  testing::Child child({"probe-as-nobody", "1"});
  const int code = child.exit_code();
  if (code == 2 || code == 3) GTEST_SKIP() << "no refused probe possible here (" << code << ")";
  EXPECT_EQ(code, 0);
}

TEST(CurrentExecutablePath, NamesThisTestProgram) {
  auto path = current_executable_path();
  ASSERT_TRUE(path) << path.error().message();
  EXPECT_TRUE(path->is_absolute());
  EXPECT_EQ(path->filename(), "lw_platform_tests");
  EXPECT_TRUE(std::filesystem::is_regular_file(*path));
}

TEST(ProcessAlive, IdsThatNameNoSingleProcessAreNotAlive) {
  EXPECT_FALSE(process_alive(0));  // kill(0) would probe this process group
  EXPECT_FALSE(process_alive(std::uint64_t(std::numeric_limits<pid_t>::max()) + 1));
  EXPECT_FALSE(process_alive(std::numeric_limits<std::uint64_t>::max()));  // -1 as pid_t: every process
  EXPECT_FALSE(process_alive(std::uint64_t(std::numeric_limits<pid_t>::max())));  // beyond pid_max
}

}  // namespace
}  // namespace lw::platform
