/*
 * Runs the media watcher task on real folders with a real file-system watcher, but with its timers
 * on a virtual clock. A change is reported on the watcher's own thread, reaches the task, starts a
 * quiet wait of 500 ms, and then leads to a scan on the pool whose list is sent over a channel if
 * it differs from the last one. Further timers rescan unsettled files and look every 30 s for
 * folders that are not watched. Since reports arrive in real time, a test has to wait for them
 * before it moves virtual time on; the fixture's counter of reports serves that purpose.
 */
#include "lw/fpp_adapter/watcher.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

#include <boost/asio/io_context.hpp>

#include "fpp_test_util.hpp"
#include "lw/core/virtual_time.hpp"
#include "lw/log/capture.hpp"
#include "lw/test_support/file_time.hpp"
#include "lw/test_support/temp_dir.hpp"

namespace lw::fpp_adapter {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// dir_count finds log records by these texts, so they have to follow the task's wording.
constexpr std::string_view kWatching = "watching media dir";
constexpr std::string_view kAbsent = "media dir absent; not watched yet";
constexpr std::string_view kWatchFailed =
    "media dir watch failed; will retry, and its files are rescanned on any other change";

// Before the files the tests write (so those count as settled), after the
// steady start; files made "just written" get this clock's time.
core::WallTime watcher_wall_start() { return core::WallTime(std::chrono::sys_days{std::chrono::June / 1 / 2026}); }

// Creates missing parent folders as well, which is how some tests make a media folder appear or
// come back. Content is appended if the file already exists.
void write_media(const fs::path& file, std::string_view content) {
  fs::create_directories(file.parent_path());
  test::append_text(file, content);
}

// Splits the time into whole seconds and the nanoseconds left over: 1.5 s after the epoch becomes
// 1 and 500000000. The cast rounds toward zero, so the rest is not negative for times after the
// epoch.
void set_mtime(const fs::path& file, core::WallTime when) {
  const auto since = when.time_since_epoch();
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since);
  const auto nanoseconds = std::chrono::duration_cast<std::chrono::nanoseconds>(since - seconds);
  ASSERT_TRUE(test_support::set_file_time(file, seconds.count(), nanoseconds.count()));
}

// Keeps the order of the list, so comparing the names checks the order too.
std::vector<std::string> names_of(const std::vector<media::MediaFile>& list) {
  std::vector<std::string> names;
  for (const auto& file : list) names.push_back(file.name);
  return names;
}

class MediaWatcherTest : public ::testing::Test {
 protected:
  // The hash cache lies next to the two media folders and not inside them, so writing it is no
  // change in a watched folder.
  MediaWatcherTest()
      : music_(dir_.path() / "music"),
        videos_(dir_.path() / "videos"),
        time_(watcher_wall_start()),
        index_(std::make_shared<media::MediaIndex>(dir_.path() / "hash_cache.json", time_)),
        channel_(core::Channel<std::vector<media::MediaFile>>::bounded(8)) {}
  // The task refers to members of this fixture, so it is stopped and run to its end before they
  // are destroyed. Some tests have already shut the pool down, so shutdown has to bear a second
  // call.
  ~MediaWatcherTest() override {
    stop_.cancel();
    if (task_) run_until([&] { return task_->is_finished(); });
    pool_.shutdown();
  }

