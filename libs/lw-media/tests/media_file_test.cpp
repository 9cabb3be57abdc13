/*
 * Checks the media file record and the helpers around it. Tables of cases drive the name tests and
 * the ways a record keeps its two hash texts; the rest work on literal values or on files in a
 * temp folder. Those cover modification times as text, file stats, path comparison, and SHA-256
 * hashing with its three outcomes: a digest, a failure or a cancel.
 */
#include "lw/media/media_file.hpp"

#include <optional>

#include "lw/media/hash.hpp"
#include "media_test_util.hpp"

namespace lw::media {
namespace {

using namespace testing;

struct NameCase {
  const char* name;
  const char* path;
  bool media, audio;
};
// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of the
// case type; without it a failure would print the raw bytes of the struct.
void PrintTo(const NameCase& c, std::ostream* os) { *os << c.name; }
class NameTest : public ::testing::TestWithParam<NameCase> {};

TEST_P(NameTest, MediaAndAudioTests) {
  // The two answers are independent: a hidden file or a name that is not valid UTF-8 still counts
  // as audio by its extension, but is not media.
  EXPECT_EQ(is_media_file(GetParam().path), GetParam().media);
  EXPECT_EQ(is_audio_file(GetParam().path), GetParam().audio);
}

// Case names become part of the test names, so they must be unique and hold only letters, digits
// and underscores. In the last path the dot ends the \xff escape, which would otherwise take in
// any hex digits after it.
INSTANTIATE_TEST_SUITE_P(Media, NameTest,
                         ::testing::Values(NameCase{"UpperCaseMp3", "/m/Song.MP3", true, true},
                                           NameCase{"Flac", "/m/Track.FLAC", true, true},
                                           NameCase{"VideoIsMediaNotAudio", "/m/clip.mp4", true, false},
                                           NameCase{"HiddenFile", "/m/.song.mp3", false, true},
                                           NameCase{"Mp2IsNotMedia", "/m/song.mp2", false, false},
                                           NameCase{"M4vIsNotMedia", "/m/a.m4v", false, false},
                                           NameCase{"NoExtension", "/m/mp3", false, false},
                                           NameCase{"TrailingDot", "/m/song.", false, false},
                                           NameCase{"InvalidUtf8Name", "/m/s\xff.mp3", false, true}),
                         [](const auto& info) { return std::string(info.param.name); });

// The texts a record gives back are the texts it was made from, whichever
// way it keeps them.
struct HashesCase {
  const char* name;
  std::string hash, full_hash;
  // Expected to be true when the id is the first 24 characters of a lowercase 64-digit digest, or
  // when both texts are empty; a 12-character id, uppercase digits or free text give false.
  bool inline_text;
};
void PrintTo(const HashesCase& c, std::ostream* os) { *os << c.name; }
class HashesTest : public ::testing::TestWithParam<HashesCase> {};

// The SHA-256 of "abc", the same digest that the file hashing test below expects.
const std::string kHashesDigest = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";

TEST_P(HashesTest, GivesBackItsTexts) {
  const HashesCase& c = GetParam();
  const MediaFile file(c.hash, c.full_hash, "a.mp3", "/m/a.mp3", 3);
  EXPECT_EQ(file.hash(), c.hash);
  EXPECT_EQ(file.full_hash(), c.full_hash);
  EXPECT_EQ(file.hashes.inline_text(), c.inline_text);
  // A copy owns its texts: it outlives the record it was copied from.
  std::optional<MediaFile> source(file);
  // Copy construction and copy assignment are both taken while the source lives, then read after
  // it is destroyed; a copy that only pointed at the source's text would dangle.
  MediaFile copy(*source);
  MediaFile assigned;
  assigned = *source;
  source.reset();
  EXPECT_EQ(copy.hash(), c.hash);
  EXPECT_EQ(copy.full_hash(), c.full_hash);
  EXPECT_EQ(assigned, file);
  // `copy` is not read again after this, since a moved-from record promises no particular content.
  MediaFile moved(std::move(copy));
  EXPECT_EQ(moved.full_hash(), c.full_hash);
}

INSTANTIATE_TEST_SUITE_P(
    Media, HashesTest,
    ::testing::Values(HashesCase{"DigestAndItsId", kHashesDigest.substr(0, 24), kHashesDigest, true},
                      HashesCase{"IdNotThePrefix", "0123456789abcdef01234567", kHashesDigest, false},
                      HashesCase{"ShortId", kHashesDigest.substr(0, 12), kHashesDigest, false},
                      HashesCase{"UppercaseDigest", "BA7816BF8F01CFEA414140DE",
                                 "BA7816BF8F01CFEA414140DE5DAE2223B00361A396177A9CB410FF61F20015AD", false},
                      HashesCase{"HandWrittenTexts", "id-a", "full", false},
                      HashesCase{"Empty", "", "", true}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(MediaFileRecord, EmptyUntilGivenHashes) {
  const MediaFile empty;
  EXPECT_EQ(empty.hash(), "");
  EXPECT_EQ(empty.full_hash(), "");
  EXPECT_EQ(empty, MediaFile("", "", "", "", 0));
  // Name, path and size agree here, so only the hashes can make the two records differ.
  EXPECT_NE(empty, MediaFile(kHashesDigest.substr(0, 24), kHashesDigest, "", "", 0));
}

TEST(ModTime, TextForms) {
  using std::chrono::nanoseconds;
  // 12'000'000'034 ns is 12 s and 34 ns; the fraction is padded with zeros to nine digits.
  EXPECT_EQ(format_mod_time(core::WallTime(nanoseconds(12'000'000'034))), "unix:12.000000034");
  EXPECT_EQ(format_mod_time(core::WallTime{}), "unix:0.000000000");
  // A time before the epoch gives this short fixed text, which stays distinct from the nine-digit
  // text of the epoch itself.
  EXPECT_EQ(format_mod_time(core::WallTime(nanoseconds(-1))), "unix:0.0");
}

TEST(StatMediaFile, RegularFilesOnlyWithNanosecondTimes) {
  TempDir dir;
  write_file(dir.path() / "a.mp3", "abc");
  set_mtime(dir.path() / "a.mp3", 1700000000, 5);
  const auto stat = stat_media_file(dir.path() / "a.mp3");
  ASSERT_TRUE(stat);
  EXPECT_EQ(stat->mod_time, "unix:1700000000.000000005");
  EXPECT_EQ(stat->size, 3u);
  // A directory with a media extension is refused by its type, not by its name.
  fs::create_directory(dir.path() / "x.mp3");
  EXPECT_FALSE(stat_media_file(dir.path() / "x.mp3"));
  EXPECT_FALSE(stat_media_file(dir.path() / "missing.mp3"));
}

TEST(SamePath, ComponentWise) {
  EXPECT_TRUE(same_path("/m//music/", "/m/music"));
  EXPECT_TRUE(same_path("/m/./music", "/m/music"));
  EXPECT_FALSE(same_path("/m/music", "/m/Music"));
  EXPECT_FALSE(same_path("m/music", "/m/music"));
}

TEST(Sha256File, DigestsAndByteCounts) {
  TempDir dir;
  write_file(dir.path() / "empty", "");
  write_file(dir.path() / "abc", "abc");
  // std::get throws if the result holds another alternative, so a failed hash fails the test here.
  const auto empty = std::get<Hashed>(sha256_file(dir.path() / "empty", nullptr));
  EXPECT_EQ(empty.hex, "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(empty.bytes, 0u);
  const auto abc = std::get<Hashed>(sha256_file(dir.path() / "abc", nullptr));
  EXPECT_EQ(abc.hex, "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(abc.bytes, 3u);
  EXPECT_TRUE(std::holds_alternative<HashFailed>(sha256_file(dir.path() / "missing", nullptr)));
}

TEST(Sha256File, CancelIsAskedBeforeEveryRead) {
  TempDir dir;
  // One full block and 10 bytes more, so that the read loop has to go past its first block.
  write_file(dir.path() / "big", std::string(kHashBlockBytes + 10, 'x'));
  int asked = 0;
  const auto result = sha256_file(dir.path() / "big", [&] { return ++asked > 100; });
  ASSERT_TRUE(std::holds_alternative<Hashed>(result));
  EXPECT_EQ(std::get<Hashed>(result).bytes, kHashBlockBytes + 10);
  EXPECT_EQ(asked, 3);  // two blocks with data, then the empty read
  asked = 0;
  // The first ask lets one block be read and the second stops the work; the outcome is a cancel,
  // with no digest of the part already read.
  EXPECT_TRUE(std::holds_alternative<HashCancelled>(sha256_file(dir.path() / "big", [&] { return ++asked == 2; })));
}

}  // namespace
}  // namespace lw::media
