#include "lw/media/index.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <future>

#include <boost/asio/io_context.hpp>

#include "lw/core/text.hpp"
#include "lw/core/virtual_time.hpp"
#include "lw/log/capture.hpp"
#include "media_test_util.hpp"

namespace lw::media {
namespace {

using namespace testing;
using namespace std::chrono_literals;

// Media files get an old modification time so that they have settled.
constexpr std::int64_t kOld = 1'700'000'000;

class IndexTest : public ::testing::Test {
 protected:
  IndexTest() : time_(core::WallTime(std::chrono::seconds(kOld + 3600))) {}

  fs::path music() const { return dir_.path() / "music"; }
  fs::path videos() const { return dir_.path() / "videos"; }
  fs::path cache_path() const { return dir_.path() / "state" / "hash_cache.json"; }

  void media(const fs::path& p, const std::string& content, std::int64_t mtime = kOld) {
    write_file(p, content);
    set_mtime(p, mtime);
  }
  std::unique_ptr<MediaIndex> make_index() {
    fs::create_directories(cache_path().parent_path());
    return std::make_unique<MediaIndex>(cache_path(), time_);
  }
  void advance(std::chrono::seconds d) {
    boost::asio::io_context io;
    time_.advance(io, d);
  }
  static std::vector<std::string> names(const std::vector<MediaFile>& files) {
    std::vector<std::string> out;
    for (const auto& f : files) out.push_back(f.name);
    return out;
  }

