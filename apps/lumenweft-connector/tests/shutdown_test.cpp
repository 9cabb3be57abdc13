// The ordered shutdown on virtual time: each stage starts exactly when the
// previous one ended or its deadline passed, the web UI is aborted at its
// deadline, and the hash cache is written also after an internal failure.
#include "lw/app/shutdown.hpp"

#include <atomic>
#include <fstream>
#include <optional>

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "lw/core/virtual_time.hpp"
#include "lw/log/capture.hpp"
#include "lw/media/index.hpp"
#include "lw/test_support/run_io.hpp"
#include "lw/test_support/temp_dir.hpp"

namespace lw::app {
namespace {

using namespace std::chrono_literals;

// A stage's task: it ends when its token is cancelled, unless it ignores the
// token, then it runs on for an hour.
boost::asio::awaitable<void> stage_body(core::CancelToken token, bool ignores_token, core::TimeSource* time) {
  if (ignores_token) {
    auto sleeping = time->sleep_for(1h);
    co_await std::move(sleeping);
  } else {
    auto waiting = token.cancelled();
    co_await std::move(waiting);
  }
}

// Notes when `token` is cancelled, on virtual time.
boost::asio::awaitable<void> note_cancel(core::CancelToken token, core::TimeSource* time,
                                         std::optional<core::SteadyTime>* at) {
  auto waiting = token.cancelled();
  co_await std::move(waiting);
  *at = time->steady_now();
}

struct ShutdownCase {
  const char* name;
  bool adapter_ignores;
  bool driver_ignores;
  bool uplink_ignores;
  bool web_ignores;
  bool internal_failure;  // the root was cancelled before the shutdown
  // Expected start of each stage after the shutdown began.
  core::SteadyClock::duration driver_at, uplink_at, web_at, root_at;
};

class ShutdownTest : public ::testing::TestWithParam<ShutdownCase> {};

TEST_P(ShutdownTest, StagesKeepTheirOrderAndDeadlines) {
  const ShutdownCase& c = GetParam();
  boost::asio::io_context io;
  core::VirtualTime time;
  core::BlockingPool pool(2);
  log::ScopedCapture capture;
  TrayStatusHandle tray = new_tray_status();
  tray->page_port.store(4321);

  RunShutdown run;
  run.shutting_down = run.root.child();
  run.adapter = run.root.child();
  run.driver = run.root.child();
  run.uplink = run.root.child();
  run.web = run.root.child();
  run.adapter_task = core::spawn(io, stage_body(run.adapter, c.adapter_ignores, &time));
  run.driver_task = core::spawn(io, stage_body(run.driver, c.driver_ignores, &time));
  run.uplink_supervisor = core::spawn(io, stage_body(run.uplink, c.uplink_ignores, &time));
  run.web_task = core::spawn(io, stage_body(run.web, c.web_ignores, &time));
  run.media_watcher = core::spawn(io, stage_body(run.shutting_down, false, &time));
  std::atomic<int> saves{0};
  run.save_hash_cache = [&saves] { saves.fetch_add(1); };
  std::optional<core::SteadyTime> driver_at, uplink_at, web_at, root_at;
  (void)core::spawn(io, note_cancel(run.driver, &time, &driver_at));
  (void)core::spawn(io, note_cancel(run.uplink, &time, &uplink_at));
  (void)core::spawn(io, note_cancel(run.web, &time, &web_at));
  core::CancelToken root = run.root;
  core::Task<void> web_task = run.web_task;
  test_support::drain_io(io);
  if (c.internal_failure) root.cancel();
  test_support::drain_io(io);
  (void)core::spawn(io, note_cancel(root, &time, &root_at));

  const core::SteadyTime begin = time.steady_now();
  core::Task<void> shutdown = core::spawn(io, shut_down_run(std::move(run), tray, time, pool));
  // Virtual time moves only once everything that can run now has run, the
  // hash-cache save on the pool included.
  for (int step = 0; step < 40 && !shutdown.is_finished(); ++step) {
    ASSERT_TRUE(test_support::run_io_until(io, [&] { return time.sleepers() > 0 || shutdown.is_finished(); }));
    test_support::drain_io(io);
    ASSERT_TRUE(test_support::run_io_until(io, [&] { return pool.idle(); }));
    test_support::drain_io(io);
    if (!shutdown.is_finished()) time.advance(io, 1s);
  }
  ASSERT_TRUE(test_support::run_io_until(io, [&] { return shutdown.is_finished(); }));

  if (!c.internal_failure) {
    ASSERT_TRUE(driver_at && uplink_at && web_at && root_at);
    EXPECT_EQ(*driver_at - begin, c.driver_at);
    EXPECT_EQ(*uplink_at - begin, c.uplink_at);
    EXPECT_EQ(*web_at - begin, c.web_at);
    EXPECT_EQ(*root_at - begin, c.root_at);
  }
  EXPECT_EQ(saves.load(), 1);
  EXPECT_TRUE(web_task.is_finished());
  // The page port is cleared only when the web UI had to be aborted.
  EXPECT_EQ(tray->page_port.load(), c.web_ignores ? 0 : 4321);
  const auto records = capture.records();
  ASSERT_GE(records.size(), 2u);
  EXPECT_EQ(capture.count("shutting down: adapter \u2192 driver \u2192 uplink \u2192 web UI"), 1u);
  EXPECT_EQ(records.back().message, "shutdown complete");
}

INSTANTIATE_TEST_SUITE_P(
    Stages, ShutdownTest,
    ::testing::Values(ShutdownCase{"AllStopAtOnce", false, false, false, false, false, 0s, 0s, 0s, 0s},
                      ShutdownCase{"AdapterIgnoresItsToken", true, false, false, false, false, 5s, 5s, 5s, 5s},
                      ShutdownCase{"DriverAndUplinkIgnoreTheirTokens", false, true, true, false, false, 0s, 5s,
                                   10s, 10s},
                      ShutdownCase{"WebUiIsAbortedAtItsDeadline", false, false, false, true, false, 0s, 0s, 0s, 5s},
                      ShutdownCase{"AfterAnInternalFailure", false, false, false, false, true, 0s, 0s, 0s, 0s}),
    [](const ::testing::TestParamInfo<ShutdownCase>& info) { return std::string(info.param.name); });

// The real hash cache: what a scan learned is on disk after the shutdown of
// a run whose root a failing task had already cancelled.
TEST(ShutdownHashCache, IsWrittenAfterAnInternalFailure) {
  test_support::TempDir dir;
  const auto media = dir.path() / "media";
  std::filesystem::create_directories(media);
  {
    std::ofstream(media / "song.mp3") << "tune";
  }
  boost::asio::io_context io;
  core::VirtualTime time;
  core::BlockingPool pool(2);
  auto index = std::make_shared<media::MediaIndex>(dir.path() / "hash_cache.json");
  ASSERT_TRUE(index->hash_file_now(media / "song.mp3").has_value());
  ASSERT_TRUE(index->dirty());
  ASSERT_FALSE(std::filesystem::exists(dir.path() / "hash_cache.json"));

  RunShutdown run;
  run.root.cancel();  // a supervisor saw its task fail
  run.save_hash_cache = hash_cache_saver(index);
  core::Task<void> shutdown = core::spawn(io, shut_down_run(std::move(run), new_tray_status(), time, pool));
  ASSERT_TRUE(test_support::run_io_until(io, [&] { return shutdown.is_finished(); }));
  EXPECT_FALSE(index->dirty());
  EXPECT_EQ(media::load_hash_cache(dir.path() / "hash_cache.json").entries.size(), 1u);
}

}  // namespace
}  // namespace lw::app
