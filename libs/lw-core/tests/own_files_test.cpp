/*
 * Exercises opening, writing, listing, removing and locking files in folders that other users may
 * be able to change, and the check of what may be run. Links are judged by the folder that holds
 * them: one in a private folder is followed, one in a folder open to others is refused. The
 * fixture lays out a private, an open and an outside folder and forces one way of resolving paths,
 * while the later tests build their own trees. Many calls return an error code, so ASSERT_FALSE on
 * their result means that they succeeded.
 */
#include "lw/core/own_files.hpp"

#include <sys/file.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <cstdio>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <sstream>
#include <algorithm>
#include <iostream>
#include <thread>

#include <gtest/gtest.h>

#include "lw/core/atomic_file.hpp"
#include "lw/test_support/temp_dir.hpp"
#include "resolution_test_util.hpp"

namespace lw::core {
namespace {

namespace fs = std::filesystem;
using detail::Resolution;

// The expected messages in the RunnableTest cases spell this number out as 65534, so the two must
// change together.
constexpr uid_t kNobody = 65534;

std::string own_read(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

void own_write(const fs::path& p, const std::string& text) { std::ofstream(p, std::ios::binary) << text; }

// The result becomes part of a test's name, where googletest accepts only letters, digits and
// underscores, and it must differ for each parameter.
std::string resolution_name(Resolution r) { return r == Resolution::kernel_beneath ? "Kernel" : "FolderStack"; }

// Runs the body of a test once per way of resolving beneath a folder that
// others may write (see resolution_test_util.hpp).
class OwnFilesTest : public ::testing::TestWithParam<Resolution> {
 protected:
  // A kernel that predates openat2 skips the kernel variant, but any other obstacle fails the
  // test, so a broken setup can't pass for an old kernel.
  void SetUp() override {
    if (GetParam() == Resolution::kernel_beneath) {
      const test_util::KernelWayHere here = test_util::kernel_way_here();
      if (here.way == test_util::KernelWay::predates_openat2) GTEST_SKIP() << here.message;
      ASSERT_EQ(here.way, test_util::KernelWay::testable) << here.message;
    }
    // Built here and not with the fixture, so that a skipped variant never forces a resolution. As
    // the last member it is destroyed first, before the temporary folder is removed.
    resolution_.emplace(GetParam());
    ASSERT_EQ(::chmod(dir_.path().c_str(), 0755), 0);
    private_ = dir_.path() / "private";
    open_ = dir_.path() / "open";
    outside_ = dir_.path() / "outside";
    for (const fs::path& p : {private_, open_, outside_}) fs::create_directories(p);
    ASSERT_EQ(::chmod(private_.c_str(), 0700), 0);
    // Mode 0777 without the sticky bit is what makes this folder open to others. The test needs no
    // second user, because the mode alone decides. It is set by chmod because the umask would cut
    // it down at creation.
    ASSERT_EQ(::chmod(open_.c_str(), 0777), 0);
    own_write(outside_ / "secret", "another user's file\n");
    // The file belongs to the user running the test, so the kernel itself would allow reading it.
    // A refusal in the tests below therefore comes from the rules on links and names, not from
    // file permissions.
    ASSERT_EQ(::chmod((outside_ / "secret").c_str(), 0600), 0);
  }

  test_support::TempDir dir_;
  fs::path private_, open_, outside_;
  std::optional<detail::ScopedResolution> resolution_;
};

// The messages are compared whole, so they also tell the cases apart: a link as the last part of
// the path gives this one, a link earlier in the path the next.
const std::string kLinkInOpen =
    "a symbolic link in a folder that other users may change is where the file should be; left alone";
const std::string kLinkOnTheWay =
    "a symbolic link in a folder that other users may change is on the way to the file; not followed";
const std::string kOtherNames =
    "a file with other names (hard links) in a folder that other users may change is where the file should be; left "
    "alone";

TEST_P(OwnFilesTest, ALinkInThePrivateFolderIsFollowedWhereverItLeads) {
  fs::create_symlink(outside_ / "secret", private_ / "settings.ini");
  // A relative target counts from the folder that holds the link, so this one leads from private
  // up to the common parent and down to outside/secret.
  fs::create_symlink("../outside/secret", private_ / "relative.ini");
  for (const char* name : {"settings.ini", "relative.ini"}) {
    auto file = open_own_file(private_ / name);
    ASSERT_TRUE(file) << name << ": " << file.error().text;
    auto text = file->read_all(1024);
    ASSERT_TRUE(text);
    EXPECT_EQ(*text, "another user's file\n") << name;
  }
}

TEST_P(OwnFilesTest, ALinkInAFolderOthersMayWriteIsNeverFollowed) {
  own_write(open_ / "real.json", "beside");
  fs::create_directories(open_ / "sub");
  own_write(open_ / "sub" / "real.json", "below");
  struct Planted {
    const char* name;
    fs::path to;
  };
  // The targets cover an absolute path, a climb by "..", a neighbour, a file further down, a
  // device and a name that doesn't exist. The neighbour and the file below stay inside the open
  // folder and are refused all the same. The missing one must give the link's message too, not "no
  // such file", so the refusal can't depend on the target.
  for (const Planted& p : {Planted{"out.json", outside_ / "secret"}, Planted{"up.json", "../outside/secret"},
                           Planted{"beside.json", "real.json"}, Planted{"below.json", "sub/real.json"},
                           Planted{"null.json", "/dev/null"}, Planted{"gone.json", "gone"}}) {
    fs::create_symlink(p.to, open_ / p.name);
    auto file = open_own_file(open_ / p.name);
    ASSERT_FALSE(file) << p.name;
    // Error categories are told apart by address, so this shows that the refusal is the library's
    // own code and not a plain errno value.
    EXPECT_EQ(&file.error().code.category(), &atomic_write_category()) << p.name;
    EXPECT_EQ(file.error().text, kLinkInOpen) << p.name;
    // Nor is it followed on the way through, by any resolution.
    fs::create_symlink(p.to, open_ / (std::string(p.name) + ".d"));
    // With "/x" after it, the second link is no longer the last part of the path, which gives the
    // other message.
    auto through = open_own_file(open_ / (std::string(p.name) + ".d") / "x");
    ASSERT_FALSE(through) << p.name;
    EXPECT_EQ(through.error().text, kLinkOnTheWay) << p.name;
  }
  auto plain = open_own_file(open_ / "sub" / "real.json");
  ASSERT_TRUE(plain) << plain.error().text;
  EXPECT_EQ(*plain->read_all(64), "below");
}

// Judged folder by folder: a folder nobody else may write, even inside one
// that others may, is the user's own, and its link is followed.
TEST_P(OwnFilesTest, APrivateFolderInsideAnOpenOneFollowsItsOwnLinks) {
  // Only "mine" stands directly in the open folder. Its mode 0700 keeps others out of everything
  // below it, and "deeper" is set to 0700 as well, so the link's own folder passes the check.
  fs::create_directories(open_ / "mine" / "deeper");
  ASSERT_EQ(::chmod((open_ / "mine").c_str(), 0700), 0);
  fs::create_symlink(outside_ / "secret", open_ / "mine" / "deeper" / "link");
  ASSERT_EQ(::chmod((open_ / "mine" / "deeper").c_str(), 0700), 0);
  auto file = open_own_file(open_ / "mine" / "deeper" / "link");
  ASSERT_TRUE(file) << file.error().text;
  EXPECT_EQ(*file->read_all(64), "another user's file\n");
}

// A user's link may pass through a folder others may write and come back
// out by "..": the walk goes back to the folders it held, whatever was
// renamed meanwhile.
TEST_P(OwnFilesTest, ALinkThroughAnOpenFolderAndBackReadsWhatItNames) {
  fs::create_directories(open_ / "a" / "b");
  own_write(open_ / "here.txt", "in the open folder");
  // Joining paths does not fold "..", so the link's text keeps the whole detour: down to a/b, up
  // twice to the open folder, then here.txt.
  fs::create_symlink(open_ / "a" / "b" / ".." / ".." / "here.txt", private_ / "link");
  auto file = open_own_file(private_ / "link");
  ASSERT_TRUE(file) << file.error().text;
  EXPECT_EQ(*file->read_all(64), "in the open folder");
}

TEST_P(OwnFilesTest, AFileWithOtherNamesInAnOpenFolderIsNotReadOut) {
  // A hard link has no target to inspect: the name is a regular file like any other. What gives it
  // away is its link count, 2 after this call.
  ASSERT_EQ(::link((outside_ / "secret").c_str(), (open_ / "config.ini").c_str()), 0);
  auto file = open_own_file(open_ / "config.ini");
  ASSERT_FALSE(file);
  EXPECT_EQ(file.error().text, kOtherNames);
  // The same in a private folder is the user's own doing.
  ASSERT_EQ(::link((outside_ / "secret").c_str(), (private_ / "config.ini").c_str()), 0);
  EXPECT_TRUE(open_own_file(private_ / "config.ini"));
}

TEST_P(OwnFilesTest, WhatIsNotAFileIsRefusedByWhatItIs) {
  fs::create_directories(open_ / "folder");
  // Nothing ever writes to this fifo, so an open that waits for a writer would hang the test
  // instead of returning an error.
  ASSERT_EQ(::mkfifo((open_ / "fifo").c_str(), 0666), 0);
  EXPECT_EQ(open_own_file(open_ / "folder").error().code, std::errc::is_a_directory);
  EXPECT_EQ(open_own_file(open_ / "fifo").error().code, not_a_regular_file());
  EXPECT_EQ(open_own_file(open_ / "missing").error().code, std::errc::no_such_file_or_directory);
}

TEST_P(OwnFilesTest, ARemovalRemovesTheLinkNeverWhatItLeadsTo) {
  fs::create_symlink(outside_ / "secret", open_ / "record.json");
  ASSERT_FALSE(remove_own_file(open_ / "record.json"));
  // symlink_status looks at the link itself. A plain exists() on the path would follow it and
  // report on the target.
  EXPECT_FALSE(fs::exists(fs::symlink_status(open_ / "record.json")));
  EXPECT_EQ(own_read(outside_ / "secret"), "another user's file\n");
  // On the way, a planted link is not followed: nothing beyond it goes.
  fs::create_symlink(outside_, open_ / "uploads");
  // Here the link is a folder on the way and "secret" is an entry beyond it, so removing by the
  // bare path would delete the outside file.
  EXPECT_EQ(remove_own_file(open_ / "uploads" / "secret").message(), kLinkOnTheWay);
  EXPECT_EQ(own_read(outside_ / "secret"), "another user's file\n");
  fs::create_directories(open_ / "folder");
  EXPECT_EQ(remove_own_file(open_ / "folder"), std::errc::is_a_directory);
  EXPECT_EQ(remove_own_file(open_ / "missing"), std::errc::no_such_file_or_directory);
}

TEST_P(OwnFilesTest, AFolderOfLinkInAnOpenFolderIsRefusedWithTheFoldersWords) {
  fs::create_symlink(outside_, open_ / "uploads");
  auto folder = OwnFolder::open(open_ / "uploads");
  ASSERT_FALSE(folder);
  EXPECT_EQ(folder.error().message(),
            "a symbolic link in a folder that other users may change is where the folder should be; left alone");
  auto made = OwnFolder::open_or_create(open_ / "uploads");
  ASSERT_FALSE(made);
  // open_or_create must neither accept the link as an existing folder nor replace it with a new
  // one.
  EXPECT_TRUE(fs::is_symlink(open_ / "uploads"));
}

TEST_P(OwnFilesTest, AFolderMadeHereIsPrivateAndItsEntriesAreNeverFollowed) {
  auto made = OwnFolder::open_or_create(open_ / "uploads");
  ASSERT_TRUE(made) << made.error().message();
  EXPECT_FALSE(made->others_may_write());
  struct stat st {};
  ASSERT_EQ(::stat((open_ / "uploads").c_str(), &st), 0);
  // The parent has mode 0777, but the new folder gets 0700, which is why others_may_write() is
  // false for it.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  own_write(open_ / "uploads" / "a.json", "{}");
  fs::create_symlink(outside_ / "secret", open_ / "uploads" / "b.json");
  auto names = made->names();
  ASSERT_TRUE(names);
  // A directory is read in no fixed order, so the names are sorted before they are compared. The
  // link is listed like any other entry.
  std::sort(names->begin(), names->end());
  EXPECT_EQ(*names, (std::vector<std::string>{"a.json", "b.json"}));
  EXPECT_TRUE(made->open_file("a.json"));
  auto linked = made->open_file("b.json");
  ASSERT_FALSE(linked);
  // This folder is private, so the message says nothing of other users. Entries opened through an
  // OwnFolder are refused when they are links even here, whereas open_own_file follows links in a
  // private folder.
  EXPECT_EQ(linked.error().text, "a symbolic link is where the file should be; left alone");
  ASSERT_FALSE(made->remove("b.json"));
  EXPECT_EQ(own_read(outside_ / "secret"), "another user's file\n");
  // An entry name must stay within the folder. This one would climb out of it, to the open folder
  // itself.
  EXPECT_EQ(made->remove("../open"), std::errc::invalid_argument);
}

// The race that a walk climbing with the kernel's ".." loses: a folder of
// the way is moved elsewhere while the walk is inside it, so that ".."
// climbs out of the folder the link named. Played between two steps.
TEST(OwnFilesRace, AFolderMovedWhileTheWalkIsInsideItLeadsNowhereElse) {
  // The race is played through the step hook, so the resolution that walks folder by folder is
  // forced.
  detail::ScopedResolution steps(Resolution::folder_stack);
  test_support::TempDir dir;
  const fs::path open = dir.path() / "open";
  const fs::path away = dir.path() / "away" / "deep" / "er";
  fs::create_directories(open / "a" / "b");
  fs::create_directories(away);
  ASSERT_EQ(::chmod(open.c_str(), 0777), 0);
  // Where two of the kernel's ".." would climb to from the moved folder.
  const fs::path victim = dir.path() / "away" / "deep" / "target";
  own_write(victim, "another user's file\n");
  own_write(open / "target", "old");
  const fs::path link = dir.path() / "settings";
  fs::create_symlink(open / "a" / "b" / ".." / ".." / "target", link);
  bool moved = false;
  detail::ScopedWalkStepHook hook([&](std::string_view name) {
    // The rename may happen only once: "b" is gone from its old place afterwards, and a second
    // fs::rename would throw.
    if (name != "b" || moved) return;
    moved = true;
    // From its new place at away/deep/er/b, two ".." of the kernel lead to away/deep, where
    // "target" is the victim file. A walk that returns to the folders it held reaches open/target
    // instead.
    fs::rename(open / "a" / "b", away / "b");
  });
  // The write has to succeed and not merely avoid the victim: the checks below expect the new text
  // in open/target.
  ASSERT_FALSE(write_file_atomic(link, sibling_with_suffix(link, ".tmp-write"), "new"));
  EXPECT_TRUE(moved);
  EXPECT_EQ(own_read(open / "target"), "new");
  EXPECT_EQ(own_read(victim), "another user's file\n");
}

// Another user keeps swapping a folder of the way for a link out of the
// folder while the program writes through it: every write lands inside or
// is refused, and the file outside never changes.
TEST_P(OwnFilesTest, ASwapRacingTheWritesNeverLeadsOut) {
  fs::create_directories(open_ / "a");
  fs::create_symlink(outside_, open_ / "l");
  std::atomic<bool> done{false};
  // RENAME_EXCHANGE swaps both names in one step, so "a" always exists, as either the real folder
  // or the link out. With two separate renames the writer could also meet a missing name.
  std::thread swapper([&] {
    while (!done.load()) (void)::renameat2(AT_FDCWD, (open_ / "a").c_str(), AT_FDCWD, (open_ / "l").c_str(), RENAME_EXCHANGE);
  });
  int written = 0, refused = 0;
  for (int i = 0; i < 2000; ++i) {
    // The file has the same name as the one in the outside folder, so a write that followed the
    // swapped link would replace exactly the file checked at the end.
    const fs::path target = open_ / "a" / "secret";
    if (write_file_atomic(target, sibling_with_extension(target, "json.tmp"), "cache", {.flush = false}))
      ++refused;
    else
      ++written;
  }
  // The swapper loops until it sees this flag, so it must be set before join(), which would
  // otherwise wait forever.
  done.store(true);
  swapper.join();
  EXPECT_EQ(own_read(outside_ / "secret"), "another user's file\n");
  EXPECT_EQ(written + refused, 2000);
  // How many writes are refused depends on the timing of the two threads, so the split is printed
  // and not checked.
  std::cout << "writes inside: " << written << ", refused: " << refused << "\n";
}

INSTANTIATE_TEST_SUITE_P(Resolutions, OwnFilesTest,
                         ::testing::Values(Resolution::kernel_beneath, Resolution::folder_stack),
                         [](const auto& info) { return resolution_name(info.param); });

// A file planted at the name the program creates afresh (a hard link to
// another user's file, a link) is replaced, never written through.
TEST(OwnFolderTest, AFileMadeAfreshNeverWritesThroughWhatWasPlantedAtItsName) {
  test_support::TempDir dir;
  const fs::path open = dir.path() / "open";
  fs::create_directories(open);
  ASSERT_EQ(::chmod(open.c_str(), 0777), 0);
  own_write(dir.path() / "victim", "another user's file\n");
  ASSERT_EQ(::chmod((dir.path() / "victim").c_str(), 0600), 0);
  auto folder = OwnFolder::open(open);
  ASSERT_TRUE(folder) << folder.error().message();
  EXPECT_TRUE(folder->others_may_write());
  // Each round ends by removing "staged", which frees the name for the next plant. The link of the
  // second round could not be created otherwise.
  for (const bool hard : {true, false}) {
    if (hard) {
      ASSERT_EQ(::link((dir.path() / "victim").c_str(), (open / "staged").c_str()), 0);
    } else {
      fs::create_symlink(dir.path() / "victim", open / "staged");
    }
    auto fd = folder->create_file("staged", 0755);
    ASSERT_TRUE(fd) << fd.error().message();
    ASSERT_EQ(::write(fd->get(), "program", 7), 7);
    EXPECT_EQ(own_read(dir.path() / "victim"), "another user's file\n");
    struct stat st {};
    ASSERT_EQ(::stat((dir.path() / "victim").c_str(), &st), 0);
    // The hard link shares its inode with the victim. Had create_file reused the planted file, the
    // mode 0755 would show up here in place of 0600.
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    // lstat does not follow links, so a planted link still in place would fail the check for a
    // regular file, where stat would report on the victim.
    ASSERT_EQ(::lstat((open / "staged").c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_mode & 07777, 0755u);
    EXPECT_EQ(own_read(open / "staged"), "program");
    ASSERT_FALSE(folder->remove("staged"));
  }
  // A directory at the name is the one plant here that is not replaced: create_file reports it and
  // leaves it.
  fs::create_directories(open / "staged");
  EXPECT_EQ(folder->create_file("staged", 0755).error().message(), "a directory is where the file should be; left alone");
}

// Another program holds the folder's lock: the wait ends by its bound, or at
// once when told to stop, never when the holder lets go.
TEST(OwnFolderTest, ALockAnotherProgramHoldsIsWaitedForABoundedTime) {
  test_support::TempDir dir;
  // An flock lock belongs to the open file description, not to the process. This separate open()
  // therefore conflicts with the folder's own descriptor just as another program's would.
  const int holder = ::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(holder, 0);
  ASSERT_EQ(::flock(holder, LOCK_EX), 0);
  auto folder = OwnFolder::open(dir.path());
  ASSERT_TRUE(folder);
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(folder->lock(std::chrono::milliseconds(50)), std::errc::resource_unavailable_try_again);
  // The stop callback says yes at once, so the wait ends as canceled long before its 30 s are
  // over, and with a different error than a wait that ran out.
  EXPECT_EQ(folder->lock(std::chrono::seconds(30), [] { return true; }), std::errc::operation_canceled);
  // Far from the 30 s it would have waited.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));
  ::close(holder);
  // Closing the only descriptor of that description released the lock, so even a wait of zero now
  // succeeds.
  EXPECT_FALSE(folder->lock(std::chrono::milliseconds(0)));
}

// What may be run: the file and every folder on the way belong to root or
// this user and nobody else may write them.
enum class RunPlant {
  fine,
  file_open,
  folder_open,
  folder_of_another,
  file_of_another,
  link_into_open_folder,
  sticky_folder,
  sticky_folder_of_another,
  folder_of_another_in_sticky,
};

struct RunnableCase {
  const char* name;
  RunPlant plant;
  // Only the end of the message is compared, because the path of the temporary folder comes first
  // and differs from run to run.
  const char* reason_end;  // nullptr: runnable
  // Set for the cases that call chown. They run as root, which is why their messages name this
  // user as 0.
  bool needs_root;
};
// Googletest finds this by argument-dependent lookup. Without it a failing case would be printed
// as the raw bytes of the struct.
void PrintTo(const RunnableCase& c, std::ostream* os) { *os << c.name; }

class RunnableTest : public ::testing::TestWithParam<RunnableCase> {};

TEST_P(RunnableTest, OnlyWhatNobodyElseCouldHaveWrittenRuns) {
  const RunnableCase& c = GetParam();
  if (c.needs_root && ::geteuid() != 0) GTEST_SKIP() << "giving a folder to another user takes root";
  // Not under the temporary folder: TMPDIR may name one anyone may write.
  test_support::TempDir dir(fs::current_path());
  // A folder can never be runnable, so an error is certain, and its wording matters: "is not a
  // regular file" means that no folder on the way was objected to. A working directory under a
  // folder open to others fails here, not in a misleading way later.
  ASSERT_TRUE(check_runnable(dir.path()).error().ends_with("is not a regular file"))
      << "the test's folder must lie where nobody else may write: " << check_runnable(dir.path()).error();
  const fs::path plugin = dir.path() / "plugin" / "scripts";
  fs::create_directories(plugin);
  // The modes are set outright because of the umask: with 002 the new folders would get 0775, and
  // group write already counts as open to others.
  ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
  ASSERT_EQ(::chmod((dir.path() / "plugin").c_str(), 0755), 0);
  ASSERT_EQ(::chmod(plugin.c_str(), 0755), 0);
  fs::path script = plugin / "restart.sh";
  own_write(script, "#!/bin/sh\n");
  ASSERT_EQ(::chmod(script.c_str(), 0755), 0);
  switch (c.plant) {
    case RunPlant::fine: break;
    case RunPlant::file_open: ASSERT_EQ(::chmod(script.c_str(), 0777), 0); break;
    case RunPlant::folder_open: ASSERT_EQ(::chmod((dir.path() / "plugin").c_str(), 0777), 0); break;
    case RunPlant::folder_of_another: ASSERT_EQ(::chown(plugin.c_str(), kNobody, kNobody), 0); break;
    case RunPlant::file_of_another: ASSERT_EQ(::chown(script.c_str(), kNobody, kNobody), 0); break;
    case RunPlant::sticky_folder: ASSERT_EQ(::chmod((dir.path() / "plugin").c_str(), 01777), 0); break;
    // In a sticky folder an entry can be renamed or removed by its owner, the folder's owner or
    // root. The folder's owner could thus still swap our entries, so the sticky bit helps only
    // when that owner is root or this user.
    case RunPlant::sticky_folder_of_another:
      ASSERT_EQ(::chmod((dir.path() / "plugin").c_str(), 01777), 0);
      ASSERT_EQ(::chown((dir.path() / "plugin").c_str(), kNobody, kNobody), 0);
      break;
    // The sticky folder itself passes, as it belongs to this user. The refusal must come from the
    // "scripts" folder inside it, whose owner could change the script.
    case RunPlant::folder_of_another_in_sticky:
      ASSERT_EQ(::chmod((dir.path() / "plugin").c_str(), 01777), 0);
      ASSERT_EQ(::chown(plugin.c_str(), kNobody, kNobody), 0);
      break;
    // The link stands in a good folder and its target has mode 0755. Only the folder that holds
    // the target is open, so the check must also judge the folders the link leads through.
    case RunPlant::link_into_open_folder: {
      const fs::path open = dir.path() / "open";
      fs::create_directories(open);
      ASSERT_EQ(::chmod(open.c_str(), 0777), 0);
      own_write(open / "real.sh", "#!/bin/sh\n");
      ASSERT_EQ(::chmod((open / "real.sh").c_str(), 0755), 0);
      fs::remove(script);
      fs::create_symlink(open / "real.sh", script);
      break;
    }
  }
  const auto runnable = check_runnable(script);
  if (c.reason_end == nullptr) {
    EXPECT_TRUE(runnable) << runnable.error();
    return;
  }
  ASSERT_FALSE(runnable);
  EXPECT_TRUE(runnable.error().ends_with(c.reason_end)) << runnable.error();
}

INSTANTIATE_TEST_SUITE_P(
    Plants, RunnableTest,
    ::testing::Values(
        RunnableCase{"NobodyElseCouldHaveWrittenIt", RunPlant::fine, nullptr, false},
        RunnableCase{"TheFileOthersMayWrite", RunPlant::file_open, "/restart.sh may be written by other users (mode 777)",
                     false},
        RunnableCase{"AFolderAboveOthersMayWrite", RunPlant::folder_open,
                     "/plugin may be written by other users (mode 777)", false},
        RunnableCase{"AFolderAboveOfAnotherUser", RunPlant::folder_of_another,
                     "/plugin/scripts belongs to user 65534, not to this user (0) or root", true},
        RunnableCase{"TheFileOfAnotherUser", RunPlant::file_of_another,
                     "/restart.sh belongs to user 65534, not to this user (0) or root", true},
        RunnableCase{"ALinkIntoAFolderOthersMayWrite", RunPlant::link_into_open_folder,
                     "/open may be written by other users (mode 777)", false},
        // Others may add names to a sticky folder but not move ours: as /tmp.
        RunnableCase{"AStickyFolderAboveOfThisUser", RunPlant::sticky_folder, nullptr, false},
        RunnableCase{"AStickyFolderAboveOfAnotherUser", RunPlant::sticky_folder_of_another,
                     "/plugin belongs to user 65534, not to this user (0) or root", true},
        RunnableCase{"AFolderOfAnotherUserInAStickyFolder", RunPlant::folder_of_another_in_sticky,
                     "/plugin/scripts belongs to user 65534, not to this user (0) or root", true}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(OwnFilesWords, WhoElseMayWriteIsSaidByPath) {
  // The record is filled in by hand and no path is looked up, so "/s" need not exist and only
  // owner and mode matter.
  struct stat st {};
  st.st_uid = ::geteuid();
  st.st_mode = S_IFDIR | 0755;
  EXPECT_FALSE(others_may_write(st));
  EXPECT_EQ(why_others_may_write("/s", st), std::nullopt);
  // Mode 0775 gives write access to the group but not to everyone, and that is enough.
  st.st_mode = S_IFDIR | 0775;
  EXPECT_TRUE(others_may_write(st));
  EXPECT_EQ(why_others_may_write("/s", st), "/s may be written by other users (mode 775)");
  // The sticky bit does not make a folder count as closed here, unlike in the check of what may be
  // run. The message shows only the lower nine bits, so 01777 reads as 777.
  st.st_mode = S_IFDIR | 01777;
  EXPECT_EQ(why_others_may_write("/tmp", st), "/tmp may be written by other users (mode 777)");
  st.st_uid = 0;
  st.st_mode = S_IFDIR | 0755;
  EXPECT_FALSE(others_may_write(st)) << "root's own folders are trusted by every user";
}

}  // namespace
}  // namespace lw::core
