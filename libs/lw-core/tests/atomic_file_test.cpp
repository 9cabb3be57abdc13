#include "lw/core/atomic_file.hpp"

#include <tuple>

#include <grp.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "lw/core/own_files.hpp"
#include "lw/test_support/temp_dir.hpp"
#include "resolution_test_util.hpp"

namespace lw::core {
namespace {

namespace fs = std::filesystem;

class AtomicFileTest : public ::testing::Test {
 protected:
  // A folder of its own per test (mkdtemp), not one named after the test: a
  // parameterised test's name holds a "/", and its parent would stay behind.
  test_support::TempDir tmp_;
  const fs::path dir_ = tmp_.path();

  static std::string read(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
  }
  static void write_plain(const fs::path& p, const std::string& text) {
    std::ofstream(p, std::ios::binary) << text;
  }
  static mode_t mode_of(const fs::path& p) {
    struct stat st {};
    EXPECT_EQ(::stat(p.c_str(), &st), 0);
    return st.st_mode & 07777;
  }
};

TEST_F(AtomicFileTest, NewFileIsPrivateAndComplete) {
  const fs::path target = dir_ / "state.json";
  ASSERT_FALSE(write_file_atomic(target, sibling_with_extension(target, "json.tmp"), "{\"a\":1}"));
  EXPECT_EQ(read(target), "{\"a\":1}");
  EXPECT_EQ(mode_of(target), 0600u);
  EXPECT_FALSE(fs::exists(dir_ / "state.json.tmp"));
}

TEST_F(AtomicFileTest, ReplacementKeepsTheTargetsMode) {
  const fs::path target = dir_ / "plugin.ini";
  write_plain(target, "old");
  ASSERT_EQ(::chmod(target.c_str(), 0640), 0);
  ASSERT_FALSE(write_file_atomic(target, sibling_with_suffix(target, ".tmp-write"), "new\r\n"));
  EXPECT_EQ(read(target), "new\r\n");
  EXPECT_EQ(mode_of(target), 0640u);
}

// A file that another user's program shares keeps its owner, group and mode
// through a replace, and a new file gets its folder's owner and group. Giving
// a file away takes root; CI runs as root.
struct OwnerCase {
  const char* name;
  bool target_exists;
  unsigned mode;  // of the existing target; new files get the default 0600
  bool flush;
};
void PrintTo(const OwnerCase& c, std::ostream* os) { *os << c.name; }

class AtomicFileOwnerTest : public AtomicFileTest, public ::testing::WithParamInterface<OwnerCase> {};

constexpr uid_t kSharingUid = 33;  // www-data on Debian
constexpr gid_t kSharingGid = 33;

TEST_P(AtomicFileOwnerTest, KeepsTheSharedFilesOwnerGroupAndMode) {
  if (::geteuid() != 0) GTEST_SKIP() << "giving a file to another user takes root";
  const OwnerCase& c = GetParam();
  const fs::path folder = dir_ / "config";
  fs::create_directories(folder);
  ASSERT_EQ(::chown(folder.c_str(), kSharingUid, kSharingGid), 0);
  const fs::path target = folder / "plugin.fpp-lumenweft";
  if (c.target_exists) {
    write_plain(target, "old\n");
    ASSERT_EQ(::chown(target.c_str(), kSharingUid, kSharingGid), 0);
    ASSERT_EQ(::chmod(target.c_str(), c.mode), 0);
  }
  AtomicWriteOptions options;
  options.flush = c.flush;
  ASSERT_FALSE(write_file_atomic(target, sibling_with_suffix(target, ".tmp-write"), "new\n", options));
  EXPECT_EQ(read(target), "new\n");
  struct stat st {};
  ASSERT_EQ(::stat(target.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, kSharingUid);
  EXPECT_EQ(st.st_gid, kSharingGid);
  EXPECT_EQ(st.st_mode & 07777, c.target_exists ? c.mode : 0600u);
}

INSTANTIATE_TEST_SUITE_P(
    Owners, AtomicFileOwnerTest,
    ::testing::Values(OwnerCase{"SharedFileFlushed", true, 0664, true},
                      OwnerCase{"SharedFileExchangedWithoutFlush", true, 0664, false},
                      OwnerCase{"SetGroupIdBitSurvivesTheOwnerChange", true, 02664, true},
                      OwnerCase{"NewFileGetsTheFoldersOwner", false, 0, true}),
    [](const auto& info) { return std::string(info.param.name); });

// A process that may not give a file away (not root) still saves: the file
// becomes its own and keeps the old mode. Played by a child that drops root.
TEST_F(AtomicFileTest, AProcessThatMayNotChangeTheOwnerStillSaves) {
  if (::geteuid() != 0) GTEST_SKIP() << "dropping to another user takes root";
  constexpr uid_t kNobody = 65534;
  ASSERT_EQ(::chown(dir_.c_str(), kNobody, kNobody), 0);
  const fs::path target = dir_ / "shared.ini";
  write_plain(target, "old");
  ASSERT_EQ(::chown(target.c_str(), kSharingUid, kSharingGid), 0);
  ASSERT_EQ(::chmod(target.c_str(), 0666), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    if (::setgroups(0, nullptr) != 0 || ::setgid(kNobody) != 0 || ::setuid(kNobody) != 0) ::_exit(2);
    ::_exit(write_file_atomic(target, sibling_with_suffix(target, ".tmp-write"), "new") ? 1 : 0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  ASSERT_EQ(WEXITSTATUS(status), 0) << "1: the write failed; 2: could not drop root";
  struct stat st {};
  ASSERT_EQ(::stat(target.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, kNobody);
  EXPECT_EQ(st.st_mode & 07777, 0666u);
  EXPECT_EQ(read(target), "new");
  EXPECT_FALSE(fs::exists(sibling_with_suffix(target, ".tmp-write")));
}

TEST_F(AtomicFileTest, LeftoverTempFileIsOverwritten) {
  const fs::path target = dir_ / "a.json";
  const fs::path temp = sibling_with_extension(target, "tmp");
  write_plain(temp, "stale leftover that is longer than the new content");
  ASSERT_FALSE(write_file_atomic(target, temp, "x"));
  EXPECT_EQ(read(target), "x");
}

TEST_F(AtomicFileTest, FolderWhereTheTempFileGoesLeavesOldContent) {
  const fs::path target = dir_ / "hash_cache.json";
  write_plain(target, "old content\n");
  const fs::path temp = sibling_with_extension(target, "tmp");
  fs::create_directory(temp);
  const std::error_code ec = write_file_atomic(target, temp, "new content");
  EXPECT_TRUE(ec);
  EXPECT_EQ(read(target), "old content\n");
  EXPECT_TRUE(fs::is_directory(temp));  // not ours to remove
}

TEST_F(AtomicFileTest, FileWhereTheFolderShouldBeFails) {
  write_plain(dir_ / "blocker", "x");
  const fs::path target = dir_ / "blocker" / "state.json";
  EXPECT_TRUE(write_file_atomic(target, sibling_with_extension(target, "tmp"), "data"));
}

TEST_F(AtomicFileTest, RefusalBeforeRenameLeavesTargetAndRemovesTemp) {
  const fs::path target = dir_ / "plugin.ini";
  write_plain(target, "kept");
  const fs::path temp = sibling_with_suffix(target, ".tmp-write");
  AtomicWriteOptions options;
  bool temp_complete = false;
  options.before_rename = [&] {
    temp_complete = read(temp) == "replacement";
    return std::make_error_code(std::errc::operation_canceled);
  };
  EXPECT_EQ(write_file_atomic(target, temp, "replacement", options), std::errc::operation_canceled);
  EXPECT_TRUE(temp_complete);
  EXPECT_EQ(read(target), "kept");
  EXPECT_FALSE(fs::exists(temp));
}

TEST_F(AtomicFileTest, PiecesAreWrittenInOrder) {
  const fs::path target = dir_ / "hash_cache.json";
  write_plain(target, "old");
  auto produce = [](const PieceWriter& write) {
    for (std::string_view piece : {"{\"a\"", ":", "", "1}"})
      if (const std::error_code ec = write(piece)) return ec;
    return std::error_code{};
  };
  ASSERT_FALSE(write_file_atomic(target, sibling_with_extension(target, "tmp"), produce));
  EXPECT_EQ(read(target), "{\"a\":1}");
}

TEST_F(AtomicFileTest, AProducerErrorLeavesTheTargetAndRemovesTemp) {
  const fs::path target = dir_ / "hash_cache.json";
  write_plain(target, "kept");
  const fs::path temp = sibling_with_extension(target, "tmp");
  auto produce = [](const PieceWriter& write) {
    if (const std::error_code ec = write("half of it")) return ec;
    return std::make_error_code(std::errc::not_enough_memory);
  };
  EXPECT_EQ(write_file_atomic(target, temp, produce), std::errc::not_enough_memory);
  EXPECT_EQ(read(target), "kept");
  EXPECT_FALSE(fs::exists(temp));
}

// Something other than a regular file where the file should be is refused by
// what it is and left alone, whether the write flushes (a rename) or not (an
// exchange, which would otherwise swap a directory into the temp name), and
// no temp file stays behind.
enum class PlaceMaker { directory, fifo, device, link_to_directory, link_to_fifo, link_to_device, dangling_link };

struct NotAFileCase {
  const char* name;
  PlaceMaker maker;
  const char* message;
};
void PrintTo(const NotAFileCase& c, std::ostream* os) { *os << c.name; }

class AtomicFileNotAFileTest : public AtomicFileTest, public ::testing::WithParamInterface<NotAFileCase> {
 protected:
  // Makes what the row puts in place of `target`; false: this machine cannot.
  bool make_place(const fs::path& target) {
    const fs::path aside = dir_ / "aside";
    fs::create_directories(aside);
    switch (GetParam().maker) {
      case PlaceMaker::directory:
        fs::create_directory(target);
        write_plain(target / "inside", "kept");
        return true;
      case PlaceMaker::fifo: return ::mkfifo(target.c_str(), 0644) == 0;
      case PlaceMaker::device: return ::mknod(target.c_str(), S_IFCHR | 0666, ::makedev(1, 3)) == 0;
      case PlaceMaker::link_to_directory:
        fs::create_directory(aside / "folder");
        fs::create_symlink(aside / "folder", target);
        return true;
      case PlaceMaker::link_to_fifo:
        if (::mkfifo((aside / "fifo").c_str(), 0644) != 0) return false;
        fs::create_symlink(aside / "fifo", target);
        return true;
      case PlaceMaker::link_to_device:
        fs::create_symlink("/dev/null", target);
        return true;
      case PlaceMaker::dangling_link:
        fs::create_symlink(aside / "gone", target);
        return true;
    }
    return false;
  }
  // The kind and link of what is at `p`, to show it was not touched.
  static std::string describe(const fs::path& p) {
    struct stat st {};
    if (::lstat(p.c_str(), &st) != 0) return "missing";
    std::string text = std::to_string(st.st_mode) + ":" + std::to_string(st.st_ino);
    if (S_ISLNK(st.st_mode)) text += "->" + fs::read_symlink(p).string();
    return text;
  }
};

TEST_P(AtomicFileNotAFileTest, IsRefusedByWhatItIsAndLeftAlone) {
  const fs::path target = dir_ / "hash_cache.json";
  if (!make_place(target)) {
    GTEST_SKIP() << "this machine cannot make the node: " << std::strerror(errno);
  }
  const std::string before = describe(target);
  for (const bool flush : {false, true}) {
    const fs::path temp = sibling_with_extension(target, "json.tmp");
    const std::error_code ec = write_file_atomic(target, temp, "{\"entries\":{}}", {.flush = flush});
    ASSERT_TRUE(ec) << "flush=" << flush;
    EXPECT_EQ(&ec.category(), &atomic_write_category());
    EXPECT_EQ(ec.message(), GetParam().message);
    EXPECT_EQ(describe(target), before) << "left alone";
    EXPECT_FALSE(fs::exists(fs::symlink_status(temp))) << "no temp file stays";
  }
  if (GetParam().maker == PlaceMaker::directory) {
    EXPECT_EQ(read(target / "inside"), "kept");
  }
  std::size_t entries = 0;
  for ([[maybe_unused]] const auto& entry : fs::directory_iterator(dir_)) ++entries;
  EXPECT_EQ(entries, 2u) << "only the target and the aside folder";
}

INSTANTIATE_TEST_SUITE_P(
    Places, AtomicFileNotAFileTest,
    ::testing::Values(
        NotAFileCase{"Directory", PlaceMaker::directory, "a directory is where the file should be; left alone"},
        NotAFileCase{"Fifo", PlaceMaker::fifo, "a FIFO is where the file should be; left alone"},
        NotAFileCase{"CharacterDevice", PlaceMaker::device,
                     "a character device is where the file should be; left alone"},
        NotAFileCase{"LinkToDirectory", PlaceMaker::link_to_directory,
                     "a symbolic link to a directory is where the file should be; left alone"},
        NotAFileCase{"LinkToFifo", PlaceMaker::link_to_fifo,
                     "a symbolic link to a FIFO is where the file should be; left alone"},
        NotAFileCase{"LinkToCharacterDevice", PlaceMaker::link_to_device,
                     "a symbolic link to a character device is where the file should be; left alone"},
        NotAFileCase{"DanglingLink", PlaceMaker::dangling_link,
                     "a symbolic link to nothing is where the file should be; left alone"}),
    [](const ::testing::TestParamInfo<NotAFileCase>& info) { return std::string(info.param.name); });

TEST_F(AtomicFileTest, ADirectoryInTheTempFilesPlaceIsNamedAsSuch) {
  const fs::path target = dir_ / "hash_cache.json";
  write_plain(target, "old content\n");
  const fs::path temp = sibling_with_extension(target, "json.tmp");
  fs::create_directory(temp);
  const std::error_code ec = write_file_atomic(target, temp, "new content", {.flush = false});
  EXPECT_EQ(ec.message(), "a directory is where the temporary file should be; left alone");
  EXPECT_EQ(read(target), "old content\n");
  EXPECT_TRUE(fs::is_directory(temp));
}

// A link to a regular file is followed, as editors do: the file it leads to
// is replaced with its own mode, the link stays a link, and no temp file
// stays in either folder.
TEST_F(AtomicFileTest, ALinkToARegularFileReplacesTheFileItLeadsTo) {
  fs::create_directories(dir_ / "real");
  const fs::path real = dir_ / "real" / "settings.ini";
  write_plain(real, "old");
  ASSERT_EQ(::chmod(real.c_str(), 0640), 0);
  const fs::path target = dir_ / "plugin.ini";
  fs::create_symlink(real, target);
  for (const bool flush : {true, false}) {
    const std::string text = flush ? "flushed" : "exchanged";
    ASSERT_FALSE(write_file_atomic(target, sibling_with_suffix(target, ".tmp-write"), text, {.flush = flush}));
    EXPECT_TRUE(fs::is_symlink(target));
    EXPECT_EQ(fs::read_symlink(target), real);
    EXPECT_EQ(read(real), text);
    EXPECT_EQ(mode_of(real), 0640u);
  }
  EXPECT_FALSE(fs::exists(dir_ / "plugin.ini.tmp-write"));
  EXPECT_FALSE(fs::exists(dir_ / "real" / "settings.ini.tmp-write"));
}

// Where a link in the target's place is followed. The target's folder is
// private to this user (a link there is the user's own) or open to others
// (mode 0777: anyone could have planted it). A link in an open folder is
// never followed, wherever it leads. A file outside every folder of the test
// stands for another user's file: a refused write leaves it, its mode and
// the link as they were. Each row runs both ways of resolving beneath an
// open folder (the kernel's openat2, the stack of held folders).
enum class LinkTo {
  file_beside,         // "real.json" in the same folder
  file_in_subfolder,   // "sub/real.json"
  outside_by_path,     // the outside file's absolute path
  outside_by_dotdot,   // "../outside/secret"
  inside_then_out,     // "sub/next", itself a link "../../outside/secret"
  device_inside,       // a character device in the folder
  dangling,            // "gone.json", which does not exist
  open_folder_then_out,  // a private folder's link into an open folder whose link leads out
  through_open_and_back,  // a private folder's link through the open folder and back by ".."
};

struct LinkRuleCase {
  const char* name;
  bool folder_open;   // the target's folder is writable by others
  LinkTo to;
  const char* refusal;  // nullptr: followed
};
void PrintTo(const LinkRuleCase& c, std::ostream* os) { *os << c.name; }

class AtomicFileLinkRuleTest
    : public AtomicFileTest,
      public ::testing::WithParamInterface<std::tuple<LinkRuleCase, detail::Resolution>> {};

TEST_P(AtomicFileLinkRuleTest, FollowsOnlyWhereTheRuleSays) {
  const LinkRuleCase& c = std::get<0>(GetParam());
  if (std::get<1>(GetParam()) == detail::Resolution::kernel_beneath) {
    const test_util::KernelWayHere here = test_util::kernel_way_here();
    if (here.way == test_util::KernelWay::predates_openat2) GTEST_SKIP() << here.message;
    ASSERT_EQ(here.way, test_util::KernelWay::testable) << here.message;
  }
  const detail::ScopedResolution resolution(std::get<1>(GetParam()));
  const fs::path folder = dir_ / "state";
  const fs::path outside = dir_ / "outside" / "secret";
  const fs::path open_folder = dir_ / "open";
  fs::create_directories(folder / "sub");
  fs::create_directories(outside.parent_path());
  fs::create_directories(open_folder);
  ASSERT_EQ(::chmod(folder.c_str(), c.folder_open ? 0777 : 0700), 0);
  ASSERT_EQ(::chmod(open_folder.c_str(), 0777), 0);
  write_plain(outside, "another user's file\n");
  ASSERT_EQ(::chmod(outside.c_str(), 0600), 0);
  write_plain(folder / "real.json", "old beside");
  write_plain(folder / "sub" / "real.json", "old below");
  const fs::path target = folder / "hash_cache.json";
  fs::path followed;  // the file a followed link replaces
  switch (c.to) {
    case LinkTo::file_beside:
      fs::create_symlink("real.json", target);
      followed = folder / "real.json";
      break;
    case LinkTo::file_in_subfolder:
      fs::create_symlink("sub/real.json", target);
      followed = folder / "sub" / "real.json";
      break;
    case LinkTo::outside_by_path:
      fs::create_symlink(outside, target);
      followed = outside;
      break;
    case LinkTo::outside_by_dotdot:
      fs::create_symlink("../outside/secret", target);
      break;
    case LinkTo::inside_then_out:
      fs::create_symlink("../../outside/secret", folder / "sub" / "next");
      fs::create_symlink("sub/next", target);
      break;
    case LinkTo::device_inside:
      if (::mknod((folder / "null").c_str(), S_IFCHR | 0666, ::makedev(1, 3)) != 0)
        GTEST_SKIP() << "this machine cannot make the node: " << std::strerror(errno);
      fs::create_symlink("null", target);
      break;
    case LinkTo::dangling:
      fs::create_symlink("gone.json", target);
      break;
    case LinkTo::open_folder_then_out:
      fs::create_symlink(outside, open_folder / "planted");
      fs::create_symlink(open_folder / "planted", target);
      break;
    case LinkTo::through_open_and_back:
      fs::create_directories(open_folder / "in");
      write_plain(open_folder / "kept.json", "old in the open folder");
      fs::create_symlink(open_folder / "in" / ".." / "kept.json", target);
      followed = open_folder / "kept.json";
      break;
  }
  const std::string link_text = fs::read_symlink(target).string();
  const std::error_code ec = write_file_atomic(target, sibling_with_extension(target, "json.tmp"), "{}\n");
  if (c.refusal == nullptr) {
    ASSERT_FALSE(ec) << ec.message();
    EXPECT_EQ(read(followed), "{}\n");
  } else {
    ASSERT_TRUE(ec);
    EXPECT_EQ(&ec.category(), &atomic_write_category());
    EXPECT_EQ(ec.message(), c.refusal);
    EXPECT_EQ(read(outside), "another user's file\n");
    EXPECT_EQ(mode_of(outside), 0600u);
    EXPECT_EQ(read(folder / "real.json"), "old beside");
  }
  EXPECT_EQ(fs::read_symlink(target).string(), link_text) << "the link stays as it was";
  for (const fs::path& place : {folder, folder / "sub", outside.parent_path(), open_folder})
    for (const auto& entry : fs::directory_iterator(place))
      EXPECT_FALSE(entry.path().string().ends_with(".tmp")) << entry.path() << " left behind";
}

constexpr const char* kLinkInOpenFolder =
    "a symbolic link in a folder that other users may change is where the file should be; left alone";

INSTANTIATE_TEST_SUITE_P(
    Links, AtomicFileLinkRuleTest,
    ::testing::Combine(
        ::testing::Values(
            LinkRuleCase{"PrivateFolderLinkBesideIsFollowed", false, LinkTo::file_beside, nullptr},
            LinkRuleCase{"PrivateFolderLinkIntoASubfolderIsFollowed", false, LinkTo::file_in_subfolder, nullptr},
            LinkRuleCase{"PrivateFolderLinkOutIsTheUsersOwnAndFollowed", false, LinkTo::outside_by_path, nullptr},
            LinkRuleCase{"OpenFolderLinkBesideIsRefused", true, LinkTo::file_beside, kLinkInOpenFolder},
            LinkRuleCase{"OpenFolderLinkIntoASubfolderIsRefused", true, LinkTo::file_in_subfolder, kLinkInOpenFolder},
            LinkRuleCase{"OpenFolderLinkOutByPathIsRefused", true, LinkTo::outside_by_path, kLinkInOpenFolder},
            LinkRuleCase{"OpenFolderLinkOutByDotDotIsRefused", true, LinkTo::outside_by_dotdot, kLinkInOpenFolder},
            LinkRuleCase{"OpenFolderLinkInsideThenOutIsRefused", true, LinkTo::inside_then_out, kLinkInOpenFolder},
            LinkRuleCase{"OpenFolderLinkToADeviceIsRefused", true, LinkTo::device_inside, kLinkInOpenFolder},
            LinkRuleCase{"OpenFolderDanglingLinkIsRefused", true, LinkTo::dangling, kLinkInOpenFolder},
            LinkRuleCase{"PrivateFolderLinkIntoAnOpenFolderWhoseLinkLeavesIsRefused", false,
                         LinkTo::open_folder_then_out, kLinkInOpenFolder},
            LinkRuleCase{"PrivateFolderLinkThroughAnOpenFolderAndBackIsFollowed", false,
                         LinkTo::through_open_and_back, nullptr}),
        ::testing::Values(detail::Resolution::kernel_beneath, detail::Resolution::folder_stack)),
    [](const auto& info) {
      return std::string(std::get<0>(info.param).name) +
             (std::get<1>(info.param) == detail::Resolution::kernel_beneath ? "_Kernel" : "_FolderStack");
    });

// A regular file at the temp file's name in a folder others may write may be
// a hard link to another user's file: it is replaced, never written through.
TEST_F(AtomicFileTest, AStaleTempThatIsAHardLinkLeavesTheFileItSharesAlone) {
  const fs::path folder = dir_ / "state";
  fs::create_directories(folder);
  ASSERT_EQ(::chmod(folder.c_str(), 0777), 0);
  const fs::path other = dir_ / "other";
  write_plain(other, "another user's file\n");
  const fs::path target = folder / "connector_generation";
  const fs::path temp = sibling_with_suffix(target, ".tmp");
  ASSERT_EQ(::link(other.c_str(), temp.c_str()), 0);
  ASSERT_FALSE(write_file_atomic(target, temp, "7\n"));
  EXPECT_EQ(read(target), "7\n");
  EXPECT_EQ(read(other), "another user's file\n");
  EXPECT_FALSE(fs::exists(temp));
}

TEST(AtomicFileNames, SiblingNames) {
  EXPECT_EQ(sibling_with_suffix("/c/plugin.fpp-lumenweft", ".tmp-write"), fs::path("/c/plugin.fpp-lumenweft.tmp-write"));
  EXPECT_EQ(sibling_with_extension("/s/hash_cache.json", "tmp"), fs::path("/s/hash_cache.tmp"));
  EXPECT_EQ(sibling_with_extension("/s/hash_cache.json", "json.tmp"), fs::path("/s/hash_cache.json.tmp"));
}

}  // namespace
}  // namespace lw::core