  // Moves the channel's sender into the task, so it can be called once per test. The given factory
  // is moved into the wrapper before being replaced by it, so the reports of a test's own factory
  // are counted as well, and its errors and exceptions pass through.
  void start(std::vector<fs::path> folders, MediaWatcherSettings settings = {}) {
    // Counts the events the file-system watcher has handed to the task.
    settings.make_watcher = [make = std::move(settings.make_watcher),
                             reported = reported_](platform::FolderWatcher::Callback on_event) {
      return make([on_event = std::move(on_event), reported](const platform::FolderEvent& event) {
        on_event(event);
        // Counted after on_event has returned: once the test sees the higher count, the event has
        // already been handed over.
        reported->fetch_add(1);
      });
    };
    task_.emplace(spawn_media_watcher(io_.get_executor(), std::move(folders), index_, std::move(channel_.sender),
                                      stop_, time_, pool_, std::move(settings)));
    settle();
  }
  // Also takes the list of the scan at start, so that later calls of take_lists see only what the
  // test itself caused.
  void start_both() {
    fs::create_directories(music_);
    fs::create_directories(videos_);
    start({music_, videos_});
    ASSERT_EQ(take_lists().size(), 1u) << "one scan at start";
  }
  template <class F>
  bool run_until(F done) {
    return test::run_io_until(io_, done);
  }
  // Runs until the task waits on something other than the pool.
  void settle() {
    // A pass counts as settled if the pool is idle, no handler was ready, and the pool is still
    // idle afterwards. The second look is needed because a job may finish or begin around the
    // poll. Without restart, an io_context that once ran out of work would return 0 from poll
    // without running newly posted handlers, and the task would wrongly look settled.
    ASSERT_TRUE(run_until([&] {
      if (!pool_.idle()) return false;
      io_.restart();
      return io_.poll() == 0 && pool_.idle();
    }));
  }
  // Waits until the file watcher (on its own thread) has reported a change
  // since the last call, however slow the machine, lets the rest of the
  // burst reach the task, then moves virtual time on by `d`.
  void after_changes_advance(core::SteadyClock::duration d) {
    // Waits in real time for a report newer than seen_reports_. Moving virtual time first could
    // let the quiet period pass before the task knew of any change.
    ASSERT_TRUE(run_until([&] { return reported_->load() > seen_reports_; })) << "no change was reported";
    after_quiet_advance(d);
    // Read after the wait, so late reports of the same burst count as seen and cannot satisfy the
    // next call in place of a new change.
    seen_reports_ = reported_->load();
  }
  // For a change that must not be reported: gives a report the same time
  // to arrive, then moves virtual time on by `d`.
  void after_quiet_advance(core::SteadyClock::duration d) {
    // This is real time; the virtual clock stands still, so no timer of the task comes due
    // meanwhile.
    test::run_io_for(io_, 200ms);
    advance(d);
  }
  // Settles after the step, so a scan that came due has finished and its list is in the channel
  // when this returns.
  void advance(core::SteadyClock::duration d) {
    time_.advance(io_, d);
    settle();
  }
  std::vector<media::MediaFile> take_list() {
    auto list = channel_.receiver.try_recv();
    EXPECT_TRUE(list.has_value());
    return list.value_or(std::vector<media::MediaFile>{});
  }
  // Empties the channel without waiting. The caller must have settled the task first, or a list
  // still being made is missed.
  std::vector<std::vector<media::MediaFile>> take_lists() {
    std::vector<std::vector<media::MediaFile>> lists;
    while (auto list = channel_.receiver.try_recv()) lists.push_back(std::move(*list));
    return lists;
  }
  std::size_t dir_count(std::string_view message, const fs::path& dir) {
    std::size_t n = 0;
    // The comparison adds 1 or 0, so records with the same message about another folder are left
    // out.
    for (const auto& record : capture_.with_message(message)) n += record.field("dir") == dir.string();
    return n;
  }

  // Declared first and so destroyed last: records logged while the other members go away still
  // have a capture.
  log::ScopedCapture capture_;
  // Must come before music_, videos_ and index_, whose constructor arguments are built from its
  // path.
  test_support::TempDir dir_;
  fs::path music_, videos_;
  boost::asio::io_context io_;
  // Must come before index_, which is constructed with this clock.
  core::VirtualTime time_;
  core::BlockingPool pool_{2};
  std::shared_ptr<media::MediaIndex> index_;
  core::Channel<std::vector<media::MediaFile>> channel_;
  core::CancelToken stop_;
  // Declared after the clock, pool, channel and token, so it is destroyed before them. It is
  // optional because the tests prepare files, settings or a stop before the task exists.
  std::optional<core::Task<void>> task_;
  // Written on the watcher's thread and read on the test's, hence atomic. It is shared so that the
  // callback holds its own reference and does not depend on the fixture's lifetime.
  std::shared_ptr<std::atomic<std::size_t>> reported_ = std::make_shared<std::atomic<std::size_t>>(0);
  std::size_t seen_reports_ = 0;
};

