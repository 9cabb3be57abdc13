// The ordered shutdown on virtual time: each stage starts exactly when the
// previous one ended or its deadline passed, the web UI is aborted at its
// deadline, and the hash cache is written also after an internal failure.
#include "lw/app/shutdown.hpp"

#include <atomic>
#include <fstream>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "stage_task.hpp"
#include "lw/core/virtual_time.hpp"
#include "lw/app/web_start.hpp"
#include "lw/log/capture.hpp"
#include "lw/log/supervise.hpp"
#include "lw/media/index.hpp"
#include "lw/test_support/run_io.hpp"
#include "lw/test_support/temp_dir.hpp"

namespace lw::app {
namespace {

using namespace std::chrono_literals;

using app_test::stage_body;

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
  // The stages logged as left running past their deadlines, in order.
  std::vector<std::string> left_running;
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

  core::CancelToken root;
  RunShutdown run{core::TaskScope::make(io.get_executor(), root, log::task_ending_logger()),
                  RunTokens::children_of(root), nullptr};
  core::TaskScope& scope = *run.scope;
  const RunTokens tokens = run.tokens;
  scope.spawn(std::string(kAdapterTaskName), stage_body(tokens.adapter, c.adapter_ignores, &time),
              {.stop = tokens.adapter});
  scope.spawn(std::string(kDriverTaskName), stage_body(tokens.driver, c.driver_ignores, &time),
              {.stop = tokens.driver});
  scope.spawn(std::string(kUplinkTaskName), stage_body(tokens.uplink, c.uplink_ignores, &time),
              {.stop = tokens.uplink, .supervision = core::Supervision::lifetime});
  core::Task<void> web_task =
      scope.spawn(std::string(kWebUiTaskName), stage_body(tokens.web, c.web_ignores, &time), {.stop = tokens.web});
  scope.spawn(std::string(kMediaWatcherTaskName), stage_body(tokens.shutting_down, false, &time),
              {.stop = tokens.shutting_down});
  std::atomic<int> saves{0};
  run.save_hash_cache = [&saves] { saves.fetch_add(1); };
  std::optional<core::SteadyTime> driver_at, uplink_at, web_at, root_at;
  scope.spawn("note", note_cancel(tokens.driver, &time, &driver_at));
  scope.spawn("note", note_cancel(tokens.uplink, &time, &uplink_at));
  scope.spawn("note", note_cancel(tokens.web, &time, &web_at));
  test_support::drain_io(io);
  if (c.internal_failure) root.cancel();
  test_support::drain_io(io);
  scope.spawn("note", note_cancel(root, &time, &root_at));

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
  // The session's supervision line, as the run's scope reports it.
  EXPECT_EQ(capture.count("uplink task stopped"), c.uplink_ignores ? 0u : 1u);
  std::vector<std::string> stuck;
  for (const auto& record : records) {
    if (record.message != "shutdown stage past its deadline; left running") continue;
    stuck.push_back(record.field("stage").value_or(""));
  }
  EXPECT_EQ(stuck, c.left_running);
}

INSTANTIATE_TEST_SUITE_P(
    Stages, ShutdownTest,
    ::testing::Values(ShutdownCase{"AllStopAtOnce", false, false, false, false, false, 0s, 0s, 0s, 0s, {}},
                      ShutdownCase{"AdapterIgnoresItsToken", true, false, false, false, false, 5s, 5s, 5s, 5s,
                                   {"adapter"}},
                      ShutdownCase{"DriverAndUplinkIgnoreTheirTokens", false, true, true, false, false, 0s, 5s,
                                   10s, 10s, {"driver", "uplink task"}},
                      ShutdownCase{"WebUiIsAbortedAtItsDeadline", false, false, false, true, false, 0s, 0s, 0s, 5s,
                                   {"web UI"}},
                      ShutdownCase{"AfterAnInternalFailure", false, false, false, false, true, 0s, 0s, 0s, 0s, {}}),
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

  core::CancelToken root;
  RunShutdown run{core::TaskScope::make(io.get_executor(), root, log::task_ending_logger()),
                  RunTokens::children_of(root), hash_cache_saver(index)};
  root.cancel();  // a supervisor saw its task fail
  core::Task<void> shutdown = core::spawn(io, shut_down_run(std::move(run), new_tray_status(), time, pool));
  ASSERT_TRUE(test_support::run_io_until(io, [&] { return shutdown.is_finished(); }));
  EXPECT_FALSE(index->dirty());
  EXPECT_EQ(media::load_hash_cache(dir.path() / "hash_cache.json").entries.size(), 1u);
}

// A run's scope and tokens for the shutdown, on virtual time.
struct ShutdownRig {
  boost::asio::io_context io;
  core::VirtualTime time;
  core::BlockingPool pool{2};
  log::ScopedCapture capture;
  core::CancelToken root;
  RunShutdown run{core::TaskScope::make(io.get_executor(), root, log::task_ending_logger()),
                  RunTokens::children_of(root), nullptr};

