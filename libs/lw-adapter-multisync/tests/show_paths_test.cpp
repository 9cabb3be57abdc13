/*
 * Exercises the search that turns a path stored in a show into a file on this machine, and the
 * fseq lookups built on it. A test lays out a temporary tree, makes a search for its show folder
 * and compares the path found, often along with the captured log lines. State lives at two levels:
 * a search keeps its own answers and relocations, while folder indexes, warn-once keys and the
 * last reported relocations outlive it. Tests therefore make a fresh search whenever they want to
 * see the longer-lived state at work. The closing tests cover folder listing, name rules and use
 * from several threads.
 */
#include "lw/multisync/show_paths.hpp"

#include <dirent.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>

#include <gtest/gtest.h>

#include "folder_listing.hpp"
#include "fseq_builder.hpp"
#include "lw/core/virtual_time.hpp"
#include "lw/log/capture.hpp"
#include "show_tree.hpp"

namespace lw::multisync {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::ShowTree;

struct RelocationCase {
  const char* name;
  std::vector<std::string> files;  // relative to the root ("show/...", "media/...", other)
  std::string stored;              // "{root}" stands for the root
  std::optional<std::string> want;  // relative to the root
};
void PrintTo(const RelocationCase& c, std::ostream* os) { *os << c.name; }
class RelocateTest : public ::testing::TestWithParam<RelocationCase> {};

TEST_P(RelocateTest, Finds) {
  const RelocationCase& c = GetParam();
  ShowTree tree;
  tree.folder("show");
  tree.folder("media");
  for (const std::string& f : c.files) tree.file(f);
  ShowPathSearch search = new_show_path_search(tree.show());
  // The empty folder in front of the real one puts every row through a search holding an entry
  // that, joined with a name, would give a path relative to the working directory.
  set_search_media_folders(search, {fs::path(), tree.media()});

  // Rows are static data, made before the temporary root exists, so an absolute stored path can
  // only be written with the placeholder and filled in here.
  const auto got = relocate_show_files(search, test::with_root(c.stored, tree.root()));
  if (c.want) {
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(*got, tree.root() / *c.want);
  } else {
    // The streamed value is evaluated only when the comparison fails, and then got holds a path,
    // so the dereference is never reached on an empty optional.
    EXPECT_EQ(got, std::nullopt) << *got;
  }
}

// Rows near the middle rank several index hits for one name. For "B/Song.mp3", Music/B matches one
// stored folder and Music/A none, so B wins. For "X/Song.mp3" neither candidate matches X, so
// depth decides: A is one folder down, A/B two. With "Song.mp3" in both A and B, matches and depth
// are equal and the answer is empty. A name lying directly in a media folder is taken ahead of an
// index hit, as MediaFolderByName shows. The backup folder is skipped in any letter case, but only
// at the top of the show folder.
INSTANTIATE_TEST_SUITE_P(
    ShowPaths, RelocateTest,
    ::testing::Values(
        RelocationCase{"WindowsPathFoundByTrailingPart", {"show/Audio/Song.mp3"},
             "C:\\Users\\Old\\Documents\\Show\\Audio\\Song.mp3", "show/Audio/Song.mp3"},
        RelocationCase{"UncPathFoundByTrailingPart", {"show/a.mp3"}, "\\\\server\\share\\Show\\a.mp3", "show/a.mp3"},
        RelocationCase{"LetterCaseFoundByIndex", {"show/Audio/song.MP3"}, "Audio/Song.mp3", "show/Audio/song.MP3"},
        RelocationCase{"NfcStoredNfdOnDisk", {"show/Audio/Cafe\u0301.mp3"}, "D:\\Audio\\Caf\u00e9.mp3",
             "show/Audio/Cafe\u0301.mp3"},
        RelocationCase{"NfdStoredCaseAndFormDiffer", {"show/deep/CAF\u00c9.mp3"}, "x/cafe\u0301.mp3",
             "show/deep/CAF\u00c9.mp3"},
        RelocationCase{"MediaFolderByName", {"media/Song.mp3", "show/Other/Song.mp3"}, "D:\\x\\Song.mp3", "media/Song.mp3"},
        RelocationCase{"TieRefusesToGuess", {"show/A/Song.mp3", "show/B/Song.mp3"}, "Song.mp3", std::nullopt},
        RelocationCase{"MoreMatchingFoldersWins", {"show/Music/A/Song.mp3", "show/Music/B/Song.mp3"}, "B/Song.mp3",
             "show/Music/B/Song.mp3"},
        RelocationCase{"ShallowerWins", {"show/A/Song.mp3", "show/A/B/Song.mp3"}, "X/Song.mp3", "show/A/Song.mp3"},
        RelocationCase{"TopBackupNotIndexed", {"show/BackUp/Song.mp3"}, "Song.mp3", std::nullopt},
        RelocationCase{"DeeperBackupIndexed", {"show/Old/backup/Song.mp3"}, "Song.mp3", "show/Old/backup/Song.mp3"},
        RelocationCase{"DotFolderNotIndexed", {"show/.git/Song.mp3"}, "Song.mp3", std::nullopt},
        RelocationCase{"HiddenFileIndexed", {"show/Media/.hidden.mp3"}, ".hidden.mp3", "show/Media/.hidden.mp3"},
        RelocationCase{"AbsoluteStoredTakenAsIs", {"elsewhere/Song.mp3", "show/Song.mp3"}, "{root}/elsewhere/Song.mp3",
             "elsewhere/Song.mp3"},
        RelocationCase{"DotDotNeverLeavesShowFolder", {"secret.mp3"}, "..\\secret.mp3", std::nullopt},
        RelocationCase{"FolderIsNoFile", {"show/Audio/x.mp3"}, "Audio", std::nullopt},
        RelocationCase{"NotAnywhere", {"show/a.mp3"}, "C:\\b.mp3", std::nullopt},
        RelocationCase{"SeparatorsOnly", {"show/a.mp3"}, "\\/", std::nullopt}),
    [](const auto& info) { return std::string(info.param.name); });

// The file sits in the root, beside the show folder and not in it, so the only way to reach it is
// by opening the stored text relative to the working directory. Both a search with a show folder
// and one without must refuse that.
TEST(ShowPaths, RelativeStoredTextIsNotLookedUpInWorkingDirectory) {
  ShowTree tree;
  tree.folder("show");
  tree.file("here.mp3");
  std::error_code no_cwd;  // an earlier test may have left us in a removed folder
  // The overload taking an error code is needed because the throwing one would end the test here
  // if the working directory no longer exists.
  const fs::path before = fs::current_path(no_cwd);
  fs::current_path(tree.root());
  ShowPathSearch search = new_show_path_search(tree.show());
  const auto got = relocate_show_files(search, "here.mp3");
  ShowPathSearch no_show = new_show_path_search(std::nullopt);
  const auto got_without_show = relocate_show_files(no_show, "here.mp3");
  // Restored before the expectations and before the tree is destroyed, so the process is not left
  // standing in a deleted folder. With no usable earlier directory, the system's temporary folder
  // takes its place.
  fs::current_path(no_cwd ? fs::temp_directory_path() : before);
  EXPECT_EQ(got, std::nullopt);
  EXPECT_EQ(got_without_show, std::nullopt);
}

TEST(ShowPaths, AnswersAreCachedAndRelocationsRecorded) {
  ShowTree tree;
  tree.file("show/Audio/Song.mp3");
  // The joins give a path ending in "/./". The search must store it in plain form, or results
  // built from it would not equal paths built from tree.show().
  ShowPathSearch search = new_show_path_search(tree.show() / "." / "");
  EXPECT_EQ(search.show_folder, tree.show());
  log::ScopedCapture capture;

  // Empty text is answered before the cache is touched, so it leaves no entry behind.
  EXPECT_EQ(relocate_show_files(search, ""), std::nullopt);
  EXPECT_TRUE(search.results.empty());

  const std::string stored = "C:\\Show\\Audio\\Song.mp3";
  EXPECT_EQ(relocate_show_files(search, stored), tree.show() / "Audio/Song.mp3");
  // With the file gone, a fresh lookup could not succeed, so the same answer a second time has to
  // come from the cache. The cached answer also logs nothing, which is why one line is expected
  // below for two calls.
  fs::remove(tree.show() / "Audio/Song.mp3");
  EXPECT_EQ(relocate_show_files(search, stored), tree.show() / "Audio/Song.mp3");  // from this search's cache
  const auto lines = capture.with_message("found show file under the show folder instead of its stored path");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].level, log::Level::debug);
  EXPECT_EQ(lines[0].field("stored"), stored);
  EXPECT_EQ(search.relocations, std::set<std::string>{stored});

  // Stored exactly as found: not a relocation.
  const std::string exact = tree.file("show/b.mp3").string();
  EXPECT_EQ(relocate_show_files(search, exact), fs::path(exact));
  // The set still holds just the Windows path from before; a path used as stored adds nothing to
  // it.
  EXPECT_EQ(search.relocations.size(), 1u);
}

