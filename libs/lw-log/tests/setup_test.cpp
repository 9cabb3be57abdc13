/*
 * Runs the installed logger end to end against a temporary folder, a captured output and an
 * in-memory buffer, and compares what arrived with exact text. The fixture shuts logging down
 * after each test, since a second install in the same process ends it. Its settable clock replaces
 * real waiting: a test moves the time and logs a line, and that line triggers the day change,
 * folder check or retry. Outages are made with real files, folders and a small mounted disk; the
 * capture of standard error starts before the step that should warn.
 */
#include "lw/log/setup.hpp"

#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/mount.h>
#include <time.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <regex>
#include <set>
#include <thread>

#include "log_test_support.hpp"
#include "lw/log/capture.hpp"
#include "lw/test_support/emulator.hpp"

namespace lw::log {
namespace {

using namespace std::chrono_literals;
using testing::FdCapture;
using testing::ScopedEnv;
using testing::SetWallTime;
using testing::TempDir;
using testing::TempOutput;
using testing::utc;

std::set<std::string> names_in(const std::filesystem::path& folder) {
  std::set<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) names.insert(entry.path().filename());
  return names;
}

std::string day_file(int y, unsigned m, unsigned d) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "lumenweft-connector.%04d-%02u-%02u.log", y, m, d);
  return buf;
}

// Shared state of the logging tests. The options passed to the logger hold a pointer to time_ and
// the number of out_'s descriptor, so logging has to end while these members still exist;
// GoogleTest runs TearDown before it destroys the fixture, which gives that order.
class Logging : public ::testing::Test {
 protected:
  void TearDown() override { shutdown_logging(); }

  // Colour is forced off by default to keep expected lines free of escape codes; passing
  // std::nullopt leaves the choice to the logger, which then looks at the descriptor.
  LogFilterHandle install(std::optional<std::string> level = "INFO", std::optional<bool> colour = false) {
    return init_logging(level, buffer_, dir_.path(), {.time = &time_, .stdout_fd = out_.fd(), .colour = colour});
  }
  std::filesystem::path logs() const { return dir_.path() / "logs"; }
  std::string file(int y, unsigned m, unsigned d) const { return testing::read_file(logs() / day_file(y, m, d)); }

  // A filter variable set in the surrounding environment would win over the level given to install
  // and change which lines appear, so the fixture gives it no value.
  ScopedEnv no_filter_variable_{filter_variable, std::nullopt};
  TempDir dir_;
  TempOutput out_;
  // The nanosecond digits show that times are cut, not rounded: 123456789 ns prints as .123456,
  // while rounding would give .123457.
  SetWallTime time_{utc(2026, 12, 12, 13, 47, 2, 123456789ns)};
  LogBuffer buffer_{100};
};

TEST_F(Logging, WritesTheSameLineToFileStandardOutputAndBuffer) {
  install();
  info("lw_test::sub", "hello",
       {{"attempt", 3}, {"error", "connection refused"}, {"path", "/tmp/x"}, {"empty", ""}, {"ok", true}});
  const std::string line =
      "2026-12-12T13:47:02.123456Z  INFO lw_test::sub: hello attempt=3 error=\"connection refused\" path=/tmp/x "
      "empty=\"\" ok=true";
  // The file and standard output end the line with a line feed; the buffer's text has none after
  // its last line.
  EXPECT_EQ(file(2026, 12, 12), line + "\n");
  EXPECT_EQ(out_.text(), line + "\n");
  EXPECT_EQ(buffer_.text(), line);
}

TEST_F(Logging, LevelWordsAreRightAlignedPlainWords) {
  install("DEBUG");
  debug("t", "d");
  warn("t", "w");
  error("t", "e");
  EXPECT_EQ(buffer_.tail(3), (std::vector<std::string>{"2026-12-12T13:47:02.123456Z DEBUG t: d",
                                                       "2026-12-12T13:47:02.123456Z  WARN t: w",
                                                       "2026-12-12T13:47:02.123456Z ERROR t: e"}));
}