TEST_F(MediaWatcherTest, WatchesEveryFolderThenScansOnce) {
  fs::create_directories(videos_);
  write_media(music_ / "carol.mp3", "carol");
  start({music_, videos_});
  const auto lists = take_lists();
  ASSERT_EQ(lists.size(), 1u);
  EXPECT_EQ(names_of(lists[0]), std::vector<std::string>{"carol.mp3"});
  EXPECT_EQ(dir_count(kWatching, music_), 1u);
  EXPECT_EQ(dir_count(kWatching, videos_), 1u);
  EXPECT_EQ(time_.sleepers(), 0u) << "every folder watched: no timer runs";
  EXPECT_FALSE(task_->is_finished());
}

// A file that appears while the watcher is set up is in the scan at start,
// which follows the setup; a change after that scan is sent even when a
// later scan returns to the first list.
TEST_F(MediaWatcherTest, FileWrittenWhileTheWatcherIsSetUpIsInTheFirstList) {
  std::promise<void> release;
  // A shared_future can be copied, which keeps the factory lambda that captures it copyable.
  std::shared_future<void> released = release.get_future().share();
  auto creating = std::make_shared<std::atomic<bool>>(false);
  MediaWatcherSettings settings;
  settings.make_watcher = [released, creating, reported = reported_](platform::FolderWatcher::Callback callback) {
    creating->store(true);
    // Blocks the thread that runs the factory. The test goes on because this is not the thread
    // that runs io_.
    released.wait();
    return platform::FolderWatcher::create([callback = std::move(callback), reported](const platform::FolderEvent& e) {
      callback(e);
      reported->fetch_add(1);
    });
  };
  write_media(music_ / "carol.mp3", "carol");
  // Spawned directly because start would settle, and settling waits for the pool, which is held up
  // by the blocked factory. The factory above therefore counts its reports itself.
  task_.emplace(spawn_media_watcher(io_.get_executor(), {music_}, index_, std::move(channel_.sender), stop_, time_,
                                    pool_, std::move(settings)));
  ASSERT_TRUE(run_until([&] { return creating->load(); }));
  // No watcher exists yet, so this file causes no report; only a scan made after the setup can
  // find it.
  write_media(music_ / "hymn.mp3", "hymn");
  release.set_value();
  settle();
  auto lists = take_lists();
  ASSERT_EQ(lists.size(), 1u);
  EXPECT_EQ(names_of(lists[0]), (std::vector<std::string>{"carol.mp3", "hymn.mp3"}));

  write_media(music_ / "psalm.mp3", "psalm");
  after_changes_advance(500ms);
  lists = take_lists();
  ASSERT_EQ(lists.size(), 1u);
  EXPECT_EQ(names_of(lists[0]), (std::vector<std::string>{"carol.mp3", "hymn.mp3", "psalm.mp3"}));

  fs::remove(music_ / "psalm.mp3");
  after_changes_advance(500ms);
  lists = take_lists();
  ASSERT_EQ(lists.size(), 1u) << "the first list again, after another was sent";
  EXPECT_EQ(names_of(lists[0]), (std::vector<std::string>{"carol.mp3", "hymn.mp3"}));
}

TEST_F(MediaWatcherTest, BurstOfChangesGivesOneScanAfterTheQuietPeriod) {
  start_both();
  // Nine files: the scan publishes intermediate lists every ten hashed files,
  // so one scan of these sends exactly one list.
  for (int i = 0; i < 9; ++i) write_media(music_ / ("song" + std::to_string(i) + ".mp3"), "song " + std::to_string(i));
  // With both folders watched and the files settled no other timer runs, so a single sleeper is
  // the quiet wait.
  ASSERT_TRUE(run_until([&] { return time_.sleepers() == 1; })) << "a change starts the quiet wait";
  after_changes_advance(499ms);
  EXPECT_TRUE(take_lists().empty()) << "no scan before the quiet period has passed";
  advance(1ms);

  const auto lists = take_lists();
  ASSERT_EQ(lists.size(), 1u);
  EXPECT_EQ(lists[0].size(), 9u);
  // Longer than both the 5.5 s rescan of unsettled files and the 30 s folder check, so either
  // would show here if it were still running.
  advance(60s);
  EXPECT_TRUE(take_lists().empty()) << "settled files need no rescan";
}

TEST_F(MediaWatcherTest, ChangeInASubfolderIsNoChange) {
  // Made before the start, because creating the subfolder later would itself be a change in
  // music_.
  fs::create_directories(music_ / "old");
  start_both();
  write_media(music_ / "old" / "deep.mp3", "deep");
  // Twice the quiet period, so a scan started by a report would have been made by now.
  after_quiet_advance(1s);
  EXPECT_TRUE(take_lists().empty());
}

