/*
 * Drives a FolderWatcher against real temporary folders and checks which events come out for which
 * file operations. The usual path is to create a watcher with a Recorder's callback, watch a
 * folder, change something in it, and then block on the recorder until the expected kind and name
 * arrive. Callbacks run on another thread than the test, so results pass through the Recorder's
 * mutex or through atomics. Tests that expect silence first wait for a later event that proves the
 * earlier ones had time to arrive.
 */
#include "lw/platform/folder_watcher.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <vector>

#include <gtest/gtest.h>

#include "test_support.hpp"

namespace lw::platform {
namespace {

using namespace std::chrono_literals;
using testing::TempDir;

// Collects events from the watcher's thread and lets the test wait for them.
class Recorder {
 public:
  // The returned lambda keeps a raw pointer to this recorder, so the recorder must outlive each
  // watcher that holds the callback. The tests get that order by declaring the recorder first.
  FolderWatcher::Callback callback() {
    return [this](const FolderEvent& event) {
      {
        // The inner scope ends the lock before notify_all, so a woken waiter does not run straight
        // into a mutex still held here.
        std::lock_guard lock(mutex_);
        events_.push_back(event);
      }
      changed_.notify_all();
    };
  }

  // Waits, bounded, for an event of this kind and name.
  bool wait_for(FolderEventKind kind, const std::string& name) {
    // The predicate is tested before the first sleep as well as after each wake, so an event that
    // came before this call counts too, and a spurious wake does not end the wait. Events are not
    // consumed: a second wait for the same kind and name succeeds at once.
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, testing::bounded_wait, [&] { return has_locked(kind, name); });
  }

  // Returns a copy made under the lock, so a caller can loop over it while the watcher's thread
  // goes on appending.
  std::vector<FolderEvent> events() const {
    std::lock_guard lock(mutex_);
    return events_;
  }
  // Looks only at what has arrived so far and does not wait. A false result means something only
  // after a later event has been waited for.
  bool any_named(const std::string& name) const {
    std::lock_guard lock(mutex_);
    for (const auto& e : events_) {
      if (e.name == name) return true;
    }
    return false;
  }