TEST_F(Logging, FileIsNamedByTheUtcDateAndRollsAtUtcMidnight) {
  // Far east of UTC the local date is already the next day: it must not count.
  ScopedEnv tz("TZ", "UTC-14");
  ::tzset();
  // In POSIX notation UTC-14 means fourteen hours ahead of UTC, so this instant is 13:59:59 on the
  // 13th locally, and midnight UTC is 14:00 on that same day. Naming by local date would put all
  // three lines in one file; naming by UTC splits them in two.
  time_.set(utc(2026, 12, 12, 23, 59, 59, 999999us));
  install();
  info("t", "before midnight");
  time_.set(utc(2026, 12, 13, 0, 0, 0));
  info("t", "after midnight");
  info("t", "same day");
  ::unsetenv("TZ");
  ::tzset();

  EXPECT_EQ(names_in(logs()), (std::set<std::string>{day_file(2026, 12, 12), day_file(2026, 12, 13)}));
  EXPECT_EQ(file(2026, 12, 12), "2026-12-12T23:59:59.999999Z  INFO t: before midnight\n");
  EXPECT_EQ(file(2026, 12, 13),
            "2026-12-13T00:00:00.000000Z  INFO t: after midnight\n"
            "2026-12-13T00:00:00.000000Z  INFO t: same day\n");
}

TEST_F(Logging, AppendsToTheFileOfTheDay) {
  std::filesystem::create_directories(logs());
  testing::write_file(logs() / day_file(2026, 12, 12), "earlier run\n");
  install();
  info("t", "again");
  EXPECT_EQ(file(2026, 12, 12), "earlier run\n2026-12-12T13:47:02.123456Z  INFO t: again\n");
}

TEST_F(Logging, NewDayWithFourteenFilesRemovesTheOldest) {
  std::filesystem::create_directories(logs());
  // 13 older days; today's file makes 14.
  for (unsigned d = 28; d <= 30; ++d) testing::write_file(logs() / day_file(2026, 11, d), "old\n");
  for (unsigned d = 1; d <= 10; ++d) testing::write_file(logs() / day_file(2026, 12, d), "old\n");
  // Not ours: other names, and a folder named like a log file, are left alone.
  testing::write_file(logs() / "lumenweft-connector.notes.log", "keep\n");
  // There is no 30 February, so this name has the right shape but no valid date. Counted as a log,
  // it would be the oldest and the first to be removed.
  testing::write_file(logs() / "lumenweft-connector.2026-02-30.log", "keep\n");
  testing::write_file(logs() / "other.2026-01-01.log", "keep\n");
  // A folder dated before all the files: if it were counted or picked as the oldest, the wrong
  // entry would go, and an empty folder can be removed as easily as a file.
  std::filesystem::create_directory(logs() / day_file(2025, 1, 1));

  time_.set(utc(2026, 12, 11, 23, 0, 0));
  install();
  info("t", "day eleven");
  EXPECT_TRUE(std::filesystem::exists(logs() / day_file(2026, 11, 28))) << "14 files are allowed";

  // The first line of the 12th opens a fifteenth file, so one has to go: 28 November, the oldest.
  // That leaves 29 and 30 November plus 1 to 12 December, which is 14.
  time_.set(utc(2026, 12, 12, 0, 0, 1));
  info("t", "day twelve");
  std::set<std::string> want = {"lumenweft-connector.notes.log", "lumenweft-connector.2026-02-30.log",
                                "other.2026-01-01.log", day_file(2025, 1, 1)};
  for (unsigned d = 29; d <= 30; ++d) want.insert(day_file(2026, 11, d));
  for (unsigned d = 1; d <= 12; ++d) want.insert(day_file(2026, 12, d));
  EXPECT_EQ(names_in(logs()), want);
  EXPECT_EQ(file(2026, 12, 12), "2026-12-12T00:00:01.000000Z  INFO t: day twelve\n");
}

TEST_F(Logging, StartWithFourteenOldFilesKeepsFourteen) {
  std::filesystem::create_directories(logs());
  for (unsigned d = 1; d <= 14; ++d) testing::write_file(logs() / day_file(2026, 11, d), "old\n");
  // No line is logged here: installing alone creates the file of 12 December, making 15, and
  // removes 1 November to get back to 14.
  install();
  const auto names = names_in(logs());
  EXPECT_EQ(names.size(), 14u);
  EXPECT_FALSE(names.contains(day_file(2026, 11, 1)));
  EXPECT_TRUE(names.contains(day_file(2026, 11, 2)));
  EXPECT_TRUE(names.contains(day_file(2026, 12, 12)));
}