TEST_F(MediaWatcherTest, UnsettledFilesAreRescannedUntilTheySettle) {
  fs::create_directories(videos_);
  write_media(music_ / "copying.mp3", "half a song");
  // The file's real time of writing would count as settled, so it is set to the virtual clock's
  // present.
  set_mtime(music_ / "copying.mp3", time_.wall_now());  // just written
  // Each scan that finds the file unsettled says so once; the lists those
  // scans make are the same empty one, sent once.
  auto scans = [&] { return capture_.count("media file still being written; hashing it once it settles"); };
  start({music_, videos_});
  EXPECT_EQ(scans(), 1u);
  const auto first = take_lists();
  ASSERT_EQ(first.size(), 1u);
  EXPECT_TRUE(first[0].empty()) << "an unsettled file is not listed yet";

  advance(3s);
  EXPECT_EQ(scans(), 1u);
  // Written again 3 s later: the change's scan still finds it unsettled and
  // moves the rescan to 5.5 s after itself.
  set_mtime(music_ / "copying.mp3", time_.wall_now());
  // Changing the file's time alone is enough to be reported. The scan runs at 3.5 s and sets the
  // next one for 9 s.
  after_changes_advance(500ms);
  EXPECT_EQ(scans(), 2u);
  // This reaches 5.5 s, when the rescan set by the first scan at 0 s would have come.
  advance(2s);  // the first rescan would have been due here
  EXPECT_EQ(scans(), 2u);
  EXPECT_TRUE(take_lists().empty());
  // This reaches 9 s. The file was last touched at 3 s and is 6 s old by then, so it is hashed and
  // listed.
  advance(3500ms);
  const auto lists = take_lists();
  ASSERT_FALSE(lists.empty());
  EXPECT_EQ(names_of(lists.back()), std::vector<std::string>{"copying.mp3"});
  advance(60s);
  EXPECT_TRUE(take_lists().empty()) << "no rescan once everything has settled";
}

TEST_F(MediaWatcherTest, LateFolderIsRegisteredByThePeriodicCheck) {
  fs::create_directories(music_);
  start({music_, videos_});
  EXPECT_EQ(take_lists().size(), 1u);
  ASSERT_EQ(dir_count(kAbsent, videos_), 1u);
  // A missing folder is an ordinary state and is logged at debug level, unlike a failed watch,
  // which is a warning.
  EXPECT_EQ(capture_.with_message(kAbsent)[0].level, log::Level::debug);

  // Creates the folder together with the file. Neither is reported, since no watch covers videos_
  // yet, so the list has to wait for the check at 30 s.
  write_media(videos_ / "intro.mp4", "intro");
  advance(29s);
  EXPECT_TRUE(take_lists().empty());
  advance(1s);
  EXPECT_EQ(dir_count(kWatching, videos_), 1u);
  auto lists = take_lists();
  ASSERT_FALSE(lists.empty());
  EXPECT_EQ(names_of(lists.back()), std::vector<std::string>{"intro.mp4"});
  EXPECT_EQ(time_.sleepers(), 0u) << "all folders watched: the check stops";

  // Now watched: a change there is seen at once.
  write_media(videos_ / "outro.mp4", "outro");
  after_changes_advance(500ms);
  lists = take_lists();
  ASSERT_FALSE(lists.empty());
  EXPECT_EQ(names_of(lists.back()), (std::vector<std::string>{"intro.mp4", "outro.mp4"}));
}

TEST_F(MediaWatcherTest, RemovedFolderIsWatchedAgainOnceItIsBack) {
  write_media(videos_ / "intro.mp4", "intro");
  start_both();
  fs::remove_all(videos_);
  after_changes_advance(500ms);
  auto lists = take_lists();
  ASSERT_FALSE(lists.empty());
  EXPECT_TRUE(lists.back().empty());
  EXPECT_EQ(time_.sleepers(), 1u) << "the periodic check runs for the removed folder";

  write_media(videos_ / "new.mp4", "new");
  advance(30s);
  // One record is from the start and the second from the check that found the folder again.
  EXPECT_EQ(dir_count(kWatching, videos_), 2u);
  lists = take_lists();
  ASSERT_FALSE(lists.empty());
  EXPECT_EQ(names_of(lists.back()), std::vector<std::string>{"new.mp4"});

  // Tells a renewed watch from a mere rescan: this file is found after 500 ms, long before another
  // 30 s check.
  write_media(videos_ / "newer.mp4", "newer");
  after_changes_advance(500ms);
  lists = take_lists();
  ASSERT_FALSE(lists.empty()) << "the folder is watched again";
  EXPECT_EQ(names_of(lists.back()), (std::vector<std::string>{"new.mp4", "newer.mp4"}));
}