// The same text is asked twice on one search, first with an extra folder and then without. If the
// cache were keyed by the text alone, the second call would return the file in "extra", a folder
// that call never named.
TEST(ShowPaths, ExtraFoldersComeBeforeMediaFoldersAndKeyTheCache) {
  ShowTree tree;
  tree.file("extra/Song.mp3");
  tree.file("media/Song.mp3");
  ShowPathSearch search = new_show_path_search(std::nullopt);
  set_search_media_folders(search, {tree.media()});
  const fs::path extra[] = {tree.root() / "extra"};
  EXPECT_EQ(relocate_show_files(search, "Song.mp3", extra), tree.root() / "extra/Song.mp3");
  EXPECT_EQ(relocate_show_files(search, "Song.mp3"), tree.media() / "Song.mp3");
}

TEST(ShowPaths, TieWarnsOncePerProcess) {
  ShowTree tree;
  tree.file("show/A/Tie.mp3");
  tree.file("show/B/Tie.mp3");
  log::ScopedCapture capture;
  // A second call on one search could be answered from its cache, so each round makes a new one.
  // The drop from warning to debug then shows that the memory of having warned belongs to the
  // process.
  for (int i = 0; i < 2; ++i) {
    ShowPathSearch search = new_show_path_search(tree.show());
    EXPECT_EQ(relocate_show_files(search, "Old\\Tie.mp3"), std::nullopt);
  }
  const auto lines = capture.with_message("several files in the show folder could be this one; not guessing which");
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].level, log::Level::warn);
  EXPECT_EQ(lines[1].level, log::Level::debug);
  // The stored text is logged with its separators turned to forward slashes, unlike the relocation
  // line, which keeps it as given.
  EXPECT_EQ(lines[0].field("stored"), "Old/Tie.mp3");
  EXPECT_EQ(lines[0].field("name"), "Tie.mp3");
}