TEST_F(Logging, ColourReachesOnlyStandardOutput) {
  install("INFO", true);
  info("t", "coloured", {{"peer_text", "\x1b[2Jgotcha"}});
  const std::string out = out_.text();
  EXPECT_NE(out.find("\x1b[32m INFO\x1b[0m"), std::string::npos) << out;
  // Escape bytes from a field are written as text, on every writer.
  EXPECT_NE(out.find("peer_text=\"\\u{1b}[2Jgotcha\""), std::string::npos) << out;
  // One escape byte switches the colour on and one resets it; a third would mean that the field's
  // own byte got through unescaped.
  EXPECT_EQ(std::count(out.begin(), out.end(), '\x1b'), 2);
  const std::string in_file = file(2026, 12, 12);
  const std::string in_buffer = buffer_.text();
  EXPECT_EQ(in_file.find('\x1b'), std::string::npos) << in_file;
  EXPECT_EQ(in_buffer.find('\x1b'), std::string::npos) << in_buffer;
  EXPECT_NE(in_buffer.find(" INFO t: coloured"), std::string::npos);
}

TEST_F(Logging, TerminalGetsColourEvenWithNoColorSet) {
  ScopedEnv no_color("NO_COLOR", "1");
  // A pseudo-terminal makes the logger see a real terminal: it writes to the slave end and the
  // test reads what arrives at the master end. O_NOCTTY keeps the pair from becoming the
  // controlling terminal of the test process.
  const int master = ::posix_openpt(O_RDWR | O_NOCTTY);
  ASSERT_GE(master, 0);
  ASSERT_EQ(::grantpt(master), 0);
  ASSERT_EQ(::unlockpt(master), 0);
  const int terminal = ::open(::ptsname(master), O_RDWR | O_NOCTTY);
  ASSERT_GE(terminal, 0);
  // Colour is left out of the options, so the logger decides from the descriptor; NO_COLOR is set
  // and must not change the outcome.
  init_logging("INFO", buffer_, dir_.path(), {.time = &time_, .stdout_fd = terminal});
  info("t", "to the terminal");
  std::string seen;
  char buf[512];
  pollfd p{master, POLLIN, 0};
  // A read may return just a part of the line, so pieces are gathered until the message's last
  // word is there, which means that everything before it has arrived too. The two-second limit on
  // each wait lets the test fail instead of hanging when nothing comes.
  while (seen.find("terminal") == std::string::npos && ::poll(&p, 1, 2000) > 0) {
    const ssize_t n = ::read(master, buf, sizeof buf);
    if (n <= 0) break;
    seen.append(buf, std::size_t(n));
  }
  shutdown_logging();
  ::close(terminal);
  ::close(master);
  EXPECT_NE(seen.find("\x1b[32m INFO\x1b[0m t: to the terminal"), std::string::npos) << seen;
}

TEST_F(Logging, NoColourWhenStandardOutputIsNotATerminal) {
  install("INFO", std::nullopt);
  info("t", "to a file");
  EXPECT_EQ(out_.text(), "2026-12-12T13:47:02.123456Z  INFO t: to a file\n");
}

TEST_F(Logging, ClosedStandardOutputGetsNoLinesEvenWhenItsNumberIsReused) {
  // The lowest free number: the log file will be opened under it.
  const int closed = ::dup(out_.fd());
  ::close(closed);
  // If the logger went by the number alone, console lines would land in the log file as a second,
  // coloured copy. The exact comparison of the file's text would then fail.
  init_logging("INFO", buffer_, dir_.path(), {.time = &time_, .stdout_fd = closed, .colour = true});
  info("t", "no console");
  EXPECT_EQ(file(2026, 12, 12), "2026-12-12T13:47:02.123456Z  INFO t: no console\n");
  EXPECT_EQ(buffer_.text(), "2026-12-12T13:47:02.123456Z  INFO t: no console");
}

struct UnusableCase {
  const char* name;
  // Makes the folder or the day's file unusable under `logs`.
  void (*break_it)(const std::filesystem::path& logs);
  std::errc error;
};
void PrintTo(const UnusableCase& c, std::ostream* os) { *os << c.name; }

class UnusableLogFolder : public Logging, public ::testing::WithParamInterface<UnusableCase> {};

