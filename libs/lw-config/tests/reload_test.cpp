#include "lw/config/reload.hpp"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <thread>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include "lw/config/save.hpp"
#include "lw/core/blocking_pool.hpp"
#include "lw/core/io_thread.hpp"
#include "lw/core/select_source.hpp"
#include "lw/core/virtual_time.hpp"
#include "lw/log/capture.hpp"
#include "temp_dir.hpp"

namespace lw::config {
namespace {

using namespace std::chrono_literals;
using testing::TempDir;
using testing::write_bytes;

// Runs the hot-reload task on an io_context that only this test's thread
// drives, with the debounce on virtual time and the folder events real. While
// the test thread runs the io_context it is marked as an io thread, and the
// file is read on the fixture's own blocking pool.
class Reload : public ::testing::Test {
 protected:
  Reload() : guard_(boost::asio::make_work_guard(io_)) {}
  ~Reload() override {
    token_.cancel();
    pump_until([&] { return !task_.valid() || task_.is_finished(); });
  }

  std::filesystem::path file() const { return dir_.path() / "plugin.fpp-lumenweft"; }

  // Starts the task with the file's current settings as the watch value.
  ConfigReceiver start(const std::filesystem::path& path) {
    auto initial = read_config(path);
    auto watch = lw::core::Watch<ConnectorConfig>::make(initial ? *initial : ConnectorConfig{});
    ConfigReceiver receiver = watch.receiver;
    task_ = spawn_config_watcher(io_.get_executor(), path, std::move(watch.sender), token_, time_, pool_);
    // Let the task set its watch up before the test changes anything.
    lw::core::IoThreadScope io_thread;
    for (int i = 0; i < 20; ++i) io_.poll();
    return receiver;
  }

  // Polls the io_context until `done` holds, for at most a few seconds of
  // real time (folder events arrive from the watcher's thread).
  bool pump_until(const std::function<bool()>& done) {
    lw::core::IoThreadScope io_thread;
    const auto give_up = std::chrono::steady_clock::now() + 5s;
    while (std::chrono::steady_clock::now() < give_up) {
      io_.poll();
      if (done()) return true;
      std::this_thread::sleep_for(1ms);
    }
    return false;
  }

  // After a change: waits until the debounce timer runs, then a while
  // longer so that every event of that change has arrived (the kernel has
  // queued them all; the watcher's thread, which a loaded machine may hold
  // off for tens of milliseconds, hands them over one by one). An event
  // that came after the virtual clock moved on would restart the debounce.
  void wait_for_debounce() {
    ASSERT_TRUE(pump_until([&] { return time_.sleepers() == 1; }));
    lw::core::IoThreadScope io_thread;
    const auto settle = std::chrono::steady_clock::now() + 300ms;
    while (std::chrono::steady_clock::now() < settle) {
      io_.poll();
      std::this_thread::sleep_for(1ms);
    }
  }

  // Advances virtual time and, when that starts a reload, lets its read on
  // the pool finish and the task apply it.
  void advance(std::chrono::steady_clock::duration d) {
    lw::core::IoThreadScope io_thread;
    time_.advance(io_, d);
    ASSERT_TRUE(pump_until([&] { return pool_.idle(); }));
    while (io_.poll() != 0) {
    }
  }

