/*
 * Checks the release functions that work on local files and processes: the atomic write, the
 * folder sync, the reading of the version file, the file test and the detached restart. The tests
 * that need files build them in a temporary folder of their own and judge by what is found there
 * afterwards. The restart test has its script write down its own arguments, process data and open
 * descriptors, which the test reads back once the last of these files appears.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fcntl.h>
#include <fstream>
#include <iterator>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "lw/log/capture.hpp"
#include "lw/test_support/emulator.hpp"
#include "lw/test_support/eventually.hpp"
#include "lw/test_support/temp_dir.hpp"
#include "lw/webui/release.hpp"
#include "release_test_support.hpp"
#include "web_test_support.hpp"

namespace {

namespace release = lw::webui::release;
using lw::test_support::eventually;
using lw::test_support::TempDir;

using lw::webui::testing::read_file;

// Sorted because a directory iterator promises no order. Comparing the whole list also reveals a
// leftover temporary file under whatever name.
std::vector<std::string> names_in(const std::filesystem::path& dir) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

TEST(WriteFileAtomically, WritesTheTextAndOneLineFeedAndLeavesNoTemporaryFile) {
  TempDir dir;
  // The old text has 26 bytes and the new one 6, so a write over the old bytes without truncation
  // would leave a visible tail.
  const auto target = dir.path() / "lumenweft_version.txt";
  { std::ofstream(target) << "old content that is longer"; }
  // The result is an error that tests true on failure, so false means success.
  ASSERT_FALSE(release::write_file_atomically(target, "2.1.7"));
  EXPECT_EQ(read_file(target), "2.1.7\n");
  EXPECT_EQ(std::filesystem::file_size(target), 6u);
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"lumenweft_version.txt"});
}

TEST(WriteFileAtomically, ANewFileIsReadableByThePluginsScripts) {
  TempDir dir;
  const auto target = dir.path() / "lumenweft_version.txt";
  ASSERT_FALSE(release::write_file_atomically(target, "2.1.7"));
  struct stat info {};
  ASSERT_EQ(::stat(target.c_str(), &info), 0);
  // A temporary file is often created with mode 0600 and keeps it through a rename; the scripts
  // may run as another user and need the read bits.
  EXPECT_EQ(info.st_mode & 0777, 0644u);
}

TEST(WriteFileAtomically, ConcurrentWritersEachLeaveAWholeFile) {
  TempDir dir;
  const auto target = dir.path() / "lumenweft_version.txt";
  std::vector<std::thread> writers;
  std::atomic<int> failures{0};
  // Eight writers with twenty rounds each replace the same target, so writers that shared one
  // temporary name would be likely to disturb each other.
  for (int i = 0; i < 8; ++i) {
    writers.emplace_back([&, i] {
      for (int round = 0; round < 20; ++round) {
        // Each writer has its own letter, from 'a' for 0 to 'h' for 7, so a file mixed from two
        // writers can be recognised.
        if (release::write_file_atomically(target, std::string(1000, char('a' + i)))) ++failures;
      }
    });
  }
  for (auto& writer : writers) writer.join();
  EXPECT_EQ(failures.load(), 0);
  const std::string content = read_file(target);
  ASSERT_EQ(content.size(), 1001u);
  // Which writer came last is open, so the first letter decides what the other 999 must be. The
  // size check before it makes sure there is a first letter.
  EXPECT_EQ(content, std::string(1000, content[0]) + "\n");
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"lumenweft_version.txt"});
}

TEST(WriteFileAtomically, AMissingFolderIsAnError) {
  TempDir dir;
  // The parent folder is not created on the way; the caller gets the error.
  EXPECT_TRUE(release::write_file_atomically(dir.path() / "missing" / "v.txt", "1"));
}

TEST(SyncDirectory, AFolderThatCannotBeOpenedIsOnlyLogged) {
  TempDir dir;
  lw::log::ScopedCapture capture;
  // Of these three calls the missing folder alone leaves a record: no folder at all is passed over
  // silently, and an existing one is synced without a message.
  release::sync_directory(dir.path() / "missing");
  release::sync_directory(std::nullopt);
  release::sync_directory(dir.path());
  auto events = capture.with_message("directory not opened for fsync");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].target, "lw_webui::release");
  EXPECT_EQ(events[0].field("dir"), (dir.path() / "missing").string());
  EXPECT_EQ(capture.count("directory fsync failed"), 0u);
}

struct VersionFileCase {
  const char* name;
  std::optional<std::string> content;  // none: no file
  std::optional<std::string> version;
};

class ReadVersionFileTest : public ::testing::TestWithParam<VersionFileCase> {};

TEST_P(ReadVersionFileTest, ReadsTheTrimmedText) {
  TempDir dir;
  const auto path = dir.path() / "v.txt";
  // Without content the path stays missing, while an empty string still creates an empty file.
  if (GetParam().content) std::ofstream(path, std::ios::binary) << *GetParam().content;
  EXPECT_EQ(release::read_version_file(path), GetParam().version);
}

// Blank text counts as no version, the same as a missing file. The byte 0xff cannot occur in
// UTF-8, and the whole text is then refused instead of being cut to "2.1".
INSTANTIATE_TEST_SUITE_P(Cases, ReadVersionFileTest,
                         ::testing::Values(VersionFileCase{"Padded", "  2.1.7 \r\n", "2.1.7"},
                                           VersionFileCase{"Empty", "", std::nullopt},
                                           VersionFileCase{"Blank", " \n\t", std::nullopt},
                                           VersionFileCase{"Missing", std::nullopt, std::nullopt},
                                           VersionFileCase{"NotUtf8", "2.1\xff", std::nullopt}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(PathIsFile, OnlyRegularFilesCount) {
  TempDir dir;
  const auto file = dir.path() / "f";
  { std::ofstream(file) << "x"; }
  // The link counts as a file because it is followed to its target.
  std::filesystem::create_symlink(file, dir.path() / "link");
  EXPECT_TRUE(release::path_is_file(file));
  EXPECT_TRUE(release::path_is_file(dir.path() / "link"));
  EXPECT_FALSE(release::path_is_file(dir.path()));
  EXPECT_FALSE(release::path_is_file(dir.path() / "missing"));
}

TEST(SpawnDetachedRestart, AMissingProgramIsAnError) {
  // The test needs a failed exec to be reported back to the caller, so it is skipped where the
  // helper says that this cannot be seen.
  if (auto unseen = lw::test_support::failed_exec_unseen()) GTEST_SKIP() << *unseen;
  TempDir dir;
  auto started = release::spawn_detached_restart(dir.path() / "missing.sh");
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error(), std::errc::no_such_file_or_directory);
}


TEST(SpawnDetachedRestart, TheScriptRunsAloneWithForceAndIsReaped) {
  TempDir dir;
  const auto script = dir.path() / "restart_lumenweft.sh";
  const std::string out = dir.path().string();
  // The order of the script matters. The descriptor list is written under a temporary name and
  // renamed last, so once "fds" exists, "args" and "stat" are complete too. The stat line is read
  // by the shell itself, so $$ and the line describe the same process.
  lw::webui::testing::write_script(
      script, "printf '%s\\n' \"$@\" > '" + out + "/args'\n" +
                  "read -r stat < /proc/$$/stat; echo \"$$ $stat\" > '" + out + "/stat'\n" +
                  "ls /proc/self/fd > '" + out + "/fds.tmp'\n" +
                  "mv '" + out + "/fds.tmp' '" + out + "/fds'\n");
  // A descriptor without close-on-exec, as a careless library might leave.
  const int leaked = ::open("/dev/null", O_RDONLY);
  // A number below 3 would be hidden among the standard descriptors, and the check for leaks would
  // prove nothing.
  ASSERT_GE(leaked, 3);
  auto started = release::spawn_detached_restart(script);
  ::close(leaked);
  ASSERT_TRUE(started) << started.error().message();
  ASSERT_TRUE(eventually([&] { return std::filesystem::exists(dir.path() / "fds"); }));
  EXPECT_EQ(read_file(dir.path() / "args"), "--force\n");
  // ls's own listing descriptor is the lowest free number: 3 when nothing
  // beyond 0-2 was inherited.
  std::istringstream fds(read_file(dir.path() / "fds"));
  std::set<std::string> listed{std::istream_iterator<std::string>(fds), {}};
  EXPECT_EQ(listed, (std::set<std::string>{"0", "1", "2", "3"}));
  // The script leads a session of its own: the stat line's sixth field.
  std::istringstream stat(read_file(dir.path() / "stat"));
  // The script puts its own pid before the stat line, so the session is the seventh word here. The
  // command name reads as one word because the script's name has no blanks.
  std::string pid, stat_pid, comm, state, ppid, pgrp, session;
  stat >> pid >> stat_pid >> comm >> state >> ppid >> pgrp >> session;
  EXPECT_EQ(pid, std::to_string(*started));
  // A session number equal to the pid means that the process started the session itself.
  EXPECT_EQ(session, pid);
  // Once it has ended, nothing of it is left: no zombie waiting for us.
  const auto proc = std::filesystem::path("/proc") / std::to_string(*started);
  // A zombie keeps its entry in /proc until it is waited for, so the entry's absence shows that
  // the child was reaped.
  EXPECT_TRUE(eventually([&] { return !std::filesystem::exists(proc); }));
}

}  // namespace