TEST_P(UnusableLogFolder, WarnsOnceOnStandardErrorAndLogsOn) {
  GetParam().break_it(logs());
  FdCapture stderr_capture(STDERR_FILENO);
  install();
  info("t", "still logged");
  warn("t", "also logged");
  const std::string err = stderr_capture.finish();
  EXPECT_EQ(err, "warning: no log files in " + logs().string() + ": " +
                     std::make_error_code(GetParam().error).message() + "\n");
  EXPECT_EQ(buffer_.size(), 2u);
  EXPECT_NE(out_.text().find("still logged"), std::string::npos);
  EXPECT_NE(out_.text().find("also logged"), std::string::npos);
}

// Each row breaks a different level of the path: the folder itself, its parent, or the day's file.
// A plain file in the folder's place is reported as not_a_directory, not as an already existing
// file.
INSTANTIATE_TEST_SUITE_P(
    Table, UnusableLogFolder,
    ::testing::Values(
        UnusableCase{"FileWhereTheFolderShouldBe",
                     [](const std::filesystem::path& logs) { testing::write_file(logs, "not a folder"); },
                     std::errc::not_a_directory},
        UnusableCase{"FileWhereTheParentShouldBe",
                     [](const std::filesystem::path& logs) {
                       // the configuration folder itself is a file: logs cannot be made below it
                       std::filesystem::remove_all(logs.parent_path());
                       testing::write_file(logs.parent_path(), "not a folder");
                     },
                     std::errc::not_a_directory},
        UnusableCase{"FolderWhereTheDaysFileShouldBe",
                     [](const std::filesystem::path& logs) {
                       // Creates the log folder as well, so the failure moves to opening the file:
                       // a folder cannot be opened for writing.
                       std::filesystem::create_directories(logs / day_file(2026, 12, 12));
                     },
                     std::errc::is_a_directory}),
    [](const auto& info) { return std::string(info.param.name); });

std::string no_log_files(const std::filesystem::path& logs, std::errc error) {
  return "warning: no log files in " + logs.string() + ": " + std::make_error_code(error).message() + "\n";
}

// A file put in the log folder's place while the program runs: the lost file
// is said once on standard error, however many lines follow, and the file
// is made again at the first line after the file in the way is gone (the
// name is looked at once a second at most).
TEST_F(Logging, AFileInTheFoldersPlaceIsSaidOnceAndTheLogResumesWhenItGoes) {
  install();
  info("t", "before");
  std::filesystem::remove_all(logs());
  testing::write_file(logs(), "in the way");
  FdCapture stderr_capture(STDERR_FILENO);
  // About 1.08 seconds after the install at 2.123 s, so the check is due: the line finds the file
  // in the way, and the outage is reported here.
  time_.set(utc(2026, 12, 12, 13, 47, 3, 200000000ns));
  info("t", "lost once");
  // Half a second after the last check: the name is not looked at, and the line is lost without
  // another warning.
  time_.set(utc(2026, 12, 12, 13, 47, 3, 700000000ns));
  info("t", "lost twice");
  std::filesystem::remove(logs());
  // 1.1 seconds after the check at 3.2 s, so this line looks again, finds the path free and makes
  // the folder and file.
  time_.set(utc(2026, 12, 12, 13, 47, 4, 300000000ns));
  info("t", "back in the file");
  EXPECT_EQ(stderr_capture.finish(), no_log_files(logs(), std::errc::not_a_directory));
  EXPECT_EQ(file(2026, 12, 12), "2026-12-12T13:47:04.300000Z  INFO t: back in the file\n");
  EXPECT_EQ(buffer_.size(), 4u);
}

// The same from the start, and again after the file was back: each outage
// is said once.
TEST_F(Logging, AFileInTheFoldersPlaceAtStartIsSaidOnceForEachOutage) {
  testing::write_file(logs(), "in the way");
  FdCapture stderr_capture(STDERR_FILENO);
  install();
  info("t", "lost");
  std::filesystem::remove(logs());
  // The path is free again, but the clock still stands at the time of the install, so no new check
  // is due and this line misses the file.
  info("t", "not looked for again within the second");
  time_.set(utc(2026, 12, 12, 13, 47, 3, 200000000ns));
  info("t", "back");
  std::filesystem::remove_all(logs());
  testing::write_file(logs(), "in the way again");
  // Begins a second outage: the file was open in between, so this failed check is reported anew,
  // while the one at 5.4 s is not.
  time_.set(utc(2026, 12, 12, 13, 47, 4, 300000000ns));
  info("t", "lost again");
  time_.set(utc(2026, 12, 12, 13, 47, 5, 400000000ns));
  info("t", "lost again, not said again");
  EXPECT_EQ(stderr_capture.finish(), no_log_files(logs(), std::errc::not_a_directory) +
                                         no_log_files(logs(), std::errc::not_a_directory));
  EXPECT_EQ(buffer_.size(), 5u);
}

