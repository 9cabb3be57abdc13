/*
 * Checks a map from file names to media entries built over a shared list: exact lookup, repeated
 * names, the lifetime of the list, empty input and visiting order. Two helpers build the entries
 * and lists, and each test makes its own, so no state passes between tests. Where a test compares
 * the address from find with that of a list element, it shows that the map points into the list.
 */
#include "lw/media/file_map.hpp"

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace lw::media {
namespace {

// Entries differ in name and path alone; the other fields are the same for all.
MediaFile mapped_file(std::string name, std::string path) {
  return MediaFile{"0123456789abcdef01234567", std::string(64, '0'), std::move(name), std::move(path), 1};
}

MediaList mapped_list(std::vector<MediaFile> files) {
  return std::make_shared<const std::vector<MediaFile>>(std::move(files));
}

TEST(MediaFileMap, FindsANameByItsExactBytes) {
  // List order is not byte order here: "A.mp3" sorts first but sits at index 2.
  const MediaList list = mapped_list({mapped_file("b.mp3", "/m/b.mp3"), mapped_file("a.mp3", "/m/a.mp3"),
                                      mapped_file("A.mp3", "/m/A.mp3")});
  const MediaFileMap map(list);
  EXPECT_EQ(map.size(), 3u);
  EXPECT_EQ(map.find("a.mp3"), &(*list)[1]);
  EXPECT_EQ(map.find("A.mp3"), &(*list)[2]);
  EXPECT_EQ(map.find("b.mp3"), &(*list)[0]);
  EXPECT_EQ(map.find("a.MP3"), nullptr);
  // A prefix of a stored name must miss, so lengths count too.
  EXPECT_EQ(map.find("a.mp"), nullptr);
  EXPECT_EQ(map.find("c.mp3"), nullptr);
  EXPECT_EQ(map.find(""), nullptr);
}

// A name in two folders (or a listed file beside a folder file): the later
// entry of the list is the one a player's file name means.
TEST(MediaFileMap, TheLaterEntryOfANameWins) {
  const MediaList list = mapped_list({mapped_file("x.mp3", "/music/x.mp3"), mapped_file("y.mp3", "/music/y.mp3"),
                                      mapped_file("x.mp3", "/videos/x.mp3"), mapped_file("x.mp3", "/show/x.mp3")});
  const MediaFileMap map(list);
  // Four entries but two distinct names: the size counts names.
  EXPECT_EQ(map.size(), 2u);
  ASSERT_NE(map.find("x.mp3"), nullptr);
  EXPECT_EQ(map.find("x.mp3")->path, "/show/x.mp3");
  EXPECT_EQ(map.find("y.mp3"), &(*list)[1]);
}

// The map holds the list it indexes, not copies of its entries: the entries
// stay where they are while the map (or a copy of it) lives.
TEST(MediaFileMap, KeepsTheSharedListItIndexes) {
  MediaList list = mapped_list({mapped_file("a.mp3", "/m/a.mp3")});
  const MediaFile* entry = &(*list)[0];
  const std::weak_ptr<const std::vector<MediaFile>> watched = list;
  std::optional<MediaFileMap> copy;
  {
    // The list is moved in because a reference left in `list` would keep the vector alive and fail
    // the last check. The inner scope ends this map, leaving the copy as the sole owner.
    const MediaFileMap map(std::move(list));
    copy.emplace(map);
  }
  EXPECT_FALSE(watched.expired());
  EXPECT_EQ(copy->find("a.mp3"), entry);
  copy.reset();
  EXPECT_TRUE(watched.expired());
}

TEST(MediaFileMap, NoListOrAnEmptyOneIsAnEmptyMap) {
  for (const MediaFileMap& map : {MediaFileMap(), MediaFileMap(nullptr), MediaFileMap(mapped_list({}))}) {
    EXPECT_TRUE(map.empty());
    EXPECT_EQ(map.size(), 0u);
    EXPECT_EQ(map.find("a.mp3"), nullptr);
    int visited = 0;
    map.for_each([&](const MediaFile&) { ++visited; });
    EXPECT_EQ(visited, 0);
  }
}

TEST(MediaFileMap, VisitsOneEntryPerNameInByteOrder) {
  // Bytes compare as unsigned: 'B' is 0x42, 'a' 0x61, 'b' 0x62 and the last name starts with 0xc3,
  // which a signed comparison would put first. The repeated "b.mp3" is visited once, with its
  // later path.
  const MediaFileMap map(mapped_list({mapped_file("b.mp3", "/1/b.mp3"), mapped_file("B.mp3", "/1/B.mp3"),
                                      mapped_file("a.mp3", "/1/a.mp3"), mapped_file("b.mp3", "/2/b.mp3"),
                                      mapped_file("\xc3\xa9.mp3", "/1/e.mp3")}));
  std::vector<std::string> paths;
  map.for_each([&](const MediaFile& f) { paths.push_back(f.path); });
  EXPECT_EQ(paths, (std::vector<std::string>{"/1/B.mp3", "/1/a.mp3", "/2/b.mp3", "/1/e.mp3"}));
}

}  // namespace
}  // namespace lw::media
