/*
 * Builds small folder trees and checks which media load_show_catalog lists from playlists and FSEQ
 * files, and in what order. The fixture makes empty show and media folders; a test adds its files
 * first and then loads, since the list shows the tree as it was at that call.
 * collect_media_fseq_files is also called directly where the entry budget itself matters.
 */
#include "lw/multisync/catalog.hpp"

#include <gtest/gtest.h>

#include "fseq_builder.hpp"
#include "lw/log/capture.hpp"
#include "show_tree.hpp"

namespace lw::multisync {
namespace {

namespace fs = std::filesystem;
using test::fseq_naming;
using test::names;
using test::ShowTree;

class CatalogTest : public ::testing::Test {
 protected:
  CatalogTest() {
    tree_.folder("show");
    tree_.folder("media");
  }
  ShowMediaList load(bool is_xschedule) {
    const fs::path media[] = {tree_.media()};
    return load_show_catalog(media, tree_.show(), is_xschedule);
  }
  // The path goes into the XML attribute unescaped, so it must hold no quote, ampersand or
  // less-than sign.
  void playlist_naming(const std::string& audio) {
    tree_.file("show/xlights.xschedule", "<PlayList Name=\"P\"><PlayListStep Name=\"S\"><PLIAudio AudioFile=\"" +
                                             audio + "\"/></PlayListStep></PlayList>");
  }
  ShowTree tree_;
};

TEST_F(CatalogTest, NothingToLoad) { EXPECT_TRUE(load_show_catalog({}, std::nullopt, true).empty()); }

TEST_F(CatalogTest, PlaylistsReadOnlyForXSchedule) {
  tree_.file("show/Audio/Intro.mp3");
  playlist_naming("C:\\Show\\Audio\\Intro.mp3");
  EXPECT_TRUE(load(false).empty());
  EXPECT_EQ(names(load(true)), std::vector<std::string>{"Intro.mp3"});
  const fs::path media[] = {tree_.media()};
  EXPECT_TRUE(load_show_catalog(media, std::nullopt, true).empty());
}

TEST_F(CatalogTest, PlaylistEntriesFirstAndNamesListedOnce) {
  tree_.file("show/Audio/Intro.mp3");
  tree_.file("media/Intro.mp3");
  playlist_naming("Audio\\Intro.mp3");
  fseq_naming("Intro.mp3").write(tree_.media() / "a.fseq");  // its media is in the media folder
  tree_.file("show/One/Song.mp3");
  tree_.file("show/Two/Song.mp3");
  // b1.fseq and b2.fseq both lead to a Song.mp3, but in different folders; the name is listed
  // once, with the path found through b1.fseq.
  fseq_naming("C:\\One\\Song.mp3").write(tree_.show() / "b1.fseq");
  fseq_naming("C:\\Two\\Song.mp3").write(tree_.show() / "b2.fseq");
  tree_.file("show/Low/song.mp3");
  fseq_naming("Low/song.mp3").write(tree_.show() / "c.fseq");

  const ShowMediaList got = load(true);
  const ShowMediaList want{{"Intro.mp3", tree_.show() / "Audio/Intro.mp3"},
                           {"Song.mp3", tree_.show() / "One/Song.mp3"},
                           {"song.mp3", tree_.show() / "Low/song.mp3"}};
  EXPECT_TRUE(same_show_media(got, want)) << ::testing::PrintToString(names(got));
}

TEST_F(CatalogTest, MediaFolderFseqFilesByExtensionAndDepth) {
  fseq_naming("A.mp3").write(tree_.media() / "Show.FSEQ");
  // std::filesystem gives this name no extension, because a leading dot belongs to the stem, so
  // B.mp3 is not listed.
  fseq_naming("B.mp3").write(tree_.media() / ".fseq");
  fseq_naming("C.mp3").write(tree_.media() / "a/b/x.fseq");
  // This file is four levels below the media folder; the one at three levels is still found.
  fseq_naming("D.mp3").write(tree_.media() / "a/b/c/x.fseq");
  for (const char* m : {"A.mp3", "B.mp3", "C.mp3", "D.mp3"}) tree_.file(fs::path("media") / m);
  EXPECT_EQ(names(load(false)), (std::vector<std::string>{"A.mp3", "C.mp3"}));
}

TEST_F(CatalogTest, FolderLinksAreNotWalked) {
  fseq_naming("A.mp3").write(tree_.root() / "elsewhere/x.fseq");
  // With the media in place, an empty list can only mean that x.fseq behind the link was not
  // reached.
  tree_.file("media/A.mp3");
  fs::create_directory_symlink(tree_.root() / "elsewhere", tree_.media() / "link");
  EXPECT_TRUE(load(false).empty());
}

TEST_F(CatalogTest, BudgetIsSharedAndStopsEveryFolder) {
  for (int i = 0; i < 4; ++i) tree_.file("m1/" + std::to_string(i) + ".fseq");
  tree_.file("m1/sub/z.fseq");
  tree_.file("m2/a.fseq");
  std::vector<fs::path> list;
  std::size_t budget = 5;  // 0..3 and "sub" itself
  collect_media_fseq_files(tree_.root() / "m1", 3, budget, list);
  // The first call has used the shared budget up, so m2/a.fseq is not added.
  collect_media_fseq_files(tree_.root() / "m2", 3, budget, list);
  EXPECT_EQ(budget, 0u);
  EXPECT_EQ(list.size(), 4u);
  EXPECT_EQ(list.back(), tree_.root() / "m1/3.fseq");

  std::size_t none = 10;
  std::vector<fs::path> missing;
  collect_media_fseq_files(tree_.root() / "nope", 3, none, missing);
  EXPECT_EQ(none, 10u);
  EXPECT_TRUE(missing.empty());
}

// The media folder lies inside the show folder, so dup.fseq can be reached from both. Its media is
// missing, so each read would log the message; a count of 1 shows a single read.
TEST_F(CatalogTest, FseqReachedTwiceIsReadOnce) {
  fseq_naming("Gone.mp3").write(tree_.show() / "in/dup.fseq");
  log::ScopedCapture capture;
  const fs::path media[] = {tree_.show() / "in"};
  EXPECT_TRUE(load_show_catalog(media, tree_.show(), false).empty());
  EXPECT_EQ(capture.count("unable to find the media file for the fseq; skipping"), 1u);
}

}  // namespace
}  // namespace lw::multisync