  // Runs the shutdown to its end; true when it ended.
  bool shut_down() {
    test_support::drain_io(io);
    core::Task<void> shutdown = core::spawn(io, shut_down_run(run, new_tray_status(), time, pool));
    return test_support::run_io_until(io, [&] { return shutdown.is_finished(); });
  }
};

// An exception that escapes the adapter or the driver while it stops is
// logged with its task's name, and the shutdown goes on: one stage's fault
// must neither pass unseen nor leave the later stages undone.
boost::asio::awaitable<void> throws_when_stopped(core::CancelToken token, std::string what) {
  auto waiting = token.cancelled();
  co_await std::move(waiting);
  throw std::runtime_error(what);
}

TEST(ShutdownStages, AnExceptionInTheAdapterOrTheDriverIsLoggedWithItsName) {
  ShutdownRig rig;
  RunShutdown& run = rig.run;
  run.scope->spawn(std::string(kAdapterTaskName), throws_when_stopped(run.tokens.adapter, "socket gone"),
                   {.stop = run.tokens.adapter});
  run.scope->spawn(std::string(kDriverTaskName), throws_when_stopped(run.tokens.driver, "tracker broke"),
                   {.stop = run.tokens.driver});
  ASSERT_TRUE(rig.shut_down());
  const log::ScopedCapture& capture = rig.capture;
  const auto adapter = capture.with_message("adapter aborted (panic?) while stopping");
  ASSERT_EQ(adapter.size(), 1u);
  EXPECT_EQ(adapter[0].level, log::Level::error);
  EXPECT_EQ(adapter[0].field("error"), "task threw \"socket gone\"");
  const auto driver = capture.with_message("driver aborted (panic?) while stopping");
  ASSERT_EQ(driver.size(), 1u);
  EXPECT_EQ(driver[0].field("error"), "task threw \"tracker broke\"");
  EXPECT_EQ(capture.records().back().message, "shutdown complete");
}

// A task that writes a state file finishes its last save after the root is
// cancelled; the shutdown waits for it (within the save deadline) before it
// reports completion.
boost::asio::awaitable<void> saves_after_the_root(core::CancelToken root, std::filesystem::path file,
                                                  core::BlockingPool* pool) {
  auto waiting = root.cancelled();
  co_await std::move(waiting);
  auto write = [file] { std::ofstream(file) << "last"; };
  auto saving = pool->run(std::move(write));
  const std::expected<void, core::TaskFailure> saved = co_await std::move(saving);
  if (!saved) saved.error().rethrow();
}

TEST(ShutdownStages, TheLastSaveOfAStateWriterLandsBeforeTheShutdownCompletes) {
  test_support::TempDir dir;
  ShutdownRig rig;
  const auto file = dir.path() / "directives.json";
  rig.run.scope->spawn("directive shell", saves_after_the_root(rig.root, file, &rig.pool), {.writes_state = true});
  ASSERT_TRUE(rig.shut_down());
  EXPECT_EQ(rig.capture.records().back().message, "shutdown complete");
  std::ifstream in(file);
  std::string text;
  in >> text;
  EXPECT_EQ(text, "last");
}

}  // namespace
}  // namespace lw::app
