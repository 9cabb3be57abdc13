#include "lw/core/atomic_file.hpp"

#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

namespace lw::core {
namespace {

namespace fs = std::filesystem;

class AtomicFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("lw-atomic-" + std::to_string(::getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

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

  fs::path dir_;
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

TEST(AtomicFileNames, SiblingNames) {
  EXPECT_EQ(sibling_with_suffix("/c/plugin.fpp-lumenweft", ".tmp-write"), fs::path("/c/plugin.fpp-lumenweft.tmp-write"));
  EXPECT_EQ(sibling_with_extension("/s/hash_cache.json", "tmp"), fs::path("/s/hash_cache.tmp"));
  EXPECT_EQ(sibling_with_extension("/s/hash_cache.json", "json.tmp"), fs::path("/s/hash_cache.json.tmp"));
}

}  // namespace
}  // namespace lw::core
