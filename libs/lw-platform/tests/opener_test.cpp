/*
 * Runs SpawnOpener with a helper program in place of the desktop opener and checks what the child
 * really receives. Given an absolute path, the helper writes its open descriptors to that file, so
 * the target is both the argument under test and the place where the evidence appears. These tests
 * wait until the child's pid no longer answers before they look at the file. Refused targets, a
 * missing program, display detection and the RecordingOpener are checked without the helper
 * running.
 */
#include "lw/platform/opener.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "lw/platform/process.hpp"
#include "lw/test_support/env_guard.hpp"
#include "test_support.hpp"

namespace lw::platform {
namespace {

using testing::TempDir;

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

TEST(SpawnOpener, ChildKeepsOnlyOutputDescriptorsAndIsReaped) {
  TempDir dir;
  // Descriptors opened without close-on-exec, as careless code or a library
  // might: the child must not get them.
  const int leaked_file = ::open("/dev/null", O_RDONLY);
  int leaked_pipe[2];
  ASSERT_GE(leaked_file, 0);
  ASSERT_EQ(::pipe(leaked_pipe), 0);

  // This process's stdin made a pipe for the spawn: the child must not read it.
  const int saved_stdin = ::dup(0);
  ASSERT_GE(saved_stdin, 0);
  ASSERT_EQ(::dup2(leaked_pipe[0], 0), 0);

  SpawnOpener opener(testing::helper_started_by_path(dir));
  const auto report = dir.path() / "fds";
  // The result is checked only after stdin is restored and the extra descriptors are closed,
  // because a failed ASSERT leaves the test at once.
  auto pid = opener.spawn(report.string());
  ::dup2(saved_stdin, 0);
  ::close(saved_stdin);
  ::close(leaked_file);
  ::close(leaked_pipe[0]);
  ::close(leaked_pipe[1]);
  ASSERT_TRUE(pid) << pid.error().message();

  // A zombie still answers the liveness probe: gone means reaped.
  EXPECT_TRUE(testing::eventually([&] { return !process_alive(std::uint64_t(*pid)); }));
  ASSERT_TRUE(std::filesystem::exists(report));
  // Descriptor 0 is /dev/null and not the pipe, 1 and 2 are kept, and the leaked file, both pipe
  // ends and the saved stdin are missing from the list.
  EXPECT_EQ(read_file(report), "0 /dev/null\n1\n2\n");
}

TEST(SpawnOpener, TargetIsOneArgumentThatNoShellInterprets) {
  TempDir dir;
  // A shell would split this name at the semicolon and the pipe sign and run the two touch
  // commands. The report appears under the full name only if the text arrives as one untouched
  // argument.
  const auto report = dir.path() / "a b;$(touch injected) `touch injected2` 'q' \"&\" |x";
  SpawnOpener opener(testing::helper_started_by_path(dir));
  auto pid = opener.spawn(report.string());
  ASSERT_TRUE(pid) << pid.error().message();
  ASSERT_TRUE(testing::eventually([&] { return !process_alive(std::uint64_t(*pid)); }));
  EXPECT_TRUE(std::filesystem::exists(report));
  EXPECT_FALSE(std::filesystem::exists("injected"));
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "injected"));
  EXPECT_FALSE(std::filesystem::exists("injected2"));
}

struct RefusedCase {
  const char* name;
  // A std::string because one target contains a NUL. Its explicit length of 8 keeps all of
  // "/tmp/a", the NUL and "b"; built from the bare literal it would end after 6 characters and be
  // an ordinary path.
  std::string target;
};
void PrintTo(const RefusedCase& c, std::ostream* os) { *os << c.name; }

class SpawnOpenerRefuses : public ::testing::TestWithParam<RefusedCase> {};

TEST_P(SpawnOpenerRefuses, WithoutStartingAnything) {
  // The program is a real one, so the error can only come from the target.
  SpawnOpener opener(testing::helper_path());
  auto opened = opener.open(GetParam().target);
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error(), std::errc::invalid_argument);
}

INSTANTIATE_TEST_SUITE_P(Targets, SpawnOpenerRefuses,
                         ::testing::Values(RefusedCase{"Empty", ""}, RefusedCase{"LooksLikeAnOption", "--help"},
                                           RefusedCase{"SingleDash", "-"},
                                           RefusedCase{"EmbeddedNul", std::string("/tmp/a\0b", 8)}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(SpawnOpener, MissingProgramIsAnError) {
  if (auto unseen = lw::test_support::failed_exec_unseen()) GTEST_SKIP() << *unseen;
  SpawnOpener opener("lw-no-such-opener-program");
  auto opened = opener.open("http://localhost:8089/");
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error(), std::errc::no_such_file_or_directory);
}

TEST(RecordingOpener, RecordsTargetsAndFailsOnRequest) {
  RecordingOpener opener;
  Opener& as_interface = opener;
  ASSERT_TRUE(as_interface.open("http://localhost:8089/"));
  opener.fail_with(std::make_error_code(std::errc::no_such_file_or_directory));
  auto failed = as_interface.open("/home/user/logs");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), std::errc::no_such_file_or_directory);
  opener.fail_with(std::nullopt);
  ASSERT_TRUE(as_interface.open("/home/user/logs"));
  // Three calls but two entries: the one that failed was not recorded.
  EXPECT_EQ(opener.opened(), (std::vector<std::string>{"http://localhost:8089/", "/home/user/logs"}));
}

// Without a graphical session there is nothing to open a browser on.
TEST(SpawnOpener, HasADisplayOnlyWithAGraphicalSession) {
  lw::test_support::EnvGuard env;
  env.unset("DISPLAY");
  env.unset("WAYLAND_DISPLAY");
  EXPECT_FALSE(SpawnOpener().has_display());
  // A variable that is set but empty counts as absent, and either of the two is enough when it has
  // a value.
  env.set("DISPLAY", "");
  EXPECT_FALSE(SpawnOpener().has_display());
  env.set("DISPLAY", ":0");
  EXPECT_TRUE(SpawnOpener().has_display());
  env.unset("DISPLAY");
  env.set("WAYLAND_DISPLAY", "wayland-0");
  EXPECT_TRUE(SpawnOpener().has_display());
}

TEST(SpawnOpener, DefaultsToTheDesktopOpener) {
  // Not started here: on a desktop it would open a real browser.
  EXPECT_EQ(SpawnOpener().program(), "xdg-open");
}

}  // namespace
}  // namespace lw::platform