TEST(ShowPaths, EntryLimitKeepsPartialIndexUntilItAges) {
  ShowTree tree;
  // Only the index finds these: nothing lies directly in the show folder.
  for (int i = 0; i < 10; ++i) tree.file("show/sub/f" + std::to_string(i) + ".mp3");
  boost::asio::io_context io;
  core::VirtualTime time;
  // In order: the clock, the most entries to index, and the longest time a walk may take. Virtual
  // time stands still during the walk, so only the entry limit can stop it here.
  const ShowIndexSettings settings{&time, 5, 15s};
  log::ScopedCapture capture;

  ShowPathSearch first = new_show_path_search(tree.show(), settings);
  EXPECT_EQ(relocate_show_files(first, "x/f3.mp3"), tree.show() / "sub/f3.mp3");  // "sub", f0 to f3 indexed
  // A new search has no cached answers, yet the index is not built again: the log count stays at
  // one because both searches use the shared, partial index.
  ShowPathSearch second = new_show_path_search(tree.show(), settings);
  EXPECT_EQ(relocate_show_files(second, "x/f7.mp3"), std::nullopt);  // beyond it
  const auto warnings = capture.with_message("show folder is too large to search fully for media");
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0].level, log::Level::warn);
  // The count includes the entry that broke the limit: "sub" is 1, f0 to f3 are 2 to 5, and f4 is
  // the sixth. The walk has to take names in sorted order for f3 to be inside and f7 outside.
  EXPECT_EQ(warnings[0].field("entries"), "6");
  EXPECT_EQ(capture.count("indexed show folder"), 1u);

  time.advance(io, 600s);
  ShowPathSearch third = new_show_path_search(tree.show(), settings);
  relocate_show_files(third, "x/f8.mp3");
  EXPECT_EQ(capture.count("indexed show folder"), 1u);  // still current at 600 s
  // This brings the age to 601 s. The limit is inclusive: an index exactly 600 s old is reused,
  // and one second more causes a rebuild.
  time.advance(io, 1s);
  ShowPathSearch fourth = new_show_path_search(tree.show(), settings);
  relocate_show_files(fourth, "x/f8.mp3");
  EXPECT_EQ(capture.count("indexed show folder"), 2u);
}