// A day's file that cannot be opened for another reason (a folder in its
// place) is said once and tried again a minute later, not at every line.
TEST_F(Logging, ADaysFileThatCannotBeOpenedIsTriedAgainAMinuteLater) {
  install();
  info("t", "day twelve");
  std::filesystem::create_directories(logs() / day_file(2026, 12, 13));
  FdCapture stderr_capture(STDERR_FILENO);
  time_.set(utc(2026, 12, 13, 0, 0, 0));
  info("t", "lost from the file");
  std::filesystem::remove(logs() / day_file(2026, 12, 13));
  // The obstacle is gone, but just 30 of the 60 seconds have passed. The check that the file does
  // not exist shows that no attempt was made.
  time_.set(utc(2026, 12, 13, 0, 0, 30));
  info("t", "still waiting");
  EXPECT_FALSE(std::filesystem::exists(logs() / day_file(2026, 12, 13)));
  // Exactly 60 seconds after the failed attempt, which is enough: the limit is inclusive.
  time_.set(utc(2026, 12, 13, 0, 1, 0));
  info("t", "back in the file");
  EXPECT_EQ(stderr_capture.finish(), no_log_files(logs(), std::errc::is_a_directory));
  EXPECT_EQ(file(2026, 12, 13), "2026-12-13T00:01:00.000000Z  INFO t: back in the file\n");
  EXPECT_EQ(buffer_.size(), 4u);
}

// The day's file deleted with its folder while the program runs is made
// afresh at the first line a second or more after the last check, and says
// so; lines in between went to the removed file.
TEST_F(Logging, FileRemovedWithItsFolderIsMadeAfreshWithinASecond) {
  install();
  info("t", "before");
  std::filesystem::remove_all(logs());
  // 0.78 seconds after the install, too early for a check: the logger still writes to its open
  // descriptor, whose file no longer has a name.
  time_.set(utc(2026, 12, 12, 13, 47, 2, 900000000ns));
  info("t", "into the removed file");
  // Exactly one second after the install, so the check is due. The warning is written to the new
  // file ahead of the line that led to the check, and the following line does not repeat it.
  time_.set(utc(2026, 12, 12, 13, 47, 3, 123456789ns));
  info("t", "after");
  info("t", "and on");
  const std::string path = (logs() / day_file(2026, 12, 12)).string();
  EXPECT_EQ(file(2026, 12, 12),
            "2026-12-12T13:47:03.123456Z  WARN lw_log: log file was removed while in use; reopened path=" + path +
                "\n"
                "2026-12-12T13:47:03.123456Z  INFO t: after\n"
                "2026-12-12T13:47:03.123456Z  INFO t: and on\n");
}

// A small tmpfs of its own, filled up by the test; unmounted when it goes.
class SmallDisk {
 public:
  // Mounting needs privileges that a test run may lack, so a failure is kept and not thrown:
  // callers ask mounted() and skip the test. errno is read right after mount, and error() has a
  // meaning just when mounted() is false.
  explicit SmallDisk(const std::filesystem::path& where) : where_(where) {
    std::filesystem::create_directories(where);
    mounted_ = ::mount("tmpfs", where.c_str(), "tmpfs", 0, "size=64k") == 0;
    error_ = errno;
  }
  ~SmallDisk() {
    // MNT_DETACH takes the mount away even while the logger still has its file open there, which
    // happens when an assertion ends the test before logging is shut down.
    if (mounted_) (void)::umount2(where_.c_str(), MNT_DETACH);
  }
  SmallDisk(const SmallDisk&) = delete;
  SmallDisk& operator=(const SmallDisk&) = delete;
  bool mounted() const { return mounted_; }
  int error() const { return error_; }

