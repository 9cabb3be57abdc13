/*
 * Feeds handmade FSEQ files to read_fseq_media_name and checks the media name, the absence of one,
 * or the error it gives. Each table case builds its bytes with FseqBuilder, the test body writes
 * them to a temporary file, and the outcome is compared with a Want. The builder can make offset
 * and length fields disagree with the real layout, which is how several of the broken files are
 * made. Two tests outside the table cover a missing file and paths that are not regular files.
 */
#include "lw/multisync/fseq.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <functional>

#include <gtest/gtest.h>

#include "fseq_builder.hpp"
#include "lw/test_support/temp_dir.hpp"

namespace lw::multisync {
namespace {

using test::ed_payload;
using test::FseqBuilder;
using test::VarHeader;
using Kind = FseqError::Kind;

// Describes three outcomes: a name, a readable file that names no media (both optionals empty), or
// an error. When error is set, name is not looked at.
struct Want {
  std::optional<std::string> name;
  std::optional<Kind> error;
  std::string error_text;  // checked when not empty
};
Want named(std::string n) { return {std::move(n), std::nullopt, {}}; }
Want no_name() { return {}; }
Want failed(Kind k, std::string text = {}) { return {std::nullopt, k, std::move(text)}; }

struct Case {
  const char* name;
  std::function<std::string()> bytes;
  Want want;
};
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

FseqBuilder with(std::vector<VarHeader> headers) {
  FseqBuilder b;
  b.headers = std::move(headers);
  return b;
}
// Changes just the version bytes. The builder uses the version 1 layout for major 1 and the
// version 2 layout for everything else, so 3.0 and 0.5 are otherwise well-formed version 2 files.
std::string version(std::uint8_t major, std::uint8_t minor) {
  FseqBuilder b;
  b.major = major;
  b.minor = minor;
  return b.bytes();
}
// Without variable headers the real channel data starts at 32, the size of the fixed header, and
// an unset data leaves that value in the file. offsets(32, 28) thus places the data ahead of the
// variable headers.
std::string offsets(std::uint16_t var, std::optional<std::uint16_t> data = std::nullopt) {
  FseqBuilder b;
  b.var_offset = var;
  b.data_offset = data;
  return b.bytes();
}

class FseqReadTest : public ::testing::TestWithParam<Case> {};

TEST_P(FseqReadTest, Reads) {
  const Case& c = GetParam();
  test_support::TempDir dir;
  const auto path = dir.path() / "x.fseq";
  std::ofstream(path, std::ios::binary) << c.bytes();

  const auto got = read_fseq_media_name(path);
  if (c.want.error) {
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().kind, *c.want.error) << got.error().text;
    if (!c.want.error_text.empty()) {
      EXPECT_EQ(got.error().text, c.want.error_text);
    }
  } else {
    ASSERT_TRUE(got.has_value()) << got.error().text;
    // The value is itself optional, so a file without a name passes here as an empty value, not as
    // an error.
    EXPECT_EQ(*got, c.want.name);
  }
}

const std::string kSong = "C:\\Show\\Audio\\Song.mp3";

INSTANTIATE_TEST_SUITE_P(
    Fseq, FseqReadTest,
    ::testing::Values(
        Case{"Version2Mf", [] { return test::fseq_naming(kSong).bytes(); }, named(kSong)},
        Case{"Version1FseqMagic",
             [] {
               // In version 1 the fixed header has 28 bytes, so the variable headers begin there
               // and not at 32.
               FseqBuilder b = test::fseq_naming(kSong);
               b.major = 1;
               b.magic = "FSEQ";
               return b.bytes();
             },
             named(kSong)},
        Case{"Version2WithTablesAndPadding",
             [] {
               // Three compression blocks and two sparse ranges make the fixed part 32 + 3 * 8 + 2
               // * 6 = 68 bytes, so a scan that started at 32 would run into the tables.
               FseqBuilder b = test::fseq_naming("Song.mp3");
               b.compression_blocks = 3;
               b.sparse_ranges = 2;
               b.padding = 17;
               return b.bytes();
             },
             named("Song.mp3")},
        Case{"TrailingNulsRemoved", [] { return with({{"mf", kSong + std::string(3, '\0')}}).bytes(); },
             named(kSong)},
        Case{"InnerNulKept", [] { return with({{"mf", std::string("a\0b", 3)}}).bytes(); },
             named(std::string("a\0b", 3))},
        Case{"BlanksNotTrimmed", [] { return with({{"mf", " Song.mp3 "}}).bytes(); }, named(" Song.mp3 ")},
        Case{"InvalidUtf8Replaced", [] { return with({{"mf", "S\xffng.mp3"}}).bytes(); }, named("S\uFFFDng.mp3")},
        Case{"NulOnlyMfThenSecondMf",
             [] { return with({{"mf", std::string(4, '\0')}, {"mf", "Second.mp3"}}).bytes(); },
             named("Second.mp3")},
        Case{"OtherCodesSkipped", [] { return with({{"sp", "xLights"}, {"FM", "x"}, {"mf", "A.mp3"}}).bytes(); },
             named("A.mp3")},
        Case{"CodeLetterOrderMatters", [] { return with({{"fm", "A.mp3"}}).bytes(); }, no_name()},
        Case{"NoVariableHeaders", [] { return FseqBuilder{}.bytes(); }, no_name()},
        Case{"ShortHeaderSteppedOverByFour",
             [] {
               // Length 2: the scan moves 4 bytes on and finds the next header there.
               FseqBuilder b = with({{"xx", "", std::uint16_t(2)}, {"mf", "A.mp3"}});
               return b.bytes();
             },
             named("A.mp3")},
        Case{"HeaderPastChannelDataEndsScan",
             [] { return with({{"sp", "ok"}, {"xx", "abc", std::uint16_t(500)}, {"mf", "A.mp3"}}).bytes(); },
             no_name()},
        Case{"EdPointsToName",
             [] {
               // The placeholder gives the header its final size before the offset is taken.
               FseqBuilder b = with({{"ED", ed_payload(0, 9, "ignored")}});
               // Seven characters and two NULs make up the length 9 given in the payload; the NULs
               // are then stripped from the name.
               b.tail = "Far.mp3" + std::string(2, '\0');
               // The fixed header's 32 bytes, 4 + 14 + 7 for this header and 8 * 2 of channel data
               // put the tail at 73. The text after the offset and length does not become part of
               // the name.
               b.headers[0].payload = ed_payload(b.tail_offset(), 9, "ignored");
               return b.bytes();
             },
             named("Far.mp3")},
        Case{"EdBeforeMfWins",
             [] {
               FseqBuilder b = with({{"ED", ed_payload(0, 7)}, {"mf", "Near.mp3"}});
               b.tail = "Far.mp3";
               // Taken with both headers in place, since the mf header moves the tail too: 32 + 18
               // + 12 + 16 = 78. The ED header comes first in the file, so its name is the one
               // returned.
               b.headers[0].payload = ed_payload(b.tail_offset(), 7);
               return b.bytes();
             },
             named("Far.mp3")},
        Case{"EdLengthZeroSkipped",
             [] { return with({{"ED", ed_payload(0, 0)}, {"mf", "A.mp3"}}).bytes(); }, named("A.mp3")},
        Case{"EdLengthTooLargeSkipped",
             [] { return with({{"ED", ed_payload(0, 70000)}, {"mf", "A.mp3"}}).bytes(); }, named("A.mp3")},
        Case{"EdOtherTagSkipped",
             [] {
               // Turns the tag into mx, which is not accepted, so the scan moves on to the mf
               // header.
               std::string p = ed_payload(0, 4);
               p[1] = 'x';
               return with({{"ED", p}, {"mf", "A.mp3"}}).bytes();
             },
             named("A.mp3")},
        Case{"EdShortPayloadSkipped", [] { return with({{"ED", "mf12345"}, {"mf", "A.mp3"}}).bytes(); },
             named("A.mp3")},
        Case{"EdPastEndOfFile",
             [] { return with({{"ED", ed_payload(100000, 10)}, {"mf", "A.mp3"}}).bytes(); },
             failed(Kind::ExtendedMedia, "error reading fseq extended media header: failed to fill whole buffer")},
        Case{"EdHugeOffset",
             [] { return with({{"ED", ed_payload(~std::uint64_t{0}, 10)}}).bytes(); }, failed(Kind::ExtendedMedia)},
        Case{"NineBytes", [] { return FseqBuilder{}.bytes().substr(0, 9); },
             failed(Kind::Io, "error reading fseq header: failed to fill whole buffer")},
        Case{"HeaderBlockCutShort", [] { return test::fseq_naming(kSong).bytes().substr(0, 40); },
             failed(Kind::Io)},
        Case{"BadMagic", [] { return "PSEX" + FseqBuilder{}.bytes().substr(4); },
             failed(Kind::Magic, "invalid fseq file magic: \"PSEX\"")},
        Case{"BadMagicEscaped",
             [] { return std::string("\"\\\n\x01", 4) + FseqBuilder{}.bytes().substr(4); },
             failed(Kind::Magic, "invalid fseq file magic: \"\\\"\\\\\\n\\u{1}\"")},
        Case{"BadMagicInvalidUtf8", [] { return "\xff" "SEQ" + FseqBuilder{}.bytes().substr(4); },
             failed(Kind::Magic, "invalid fseq file magic: \"\uFFFDSEQ\"")},
        Case{"Version3", [] { return version(3, 0); }, failed(Kind::Version, "unrecognized fseq file version: [3.0]")},
        Case{"Version0Minor5", [] { return version(0, 5); }, failed(Kind::Version, "unrecognized fseq file version: [0.5]")},
        Case{"VarOffsetPastData", [] { return offsets(32, 28); }, failed(Kind::HeaderLength, "invalid fseq header length 32 (channel data at 28)")},
        Case{"VarOffsetBelowTen", [] { return offsets(9); }, failed(Kind::HeaderLength, "invalid fseq header length 9 (channel data at 32)")},
        Case{"VarOffsetEqualsData",
             [] {
               FseqBuilder b = with({{"mf", "A.mp3"}});
               // The mf header lies at 32 and takes 9 bytes, so the data starts at 41. With the
               // variable headers also said to start at 41 there is nothing to scan, and that is
               // no error.
               b.var_offset = std::uint16_t(b.real_data_offset());
               return b.bytes();
             },
             no_name()}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Fseq, MissingFileIsIo) {
  test_support::TempDir dir;
  const auto got = read_fseq_media_name(dir.path() / "none.fseq");
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().kind, Kind::Io);
  EXPECT_EQ(got.error().text, "error reading fseq header: No such file or directory");
}

TEST(Fseq, FolderAndFifoAreIoWithoutWaiting) {
  test_support::TempDir dir;
  // No process opens the pipe for writing, so a plain blocking open for reading would wait forever
  // and hang the test.
  ASSERT_EQ(::mkfifo((dir.path() / "pipe.fseq").c_str(), 0600), 0);
  for (const char* name : {"pipe.fseq", "."}) {
    const auto got = read_fseq_media_name(dir.path() / name);
    ASSERT_FALSE(got.has_value()) << name;
    EXPECT_EQ(got.error().kind, Kind::Io) << name;
  }
}

}  // namespace
}  // namespace lw::multisync