// A clock that moves one second every time it is read.
class TickingTime final : public core::TimeSource {
 public:
  core::WallTime wall_now() const override { return core::WallTime{}; }
  // The first read gives 1 s, the second 2 s and so on, so a time limit is reached after a few
  // reads without any real waiting.
  core::SteadyTime steady_now() const override { return core::SteadyTime{} + std::chrono::seconds(++reads_); }
  boost::asio::awaitable<bool> try_sleep_until(core::SteadyTime) override { co_return true; }

 private:
  // Mutable because the clock is read through a const method, yet each read must move it on.
  mutable int reads_ = 0;
};

TEST(ShowPaths, WalkTimeLimitStopsTheIndex) {
  ShowTree tree;
  for (int i = 0; i < 10; ++i) tree.file("show/f" + std::to_string(i) + ".mp3");
  TickingTime time;
  log::ScopedCapture capture;
  // Built directly rather than through a search, so the test can hold the index and compare its
  // size with the logged count.
  const ShowFolderIndex index = index_show_folder(tree.show(), ShowIndexSettings{&time, 200000, 3s});
  const auto warnings = capture.with_message("show folder is too large to search fully for media");
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_LT(index.size(), 10u);
  // The ten names differ and lie directly in the show folder, so each indexed entry adds one to
  // the size. The extra one is the entry at which the walk stopped.
  EXPECT_EQ(warnings[0].field("entries"), std::to_string(index.size() + 1));
}

// After folders 0 to 5 are indexed, the cache holds 2 to 5. Asking for those four again builds
// nothing and keeps the count at 6, while folder 0 has been dropped and needs a seventh build.
TEST(ShowPaths, IndexCacheKeepsTheFourMostRecentFolders) {
  ShowTree tree;
  for (int i = 0; i < 6; ++i) tree.file("show" + std::to_string(i) + "/a.fseq");
  log::ScopedCapture capture;
  for (int i = 0; i < 6; ++i) show_folder_fseq_files(tree.root() / ("show" + std::to_string(i)));
  EXPECT_EQ(capture.count("indexed show folder"), 6u);
  for (int i = 2; i < 6; ++i) show_folder_fseq_files(tree.root() / ("show" + std::to_string(i)));
  EXPECT_EQ(capture.count("indexed show folder"), 6u);
  show_folder_fseq_files(tree.root() / "show0");
  EXPECT_EQ(capture.count("indexed show folder"), 7u);
}

// Four entries must be left out, each for its own reason: ".fseq" has no name before the
// extension, "d.fseqx" merely starts with the right one, "backup" at the top is not indexed, and
// "e.fseq" is a folder. The extension matches in any letter case, and the results come back in
// path order.
TEST(ShowPaths, FseqFilesOfTheShowFolderSorted) {
  ShowTree tree;
  tree.file("show/b.fseq");
  tree.file("show/A/c.FSEQ");
  tree.file("show/.fseq");
  tree.file("show/d.fseqx");
  tree.file("show/backup/old.fseq");
  tree.folder("show/e.fseq");  // a folder is no file
  EXPECT_EQ(show_folder_fseq_files(tree.show()),
            (std::vector<fs::path>{tree.show() / "A/c.FSEQ", tree.show() / "b.fseq"}));
}