  // Fills what room is left with `filler`; returns the bytes written.
  static std::size_t fill(const std::filesystem::path& filler) {
    const int fd = ::open(filler.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return 0;
    const std::string block(4096, 'f');
    std::size_t total = 0;
    // Starts with 4096-byte writes and halves the size at each failure, so the last small gaps are
    // filled too. After thirteen failures the size has gone from 4096 through 1 to 0 and the loop
    // ends. A partly successful write is counted and tried again with the same size.
    for (std::size_t size = block.size(); size > 0;) {
      const ssize_t n = ::write(fd, block.data(), size);
      if (n > 0) {
        total += std::size_t(n);
      } else {
        size /= 2;
      }
    }
    ::close(fd);
    return total;
  }

 private:
  std::filesystem::path where_;
  bool mounted_ = false;
  int error_ = 0;
};

// On a full disk a line is in the file whole or not at all: the part that
// fitted is cut off again, so the line after space returns starts a line of
// its own instead of being glued to a fragment.
TEST_F(Logging, ALineTheFullDiskCutIsLeftOutWhole) {
  const std::filesystem::path config = dir_.path() / "small";
  SmallDisk disk(config);
  if (!disk.mounted()) GTEST_SKIP() << "no tmpfs of our own here: " << std::strerror(disk.error());
  init_logging("INFO", buffer_, config, {.time = &time_, .stdout_fd = out_.fd(), .colour = false});
  info("t", "first");
  // The space is gone from here on, except for the unused rest of the page that already holds the
  // first line. That rest is what lets a part of the next line fit.
  ASSERT_GT(SmallDisk::fill(config / "filler"), 0u);
  // Longer than the room left in the file's last page.
  info("t", std::string(6000, 'x'));
  std::filesystem::remove(config / "filler");
  info("t", "after space returned");
  EXPECT_EQ(testing::read_file(config / "logs" / day_file(2026, 12, 12)),
            "2026-12-12T13:47:02.123456Z  INFO t: first\n"
            "2026-12-12T13:47:02.123456Z  INFO t: after space returned\n");
  // Closes the log file while its disk is still mounted; disk goes at the end of this body, before
  // TearDown would get to it.
  shutdown_logging();
}

// Lines a full disk does not take are said once on standard error, however
// many are lost, and again only after the file took a line in between.
TEST_F(Logging, LinesAFullDiskDropsAreSaidOncePerOutage) {
  const std::filesystem::path config = dir_.path() / "small";
  SmallDisk disk(config);
  if (!disk.mounted()) GTEST_SKIP() << "no tmpfs of our own here: " << std::strerror(disk.error());
  FdCapture stderr_capture(STDERR_FILENO);
  init_logging("INFO", buffer_, config, {.time = &time_, .stdout_fd = out_.fd(), .colour = false});
  info("t", "first");
  ASSERT_GT(SmallDisk::fill(config / "filler"), 0u);
  // Three lost lines make one outage and one warning. The line logged after the filler is removed
  // reaches the file and ends it, so the next three lost lines bring a second warning.
  for (int i = 0; i < 3; ++i) info("t", std::string(6000, 'x'));
  std::filesystem::remove(config / "filler");
  info("t", "after space returned");
  ASSERT_GT(SmallDisk::fill(config / "filler"), 0u);
  for (int i = 0; i < 3; ++i) info("t", std::string(6000, 'y'));
  shutdown_logging();
  const std::string dropped = "warning: log lines dropped from " + (config / "logs" / day_file(2026, 12, 12)).string() +
                              ": " + std::make_error_code(std::errc::no_space_on_device).message() + "\n";
  EXPECT_EQ(stderr_capture.finish(), dropped + dropped);
  EXPECT_EQ(buffer_.size(), 8u) << "the other writers got every line";
}

TEST_F(Logging, ReloadReplacesTheFilterAtRunTime) {
  const LogFilterHandle handle = install("INFO");
  debug("t", "hidden");
  EXPECT_FALSE(enabled(Level::debug, "t"));
  EXPECT_TRUE(handle.reload(apply_log_level("debug")));
  EXPECT_TRUE(enabled(Level::debug, "t"));
  debug("t", "shown");
  const LogFilterHandle copy = handle;
  EXPECT_TRUE(copy.reload(LogFilter::at_level(Level::error)));
  warn("t", "hidden too");
  error("t", "shown too");
  const auto lines = buffer_.tail(10);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_TRUE(lines[0].ends_with("DEBUG t: shown"));
  EXPECT_TRUE(lines[1].ends_with("ERROR t: shown too"));
}

TEST_F(Logging, ActiveFilterFollowsInstallReloadAndShutdown) {
  EXPECT_EQ(active_filter(), std::nullopt);
  const LogFilterHandle handle = install("WARN");
  EXPECT_EQ(active_filter(), LogFilter::at_level(Level::warn));
  handle.reload(*LogFilter::parse("lw_uplink=trace,error"));
  EXPECT_EQ(active_filter(), LogFilter::parse("lw_uplink=trace,error"));
  shutdown_logging();
  EXPECT_EQ(active_filter(), std::nullopt);
}

TEST_F(Logging, DefaultHandleReloadsNothing) {
  install("INFO");
  const LogFilterHandle detached;
  EXPECT_FALSE(detached.reload(LogFilter::at_level(Level::trace)));
  EXPECT_EQ(active_filter(), LogFilter::at_level(Level::info));
}

TEST_F(Logging, ScopedLoggingUninstallsWhenItGoes) {
  {
    ScopedLogging logging("DEBUG", buffer_, dir_.path(), {.time = &time_, .stdout_fd = out_.fd()});
    debug("t", "inside");
    // Sets the filter to error, so the error line logged after the scope would still pass it; the
    // count of one therefore shows that logging was uninstalled, not that the line was filtered.
    EXPECT_TRUE(logging.handle().reload(LogFilter::at_level(Level::error)));
  }
  EXPECT_EQ(active_filter(), std::nullopt);
  error("t", "outside");
  EXPECT_EQ(buffer_.size(), 1u);
}

TEST_F(Logging, FilterVariableWinsAtInstallAndAtReload) {
  // Entries match by module prefix: lw_test=trace lets lw_test::sub through at trace, while
  // lw_other falls under the plain error level and its info line is dropped.
  ScopedEnv env(filter_variable, "lw_test=trace,error");
  const LogFilterHandle handle = install("DEBUG");
  trace("lw_test::sub", "module trace");
  info("lw_other", "other info");
  // The variable outranks the level here too: asking for INFO leaves lw_test at trace, so the next
  // line still passes.
  handle.reload(apply_log_level("INFO"));
  trace("lw_test", "still traced");
  const auto lines = buffer_.tail(10);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_TRUE(lines[0].ends_with("TRACE lw_test::sub: module trace"));
  EXPECT_TRUE(lines[1].ends_with("TRACE lw_test: still traced"));
}

TEST_F(Logging, CaptureSeesEventsTheFilterDrops) {
  install("ERROR");
  ScopedCapture capture;
  debug("t", "dropped by the filter");
  EXPECT_EQ(capture.count("dropped by the filter"), 1u);
  EXPECT_EQ(buffer_.size(), 0u);
  EXPECT_EQ(out_.text(), "");
}

TEST_F(Logging, ShutdownUninstallsAndHandlesStopWorking) {
  const LogFilterHandle first = install();
  info("t", "one");
  shutdown_logging();
  info("t", "after shutdown");
  EXPECT_FALSE(enabled(Level::error, "t"));
  EXPECT_FALSE(first.reload(LogFilter::at_level(Level::trace)));

  LogBuffer second_buffer(10);
  const LogFilterHandle second = init_logging("INFO", second_buffer, dir_.path(), {.time = &time_, .stdout_fd = out_.fd()});
  // The old handle must not reach the new installation: it refuses, and the trace level stays off
  // until the handle of the second install is used.
  EXPECT_FALSE(first.reload(LogFilter::at_level(Level::trace)));
  EXPECT_FALSE(enabled(Level::trace, "t"));
  EXPECT_TRUE(second.reload(LogFilter::at_level(Level::trace)));
  info("t", "two");
  EXPECT_EQ(buffer_.size(), 1u);
  EXPECT_EQ(second_buffer.size(), 1u);
  EXPECT_EQ(file(2026, 12, 12),
            "2026-12-12T13:47:02.123456Z  INFO t: one\n2026-12-12T13:47:02.123456Z  INFO t: two\n");
}

TEST_F(Logging, SecondInstallEndsTheProcess) {
  GTEST_FLAG_SET(death_test_style, test_support::threadsafe_death_test_style());
  install();
  // The dying process runs no destructors: it removes its own folder first
  // and sets up its second time where no folder can be made ("/dev/null"), or
  // every run would leave a log folder behind in the temporary folder.
  EXPECT_DEATH(
      {
        std::filesystem::remove_all(dir_.path());
        init_logging("INFO", buffer_, "/dev/null", {.time = &time_, .stdout_fd = out_.fd()});
      },
      "logging is already installed");
}

TEST_F(Logging, LinesFromManyThreadsAreNeverInterleaved) {
  LogBuffer big(5000);
  init_logging("INFO", big, dir_.path(), {.time = &time_, .stdout_fd = out_.fd()});
  const std::string payload(300, 'x');
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 250; ++i) info("t", "busy", {{"thread", t}, {"i", i}, {"payload", payload}});
    });
  }
  for (auto& th : threads) th.join();
  const std::regex whole("2026-12-12T13:47:02\\.123456Z  INFO t: busy thread=[0-3] i=[0-9]+ payload=x{300}");
  // The buffer's text lacks the final line feed, so one is added: the loop below counts lines by
  // their line feed and has to reach 4 times 250, that is 1000, in all three texts.
  for (const std::string& text : {file(2026, 12, 12), out_.text(), big.text() + "\n"}) {
    std::size_t lines = 0;
    for (std::size_t start = 0, lf; (lf = text.find('\n', start)) != std::string::npos; start = lf + 1, ++lines) {
      ASSERT_TRUE(std::regex_match(text.substr(start, lf - start), whole)) << text.substr(start, lf - start);
    }
    EXPECT_EQ(lines, 1000u);
  }
}

