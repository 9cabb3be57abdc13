/*
 * Checks laying a list of named files over a folder's files, and the set that holds such a list. A
 * merge gives the kept folder files first, then the listed ones, one per name; with the count of
 * kept files and the replaced records it can be undone. The last tests cover the set: whether a
 * replacement changed it, and whether an entry still matches its file on disk.
 */
#include "lw/media/listed.hpp"

#include "lw/core/virtual_time.hpp"
#include "media_test_util.hpp"

namespace lw::media {
namespace {

using namespace testing;

// The second hash and the last number are the same for every file, so records differ only by name,
// first hash and path.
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

// The merge that moves the folder files gives the same list, and the folder
// list comes back from it whole and in order: replaced files of one name in
// two places included, at the start, in the middle and at the end.
TEST(ListedMedia, MergedListGivesBackTheFolderList) {
  const std::vector<MediaFile> folder{file("b.mp3", "1", "/m/b.mp3"), file("a.mp3", "2", "/m/a.mp3"),
                                      file("c.mp3", "3", "/m/c.mp3"), file("b.mp3", "4", "/v/b.mp3"),
                                      file("d.mp3", "5", "/m/d.mp3")};
  const std::vector<MediaFile> listed{file("b.mp3", "6", "/show/b.mp3"), file("d.mp3", "7", "/show/d.mp3"),
                                      file("b.mp3", "8", "/x/b.mp3")};
  std::vector<ReplacedFile> replaced;
  const std::vector<MediaFile> merged = merge_listed_media(folder, listed, replaced);
  EXPECT_EQ(merged, filter_listed_media(folder, listed));
  std::vector<std::string> paths;
  for (const MediaFile& f : merged) paths.push_back(f.path);
  EXPECT_EQ(paths, (std::vector<std::string>{"/m/a.mp3", "/m/c.mp3", "/show/b.mp3", "/show/d.mp3"}));
  ASSERT_EQ(replaced.size(), 3u);
  // Each `at` is an index in the original folder list: b.mp3 stood at 0 and 3, d.mp3 at 4.
  EXPECT_EQ(replaced[0].at, 0u);
  EXPECT_EQ(replaced[1].at, 3u);
  EXPECT_EQ(replaced[2].at, 4u);
  // The 2 counts the kept folder files at the front of `merged` (a and c); the replaced ones go
  // back in at 0, 3 and 4, giving b, a, c, b, d.
  EXPECT_EQ(unmerge_listed_media(merged, 2, replaced), folder);

  // Nothing listed: nothing replaced; everything replaced: nothing kept.
  EXPECT_EQ(merge_listed_media(folder, {}, replaced), folder);
  // The vector came in with three records from the merge above, so the merge has to clear it.
  EXPECT_TRUE(replaced.empty());
  const std::vector<MediaFile> all = merge_listed_media(folder, folder, replaced);
  EXPECT_EQ(replaced.size(), folder.size());
  EXPECT_EQ(unmerge_listed_media(all, 0, replaced), folder);
}

TEST(ListedMedia, ReplaceTellsChanges) {
  auto listed = new_listed_media();
  EXPECT_FALSE(replace_listed_media(listed, {}));
  EXPECT_TRUE(replace_listed_media(listed, {file("a.mp3", "1", "/s/a.mp3")}));
  // A doubled slash names the same path, so this is no change; the next call differs only in the
  // hash and is one.
  EXPECT_FALSE(replace_listed_media(listed, {file("a.mp3", "1", "/s//a.mp3")}));
  EXPECT_TRUE(replace_listed_media(listed, {file("a.mp3", "2", "/s/a.mp3")}));
}

TEST(ListedMedia, FindLooksAtTheFileAgain) {
  TempDir dir;
  write_file(dir.path() / "show" / "a.mp3", "listed content");
  // A fixed time in the past keeps the later write from landing on the same modification time; the
  // size changes too, from 14 to 21 bytes.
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