 private:
  // The caller must hold mutex_. This does not lock by itself because wait_for's predicate runs
  // with the mutex already held, and a std::mutex must not be locked twice by one thread.
  bool has_locked(FolderEventKind kind, const std::string& name) const {
    for (const auto& e : events_) {
      if (e.kind == kind && e.name == name) return true;
    }
    return false;
  }

  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<FolderEvent> events_;
};

// The stream is closed on return, so the text has left its buffer by the time the caller makes the
// next change.
void write_file(const std::filesystem::path& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

// One file operation and the event it must lead to. The wanted event need not be the only one: the
// test searches for it among all that were recorded.
struct ChangeCase {
  const char* name;
  std::function<void(const std::filesystem::path&)> before;  // runs before watching
  std::function<void(const std::filesystem::path&)> change;
  FolderEventKind want_kind;
  std::string want_name;
};
// GoogleTest finds this by argument-dependent lookup and prints the case's name in its messages
// instead of the raw bytes of the struct.
void PrintTo(const ChangeCase& c, std::ostream* os) { *os << c.name; }

class FolderWatcherReports : public ::testing::TestWithParam<ChangeCase> {};

TEST_P(FolderWatcherReports, TheChange) {
  const ChangeCase& c = GetParam();
  TempDir dir;
  // Cases that start from an empty folder pass nullptr, which makes an empty std::function;
  // calling one would throw std::bad_function_call.
  if (c.before) c.before(dir.path());
  Recorder recorder;
  auto watcher = FolderWatcher::create(recorder.callback());
  ASSERT_TRUE(watcher) << watcher.error().message();
  ASSERT_TRUE((*watcher)->watch(dir.path()));
  // Right after watch() returns: nothing may be lost at the start.
  c.change(dir.path());
  ASSERT_TRUE(recorder.wait_for(c.want_kind, c.want_name)) << "events seen: " << recorder.events().size();
  // Extra events are allowed, but created, modified and removed ones must name the watched folder.
  // The changed kind is exempt because inotify's overflow record belongs to no particular watch.
  for (const auto& event : recorder.events()) {
    if (event.kind != FolderEventKind::changed) {
      EXPECT_EQ(event.folder, dir.path());
    }
  }
}

// The last argument builds each test's name from the case, so a new case needs a name of letters
// and digits that no other case uses.
INSTANTIATE_TEST_SUITE_P(
    Changes, FolderWatcherReports,
    ::testing::Values(
        ChangeCase{"NewFile", nullptr, [](const auto& d) { write_file(d / "new.ini", "a"); },
                   FolderEventKind::created, "new.ini"},
        ChangeCase{"WriteInPlace", [](const auto& d) { write_file(d / "config.ini", "a"); },
                   [](const auto& d) {
                     // Append mode instead of write_file: the existing file is opened without
                     // truncation and only gains content.
                     std::ofstream out(d / "config.ini", std::ios::app);
                     out << "more";
                   },
                   FolderEventKind::modified, "config.ini"},
        ChangeCase{"Delete", [](const auto& d) { write_file(d / "old.ini", "a"); },
                   [](const auto& d) { std::filesystem::remove(d / "old.ini"); }, FolderEventKind::removed,
                   "old.ini"},
        // The atomic save: a temporary sibling renamed over the target.
        ChangeCase{"RenameOverExistingFile", [](const auto& d) { write_file(d / "config.ini", "old"); },
                   [](const auto& d) {
                     // The temporary file is born inside the watched folder, so it first gives
                     // events under its own name. The rename then puts config.ini in place, which
                     // must be reported as created even though a file of that name was already
                     // there.
                     write_file(d / "config.ini.tmp-write", "new");
                     std::filesystem::rename(d / "config.ini.tmp-write", d / "config.ini");
                   },
                   FolderEventKind::created, "config.ini"},
        ChangeCase{"RenameAway", [](const auto& d) { write_file(d / "a.mp3", "a"); },
                   [](const auto& d) {
                     // The new folder sits inside the watched one, so its creation may be reported
                     // too. The file lives on after the move, but for the watched folder it is a
                     // removal.
                     std::filesystem::create_directory(d / "sub");
                     std::filesystem::rename(d / "a.mp3", d / "sub" / "a.mp3");
                   },
                   FolderEventKind::removed, "a.mp3"},
        ChangeCase{"TimestampTouched", [](const auto& d) { write_file(d / "song.mp3", "a"); },
                   [](const auto& d) {
                     // Only metadata changes here: the time goes back one hour and no byte is
                     // written, yet this must still count as modified.
                     std::filesystem::last_write_time(d / "song.mp3", std::filesystem::file_time_type::clock::now() -
                                                                          std::chrono::hours(1));
                   },
                   FolderEventKind::modified, "song.mp3"},
        ChangeCase{"NewSubfolder", nullptr, [](const auto& d) { std::filesystem::create_directory(d / "sub"); },
                   FolderEventKind::created, "sub"}),
    [](const auto& info) { return std::string(info.param.name); });

// A rename within the folder must report both ends: removed for the old name and created for the
// new one. Since wait_for searches the whole list, the two checks do not fix the order of the
// events.
TEST(FolderWatcher, RenameOverAlsoReportsTheTemporaryNameLeaving) {
  TempDir dir;
  write_file(dir.path() / "config.ini", "old");
  Recorder recorder;
  auto watcher = FolderWatcher::create(recorder.callback());
  ASSERT_TRUE(watcher);
  ASSERT_TRUE((*watcher)->watch(dir.path()));
  write_file(dir.path() / "config.ini.tmp-write", "new");
  std::filesystem::rename(dir.path() / "config.ini.tmp-write", dir.path() / "config.ini");
  EXPECT_TRUE(recorder.wait_for(FolderEventKind::removed, "config.ini.tmp-write"));
  EXPECT_TRUE(recorder.wait_for(FolderEventKind::created, "config.ini"));
}

TEST(FolderWatcher, ChangesInsideASubfolderAreNotReported) {
  TempDir dir;
  // Made before the watch starts, so its own creation cannot explain an event named "sub". The
  // last check relies on that.
  std::filesystem::create_directory(dir.path() / "sub");
  Recorder recorder;
  auto watcher = FolderWatcher::create(recorder.callback());
  ASSERT_TRUE(watcher);
  ASSERT_TRUE((*watcher)->watch(dir.path()));
  write_file(dir.path() / "sub" / "inner.mp3", "a");
  std::filesystem::remove(dir.path() / "sub" / "inner.mp3");
  // Events arrive in order: once the marker is seen, anything from the
  // subfolder would have been seen too.
  write_file(dir.path() / "marker", "m");
  ASSERT_TRUE(recorder.wait_for(FolderEventKind::created, "marker"));
  EXPECT_FALSE(recorder.any_named("inner.mp3"));
  EXPECT_FALSE(recorder.any_named("sub"));
}

TEST(FolderWatcher, WatchesSeveralFoldersAndNamesEach) {
  TempDir a, b;
  Recorder recorder;
  auto watcher = FolderWatcher::create(recorder.callback());
  ASSERT_TRUE(watcher);
  ASSERT_TRUE((*watcher)->watch(a.path()));
  ASSERT_TRUE((*watcher)->watch(b.path()));
  ASSERT_TRUE((*watcher)->watch(b.path()));  // twice is harmless
  write_file(a.path() / "in-a", "1");
  write_file(b.path() / "in-b", "2");
  ASSERT_TRUE(recorder.wait_for(FolderEventKind::created, "in-a"));
  ASSERT_TRUE(recorder.wait_for(FolderEventKind::created, "in-b"));
  // The two waits above guarantee that both names are in the list, so each comparison in this loop
  // runs at least once.
  for (const auto& e : recorder.events()) {
    if (e.name == "in-a") {
      EXPECT_EQ(e.folder, a.path());
    }
    if (e.name == "in-b") {
      EXPECT_EQ(e.folder, b.path());
    }
  }
}

TEST(FolderWatcher, WatchedFolderRemovedIsReported) {
  TempDir dir;
  const auto folder = dir.path() / "media";
  std::filesystem::create_directory(folder);
  Recorder recorder;
  auto watcher = FolderWatcher::create(recorder.callback());
  ASSERT_TRUE(watcher);
  ASSERT_TRUE((*watcher)->watch(folder));
  std::filesystem::remove(folder);
  // An event about the watched folder itself carries an empty name, as it concerns no entry inside
  // it.
  EXPECT_TRUE(recorder.wait_for(FolderEventKind::removed, ""));
}

TEST(FolderWatcher, FolderRecreatedAfterRemovalCanBeWatchedAgain) {
  TempDir dir;
  const auto folder = dir.path() / "media";
  std::filesystem::create_directory(folder);
  Recorder recorder;
  auto watcher = FolderWatcher::create(recorder.callback());
  ASSERT_TRUE(watcher);
  ASSERT_TRUE((*watcher)->watch(folder));
  std::filesystem::remove(folder);
  // The old watch must be reported as gone before the same path is watched again. An inotify watch
  // belongs to the directory's inode and not to its path, so the recreated folder needs a watch of
  // its own.
  ASSERT_TRUE(recorder.wait_for(FolderEventKind::removed, ""));
  std::filesystem::create_directory(folder);
  ASSERT_TRUE((*watcher)->watch(folder));
  write_file(folder / "back.mp3", "x");
  ASSERT_TRUE(recorder.wait_for(FolderEventKind::created, "back.mp3"));
  for (const auto& e : recorder.events()) {
    if (e.name == "back.mp3") {
      EXPECT_EQ(e.folder, folder);
    }
  }
}

// An empty callback is turned down at creation, as an error value, and not at the first event.
TEST(FolderWatcher, EmptyCallbackIsRefused) {
  auto watcher = FolderWatcher::create(nullptr);
  ASSERT_FALSE(watcher);
  EXPECT_EQ(watcher.error(), std::errc::invalid_argument);
}

// Creating the watcher succeeds; it is watch() that returns the error, and it must not create the
// absent folder.
TEST(FolderWatcher, MissingFolderCannotBeWatched) {
  TempDir dir;
  auto watcher = FolderWatcher::create([](const FolderEvent&) {});
  ASSERT_TRUE(watcher);
  auto watched = (*watcher)->watch(dir.path() / "absent");
  ASSERT_FALSE(watched);
  EXPECT_EQ(watched.error(), std::errc::no_such_file_or_directory);
}

TEST(FolderWatcher, FileCannotBeWatchedAsAFolder) {
  TempDir dir;
  write_file(dir.path() / "file", "x");
  auto watcher = FolderWatcher::create([](const FolderEvent&) {});
  ASSERT_TRUE(watcher);
  auto watched = (*watcher)->watch(dir.path() / "file");
  ASSERT_FALSE(watched);
  EXPECT_EQ(watched.error(), std::errc::not_a_directory);
}

TEST(FolderWatcher, NoCallbackAfterStop) {
  TempDir dir;
  std::atomic<int> calls{0};
  auto watcher = FolderWatcher::create([&](const FolderEvent&) { ++calls; });
  ASSERT_TRUE(watcher);
  ASSERT_TRUE((*watcher)->watch(dir.path()));
  // A second watcher on the same folder shows when the kernel has reported
  // the later changes.
  Recorder witness;
  auto witness_watcher = FolderWatcher::create(witness.callback());
  ASSERT_TRUE(witness_watcher);
  ASSERT_TRUE((*witness_watcher)->watch(dir.path()));

  write_file(dir.path() / "before", "x");
  ASSERT_TRUE(testing::eventually([&] { return calls.load() > 0; }));
  (*watcher)->stop();
  (*watcher)->stop();  // idempotent
  // Read after stop() has returned, so from here on the count must not move. How many events the
  // first file gave does not matter.
  const int seen = calls.load();
  write_file(dir.path() / "after", "x");
  std::filesystem::remove(dir.path() / "after");
  // Comparing at once would prove little, as the changes might not have been reported yet. The
  // removal is the later of the two, so seeing it covers the creation as well.
  ASSERT_TRUE(witness.wait_for(FolderEventKind::removed, "after"));
  EXPECT_EQ(calls.load(), seen);
}

TEST(FolderWatcher, DestroyingWhileTheCallbackRunsWaitsForIt) {
  TempDir dir;
  std::atomic<bool> in_callback{false}, finished{false};
  std::atomic<bool> release{false};
  auto watcher = FolderWatcher::create([&](const FolderEvent&) {
    // The two flags bracket the callback: in_callback shows that it has begun, and finished is set
    // only as its last step.
    in_callback = true;
    testing::eventually([&] { return release.load(); });
    finished = true;
  });
  ASSERT_TRUE(watcher);
  ASSERT_TRUE((*watcher)->watch(dir.path()));
  write_file(dir.path() / "x", "x");
  ASSERT_TRUE(testing::eventually([&] { return in_callback.load(); }));
  std::thread releaser([&] { release = true; });
  // Destroys the FolderWatcher owned by the pointer inside the expected. Another thread sets
  // release because this one may already be blocked in the destructor, which has to wait until the
  // callback returns.
  watcher->reset();
  EXPECT_TRUE(finished.load());
  releaser.join();
}

TEST(FolderWatcher, QueueOverflowIsReportedAsAChange) {
  std::ifstream limit_file("/proc/sys/fs/inotify/max_queued_events");
  int limit = 0;
  limit_file >> limit;
  // An unreadable file leaves limit at 0 and skips the test as well. The upper bound keeps the
  // loop below, which makes one file per queue slot, to a reasonable length.
  if (limit <= 0 || limit > 40000) GTEST_SKIP() << "inotify queue limit " << limit;

  TempDir dir;
  std::atomic<bool> release{false};
  Recorder recorder;
  auto record = recorder.callback();
  // The first callback holds the thread so that the kernel's queue fills.
  auto watcher = FolderWatcher::create([&](const FolderEvent& e) {
    // Once release is set this no longer holds anything up, so the events still queued are passed
    // on to the recorder.
    testing::eventually([&] { return release.load(); });
    record(e);
  });
  ASSERT_TRUE(watcher);
  ASSERT_TRUE((*watcher)->watch(dir.path()));
  // Twice the queue's size, since the thread may have taken a buffer's worth
  // before the callback held it. Distinct names: identical consecutive events
  // would be merged by the kernel.
  for (int i = 0; i < limit; ++i) {
    const auto path = dir.path() / std::to_string(i);
    // Nothing is written: creating and unlinking give two events per round. With a limit of 16384
    // that makes at least 32768 events for 16384 slots. Closing at once keeps the loop from
    // running out of descriptors.
    const int fd = ::open(path.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    ::close(fd);
    ::unlink(path.c_str());
  }
  release = true;
  // An overflow loses events, so no file can be named: it arrives as changed with an empty name.
  EXPECT_TRUE(recorder.wait_for(FolderEventKind::changed, ""));
}

// The names are C strings, so they are compared by content; EXPECT_EQ would compare pointers.
TEST(FolderEventKind, HasReadableNames) {
  EXPECT_STREQ(to_string(FolderEventKind::created), "created");
  EXPECT_STREQ(to_string(FolderEventKind::modified), "modified");
  EXPECT_STREQ(to_string(FolderEventKind::removed), "removed");
  EXPECT_STREQ(to_string(FolderEventKind::changed), "changed");
}

}  // namespace
}  // namespace lw::platform