// ---- field values ------------------------------------------------------------

struct FieldCase {
  const char* name;
  Value value;
  const char* want;
};
void PrintTo(const FieldCase& c, std::ostream* os) { *os << c.name; }

class FieldFormat : public Logging, public ::testing::WithParamInterface<FieldCase> {};

TEST_P(FieldFormat, OneLinePerEvent) {
  install();
  info("t", "m", {{"v", GetParam().value}});
  const auto lines = buffer_.tail(10);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], std::string("2026-12-12T13:47:02.123456Z  INFO t: m v=") + GetParam().want);
}

INSTANTIATE_TEST_SUITE_P(
    Table, FieldFormat,
    ::testing::Values(FieldCase{"PlainTextBare", "plain", "plain"},
                      FieldCase{"BackslashesStayBare", "C:\\Users\\show", "C:\\Users\\show"},
                      FieldCase{"NonAsciiBare", "Fran\u00E7ais", "Fran\u00E7ais"},
                      FieldCase{"BlankQuoted", "two words", "\"two words\""}, FieldCase{"EmptyQuoted", "", "\"\""},
                      FieldCase{"QuoteEscaped", "say\"hi\\", "\"say\\\"hi\\\\\""},
                      FieldCase{"LineFeedEscaped", "line\nbreak", "\"line\\nbreak\""},
                      FieldCase{"CarriageReturnAndTabEscaped", "a\r\tb", "\"a\\r\\tb\""},
                      FieldCase{"EscapeByteEscaped", "\x1b[31m", "\"\\u{1b}[31m\""},
                      // U+009B, the one-character CSI that terminals honour like ESC [.
                      FieldCase{"C1ControlSequenceIntroducerEscaped", "\u009B31m", "\"\\u{9b}31m\""},
                      FieldCase{"NulEscaped", std::string_view("a\0b", 3), "\"a\\0b\""},
                      FieldCase{"Negative", -3, "-3"}, FieldCase{"LargeUnsigned", 18446744073709551615ull,
                                                                 "18446744073709551615"},
                      FieldCase{"Boolean", false, "false"}, FieldCase{"Fraction", 2.5, "2.5"},
                      FieldCase{"Absent", Value(), "none"},
                      // Already in its debug form: not quoted a second time.
                      FieldCase{"DebugTextAsItStands", DebugText{R"(["/a b", "/c"])"}, R"(["/a b", "/c"])"},
                      FieldCase{"DebugTextQuoted", DebugText{R"("c1")"}, R"("c1")"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace lw::log
