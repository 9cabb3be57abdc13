#include "lw/media/hash.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <future>
#include <string>
#include <utility>
#include <vector>

#include "listing.hpp"
#include "media_test_util.hpp"

namespace lw::media {
namespace {

using namespace testing;
using namespace std::chrono_literals;

TEST(Sha256File, RegularFileIsHashedWhole) {
  TempDir dir;
  write_file(dir.path() / "a.mp3", "abc");
  const HashResult result = sha256_file(dir.path() / "a.mp3", nullptr);
  const auto* hashed = std::get_if<Hashed>(&result);
  ASSERT_TRUE(hashed);
  EXPECT_EQ(hashed->hex, "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(hashed->bytes, 3u);
}

// Each thread reads every file into one buffer of its own: a file hashed
// after a longer one must not see the longer one's bytes, and threads that
// hash at once must not share a buffer.
TEST(Sha256File, BufferKeptPerThreadHoldsNothingOfTheLastFile) {
  TempDir dir;
  write_file(dir.path() / "long.mp3", std::string(262145, 'x'));  // one block and one byte
  write_file(dir.path() / "longer.mp3", std::string(700000, 'y'));
  write_file(dir.path() / "abc.mp3", "abc");
  write_file(dir.path() / "empty.mp3", "");
  const std::vector<std::pair<std::string, std::string>> want{
      {"long.mp3", "9408817bc040328d1c403ff97e94cea3dfd3a361b2fb7ecc7af75ff3a5157139"},
      {"abc.mp3", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"longer.mp3", "296daca9ec09f10874862ff4c9a32b21859115f08a039a4ca56ba7dc20280d00"},
      {"empty.mp3", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
  };
  auto hash_all = [&] {
    std::vector<std::string> got;
    for (int round = 0; round < 20; ++round)
      for (const auto& [name, digest] : want) {
        const HashResult result = sha256_file(dir.path() / name, nullptr);
        const auto* hashed = std::get_if<Hashed>(&result);
        got.push_back(hashed ? hashed->hex : "failed");
      }
    return got;
  };
  std::vector<std::string> expected;
  for (int round = 0; round < 20; ++round)
    for (const auto& [name, digest] : want) expected.push_back(digest);
  auto other = std::async(std::launch::async, hash_all);
  EXPECT_EQ(hash_all(), expected);
  EXPECT_EQ(other.get(), expected);
}

// A FIFO with no writer would block open() for good; the scan lock would then
// hold every later scan behind it.
TEST(Sha256File, FifoFailsAtOnceInsteadOfWaitingForAWriter) {
  TempDir dir;
  const fs::path fifo = dir.path() / "song.mp3";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  auto pending = std::async(std::launch::async, [&] { return sha256_file(fifo, nullptr); });
  if (pending.wait_for(5s) != std::future_status::ready) {
    ADD_FAILURE() << "sha256_file blocked on a FIFO";
    const int writer = ::open(fifo.c_str(), O_WRONLY);  // lets the blocked reader go
    ::close(writer);
  }
  const HashResult result = pending.get();
  const auto* failed = std::get_if<HashFailed>(&result);
  ASSERT_TRUE(failed);
  EXPECT_EQ(failed->error.message(), "not a regular file");
}

// A character device never ends: hashing it would read forever.
TEST(Sha256File, DeviceFailsInsteadOfReadingForever) {
  int reads = 0;
  const HashResult result = sha256_file("/dev/zero", [&] { return ++reads > 64; });
  const auto* failed = std::get_if<HashFailed>(&result);
  ASSERT_TRUE(failed) << "read " << reads << " blocks of /dev/zero";
  EXPECT_EQ(failed->error.message(), "not a regular file");
}

TEST(Sha256File, MissingFileReportsTheSystemError) {
  TempDir dir;
  const HashResult result = sha256_file(dir.path() / "none.mp3", nullptr);
  const auto* failed = std::get_if<HashFailed>(&result);
  ASSERT_TRUE(failed);
  EXPECT_EQ(failed->error, std::error_code(ENOENT, std::system_category()));
}

// A directory reader that hands out the real entries, then fails with EIO
// after `good` of them, as a failing disk or a dropped network share does.
int g_entries_left = 0;
dirent* failing_read_dir(DIR* dir) {
  if (g_entries_left-- <= 0) {
    errno = EIO;
    return nullptr;
  }
  return ::readdir(dir);
}

TEST(MediaFolderListing, FailurePartWayIsUnreadableNotAShortList) {
  TempDir dir;
  for (int i = 0; i < 6; ++i) write_file(dir.path() / ("f" + std::to_string(i) + ".mp3"), "x");
  g_entries_left = 3;
  const auto failed = detail::list_media_dir(dir.path(), failing_read_dir);
  const auto* unreadable = std::get_if<detail::Unreadable>(&failed);
  ASSERT_TRUE(unreadable);
  EXPECT_EQ(unreadable->error, std::error_code(EIO, std::system_category()));

  const auto whole = detail::list_media_dir(dir.path());
  const auto* listed = std::get_if<detail::Listed>(&whole);
  ASSERT_TRUE(listed);
  EXPECT_EQ(listed->files.size(), 6u);
}

}  // namespace
}  // namespace lw::media
