// Files whose size or time passes what 32 bits hold, on every target: on
// armhf (32-bit long, size_t, off_t and time_t) a media file over 2 GiB is
// listed with its exact size, and a time that the system cannot give in its
// own time_t is reported, not dropped.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <ctime>
#include <string>

#include <gtest/gtest.h>

#include "listing.hpp"
#include "lw/core/virtual_time.hpp"
#include "lw/log/capture.hpp"
#include "lw/media/index.hpp"
#include "media_test_util.hpp"

namespace lw::media {
namespace {

using namespace testing;

// A sparse file of `size` bytes (no blocks written: a tmpfs TMPDIR holds it).
void sparse_file(const fs::path& p, std::uint64_t size) {
  fs::create_directories(p.parent_path());
  const int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  ASSERT_GE(fd, 0) << p;
  ASSERT_EQ(::ftruncate(fd, off_t(size)), 0) << "errno " << errno;
  ::close(fd);
}

struct WideSizeCase {
  const char* name;
  std::uint64_t size;
};
void PrintTo(const WideSizeCase& c, std::ostream* os) { *os << c.name; }

class WideSizeTest : public ::testing::TestWithParam<WideSizeCase> {};

TEST_P(WideSizeTest, ListedWithItsExactSize) {
  TempDir dir;
  const fs::path video = dir.path() / "show.mp4";
  sparse_file(video, GetParam().size);
  write_file(dir.path() / "small.mp3", "abc");

  const detail::FolderListing listing = detail::list_media_dir(dir.path());
  const auto* listed = std::get_if<detail::Listed>(&listing);
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->files.size(), 2u);
  for (const detail::ListedFile& file : listed->files) {
    const std::string_view name = listed->seen[file.name];
    EXPECT_EQ(file.stat.size, name == "show.mp4" ? GetParam().size : 3u) << name;
  }
  EXPECT_TRUE(listed->time_out_of_range.empty());

  const auto stat = stat_media_file(video);
  ASSERT_TRUE(stat);
  EXPECT_EQ(stat->size, GetParam().size);
}

INSTANTIATE_TEST_SUITE_P(Media, WideSizeTest,
                         ::testing::Values(WideSizeCase{"LargestSigned32", (std::uint64_t(1) << 31) - 1},
                                           WideSizeCase{"TwoGiB", std::uint64_t(1) << 31},
                                           WideSizeCase{"ThreeGiB", std::uint64_t(3) << 30},
                                           WideSizeCase{"FourGiB", std::uint64_t(1) << 32},
                                           WideSizeCase{"FourGiBAndOne", (std::uint64_t(1) << 32) + 1}),
                         [](const auto& info) { return std::string(info.param.name); });

// 2038-01-19T03:14:08Z, one second past the largest 32-bit time_t.
constexpr std::int64_t kPast2038 = std::int64_t(1) << 31;
constexpr std::int64_t kSettled = 1'700'000'000;

TEST(WideTime, AFileDatedPast2038IsListedOrSaidToBeUnreadable) {
  TempDir dir;
  const fs::path music = dir.path() / "music";
  write_file(music / "late.mp3", "late");
  write_file(music / "early.mp3", "early");
  set_mtime(music / "early.mp3", kSettled);
  set_mtime(music / "late.mp3", kPast2038);
  core::VirtualTime time(core::WallTime(std::chrono::seconds(kPast2038 + 3600)));
  MediaIndex index(dir.path() / "hash_cache.json", time);

  log::ScopedCapture capture;
  const ScanOutcome first = index.scan_media_dirs({music}, {});
  const ScanOutcome second = index.scan_media_dirs({music}, {});
  if constexpr (sizeof(std::time_t) >= 8) {
    ASSERT_EQ(first.files.size(), 2u);
    EXPECT_TRUE(index.media_problems_snapshot().empty());
    const auto stat = stat_media_file(music / "late.mp3");
    ASSERT_TRUE(stat);
    EXPECT_EQ(stat->mod_time, "unix:2147483648.000000000");
  } else {
    // The system's stat cannot give this time: the file is left out, said
    // once, and stands on the problem board while it stays so.
    ASSERT_EQ(first.files.size(), 1u);
    EXPECT_EQ(first.files[0].name, "early.mp3");
    EXPECT_EQ(second.files.size(), 1u);
    const auto problems = index.media_problems_snapshot();
    ASSERT_EQ(problems.size(), 1u);
    EXPECT_EQ(problems[0].file_name, "late.mp3");
    EXPECT_EQ(problems[0].error,
              "its modification time lies outside the years 1901 to 2038, which this system's 32-bit time cannot "
              "hold");
    EXPECT_EQ(capture.count("media file left out: its time does not fit a 32-bit time"), 1u);

    // Dated back into range, it is hashed and listed, and the problem goes.
    set_mtime(music / "late.mp3", kSettled);
    const ScanOutcome third = index.scan_media_dirs({music}, {});
    EXPECT_EQ(third.files.size(), 2u);
    EXPECT_TRUE(index.media_problems_snapshot().empty());
  }
}

}  // namespace
}  // namespace lw::media
