#include "lw/media/listed.hpp"

#include "lw/core/virtual_time.hpp"
#include "media_test_util.hpp"

namespace lw::media {
namespace {

using namespace testing;

MediaFile file(std::string name, std::string hash, std::string path) {
  return MediaFile{std::move(hash), std::string(64, '0'), std::move(name), std::move(path), 1};
}

TEST(ListedMedia, ListedFileReplacesFolderFileOfTheSameName) {
  const auto merged = filter_listed_media({file("a.mp3", "1", "/m/a.mp3"), file("b.mp3", "2", "/m/b.mp3")},
                                          {file("b.mp3", "3", "/show/b.mp3"), file("b.mp3", "4", "/x/b.mp3"),
                                           file("c.mp3", "5", "/show/c.mp3")});
  ASSERT_EQ(merged.size(), 3u);
  EXPECT_EQ(merged[0].path, "/m/a.mp3");
  EXPECT_EQ(merged[1].path, "/show/b.mp3");  // the listed one, first of its name
  EXPECT_EQ(merged[2].path, "/show/c.mp3");
}

TEST(ListedMedia, ReplaceTellsChanges) {
  auto listed = new_listed_media();
  EXPECT_FALSE(replace_listed_media(listed, {}));
  EXPECT_TRUE(replace_listed_media(listed, {file("a.mp3", "1", "/s/a.mp3")}));
  EXPECT_FALSE(replace_listed_media(listed, {file("a.mp3", "1", "/s//a.mp3")}));
  EXPECT_TRUE(replace_listed_media(listed, {file("a.mp3", "2", "/s/a.mp3")}));
}

TEST(ListedMedia, FindLooksAtTheFileAgain) {
  TempDir dir;
  write_file(dir.path() / "show" / "a.mp3", "listed content");
  set_mtime(dir.path() / "show" / "a.mp3", 1'700'000'000);
  core::VirtualTime time;
  MediaIndex index(dir.path() / "hash_cache.json", time);
  const auto hashed = index.hash_named_files({{"a.mp3", dir.path() / "show" / "a.mp3"}}, nullptr);
  ASSERT_TRUE(hashed && hashed->size() == 1);
  auto listed = new_listed_media();
  replace_listed_media(listed, *hashed);
  const std::string id((*hashed)[0].hash());
  EXPECT_TRUE(find_listed_media(index, listed, id));
  write_file(dir.path() / "show" / "a.mp3", "edited since the pass");
  EXPECT_FALSE(find_listed_media(index, listed, id));
}

}  // namespace
}  // namespace lw::media