TEST_F(MediaWatcherTest, FolderThatIsAFileIsWarnedAndStillScanned) {
  fs::create_directories(dir_.path());
  // The path exists but is a file, so the watch fails instead of the folder counting as absent.
  test::append_text(videos_, "not a folder");
  write_media(music_ / "carol.mp3", "carol");
  start({music_, videos_});
  EXPECT_EQ(dir_count(kWatchFailed, videos_), 1u);
  EXPECT_EQ(capture_.with_message(kWatchFailed)[0].level, log::Level::warn);
  EXPECT_EQ(take_lists().size(), 1u);
  advance(30s);
  EXPECT_TRUE(take_lists().empty()) << "no folder became watchable: no scan";
  // Still one record after the 30 s check: the warning is not repeated while nothing has changed.
  EXPECT_EQ(dir_count(kWatchFailed, videos_), 1u);
}

TEST_F(MediaWatcherTest, EmptyFolderListSendsOneEmptyListThenOnlyWaits) {
  start({});
  const auto lists = take_lists();
  ASSERT_EQ(lists.size(), 1u);
  EXPECT_TRUE(lists[0].empty());
  EXPECT_EQ(time_.sleepers(), 0u);
  // Four times the period of the folder check; with no folder to look for, the task stays asleep
  // but alive.
  advance(120s);
  EXPECT_FALSE(task_->is_finished());
  stop_.cancel();
  ASSERT_TRUE(run_until([&] { return task_->is_finished(); }));
}

TEST_F(MediaWatcherTest, ClosedListChannelEndsTheTaskAtTheNextScan) {
  start_both();
  channel_.receiver.close();
  write_media(music_ / "carol.mp3", "carol");
  after_changes_advance(500ms);
  EXPECT_TRUE(task_->is_finished());
}

TEST_F(MediaWatcherTest, ClosedListChannelEndsTheTaskAtAScanThatFindsTheSameList) {
  write_media(music_ / "carol.mp3", "carol");
  start_both();
  channel_.receiver.close();
  // The scan after this change finds carol.mp3 again and has nothing new to send. A failed send
  // therefore cannot reveal the closed channel, and the task has to notice it by other means.
  test::append_text(music_ / "notes.txt", "not media");  // a change that lists nothing new
  after_changes_advance(500ms);
  EXPECT_TRUE(task_->is_finished());
}

// A pool that refuses the job is shutting down with the run: the task ends
// without an error line, and neither watches nor scans.
TEST_F(MediaWatcherTest, SetupRefusedByAPoolShuttingDownEndsTheTaskQuietly) {
  fs::create_directories(music_);
  // Must come before start, so that the setup job is the one refused.
  pool_.shutdown();  // every job is refused from here on
  start({music_});
  ASSERT_TRUE(run_until([&] { return task_->is_finished(); }));
  EXPECT_EQ(capture_.count("media scan task failed"), 0u) << "no scan after the refused setup";
  EXPECT_EQ(capture_.count("media watcher setup task failed"), 0u);
  EXPECT_EQ(capture_.count(kWatching), 0u);
  EXPECT_TRUE(take_lists().empty());
}

// ---- Stopping at each stage.

TEST_F(MediaWatcherTest, StopBeforeTheStartSetsNothingUp) {
  write_media(music_ / "carol.mp3", "carol");
  stop_.cancel();
  start({music_});
  ASSERT_TRUE(run_until([&] { return task_->is_finished(); }));
  EXPECT_TRUE(take_lists().empty()) << "no scan";
  EXPECT_EQ(capture_.count(kWatching), 0u) << "no watcher was set up";
}