// The capture is a member, so it is already recording when a test body starts and every line
// logged there can be counted.
class FseqMediaTest : public ::testing::Test {
 protected:
  ShowTree tree_;
  log::ScopedCapture capture_;

  std::vector<log::Record> lines(std::string_view message) { return capture_.with_message(message); }
};

// The sequence lies outside the show folder, which this test never creates. The stored Windows
// path is dead too, so the file is found only by looking for its base name next to the fseq.
TEST_F(FseqMediaTest, MediaBesideTheFseqFile) {
  const fs::path fseq = tree_.root() / "seqs/Song.fseq";
  test::fseq_naming("C:\\Old\\Song.mp3").write(fseq);
  tree_.file("seqs/Song.mp3");
  ShowPathSearch search = new_show_path_search(tree_.show());
  EXPECT_EQ(find_fseq_media(search, fseq), tree_.root() / "seqs/Song.mp3");
}

TEST_F(FseqMediaTest, UnreadableFseqWarnsOnceThenDebug) {
  const fs::path fseq = tree_.file("show/Broken.fseq", "garbage!!!!!");
  for (int i = 0; i < 2; ++i) {
    ShowPathSearch search = new_show_path_search(tree_.show());
    EXPECT_EQ(find_fseq_media(search, fseq), std::nullopt);
  }
  const auto got = lines("unable to read the media path from the fseq; skipping");
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].level, log::Level::warn);
  EXPECT_EQ(got[1].level, log::Level::debug);
  // The reported magic is the first four bytes of the content written above.
  EXPECT_EQ(got[0].field("error"), "invalid fseq file magic: \"garb\"");
}

// A sequence without audio is a normal case, so it is logged at debug level from the first time on
// and never uses up a warning.
TEST_F(FseqMediaTest, FseqWithoutMediaIsDebug) {
  const fs::path fseq = tree_.root() / "show/Lights.fseq";
  test::FseqBuilder{}.write(fseq);
  ShowPathSearch search = new_show_path_search(tree_.show());
  EXPECT_EQ(find_fseq_media(search, fseq), std::nullopt);
  const auto got = lines("fseq names no media (a sequence without audio)");
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].level, log::Level::debug);
}

// Two different failures share one message. "system.ini" does exist in the show folder but is
// refused because it is not a media file, while "Gone.mp3" is nowhere to be found.
TEST_F(FseqMediaTest, MissingOrNonMediaFileWarnsOnce) {
  const fs::path fseq = tree_.root() / "show/Song.fseq";
  test::fseq_naming("C:\\Windows\\system.ini").write(fseq);
  tree_.file("show/system.ini");
  const fs::path other = tree_.root() / "show/Other.fseq";
  test::fseq_naming("Gone.mp3").write(other);
  for (int i = 0; i < 2; ++i) {
    ShowPathSearch search = new_show_path_search(tree_.show());
    EXPECT_EQ(find_fseq_media(search, fseq), std::nullopt);
    EXPECT_EQ(find_fseq_media(search, other), std::nullopt);
  }
  const auto got = lines("unable to find the media file for the fseq; skipping");
  // Two files over two rounds give four lines in call order. The first round warns for both, so a
  // warning for one file does not silence the other; the second round repeats both at debug level.
  ASSERT_EQ(got.size(), 4u);
  EXPECT_EQ(got[0].level, log::Level::warn);
  EXPECT_EQ(got[1].level, log::Level::warn);
  EXPECT_EQ(got[2].level, log::Level::debug);
  EXPECT_EQ(got[3].level, log::Level::debug);
  EXPECT_EQ(got[1].field("media"), "Gone.mp3");
}