  TempDir dir_;
  core::VirtualTime time_;
};

TEST_F(IndexTest, AbsentFolderIsNormalAndLoggedEveryScan) {
  media(videos() / "b.mp4", "video");
  auto index = make_index();
  log::ScopedCapture capture;
  for (int i = 0; i < 2; ++i) {
    const auto outcome = index->scan_media_dirs({music(), videos()}, {});
    EXPECT_EQ(names(outcome.files), std::vector<std::string>{"b.mp4"});
  }
  const auto absent = capture.with_message("media dir absent");
  ASSERT_EQ(absent.size(), 2u);
  EXPECT_EQ(absent[0].level, log::Level::debug);
  EXPECT_TRUE(index->media_problems_snapshot().empty());
}

TEST_F(IndexTest, FileIdsComeFromContentAndTheCacheIsWritten) {
  media(music() / "a.mp3", "abc");
  media(music() / "notes.txt", "not media");
  fs::create_directories(music() / "sub.mp3");
  media(music() / "sub.mp3" / "deep.mp3", "deep");
  auto index = make_index();
  const auto outcome = index->scan_media_dirs({music()}, {});
  ASSERT_EQ(outcome.files.size(), 1u);
  const MediaFile& f = outcome.files[0];
  EXPECT_EQ(f.full_hash(), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(f.hash(), "ba7816bf8f01cfea414140de");
  EXPECT_EQ(f.size, 3u);
  EXPECT_EQ(f.path, music() / "a.mp3");
  EXPECT_FALSE(index->dirty());
  const auto saved = load_hash_cache(cache_path());
  ASSERT_EQ(saved.entries.size(), 1u);
  const auto& entry = saved.entries.at((music() / "a.mp3").string());
  EXPECT_EQ(entry.mod_time, "unix:1700000000.000000000");
  EXPECT_EQ(entry.file_size, 3);
  EXPECT_EQ(entry.last_verified, "unix:1700003600.000000000");
}

TEST_F(IndexTest, UnchangedFilesAreNotReadAgainAcrossRestarts) {
  media(music() / "a.mp3", "abc");
  make_index()->scan_media_dirs({music()}, {});
  auto index = make_index();  // a new run loads the cache
  int hashed = 0;
  ScanOptions options;
  options.progress = [&](const fs::path&) { ++hashed; };
  EXPECT_EQ(index->scan_media_dirs({music()}, options).files.size(), 1u);
  EXPECT_EQ(hashed, 0);
  media(music() / "a.mp3", "abcd", kOld + 1);
  const auto outcome = index->scan_media_dirs({music()}, options);
  EXPECT_EQ(hashed, 1);
  ASSERT_EQ(outcome.files.size(), 1u);
  EXPECT_EQ(outcome.files[0].size, 4u);
}

// A rescan looks a folder's keys up in name order, each from where the last
// was found; the keys of a folder inside it sort between them and must hide
// none, whichever folder is listed first.
TEST_F(IndexTest, RescanOfAFolderAndItsSubfolderHashesNothing) {
  for (const char* name : {"a.mp3", "su.mp3", "sub.mp3", "sub0.mp3", "suc.mp3", "z.mp3"}) media(music() / name, name);
  for (int i = 0; i < 30; ++i) media(music() / "sub" / ("s" + std::to_string(i) + ".mp3"), "in sub " + std::to_string(i));
  const auto first = make_index()->scan_media_dirs({music(), music() / "sub"}, {});
  ASSERT_EQ(first.files.size(), 36u);
  for (const auto& folders : {std::vector<fs::path>{music(), music() / "sub"}, {music() / "sub", music()}}) {
    auto index = make_index();
    int hashed = 0;
    ScanOptions options;
    options.progress = [&](const fs::path&) { ++hashed; };
    EXPECT_EQ(index->scan_media_dirs(folders, options).files, first.files);
    EXPECT_EQ(hashed, 0);
    EXPECT_FALSE(index->dirty());
  }
}

TEST_F(IndexTest, UnsettledFileKeepsItsPreviousVersion) {
  media(music() / "a.mp3", "v1");
  auto index = make_index();
  const auto first = index->scan_media_dirs({music()}, {});
  // Rewritten 2 s before the decision time: still being written.
  media(music() / "a.mp3", "version two", kOld + 3600 - 2);
  const auto second = index->scan_media_dirs({music()}, {});
  EXPECT_EQ(second.unsettled, 1u);
  ASSERT_EQ(second.files.size(), 1u);
  EXPECT_EQ(second.files[0].hash(), first.files[0].hash());
  advance(5s);
  const auto third = index->scan_media_dirs({music()}, {});
  EXPECT_EQ(third.unsettled, 0u);
  EXPECT_EQ(third.files[0].size, 11u);
}

TEST_F(IndexTest, FutureModificationTimeIsHashed) {
  media(music() / "a.mp3", "from the future", kOld + 999'999);
  EXPECT_EQ(make_index()->scan_media_dirs({music()}, {}).files.size(), 1u);
}

TEST_F(IndexTest, FileChangedWhileHashedIsUnsettled) {
  media(music() / "a.mp3", "v1");
  auto index = make_index();
  const auto first = index->scan_media_dirs({music()}, {});
  media(music() / "a.mp3", "v2 longer", kOld + 10);
  ScanOptions options;
  options.progress = [&](const fs::path& p) { media(p, "v3 even longer", kOld + 20); };
  const auto second = index->scan_media_dirs({music()}, options);
  EXPECT_EQ(second.unsettled, 1u);
  ASSERT_EQ(second.files.size(), 1u);
  EXPECT_EQ(second.files[0].hash(), first.files[0].hash());
}

TEST_F(IndexTest, SameNameInTwoFoldersFirstFolderWins) {
  media(music() / "song.mp3", "first");
  media(videos() / "song.mp3", "second");
  log::ScopedCapture capture;
  const auto outcome = make_index()->scan_media_dirs({music(), videos()}, {});
  ASSERT_EQ(outcome.files.size(), 1u);
  EXPECT_EQ(outcome.files[0].path, music() / "song.mp3");
  const auto lines = capture.with_message("media file name in more than one folder; the first folder wins");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].field("shadowed"), (videos() / "song.mp3").string());
}

TEST_F(IndexTest, UnreadableFolderKeepsItsFilesAndWarnsOnce) {
  media(music() / "a.mp3", "abc");
  auto index = make_index();
  index->scan_media_dirs({music()}, {});
  // A file where the folder should be: listing fails with "not a directory".
  fs::rename(music(), dir_.path() / "moved");
  write_file(music(), "blocker");
  log::ScopedCapture capture;
  ScanOutcome outcome;
  for (int i = 0; i < 3; ++i) outcome = index->scan_media_dirs({music()}, {});
  EXPECT_EQ(capture.count("media dir can't be listed; keeping its last known files"), 1u);
  EXPECT_EQ(names(outcome.files), std::vector<std::string>{"a.mp3"});
  auto board = index->media_problems_snapshot();
  ASSERT_EQ(board.size(), 1u);
  EXPECT_EQ(board[0].file_name, "music/");
  EXPECT_TRUE(board[0].folder);
  EXPECT_EQ(board[0].attempts, 3u);

  fs::remove(music());
  fs::rename(dir_.path() / "moved", music());
  index->scan_media_dirs({music()}, {});
  EXPECT_EQ(capture.count("media dir readable again"), 1u);
  EXPECT_TRUE(index->media_problems_snapshot().empty());
}

TEST_F(IndexTest, UnreadableFileBacksOffAfterThreeAttempts) {
  // Reading /proc/self/mem at offset 0 fails with an I/O error, even as root.
  fs::create_directories(music());
  fs::create_symlink("/proc/self/mem", music() / "bad.mp3");
  auto index = make_index();
  log::ScopedCapture capture;
  for (int i = 0; i < 5; ++i) EXPECT_TRUE(index->scan_media_dirs({music()}, {}).files.empty());
  EXPECT_EQ(capture.count("failed to hash media file"), 3u);
  auto board = index->media_problems_snapshot();
  ASSERT_EQ(board.size(), 1u);
  EXPECT_EQ(board[0].file_name, "bad.mp3");
  EXPECT_EQ(board[0].attempts, 3u);
  EXPECT_FALSE(board[0].folder);
  advance(299s);
  index->scan_media_dirs({music()}, {});
  EXPECT_EQ(capture.count("failed to hash media file"), 3u);
  advance(1s);
  index->scan_media_dirs({music()}, {});
  EXPECT_EQ(capture.count("failed to hash media file"), 4u);

  // Replaced by a readable file: the failure is forgotten and the file hashed.
  fs::remove(music() / "bad.mp3");
  media(music() / "bad.mp3", "good now");
  EXPECT_EQ(index->scan_media_dirs({music()}, {}).files.size(), 1u);
  EXPECT_TRUE(index->media_problems_snapshot().empty());
}

TEST_F(IndexTest, SavesAndPublishesEveryTenFiles) {
  for (int i = 0; i < 5; ++i) media(music() / ("known" + std::to_string(i) + ".mp3"), "known" + std::to_string(i));
  make_index()->scan_media_dirs({music()}, {});
  for (int i = 0; i < 25; ++i) media(music() / ("new" + std::to_string(i) + ".mp3"), "new" + std::to_string(i));
  auto index = make_index();
  std::vector<std::size_t> published;
  std::vector<std::size_t> saved_before_hash;
  ScanOptions options;
  options.on_change = [&](const std::vector<MediaFile>& files) { published.push_back(files.size()); };
  options.progress = [&](const fs::path&) {
    saved_before_hash.push_back(load_hash_cache(cache_path()).entries.size());
  };
  const auto outcome = index->scan_media_dirs({music()}, options);
  EXPECT_EQ(outcome.files.size(), 30u);
  EXPECT_EQ(published, (std::vector<std::size_t>{5, 15, 25}));
  ASSERT_EQ(saved_before_hash.size(), 25u);
  EXPECT_EQ(saved_before_hash[10], 15u);  // saved after the 10th new file
  EXPECT_EQ(saved_before_hash[19], 15u);
  EXPECT_EQ(saved_before_hash[20], 25u);  // and after the 20th
  EXPECT_EQ(load_hash_cache(cache_path()).entries.size(), 30u);
}

// A caller that keeps the last list it was handed gets no second copy of it:
// not from a rescan that finds the same files, not as the result of a scan
// whose last intermediate list it already has; a change is made as before.
TEST_F(IndexTest, ListEqualToTheHeldOneIsNotMadeAgain) {
  for (int i = 0; i < 10; ++i) media(music() / ("s" + std::to_string(i) + ".mp3"), "song " + std::to_string(i));
  auto index = make_index();
  std::vector<std::size_t> published;
  ScanOptions options;
  options.on_change = [&](const std::vector<MediaFile>& files) { published.push_back(files.size()); };
  options.omit_unchanged = true;

  // The tenth hash hands over all ten: the result would be the same list.
  const auto first = index->scan_media_dirs({music()}, options);
  EXPECT_EQ(published, std::vector<std::size_t>{10});
  EXPECT_TRUE(first.unchanged);
  EXPECT_TRUE(first.files.empty());

  options.held = first.fingerprint;
  const auto again = index->scan_media_dirs({music()}, options);
  EXPECT_TRUE(again.unchanged);
  EXPECT_TRUE(again.files.empty());
  EXPECT_EQ(again.fingerprint, first.fingerprint);

  // Without the held list's fingerprint (the caller holds none), it is made.
  options.held.reset();
  const auto unknown = index->scan_media_dirs({music()}, options);
  EXPECT_FALSE(unknown.unchanged);
  EXPECT_EQ(unknown.files.size(), 10u);
  EXPECT_EQ(unknown.fingerprint, first.fingerprint);

  // A file whose content changed (same name, size and count) is a new list.
  media(music() / "s3.mp3", "SONG 3", kOld + 5);
  options.held = first.fingerprint;
  published.clear();
  const auto changed = index->scan_media_dirs({music()}, options);
  EXPECT_TRUE(published.empty()) << "one changed file: no intermediate list";
  EXPECT_FALSE(changed.unchanged);
  ASSERT_EQ(changed.files.size(), 10u);
  EXPECT_NE(changed.files[3].hash(), unknown.files[3].hash());
  EXPECT_EQ(changed.files[4], unknown.files[4]);
  EXPECT_NE(changed.fingerprint, first.fingerprint);

  // A caller that does not ask always gets the list.
  const auto plain = index->scan_media_dirs({music()}, {.held = changed.fingerprint});
  EXPECT_FALSE(plain.unchanged);
  EXPECT_EQ(plain.files, changed.files);
}

TEST_F(IndexTest, OnlyNewFilesPublishNothingBeforeTheFirstHash) {
  for (int i = 0; i < 3; ++i) media(music() / ("n" + std::to_string(i) + ".mp3"), std::to_string(i));
  std::vector<std::size_t> published;
  ScanOptions options;
  options.on_change = [&](const std::vector<MediaFile>& files) { published.push_back(files.size()); };
  make_index()->scan_media_dirs({music()}, options);
  EXPECT_TRUE(published.empty());  // one folder: its end is the scan's end
}

// The files are hashed in the folder's listing order, which the file system
// chooses (tmpfs lists the newest first): the test asks which came first.
TEST_F(IndexTest, CancelledScanListsWhatItHasAndPreviousEntries) {
  media(music() / "a.mp3", "a1");
  media(music() / "b.mp3", "b1");
  auto index = make_index();
  const auto before = index->scan_media_dirs({music()}, {});
  ASSERT_EQ(before.files.size(), 2u);
  media(music() / "a.mp3", "a2 changed", kOld + 5);
  media(music() / "b.mp3", "b2 changed", kOld + 5);
  std::vector<fs::path> started;
  ScanOptions options;
  options.progress = [&](const fs::path& path) { started.push_back(path); };
  options.cancel = [&] { return started.size() >= 2; };  // stops inside the second hash
  const auto outcome = index->scan_media_dirs({music()}, options);
  EXPECT_TRUE(outcome.cancelled);
  ASSERT_EQ(started.size(), 2u);
  ASSERT_EQ(outcome.files.size(), 2u);  // by name: a.mp3, b.mp3
  const std::size_t fresh = started[0].filename() == "a.mp3" ? 0 : 1;
  const std::size_t cut = 1 - fresh;
  EXPECT_EQ(started[1].filename().string(), outcome.files[cut].name);
  EXPECT_EQ(outcome.files[fresh].size, 10u);  // hashed afresh
  EXPECT_NE(outcome.files[fresh].hash(), before.files[fresh].hash());
  EXPECT_EQ(outcome.files[cut], before.files[cut]);  // its hash cut short: its previous entry
  const HashCache saved = load_hash_cache(cache_path());
  EXPECT_EQ(saved.entries.at(started[0].string()).file_size, 10);
  EXPECT_EQ(saved.entries.at(started[1].string()).file_size, 2);
}

TEST_F(IndexTest, DeletedFileLeavesTheCache) {
  media(music() / "a.mp3", "a");
  media(music() / "b.mp3", "b");
  auto index = make_index();
  index->scan_media_dirs({music()}, {});
  fs::remove(music() / "b.mp3");
  EXPECT_EQ(index->scan_media_dirs({music()}, {}).files.size(), 1u);
  EXPECT_EQ(load_hash_cache(cache_path()).entries.size(), 1u);
}

// A save that keeps failing for the same reason is said once; once a save
// has gone through, the next failure is said again.
TEST_F(IndexTest, FailedSavesAreLoggedOncePerOutageAndTheScanGoesOn) {
  media(music() / "a.mp3", "a");
  write_file(dir_.path() / "state", "a file where the state folder should be");
  MediaIndex index(cache_path(), time_);
  log::ScopedCapture capture;
  EXPECT_EQ(index.scan_media_dirs({music()}, {}).files.size(), 1u);
  EXPECT_EQ(capture.count("hash cache save failed"), 1u);
  EXPECT_TRUE(index.dirty());
  index.save_hash_cache();
  index.save_hash_cache();
  EXPECT_EQ(capture.count("hash cache save failed"), 1u);
  EXPECT_TRUE(index.dirty());
  fs::remove(dir_.path() / "state");
  fs::create_directories(dir_.path() / "state");
  index.save_hash_cache();
  EXPECT_FALSE(index.dirty());
  fs::remove_all(dir_.path() / "state");
  write_file(dir_.path() / "state", "blocked again");
  media(music() / "b.mp3", "b");
  EXPECT_EQ(index.scan_media_dirs({music()}, {}).files.size(), 2u);
  EXPECT_EQ(capture.count("hash cache save failed"), 2u);
}

TEST_F(IndexTest, SaveWithoutChangesWritesNothing) {
  media(music() / "a.mp3", "a");
  auto index = make_index();
  index->scan_media_dirs({music()}, {});
  fs::remove(cache_path());
  index->save_hash_cache();
  EXPECT_FALSE(fs::exists(cache_path()));
}

TEST_F(IndexTest, LookupPrefersTheFirstFolderAndSkipsChangedFiles) {
  media(music() / "same.mp3", "shared content");
  media(videos() / "copy.mp3", "shared content");
  media(music() / "sub" / "deep.mp3", "deep content");
  auto index = make_index();
  const auto files = index->scan_media_dirs({videos(), music()}, {});
  const std::string id(files.files[0].hash());
  EXPECT_EQ(index->lookup_media_file(id, {music(), videos()})->path, music() / "same.mp3");
  // Changed since: hashed again, passed over for the next candidate.
  media(music() / "same.mp3", "other content", kOld + 9);
  EXPECT_EQ(index->lookup_media_file(id, {music(), videos()})->path, videos() / "copy.mp3");
  // A file in a subfolder is never a candidate.
  index->hash_file_now(music() / "sub" / "deep.mp3");
  const auto deep = index->hash_file_now(music() / "sub" / "deep.mp3");
  ASSERT_TRUE(deep);
  EXPECT_FALSE(index->lookup_media_file(deep->hash(), {music(), videos()}));
}

TEST_F(IndexTest, FileTurnedIntoFifoBeforeItsHashDoesNotHangTheScan) {
  media(music() / "a.mp3", "a");
  media(music() / "b.mp3", "b");
  auto index = make_index();
  ScanOptions options;
  options.progress = [&](const fs::path& path) {
    if (path.filename() != "a.mp3") return;
    fs::remove(path);
    ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
  };
  auto scan = std::async(std::launch::async, [&] { return index->scan_media_dirs({music()}, options); });
  if (scan.wait_for(5s) != std::future_status::ready) {
    ADD_FAILURE() << "the scan blocked on a FIFO";
    ::close(::open((music() / "a.mp3").c_str(), O_WRONLY));  // lets the blocked reader go
  }
  EXPECT_EQ(names(scan.get().files), std::vector<std::string>{"b.mp3"});
  // The next scan is not held behind the first one.
  EXPECT_EQ(names(index->scan_media_dirs({music()}, {}).files), std::vector<std::string>{"b.mp3"});
}

// A scan's found files are served from the cache when its lists are made: a
// file hashed again by another caller while the scan runs is listed as the
// cache has it then, not with the hash the scan saw.
TEST_F(IndexTest, FileHashedAgainDuringAScanIsListedAsTheCacheHasIt) {
  media(music() / "a.mp3", "a");
  media(music() / "b.mp3", "b");
  auto index = make_index();
  std::vector<fs::path> hashed;
  std::optional<MediaFile> again;
  ScanOptions options;
  options.progress = [&](const fs::path& path) {
    hashed.push_back(path);
    if (hashed.size() != 2) return;
    media(hashed[0], "changed while the scan ran", kOld + 10);
    again = index->hash_file_now(hashed[0]);
  };
  const auto outcome = index->scan_media_dirs({music()}, options);
  ASSERT_EQ(hashed.size(), 2u);
  ASSERT_TRUE(again);
  ASSERT_EQ(outcome.files.size(), 2u);
  const auto first = std::find_if(outcome.files.begin(), outcome.files.end(),
                                  [&](const MediaFile& f) { return f.name == hashed[0].filename().string(); });
  ASSERT_NE(first, outcome.files.end());
  EXPECT_EQ(*first, *again);
  EXPECT_EQ(index->hash_cache_copy().entries.at(path_text(hashed[0])).full_hash, again->full_hash());
}

TEST_F(IndexTest, FifoAtTheCachePathGivesAnEmptyCache) {
  fs::create_directories(cache_path().parent_path());
  ASSERT_EQ(::mkfifo(cache_path().c_str(), 0600), 0);
  // The file is read at its first need: here, the copy.
  auto made = std::async(std::launch::async, [&] { return MediaIndex(cache_path(), time_).hash_cache_copy(); });
  if (made.wait_for(5s) != std::future_status::ready) {
    ADD_FAILURE() << "loading the hash cache blocked on a FIFO";
    ::close(::open(cache_path().c_str(), O_WRONLY));
  }
  EXPECT_TRUE(made.get().entries.empty());
}

// The list is in the names' byte order, whether names differ in their first
// eight bytes or only after them, are shorter than eight, or hold bytes past
// ASCII (which sort after it), in a first scan and in a cached rescan.
TEST_F(IndexTest, ListIsInTheNamesByteOrder) {
  const std::vector<std::string> listed = {"track-0010.mp3", "track-0002.mp3", "track-001.mp3", "track-0010a.mp3",
                                           "b.mp3",          "a.mp3",          "\xc3\xa4.mp3",    "Z.mp3",
                                           "a.mp4",          "track-00.mp3",   "tr.mp3"};
  for (const std::string& name : listed) media(music() / name, "content of " + name);
  std::vector<std::string> expected = listed;
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(names(make_index()->scan_media_dirs({music()}, {}).files), expected);
  EXPECT_EQ(names(make_index()->scan_media_dirs({music()}, {}).files), expected);
}

// A new run's index reads the earlier run's cache at its first need, which
// need not be a scan: a look-up finds the files the cache has seen, and a
// file it vouches for is not hashed again (hashing would record it anew).
TEST_F(IndexTest, CacheIsReadAtTheFirstNeedOfALookUpOrAHash) {
  media(music() / "a.mp3", "abc");
  const std::string id(make_index()->scan_media_dirs({music()}, {}).files.at(0).hash());
  advance(60s);
  auto looking = make_index();
  const auto found = looking->lookup_media_file(id, {music()});
  ASSERT_TRUE(found);
  EXPECT_EQ(found->path, music() / "a.mp3");
  EXPECT_FALSE(looking->dirty());
  auto hashing = make_index();
  const auto now = hashing->hash_file_now(music() / "a.mp3");
  ASSERT_TRUE(now);
  EXPECT_EQ(now->hash(), id);
  EXPECT_FALSE(hashing->dirty());
  EXPECT_EQ(hashing->hash_cache_copy(), load_hash_cache(cache_path()));
}

// A scan reads the cache beside its listing while a look-up of another
// thread needs it too: whichever reads, the other waits for that read, and
// neither side hashes or loses an entry.
TEST_F(IndexTest, FirstScanAndALookUpAtOnceBothSeeTheCache) {
  for (int i = 0; i < 50; ++i) media(music() / ("f" + std::to_string(i) + ".mp3"), "content " + std::to_string(i));
  const auto first = make_index()->scan_media_dirs({music()}, {});
  ASSERT_EQ(first.files.size(), 50u);
  const HashCache saved = load_hash_cache(cache_path());
  for (int round = 0; round < 5; ++round) {
    auto index = make_index();
    int hashed = 0;
    ScanOptions options;
    options.progress = [&](const fs::path&) { ++hashed; };
    auto looking =
        std::async(std::launch::async, [&] { return index->lookup_media_file(first.files[7].hash(), {music()}); });
    const auto outcome = index->scan_media_dirs({music()}, options);
    const auto found = looking.get();
    EXPECT_EQ(hashed, 0);
    EXPECT_EQ(outcome.files, first.files);
    ASSERT_TRUE(found);
    EXPECT_EQ(found->path, first.files[7].path);
    EXPECT_FALSE(index->dirty());
    EXPECT_EQ(index->hash_cache_copy(), saved);
  }
}

// Linux allows any bytes but "/" and NUL in a folder name; the cache keys are
// the lossy UTF-8 text of the path, and the folder must match them all the same.
TEST_F(IndexTest, FolderWhoseNameIsNotUtf8IsLookedUpPrunedAndKept) {
  const fs::path odd = dir_.path() / std::string("m\xff\xfeusic");
  media(odd / "a.mp3", "a content");
  media(odd / "b.mp3", "b content");
  auto index = make_index();
  const auto first = index->scan_media_dirs({odd}, {});
  ASSERT_EQ(names(first.files), (std::vector<std::string>{"a.mp3", "b.mp3"}));

  const auto found = index->lookup_media_file(first.files[0].hash(), {odd});
  ASSERT_TRUE(found);
  EXPECT_EQ(found->path, odd / "a.mp3");

  fs::remove(odd / "b.mp3");
  EXPECT_EQ(names(index->scan_media_dirs({odd}, {}).files), std::vector<std::string>{"a.mp3"});
  EXPECT_EQ(index->hash_cache_copy().entries.size(), 1u);  // the stale entry is gone

  // Unreadable now: its kept file is still served, under its real path.
  fs::rename(odd, dir_.path() / "moved");
  write_file(odd, "blocker");
  const auto kept = index->scan_media_dirs({odd}, {});
  ASSERT_EQ(kept.files.size(), 1u);
  EXPECT_EQ(kept.files[0].path, odd / "a.mp3");
}

TEST_F(IndexTest, NamedFilesTakeTheirLabels) {
  media(dir_.path() / "show" / "x.mp3", "x");
  auto index = make_index();
  const auto files = index->hash_named_files(
      {{"Jingle.mp3", dir_.path() / "show" / "x.mp3"}, {"gone.mp3", dir_.path() / "missing.mp3"}}, nullptr);
  ASSERT_TRUE(files);
  ASSERT_EQ(files->size(), 1u);
  EXPECT_EQ((*files)[0].name, "Jingle.mp3");
  EXPECT_FALSE(index->hash_named_files({{"x", dir_.path() / "show" / "x.mp3"}}, [] { return true; }));
}

// A cache file as an earlier run wrote it (keys: the path's lossy UTF-8
// text) vouches for its files: the recorded hash is served, nothing is read.
TEST_F(IndexTest, CacheFileWrittenByAnEarlierRunIsTrusted) {
  const fs::path odd = dir_.path() / std::string("m\xff\xfeusic");
  media(odd / "a.mp3", "abc");
  const std::string id = "0123456789abcdef01234567";
  const std::string full = id + "89abcdef0123456789abcdef0123456789abcdef";
  fs::create_directories(cache_path().parent_path());
  write_file(cache_path(), "{\n  \"version\": 1,\n  \"entries\": {\n    \"" +
                               core::to_valid_utf8((odd / "a.mp3").native()) + "\": {\n      \"hash\": \"" + id +
                               "\",\n      \"fullHash\": \"" + full +
                               "\",\n      \"modTime\": \"unix:1700000000.000000000\",\n      \"fileSize\": 3,\n"
                               "      \"lastVerified\": \"unix:1700000000.000000000\"\n    }\n  }\n}");
  auto index = make_index();
  int hashed = 0;
  ScanOptions options;
  options.progress = [&](const fs::path&) { ++hashed; };
  const auto outcome = index->scan_media_dirs({odd}, options);
  EXPECT_EQ(hashed, 0);
  ASSERT_EQ(outcome.files.size(), 1u);
  EXPECT_EQ(outcome.files[0], (MediaFile{id, full, "a.mp3", (odd / "a.mp3").native(), 3}));
  EXPECT_FALSE(index->dirty());
}

// A folder as the settings may spell it, and a file name as the disk holds
// it: the file's path is the folder's text joined to the name, as
// std::filesystem::path names it, and the cache key, the names the listing
// saw and the folder's keys must agree on it through a restart and a removal.
struct SpellingCase {
  const char* name;
  const char* folder;  // under the temp folder; the real folder is "music" or "m\xff\xfeusic"
  const char* real_folder;
  const char* file;
};
void PrintTo(const SpellingCase& c, std::ostream* os) { *os << c.name; }
class PathSpellingTest : public IndexTest, public ::testing::WithParamInterface<SpellingCase> {};

TEST_P(PathSpellingTest, FileRoundTripsThroughTheCacheAndIsPrunedWhenGone) {
  const SpellingCase& c = GetParam();
  const fs::path folder = dir_.path() / c.folder;
  const fs::path real = dir_.path() / c.real_folder / c.file;
  media(real, std::string("content of ") + c.file);
  const auto first = make_index()->scan_media_dirs({folder}, {});
  ASSERT_EQ(first.files.size(), 1u);
  EXPECT_EQ(first.files[0].path, (folder / c.file).native());  // byte for byte
  EXPECT_EQ(first.files[0].name, c.file);
  EXPECT_TRUE(fs::is_regular_file(fs::path(first.files[0].path)));

  auto index = make_index();  // a new run loads the cache
  int hashed = 0;
  ScanOptions options;
  options.progress = [&](const fs::path&) { ++hashed; };
  const auto again = index->scan_media_dirs({folder}, options);
  EXPECT_EQ(hashed, 0);
  EXPECT_EQ(again.files, first.files);
  EXPECT_EQ(index->lookup_media_file(first.files[0].hash(), {folder}), first.files[0]);

  fs::remove(real);
  EXPECT_TRUE(index->scan_media_dirs({folder}, options).files.empty());
  EXPECT_TRUE(index->hash_cache_copy().entries.empty());
}

INSTANTIATE_TEST_SUITE_P(
    Media, PathSpellingTest,
    ::testing::Values(SpellingCase{"Plain", "music", "music", "a.mp3"},
                      SpellingCase{"TrailingSeparator", "music/", "music", "a.mp3"},
                      SpellingCase{"DoubledSeparator", "x//music", "x/music", "a.mp3"},
                      SpellingCase{"DotComponent", "./music", "music", "a.mp3"},
                      SpellingCase{"FolderNotUtf8", "m\xff\xfeusic", "m\xff\xfeusic", "a.mp3"},
                      SpellingCase{"SpacesAndQuotes", "music", "music", "it's \"live\" .mp3"},
                      SpellingCase{"BackslashAndNewline", "music", "music", "a\\b\nc.mp3"},
                      SpellingCase{"NonAsciiName", "music", "music", "\xc3\xbc" "ber \xe6\x97\xa5\xe6\x9c\xac.flac"},
                      SpellingCase{"LongName", "music", "music",
                                   "a name well past the short-string buffer of the standard library.mp3"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace lw::media
