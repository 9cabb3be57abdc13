/*
 * Pins how stored paths written on any platform are split into segments and compared. Table cases
 * feed parse_stored_path and check the rooted flag, the segment texts and each segment's plain
 * flag together, so order and count matter too. The last test checks same_stored_path on pairs of
 * spellings.
 */
#include "lw/multisync/stored_path.hpp"

#include <gtest/gtest.h>

namespace lw::multisync {
namespace {

struct StoredPathCase {
  const char* name;
  std::string text;
  bool rooted;
  std::vector<std::pair<std::string, bool>> segments;  // text, plain
};
void PrintTo(const StoredPathCase& c, std::ostream* os) { *os << c.name; }
class StoredPathTest : public ::testing::TestWithParam<StoredPathCase> {};

TEST_P(StoredPathTest, Splits) {
  const StoredPathCase& c = GetParam();
  const StoredPath p = parse_stored_path(c.text);
  EXPECT_EQ(p.rooted, c.rooted);
  std::vector<std::pair<std::string, bool>> got;
  for (const StoredSegment& s : p.segments) got.emplace_back(std::string(s.text), s.plain);
  EXPECT_EQ(got, c.segments);
}

// Not plain are "..", a first segment starting with a drive ("C:", "c:Show") and the server and
// share of a UNC path; "1:2.mp3" in second place stays plain. Empty and "." segments vanish, so
// "a//b\\.\c" gives a, b, c, and "/\/" is rooted with no segments.
INSTANTIATE_TEST_SUITE_P(
    StoredPath, StoredPathTest,
    ::testing::Values(
        StoredPathCase{"WindowsDrive", "C:\\Users\\Old\\Song.mp3", false,
             {{"C:", false}, {"Users", true}, {"Old", true}, {"Song.mp3", true}}},
        StoredPathCase{"DriveRelative", "c:Show/Song.mp3", false, {{"c:Show", false}, {"Song.mp3", true}}},
        StoredPathCase{"UncShare", "\\\\server\\share\\Show\\a.mp3", true,
             {{"server", false}, {"share", false}, {"Show", true}, {"a.mp3", true}}},
        StoredPathCase{"PosixAbsolute", "/home/show/a.mp3", true, {{"home", true}, {"show", true}, {"a.mp3", true}}},
        StoredPathCase{"MixedAndDoubled", "a//b\\\\.\\c", false, {{"a", true}, {"b", true}, {"c", true}}},
        StoredPathCase{"DotDotKeptNotPlain", "..\\Audio\\Intro.mp3", false,
             {{"..", false}, {"Audio", true}, {"Intro.mp3", true}}},
        StoredPathCase{"ColonLaterIsPlain", "Show/1:2.mp3", false, {{"Show", true}, {"1:2.mp3", true}}},
        StoredPathCase{"OnlySeparators", "/\\/", true, {}},
        StoredPathCase{"Empty", "", false, {}}),
    [](const auto& info) { return std::string(info.param.name); });

// Doubled separators, "." and a trailing separator do not count, but a leading root, letter case
// and an extra segment do.
TEST(StoredPath, SameIgnoresSeparatorKindAndRepeats) {
  EXPECT_TRUE(same_stored_path("C:\\Show\\a.mp3", "C:/Show//a.mp3"));
  EXPECT_TRUE(same_stored_path("/show/./a.mp3", "/show/a.mp3/"));
  EXPECT_FALSE(same_stored_path("/show/a.mp3", "show/a.mp3"));
  EXPECT_FALSE(same_stored_path("/show/a.mp3", "/Show/a.mp3"));
  EXPECT_FALSE(same_stored_path("/show/a.mp3", "/show/a.mp3/b"));
}

}  // namespace
}  // namespace lw::multisync