TEST_F(FseqMediaTest, EntryOverrideWinsWithoutReadingTheFseq) {
  tree_.file("show/Audio/Intro.mp3");
  ShowPathSearch search = new_show_path_search(tree_.show());
  // The leading ".." does not lead out of the show folder; the trailing part "Audio/Intro.mp3" is
  // what matches. That no line complains about the missing fseq shows the override is settled
  // first.
  EXPECT_EQ(resolve_fseq_entry(search, "Missing.fseq", "..\\Audio\\Intro.mp3"), tree_.show() / "Audio/Intro.mp3");
  EXPECT_EQ(lines("unable to find fseq file; skipping").size(), 0u);

  // An override that cannot be found gives no answer and a warning of its own, carrying the
  // override text exactly as stored.
  EXPECT_EQ(resolve_fseq_entry(search, "Missing.fseq", "C:\\Nowhere.mp3"), std::nullopt);
  const auto got = lines("audio file override set for fseq, but the audio file was not found; skipping");
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].level, log::Level::warn);
  EXPECT_EQ(got[0].field("override_path"), "C:\\Nowhere.mp3");
}

TEST_F(FseqMediaTest, EntryFindsFseqByBaseNameThenSearch) {
  test::fseq_naming("Top.mp3").write(tree_.show() / "Top.fseq");
  tree_.file("show/Top.mp3");
  test::fseq_naming("Deep.mp3").write(tree_.show() / "Seq/Deep.fseq");
  tree_.file("show/Audio/Deep.mp3");
  ShowPathSearch search = new_show_path_search(tree_.show());
  // Top.fseq lies directly in the show folder under its base name, whereas Deep.fseq on the next
  // line is one folder down and needs the wider search.
  EXPECT_EQ(resolve_fseq_entry(search, "C:\\Old\\Top.fseq", std::nullopt), tree_.show() / "Top.mp3");
  // An empty override counts as no override, just as an absent one does.
  EXPECT_EQ(resolve_fseq_entry(search, "C:\\Old\\Seq\\Deep.fseq", ""), tree_.show() / "Audio/Deep.mp3");
  EXPECT_EQ(resolve_fseq_entry(search, "C:\\Old\\None.fseq", std::nullopt), std::nullopt);
  const auto got = lines("unable to find fseq file; skipping");
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].field("fseq"), "C:\\Old\\None.fseq");
}

TEST(ShowPaths, RelocationReportsInfoOnlyWhenTheSetChanges) {
  ShowTree tree;
  tree.file("show/a.mp3");
  tree.file("show/b.mp3");
  log::ScopedCapture capture;
  // Each scan gets its own search and so starts with an empty relocation set. The set of the
  // previous scan has to be remembered outside the search for the comparison to work.
  const auto scan = [&](std::vector<std::string> stored) {
    ShowPathSearch search = new_show_path_search(tree.show());
    for (const std::string& s : stored) relocate_show_files(search, s);
    report_relocations(search, "catalog");
  };
  scan({"C:\\a.mp3"});
  scan({"C:\\a.mp3"});
  scan({"C:\\a.mp3", "C:\\b.mp3"});
  // A scan without relocations logs neither message. The four scans thus give two changes, {a} and
  // {a, b}, and one repeat.
  scan({});
  const auto changed = capture.with_message("some show files were found under the show folder instead of their stored paths");
  const auto same =
      capture.with_message("the same show files as last scan were found under the show folder instead of their stored paths");
  ASSERT_EQ(changed.size(), 2u);
  ASSERT_EQ(same.size(), 1u);
  EXPECT_EQ(changed[0].level, log::Level::info);
  EXPECT_EQ(changed[1].field("count"), "2");
  EXPECT_EQ(changed[1].field("scan"), "catalog");
  EXPECT_EQ(same[0].level, log::Level::debug);
}

// The index walk does not enter links, which could lead out of the show folder or round in a
// circle. A file reachable only through one is therefore unknown by name.
TEST(ShowPaths, FolderLinksAreNotWalked) {
  ShowTree tree;
  tree.file("elsewhere/Linked.mp3");
  tree.folder("show");
  fs::create_directory_symlink(tree.root() / "elsewhere", tree.show() / "link");
  ShowPathSearch search = new_show_path_search(tree.show());
  EXPECT_EQ(relocate_show_files(search, "x/Linked.mp3"), std::nullopt);
  // Named through the link, the trailing-part join still finds it.
  EXPECT_EQ(relocate_show_files(search, "C:\\link\\Linked.mp3"), tree.show() / "link/Linked.mp3");
}