TEST_F(MediaWatcherTest, StopWhileTheWatcherIsBeingCreatedEndsTheTask) {
  // If an assertion ends the test early, destroying the promise also makes the future ready, so
  // the factory does not stay blocked when the fixture shuts the pool down.
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  auto creating = std::make_shared<std::atomic<bool>>(false);
  MediaWatcherSettings settings;
  settings.make_watcher = [released, creating](platform::FolderWatcher::Callback callback) {
    creating->store(true);
    released.wait();
    return platform::FolderWatcher::create(std::move(callback));
  };
  fs::create_directories(music_);
  // Not through start, which would wait for the blocked setup job to finish.
  task_.emplace(spawn_media_watcher(io_.get_executor(), {music_}, index_, std::move(channel_.sender), stop_, time_,
                                    pool_, std::move(settings)));
  ASSERT_TRUE(run_until([&] { return creating->load(); }));
  stop_.cancel();
  ASSERT_TRUE(run_until([&] { return task_->is_finished(); })) << "the task does not wait for the setup job";
  // Releases the factory before the shutdown, so the job is not left waiting while the pool ends.
  release.set_value();
  pool_.shutdown();
  EXPECT_TRUE(take_lists().empty()) << "no scan once stopped";
}

TEST_F(MediaWatcherTest, StopDuringTheQuietWaitEndsTheTaskWithoutAScan) {
  start_both();
  write_media(music_ / "carol.mp3", "carol");
  // Makes sure the quiet wait has begun; a stop before that would test the wait for changes
  // instead.
  ASSERT_TRUE(run_until([&] { return time_.sleepers() == 1; }));
  stop_.cancel();
  ASSERT_TRUE(run_until([&] { return task_->is_finished(); }));
  EXPECT_TRUE(take_lists().empty());
}

TEST_F(MediaWatcherTest, StopWhileWaitingForChangesEndsTheTask) {
  start_both();
  // No timer is running here, so the stop must wake the task out of its wait for a change.
  stop_.cancel();
  ASSERT_TRUE(run_until([&] { return task_->is_finished(); }));
}

// ---- A watcher that cannot be set up.

struct SetupFailureCase {
  const char* name;
  FolderWatcherFactory factory;
  std::string_view message;
  // The expected text of the record's "error" field.
  std::string error;
};
void PrintTo(const SetupFailureCase& c, std::ostream* os) { *os << c.name; }

// MediaWatcherTest already derives from ::testing::Test. TestWithParam would bring in a second
// such base, so only the parameter interface is added.
class MediaWatcherSetupTest : public MediaWatcherTest, public ::testing::WithParamInterface<SetupFailureCase> {};

// Unwatched, the folders are still catalogued once.
TEST_P(MediaWatcherSetupTest, ScansOnceThenEndsTheTask) {
  fs::create_directories(music_);
  MediaWatcherSettings settings;
  settings.make_watcher = GetParam().factory;
  // The wrapper that start puts around the factory is harmless here: no watcher is created, so its
  // callback is not called.
  start({music_}, std::move(settings));
  ASSERT_TRUE(run_until([&] { return task_->is_finished(); }));
  EXPECT_EQ(take_lists().size(), 1u);
  const auto records = capture_.with_message(GetParam().message);
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].level, log::Level::error);
  EXPECT_EQ(records[0].field("error"), GetParam().error);
}

// The two ways a setup can fail: the factory returns an error, or it throws inside the job. They
// are logged with different messages, but both leave one scan and a finished task.
INSTANTIATE_TEST_SUITE_P(
    Failures, MediaWatcherSetupTest,
    ::testing::Values(
        SetupFailureCase{"CreationRefused",
                         [](platform::FolderWatcher::Callback)
                             -> std::expected<std::unique_ptr<platform::FolderWatcher>, std::error_code> {
                           // The expected text below is built from the same error code, because
                           // the wording of system messages differs between platforms.
                           return std::unexpected(std::make_error_code(std::errc::too_many_files_open));
                         },
                         "failed to create media watcher",
                         std::make_error_code(std::errc::too_many_files_open).message()},
        SetupFailureCase{"SetupJobFailed",
                         [](platform::FolderWatcher::Callback)
                             -> std::expected<std::unique_ptr<platform::FolderWatcher>, std::error_code> {
                           throw std::runtime_error("no watcher today");
                         },
                         "media watcher setup task failed", "no watcher today"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace lw::fpp_adapter
