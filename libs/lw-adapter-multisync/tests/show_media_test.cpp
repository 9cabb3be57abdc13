/*
 * Checks how a stored path is cut down to a bare file name, when two show media lists count as
 * equal, and when a new list reaches a watcher. The last part rests on the second: a list that
 * differs from the held one only in the spelling of its paths is not published, so the receiver
 * sees no change.
 */
#include "lw/multisync/show_media.hpp"

#include <gtest/gtest.h>

namespace lw::multisync {
namespace {

struct MediaNameCase {
  const char* name;
  std::string input, want;
};
// GoogleTest finds this by argument-dependent lookup and prints the row's name in place of its raw
// bytes.
void PrintTo(const MediaNameCase& c, std::ostream* os) { *os << c.name; }
class BaseFileNameTest : public ::testing::TestWithParam<MediaNameCase> {};

TEST_P(BaseFileNameTest, Reduces) { EXPECT_EQ(base_file_name(GetParam().input), GetParam().want); }

// The order of the steps shows in BackslashThenBlank: trimming blanks first would leave "songs\",
// which reduces to "songs" as TrailingSeparator does. The expected empty result means the cut at
// the last separator comes before the trim.
INSTANTIATE_TEST_SUITE_P(
    ShowMedia, BaseFileNameTest,
    ::testing::Values(MediaNameCase{"WindowsPath", "C:\\Users\\show\\Audio\\Jingle.mp3", "Jingle.mp3"},
                      MediaNameCase{"TrailingSeparator", "/home/show/songs/", "songs"},
                      MediaNameCase{"MixedSeparators", "a/b\\c.fseq", "c.fseq"},
                      MediaNameCase{"BlanksAround", "  Song.mp3 \t", "Song.mp3"},
                      MediaNameCase{"UnicodeBlanks", "\u3000Song.mp3\u00A0", "Song.mp3"},
                      MediaNameCase{"BackslashThenBlank", "songs\\ ", ""},
                      MediaNameCase{"Empty", "", ""},
                      MediaNameCase{"OnlySeparators", "//\\\\", ""}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ShowMedia, SameListComparesPathsByComponent) {
  const ShowMediaList a{{"a.mp3", "/show//audio/a.mp3"}, {"b.mp3", "/show/b.mp3"}};
  ShowMediaList b{{"a.mp3", "/show/audio/a.mp3"}, {"b.mp3", "\\show\\b.mp3"}};
  EXPECT_TRUE(same_show_media(a, b));
  std::swap(b[0], b[1]);
  EXPECT_FALSE(same_show_media(a, b));  // order is a change
  EXPECT_FALSE(same_show_media(a, {a[0]}));
  EXPECT_FALSE(same_show_media({{"A.mp3", "/show/audio/a.mp3"}}, {{"a.mp3", "/show/audio/a.mp3"}}));
}

TEST(ShowMedia, PublishOnlyWhenTheListChanges) {
  auto [sender, receiver] = core::Watch<ShowMediaList>::make(ShowMediaList{});
  const ShowMediaList list{{"a.mp3", "/show/a.mp3"}, {"b.mp3", "/show/b.mp3"}};
  EXPECT_TRUE(publish_show_media(sender, list));
  EXPECT_TRUE(receiver.has_changed());
  // Clears the mark left by the first publish; otherwise the check after the second one would
  // still see that earlier change.
  receiver.mark_seen();
  EXPECT_FALSE(publish_show_media(sender, {{"a.mp3", "/show//a.mp3"}, {"b.mp3", "/show/b.mp3"}}));
  EXPECT_FALSE(receiver.has_changed());
  EXPECT_TRUE(publish_show_media(sender, {list[1], list[0]}));
  EXPECT_TRUE(receiver.has_changed());
  EXPECT_EQ(receiver.get()[0].name, "b.mp3");
}

}  // namespace
}  // namespace lw::multisync