  TempDir dir_;
  boost::asio::io_context io_;
  lw::core::BlockingPool pool_{1};  // goes before the runtime its jobs post into
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> guard_;
  lw::core::VirtualTime time_;
  lw::core::CancelToken token_;
  lw::core::Task<void> task_;
};

TEST_F(Reload, OneSavePublishesOneVersionAfterTheDebounce) {
  write_bytes(file(), "LogLevel=INFO\n");
  ConfigReceiver rx = start(file());
  ASSERT_TRUE(set_top_level_setting(file(), "LogLevel", "DEBUG"));
  wait_for_debounce();
  EXPECT_FALSE(rx.has_changed());
  advance(499ms);
  EXPECT_FALSE(rx.has_changed());
  advance(1ms);
  ASSERT_TRUE(rx.has_changed());
  EXPECT_EQ(rx.get_and_update().LogLevel, "DEBUG");
  advance(5s);
  EXPECT_FALSE(rx.has_changed());
  EXPECT_EQ(time_.sleepers(), 0u);
}

TEST_F(Reload, BurstGivesOneReloadAfterItsLastChange) {
  write_bytes(file(), "LogLevel=INFO\n");
  ConfigReceiver rx = start(file());
  for (const char* level : {"A", "B", "C"}) {
    ASSERT_TRUE(set_top_level_setting(file(), "LogLevel", level));
    wait_for_debounce();
    advance(300ms);
    EXPECT_FALSE(rx.has_changed()) << level;
  }
  advance(199ms);
  EXPECT_FALSE(rx.has_changed());
  advance(1ms);
  ASSERT_TRUE(rx.has_changed());
  EXPECT_EQ(rx.get_and_update().LogLevel, "C");
  advance(5s);
  EXPECT_FALSE(rx.has_changed());
}

TEST_F(Reload, SaveThatChangesNoSettingWakesNoOne) {
  write_bytes(file(), "; first\nLogLevel = INFO\n[v2]\nmedia_dir=/shows/media/\nplayer=lor\n");
  ConfigReceiver rx = start(file());
  // Comments, spacing, key order and a trailing separator differ; no setting does.
  write_bytes(dir_.path() / "swap", "[v2]\nplayer=lor\nmedia_dir=/shows/media\n\nLogLevel=INFO\n");
  write_bytes(dir_.path() / "swap", "LogLevel=INFO\n[v2]\nplayer=lor\nmedia_dir=/shows//media\n");
  std::filesystem::rename(dir_.path() / "swap", file());
  wait_for_debounce();
  advance(500ms);
  EXPECT_EQ(time_.sleepers(), 0u);  // the reload ran
  EXPECT_FALSE(rx.has_changed());
}

TEST_F(Reload, OtherFileInTheFolderRereadsWithoutPublishing) {
  write_bytes(file(), "LogLevel=INFO\n");
  ConfigReceiver rx = start(file());
  write_bytes(dir_.path() / "state.json", "{}");
  wait_for_debounce();
  advance(500ms);
  EXPECT_EQ(time_.sleepers(), 0u);
  EXPECT_FALSE(rx.has_changed());
}

TEST_F(Reload, UnreadableFileKeepsSettingsUntilRestored) {
  write_bytes(file(), "LogLevel=INFO\n");
  ConfigReceiver rx = start(file());
  lw::log::ScopedCapture capture;
  write_bytes(file(), "LogLevel=WARN\n[V2]\n");
  wait_for_debounce();
  advance(500ms);
  EXPECT_FALSE(rx.has_changed());
  const auto skipped = capture.with_message("config reload skipped (unparseable)");
  ASSERT_EQ(skipped.size(), 1u);
  EXPECT_EQ(skipped[0].level, lw::log::Level::warn);
  EXPECT_EQ(skipped[0].field("file"), file().string());
  EXPECT_EQ(skipped[0].target, "lw_config");
  EXPECT_EQ(skipped[0].field("error"), "line 2: section header must be written [v2], not [V2]");

  std::filesystem::remove(file());
  wait_for_debounce();
  advance(500ms);
  EXPECT_FALSE(rx.has_changed());
  EXPECT_EQ(capture.count("config reload skipped (unparseable)"), 2u);

  write_bytes(file(), "LogLevel=WARN\n");
  wait_for_debounce();
  advance(500ms);
  ASSERT_TRUE(rx.has_changed());
  EXPECT_EQ(rx.get_and_update().LogLevel, "WARN");
}

// A FIFO, a link to a device or a huge file put at the path while running
// is refused at once: the reload goes on watching and publishes the file
// once it is a configuration again.
TEST_F(Reload, NonFilesAtThePathAreSkippedWithoutWaiting) {
  write_bytes(file(), "LogLevel=INFO\n");
  ConfigReceiver rx = start(file());
  lw::log::ScopedCapture capture;
  const auto replace = [&](auto&& place) {
    std::filesystem::remove_all(file());
    place();
  };
  const std::pair<std::function<void()>, const char*> steps[] = {
      {[&] { ASSERT_EQ(::mkfifo(file().c_str(), 0600), 0); }, "failed to read config: not a regular file"},
      {[&] { std::filesystem::create_symlink("/dev/zero", file()); }, "failed to read config: not a regular file"},
      {[&] { std::filesystem::create_directory(file()); }, "failed to read config: Is a directory"},
      {[&] {
         write_bytes(file(), "LogLevel=WARN\n");
         std::filesystem::resize_file(file(), 100'000'000);
       },
       "failed to read config: the file is longer than 1048576 bytes, too long for a configuration"},
  };
  std::size_t skipped = 0;
  for (const auto& [place, want] : steps) {
    replace(place);
    wait_for_debounce();
    advance(500ms);
    const auto lines = capture.with_message("config reload skipped (unparseable)");
    ASSERT_GT(lines.size(), skipped) << want;
    EXPECT_EQ(lines.back().field("error"), want);
    EXPECT_EQ(lines.back().level, lw::log::Level::warn) << want;
    skipped = lines.size();
    EXPECT_FALSE(rx.has_changed());
  }
  replace([&] { write_bytes(file(), "LogLevel=WARN\n"); });
  wait_for_debounce();
  advance(500ms);
  ASSERT_TRUE(rx.has_changed());
  EXPECT_EQ(rx.get_and_update().LogLevel, "WARN");
}

// A file that stays unreadable is reported at warn once for each version of
// it: changes elsewhere in its folder (a state file's saves) read it again
// and log at debug only; a new version that still fails warns again.
TEST_F(Reload, AnUnreadableFileWarnsOncePerVersion) {
  write_bytes(file(), "LogLevel=INFO\n");
  ConfigReceiver rx = start(file());
  lw::log::ScopedCapture capture;
  const auto skipped_at = [&](lw::log::Level level) {
    std::size_t n = 0;
    for (const auto& r : capture.with_message("config reload skipped (unparseable)")) n += r.level == level ? 1 : 0;
    return n;
  };
  write_bytes(file(), "LogLevel=INFO\n" + std::string(kMaxConfigBytes, '\n'));
  wait_for_debounce();
  advance(500ms);
  ASSERT_EQ(skipped_at(lw::log::Level::warn), 1u);
  for (int i = 0; i < 3; ++i) {
    write_bytes(dir_.path() / "state.json", "{\"n\":" + std::to_string(i) + "}");
    wait_for_debounce();
    advance(500ms);
  }
  EXPECT_EQ(skipped_at(lw::log::Level::warn), 1u);
  EXPECT_EQ(skipped_at(lw::log::Level::debug), 3u);

  write_bytes(file(), "LogLevel=WARN\n" + std::string(kMaxConfigBytes + 7, '\n'));
  wait_for_debounce();
  advance(500ms);
  EXPECT_EQ(skipped_at(lw::log::Level::warn), 2u);
  EXPECT_FALSE(rx.has_changed());

  // Readable again, then broken again for the same reason: a new episode.
  write_bytes(file(), "LogLevel=WARN\n");
  wait_for_debounce();
  advance(500ms);
  ASSERT_TRUE(rx.has_changed());
  EXPECT_EQ(rx.get_and_update().LogLevel, "WARN");
  write_bytes(file(), "LogLevel=WARN\n" + std::string(kMaxConfigBytes + 7, '\n'));
  wait_for_debounce();
  advance(500ms);
  EXPECT_EQ(skipped_at(lw::log::Level::warn), 3u);
}

TEST_F(Reload, CancellingDuringTheDebounceEndsWithoutReloading) {
  write_bytes(file(), "LogLevel=INFO\n");
  ConfigReceiver rx = start(file());
  ASSERT_TRUE(set_top_level_setting(file(), "LogLevel", "DEBUG"));
  wait_for_debounce();
  token_.cancel();
  ASSERT_TRUE(pump_until([&] { return task_.is_finished(); }));
  advance(1s);
  EXPECT_FALSE(rx.has_changed());
  EXPECT_EQ(rx.get().LogLevel, "INFO");
}

TEST_F(Reload, EndedTaskClosesTheWatch) {
  write_bytes(file(), "LogLevel=INFO\n");
  ConfigReceiver rx = start(file());
  token_.cancel();
  ASSERT_TRUE(pump_until([&] { return task_.is_finished(); }));
  auto waiter = lw::core::make_waiter(io_.get_executor());
  EXPECT_EQ(rx.poll_changed(waiter), std::optional<bool>(false));
}

TEST_F(Reload, MissingFolderLogsAndEnds) {
  lw::log::ScopedCapture capture;
  const std::filesystem::path missing = dir_.path() / "absent" / "plugin.fpp-lumenweft";
  start(missing);
  ASSERT_TRUE(pump_until([&] { return task_.is_finished(); }));
  const auto events = capture.with_message("config dir watch failed");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].level, lw::log::Level::warn);
  EXPECT_EQ(events[0].target, "lw_config");
  EXPECT_EQ(events[0].field("dir"), (dir_.path() / "absent").string());
  EXPECT_TRUE(events[0].field("error").has_value());
}

TEST(ApplyReloadedConfig, ReplacesOnlyWhenAFieldDiffers) {
  ConnectorConfig initial;
  initial.media_dir = "/shows/media/";
  auto watch = lw::core::Watch<ConnectorConfig>::make(initial);
  ConnectorConfig same = initial;
  same.media_dir = "/shows/media";
  EXPECT_FALSE(apply_reloaded_config(watch.sender, same));
  EXPECT_FALSE(watch.receiver.has_changed());
  ConnectorConfig other = initial;
  other.web_port = 8089;
  EXPECT_TRUE(apply_reloaded_config(watch.sender, other));
  EXPECT_TRUE(watch.receiver.has_changed());
  EXPECT_EQ(watch.receiver.get().web_port, 8089);
}

}  // namespace
}  // namespace lw::config