// The directory reader of a file system that records no entry types.
dirent* untyped_read_dir(DIR* dir) {
  dirent* entry = ::readdir(dir);
  // The entry belongs to the directory stream, so it is changed in place. Without a type in the
  // record, the listing has to look at the entry itself to tell a folder from a file.
  if (entry != nullptr) entry->d_type = DT_UNKNOWN;
  return entry;
}

// As untyped_read_dir, and the entry named by gone_after_read is removed
// once the folder's record of it has been read.
fs::path gone_after_read;
// The path to remove sits in a file-level variable because a reader receives nothing but the
// directory stream.
dirent* untyped_removing_read_dir(DIR* dir) {
  dirent* entry = untyped_read_dir(dir);
  // Removal happens after the record is read but before the caller gets it, which places the loss
  // exactly between seeing the name and looking up its type.
  if (entry != nullptr && entry->d_name == gone_after_read.filename().native()) fs::remove(gone_after_read);
  return entry;
}

struct ListingCase {
  const char* name;
  detail::ReadDir read_dir;
};
void PrintTo(const ListingCase& c, std::ostream* os) { *os << c.name; }
class FolderListingTest : public ::testing::TestWithParam<ListingCase> {};

// The names-only listing and the listing of paths agree: byte order, a
// folder flagged, a link to a folder not, nothing for a missing folder;
// alike whether the folder's records carry the entries' types or not.
TEST_P(FolderListingTest, ByNameAndByPathAgree) {
  ShowTree tree;
  tree.file("m/b.mp3");
  tree.file("m/B.fseq");
  tree.file("m/sub/deep.fseq");
  tree.file("elsewhere/x.mp3");
  fs::create_directory_symlink(tree.root() / "elsewhere", tree.root() / "m" / "a-link");
  // Only this listing takes a reader. The listing of paths runs alike for both rows and serves as
  // the fixed point of comparison.
  const auto names = detail::list_folder_names_sorted(tree.root() / "m", GetParam().read_dir);
  const auto paths = list_folder_sorted(tree.root() / "m");
  ASSERT_TRUE(names && paths);
  std::vector<std::pair<std::string, bool>> by_name, by_path;
  for (const auto& e : names->entries()) by_name.emplace_back(names->name(e), e.is_folder);
  for (const auto& e : *paths) {
    EXPECT_EQ(e.path.parent_path(), tree.root() / "m");
    by_path.emplace_back(e.path.filename().native(), e.is_folder);
  }
  // Upper case sorts before lower case in byte order, so "B.fseq" precedes "a-link". The content
  // of "sub" is absent because a listing covers one level only.
  const std::vector<std::pair<std::string, bool>> want{{"B.fseq", false}, {"a-link", false}, {"b.mp3", false},
                                                       {"sub", true}};
  EXPECT_EQ(by_name, want);
  EXPECT_EQ(by_path, want);
  EXPECT_FALSE(detail::list_folder_names_sorted(tree.root() / "missing", GetParam().read_dir));
  EXPECT_FALSE(list_folder_sorted(tree.root() / "missing"));
}

// The first row passes the system's reader unchanged; the second forces the type lookup on any
// file system, even one that records types.
INSTANTIATE_TEST_SUITE_P(ShowPaths, FolderListingTest,
                         ::testing::Values(ListingCase{"TypedByTheFolder", ::readdir},
                                           ListingCase{"UntypedEntriesLookedAt", untyped_read_dir}),
                         [](const auto& info) { return std::string(info.param.name); });

// An entry whose type has to be looked up and that is gone by then is
// left out; the others stay.
TEST(ShowPaths, UntypedEntryRemovedWhileListedIsLeftOut) {
  ShowTree tree;
  tree.file("m/a.mp3");
  tree.file("m/gone.fseq");
  tree.file("m/z/deep.fseq");
  // Must be set before the listing starts, since the reader compares each name with it.
  gone_after_read = tree.root() / "m" / "gone.fseq";
  const auto names = detail::list_folder_names_sorted(tree.root() / "m", untyped_removing_read_dir);
  ASSERT_TRUE(names);
  // Confirms that the reader did meet the name and remove the file, so the shorter list below has
  // the intended cause.
  EXPECT_FALSE(fs::exists(gone_after_read));
  std::vector<std::pair<std::string, bool>> got;
  for (const auto& e : names->entries()) got.emplace_back(names->name(e), e.is_folder);
  const std::vector<std::pair<std::string, bool>> want{{"a.mp3", false}, {"z", true}};
  EXPECT_EQ(got, want);
}

TEST(ShowPaths, FseqNameTest) {
  EXPECT_TRUE(has_fseq_name("a.fseq"));
  EXPECT_TRUE(has_fseq_name("Show.FSEQ"));
  EXPECT_FALSE(has_fseq_name(".fseq"));
  EXPECT_FALSE(has_fseq_name("a.fseqx"));
  EXPECT_FALSE(has_fseq_name("a.seq"));
  EXPECT_FALSE(has_fseq_name("fseq"));
  EXPECT_TRUE(has_fseq_extension(fs::path("/s/x.fseq")));
  // A trailing slash leaves the path with an empty file name, and so with no extension.
  EXPECT_FALSE(has_fseq_extension(fs::path("/s/x.fseq/")));
}

// The process-wide caches are shared by the catalogue loader and the
// resolver on different threads.
TEST(ShowPaths, ConcurrentSearchesShareTheCaches) {
  ShowTree tree;
  for (int i = 0; i < 20; ++i) tree.file("show/d" + std::to_string(i % 4) + "/s" + std::to_string(i) + ".fseq");
  std::vector<std::thread> threads;
  std::atomic<int> found{0};
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&, t] {
      for (int round = 0; round < 10; ++round) {
        ShowPathSearch search = new_show_path_search(tree.show());
        // Each round uses its own search, so threads meet only in the process-wide state. Thread 0
        // asks for s0 to s9, thread 1 for s5 to s14, and thread 3 wraps round from s19 to s0, so
        // every file is wanted by two threads.
        if (relocate_show_files(search, "X\\s" + std::to_string((t * 5 + round) % 20) + ".fseq")) ++found;
        EXPECT_EQ(show_folder_fseq_files(tree.show()).size(), 20u);
        warn_once("concurrent" + std::to_string(round));
        report_relocations(search, "catalog");
      }
    });
  // All threads must end before the counter is read and before the tree and counter they refer to
  // go away. Four threads with ten successful rounds each make 40.
  for (std::thread& th : threads) th.join();
  EXPECT_EQ(found.load(), 40);
}

TEST(ShowPaths, NameKeysAndVariants) {
  // The key removes differences of letter case and of Unicode form: "e" with a combining accent
  // and the single accented letter end up equal.
  EXPECT_EQ(show_name_key("Cafe\u0301.MP3"), show_name_key("caf\u00e9.mp3"));
  EXPECT_EQ(show_name_key("STRASSE"), "strasse");
  const std::string_view plain[] = {"a", "b.mp3"};
  // Plain ASCII reads the same in every normal form, so duplicates are dropped and one variant
  // remains, sparing repeated lookups of the same path.
  EXPECT_EQ(name_variants(plain).size(), 1u);
  const std::string_view composed[] = {"Caf\u00e9.mp3"};
  const auto forms = name_variants(composed);
  ASSERT_EQ(forms.size(), 2u);  // as stored (= NFC), NFD
  // A variant is a whole list of path parts, hence the second index. The decomposed form is needed
  // for disks that hold names that way.
  EXPECT_EQ(forms[1][0], "Cafe\u0301.mp3");
}

// The return value tells the caller whether this is the first use of the key in the process, which
// is how callers choose between a warning and a debug line.
TEST(ShowPaths, WarnOnceIsPerKey) {
  const std::string key = "test\0key" + std::to_string(::getpid());
  EXPECT_TRUE(warn_once(key));
  EXPECT_FALSE(warn_once(key));
  EXPECT_TRUE(warn_once(key + "2"));
}

}  // namespace
}  // namespace lw::multisync
