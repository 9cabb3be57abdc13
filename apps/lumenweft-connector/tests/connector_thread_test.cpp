/*
 * Checks the connector thread's outer loop: loading the config, writing one on a first run,
 * calling a run function, and restarting, pausing or ending according to its outcome. The real run
 * is replaced by a scripted one that returns prepared outcomes and records the config and players
 * it was given, so a test prepares a config file, builds the start data, lets the loop finish and
 * then reads the records. Most loop tests call the loop directly on the test's own thread; the
 * last two start a real thread and join it. The tray status is shared between test and loop, and
 * carries both the displayed state and the stop tokens.
 */
#include "lw/app/connector_thread.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>

#include "lw/config/save.hpp"
#include "lw/core/task.hpp"
#include "lw/core/virtual_time.hpp"
#include "lw/log/capture.hpp"
#include "lw/log/filter.hpp"
#include "lw/test_support/env_guard.hpp"
#include "lw/test_support/eventually.hpp"
#include "lw/test_support/temp_dir.hpp"

namespace {

using lw::app::RunOutcome;
using lw::config::PlayerKind;
using lw::test_support::TempDir;

// A run function that plays the outcomes in order and records what each run
// was given.
struct ScriptedRuns {
  std::vector<RunOutcome> outcomes;
  // Stands for whatever happens while a run is active. It may be set after function() was called,
  // because the returned closure reads it through the object and not from a copy.
  std::function<void(std::size_t)> during;  // called inside run n (from 0)
  std::vector<lw::config::ConnectorConfig> configs;
  std::vector<std::vector<PlayerKind>> detected;

  // The closure keeps a pointer to this object, so the object must stay in place and outlive the
  // loop or thread that uses it.
  lw::app::RunConnector function() {
    return [this](const lw::app::RunInputs& inputs) {
      // The number of configs recorded so far is the index of this run, so it must be read before
      // the push: with two configs stored, this is run 2 and returns outcomes[2].
      const std::size_t n = configs.size();
      configs.push_back(inputs.config);
      detected.push_back(inputs.detected_players);
      if (during) during(n);
      // An unplanned run throws after it has been recorded. Tests with an empty script use this to
      // make the first run fail with an exception.
      if (n >= outcomes.size()) throw std::logic_error("more runs than scripted");
      return outcomes[n];
    };
  }
};

// Builds start data that every loop test can adjust before handing it over. The config is loaded
// here, so a file the first run should see must be written before this call.
lw::app::ConnectorThreadStart thread_start(const std::filesystem::path& config_path, ScriptedRuns& runs,
                                           lw::app::DetectedPlayers players = {}) {
  lw::app::ConnectorThreadStart start;
  start.config = lw::app::load_config(config_path);
  start.config_path = config_path;
  start.tray = lw::app::new_tray_status();
  start.detect_players = [players] { return players; };
  start.run = runs.function();
  // By default a pause fails the test, so only tests that expect an internal failure replace it.
  start.pause = [](std::chrono::seconds) { FAIL() << "unexpected pause"; };
  return start;
}

void write_config(const std::filesystem::path& path, std::string_view text) {
  // The temporary stream is closed at the end of the statement, so the whole text is in the file
  // before any later read. An existing file is replaced, not appended to.
  std::ofstream(path, std::ios::binary) << text;
}

TEST(LoadConfig, MissingFileGivesDefaultsSilently) {
  TempDir dir;
  lw::log::ScopedCapture capture;
  testing::internal::CaptureStderr();
  EXPECT_EQ(lw::app::load_config(dir.path() / "absent"), lw::config::ConnectorConfig{});
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  EXPECT_TRUE(capture.records().empty());
}

TEST(LoadConfig, BrokenFileWarnsOnStandardErrorAndInTheLog) {
  TempDir dir;
  const auto path = dir.path() / "config";
  // The second [v2] header is what breaks the file; the same section given once loads well in
  // ReadsAGoodFile. The valid web_port before it must be dropped too, since the result has to
  // equal the plain defaults.
  write_config(path, "[v2]\nweb_port = 8123\n[v2]\n");
  lw::log::ScopedCapture capture;
  testing::internal::CaptureStderr();
  EXPECT_EQ(lw::app::load_config(path), lw::config::ConnectorConfig{});
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_TRUE(err.starts_with("warning: failed to load config from " + path.string() + ": ")) << err;
  EXPECT_TRUE(err.ends_with("; using defaults\n")) << err;
  const auto records = capture.with_message("config not loaded; using defaults");
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].level, lw::log::Level::warn);
  EXPECT_EQ(records[0].field("path"), path.string());
  EXPECT_TRUE(records[0].field("error").has_value());
}

TEST(LoadConfig, ReadsAGoodFile) {
  TempDir dir;
  const auto path = dir.path() / "config";
  write_config(path, "LogLevel = DEBUG\n[v2]\nweb_port = 8123\n");
  const auto config = lw::app::load_config(path);
  EXPECT_EQ(config.LogLevel, "DEBUG");
  EXPECT_EQ(config.web_port, 8123);
}

struct FirstRunCase {
  const char* name;
  // The player that detection settles on, or empty when there is no clear choice. It is separate
  // from the list of detected players, which is the same for all rows.
  std::optional<PlayerKind> chosen;
  std::optional<std::string> player_setting;
  const char* logged_player;
};

class FirstRun : public testing::TestWithParam<FirstRunCase> {};

TEST_P(FirstRun, WritesTheConfigAndAsksForThePage) {
  const auto& row = GetParam();
  TempDir dir;
  const auto path = dir.path() / "plugin.fpp-lumenweft";
  ScriptedRuns runs{{RunOutcome::Quit}};
  lw::log::ScopedCapture capture;
  // The file does not exist yet, which is what makes this a first run. Two players are detected,
  // so the written setting has to follow the chosen one and not simply the first in the list: the
  // Lor row expects "lor" although Xschedule comes first.
  auto start = thread_start(path, runs, {{PlayerKind::Xschedule, PlayerKind::Lor}, row.chosen});
  // The handle is copied out because start is moved into the loop on the next line, and the tray
  // is examined afterwards.
  const auto tray = start.tray;
  lw::app::run_connector_thread(std::move(start));

  const auto written = lw::config::read_config(path);
  ASSERT_TRUE(written.has_value());
  EXPECT_EQ(written->LogLevel, "INFO");
  EXPECT_EQ(written->player, row.player_setting);
  const auto records = capture.with_message("first run: wrote a new config");
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].level, lw::log::Level::info);
  EXPECT_EQ(records[0].field("path"), path.string());
  EXPECT_EQ(records[0].field("player"), row.logged_player);
  EXPECT_TRUE(tray->open_page_pending.load());
  // The first run already uses the file it wrote; the detected list reaches it unchanged.
  ASSERT_EQ(runs.configs.size(), 1u);
  EXPECT_EQ(runs.configs[0], *written);
  EXPECT_EQ(runs.detected[0], (std::vector<PlayerKind>{PlayerKind::Xschedule, PlayerKind::Lor}));
}

// In the last row nothing is chosen: the player stays unset in the written file and the log points
// to the setup page instead of naming a player.
INSTANTIATE_TEST_SUITE_P(
    Rows, FirstRun,
    testing::Values(FirstRunCase{"DetectedPlayer", PlayerKind::Xschedule, "xschedule", "xschedule"},
                    FirstRunCase{"Lor", PlayerKind::Lor, "lor", "lor"},
                    FirstRunCase{"NoClearChoice", std::nullopt, std::nullopt, "(choose on the setup page)"}),
    [](const testing::TestParamInfo<FirstRunCase>& info) { return std::string(info.param.name); });

TEST(FirstRun, ExistingFileIsLeftAlone) {
  TempDir dir;
  const auto path = dir.path() / "config";
  write_config(path, "LogLevel = WARN\n");
  ScriptedRuns runs{{RunOutcome::Quit}};
  lw::log::ScopedCapture capture;
  // Detection offers a clear choice here, yet the existing file has no player setting and the run
  // must still see none: a choice is written only on a first run.
  auto start = thread_start(path, runs, {{PlayerKind::Fpp}, PlayerKind::Fpp});
  const auto tray = start.tray;
  lw::app::run_connector_thread(std::move(start));
  EXPECT_EQ(capture.count("first run: wrote a new config"), 0u);
  EXPECT_FALSE(tray->open_page_pending.load());
  ASSERT_EQ(runs.configs.size(), 1u);
  EXPECT_EQ(runs.configs[0].LogLevel, "WARN");
  EXPECT_EQ(runs.configs[0].player, std::nullopt);
}

TEST(FirstRun, UnwritableConfigWarnsAndRunsWithDefaults) {
  TempDir dir;
  write_config(dir.path() / "file", "x");
  const auto path = dir.path() / "file" / "config";  // under a file: cannot be created
  ScriptedRuns runs{{RunOutcome::Quit}};
  lw::log::ScopedCapture capture;
  // A player is chosen, but the run below gets plain defaults: when the write fails, the choice
  // does not reach the run's config either.
  auto start = thread_start(path, runs, {{PlayerKind::Xschedule}, PlayerKind::Xschedule});
  const auto tray = start.tray;
  lw::app::run_connector_thread(std::move(start));
  const auto records = capture.with_message("first run: could not write a config");
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].level, lw::log::Level::warn);
  EXPECT_EQ(records[0].field("path"), path.string());
  EXPECT_FALSE(tray->open_page_pending.load());
  ASSERT_EQ(runs.configs.size(), 1u);
  EXPECT_EQ(runs.configs[0], lw::config::ConnectorConfig{});
}

TEST(ConnectorThread, RestartReadsTheConfigAgainAndReappliesTheLevel) {
  TempDir dir;
  const auto path = dir.path() / "config";
  write_config(path, "LogLevel = INFO\n");
  lw::test_support::EnvGuard environment;
  // Cleared before logging starts, so that a filter inherited from the environment cannot decide
  // the level this test compares.
  environment.unset(lw::log::filter_variable);
  lw::log::ScopedLogging logging(std::string("INFO"), lw::log::LogBuffer(), dir.path());
  ScriptedRuns runs{{RunOutcome::Restart, RunOutcome::Quit}};
  std::optional<lw::log::LogFilter> filter_in_second_run;
  std::optional<lw::app::TrayState> state_in_second_run;
  lw::log::ScopedCapture capture;
  auto start = thread_start(path, runs);
  // Gives the loop access to the active filter, so that the level read at the restart can be
  // applied to logging that is already running.
  start.log_filter = logging.handle();
  const auto tray = start.tray;
  // Recognisable values set before the loop starts, so the second run can show which parts of the
  // status a restart keeps and which it replaces.
  lw::app::set_tray_status(*tray, std::string("3 players"), std::string("xSchedule"),
                           lw::app::TrayStatusCode::Connected);
  // Run 0 changes the file while it is active, and run 1 samples the filter and the tray. The
  // sampling has to happen inside the run, because the Quit that follows changes the tray code to
  // Stopping.
  runs.during = [&](std::size_t n) {
    // What the setup page or the user changes during a run.
    if (n == 0) write_config(path, "LogLevel = DEBUG\n[v2]\nplayer = xschedule\nweb_port = 8190\n");
    if (n == 1) {
      filter_in_second_run = lw::log::active_filter();
      state_in_second_run = lw::app::read_tray_status(*tray);
    }
  };
  lw::app::run_connector_thread(std::move(start));

  ASSERT_EQ(runs.configs.size(), 2u);
  EXPECT_EQ(runs.configs[0].LogLevel, "INFO");
  EXPECT_EQ(runs.configs[1].LogLevel, "DEBUG");
  EXPECT_EQ(runs.configs[1].player, "xschedule");
  EXPECT_EQ(runs.configs[1].web_port, 8190);
  EXPECT_EQ(filter_in_second_run, lw::log::LogFilter::at_level(lw::log::Level::debug));
  EXPECT_EQ(capture.count("restarting in place"), 1u);
  // Restarting shows until the new run sets its own status; detail and label stay.
  EXPECT_EQ(state_in_second_run,
            (lw::app::TrayState{"3 players", "xSchedule", lw::app::TrayStatusCode::Restarting}));
  EXPECT_EQ(lw::app::read_tray_status(*tray).code, lw::app::TrayStatusCode::Stopping);
}

TEST(ConnectorThread, InternalFailurePausesFiveSecondsThenRunsAgain) {
  TempDir dir;
  const auto path = dir.path() / "config";
  write_config(path, "LogLevel = INFO\n");
  ScriptedRuns runs{{RunOutcome::InternalFailure, RunOutcome::Quit}};
  std::vector<std::chrono::seconds> pauses;
  lw::log::ScopedCapture capture;
  auto start = thread_start(path, runs);
  // Returns at once, so the test does not wait. Rewriting the file here shows the order of steps:
  // WARN can reach the second run only if the config is read after the pause, not before it.
  start.pause = [&](std::chrono::seconds d) {
    pauses.push_back(d);
    write_config(path, "LogLevel = WARN\n");
  };
  lw::app::run_connector_thread(std::move(start));
  EXPECT_EQ(pauses, std::vector<std::chrono::seconds>{std::chrono::seconds(5)});
  ASSERT_EQ(runs.configs.size(), 2u);
  EXPECT_EQ(runs.configs[1].LogLevel, "WARN");  // read again after the pause
  const auto records = capture.with_message("restarting after an internal failure");
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].level, lw::log::Level::error);
  EXPECT_EQ(records[0].field("delay_s"), "5");
}

TEST(ConnectorThread, QuitDuringThePauseEndsTheThread) {
  TempDir dir;
  const auto path = dir.path() / "config";
  write_config(path, "");
  // Only one outcome is scripted, so a second run after the pause would throw instead of passing
  // unnoticed.
  ScriptedRuns runs{{RunOutcome::InternalFailure}};
  auto start = thread_start(path, runs);
  const auto tray = start.tray;
  std::size_t pauses = 0;
  start.pause = [&](std::chrono::seconds) {
    ++pauses;
    // The tray's Quit while the thread waits.
    lw::app::set_tray_code(*tray, lw::app::TrayStatusCode::Stopping);
    tray->quit_token.cancel();
  };
  lw::app::run_connector_thread(std::move(start));
  EXPECT_EQ(pauses, 1u);
  EXPECT_EQ(runs.configs.size(), 1u);
  EXPECT_EQ(lw::app::read_tray_status(*tray).code, lw::app::TrayStatusCode::Stopping);
}

// The pause after an internal failure ends as soon as a stop comes, from
// whichever source, also one that came before it began.
struct PauseStopCase {
  std::string name;
  // A pointer to member lets one test body cancel any of the tray's stop tokens, chosen by the
  // row.
  lw::core::CancelToken lw::app::TrayStatus::*stop;
  // True when the token is already cancelled before the pause starts, which catches a wait that
  // only reacts to new cancellations.
  bool before;
};
class PauseUnlessStopped : public ::testing::TestWithParam<PauseStopCase> {};

TEST_P(PauseUnlessStopped, EndsAtTheStop) {
  const lw::app::TrayStatusHandle tray = lw::app::new_tray_status();
  const lw::core::CancelToken& stop = (*tray).*(GetParam().stop);
  if (GetParam().before) stop.cancel();
  std::atomic<bool> ended{false};
  // The pause blocks, so it needs a thread of its own while the test cancels. Whether the cancel
  // below comes before or during the wait is not fixed, and both orders must end it.
  std::thread pausing([&] {
    lw::app::pause_unless_stopped(*tray, std::chrono::seconds(60));
    ended = true;
  });
  stop.cancel();
  // EXPECT and not ASSERT: a return here would destroy a thread that is still joinable, which
  // terminates the program. If the stop were ignored, the join would wait for the pause to run
  // out.
  EXPECT_TRUE(lw::test_support::eventually([&] { return ended.load(); }));
  pausing.join();
}

INSTANTIATE_TEST_SUITE_P(ConnectorThread, PauseUnlessStopped,
                         ::testing::Values(PauseStopCase{"Sigterm", &lw::app::TrayStatus::sigterm_received, false},
                                           PauseStopCase{"CtrlC", &lw::app::TrayStatus::ctrl_c_received, false},
                                           PauseStopCase{"Quit", &lw::app::TrayStatus::quit_token, false},
                                           PauseStopCase{"SigtermBefore", &lw::app::TrayStatus::sigterm_received, true}),
                         [](const auto& info) { return info.param.name; });

// Uses the coroutine behind the pause with virtual time, so both sides of the limit can be tested
// without waiting: at 4999 ms it is still pending, and one more millisecond makes the full 5 s.
TEST(ConnectorThread, APauseWithoutAStopLastsItsTime) {
  const lw::app::TrayStatusHandle tray = lw::app::new_tray_status();
  boost::asio::io_context io;
  lw::core::VirtualTime time;
  const lw::core::Task<void> waiting =
      lw::core::spawn(io.get_executor(), lw::app::wait_unless_stopped(*tray, std::chrono::seconds(5), time));
  time.advance(io, std::chrono::milliseconds(4999));
  EXPECT_FALSE(waiting.is_finished());
  time.advance(io, std::chrono::milliseconds(1));
  EXPECT_TRUE(waiting.is_finished());
  // Running out of time must not look like a stop, or the loop would end instead of running again.
  EXPECT_FALSE(tray->quit_token.is_cancelled());
}

// A signal that comes while one run has ended and the next has no handler
// yet: no further run starts, and the stop is logged as a run logs it.
struct BetweenRunsStopCase {
  const char* name;
  lw::core::CancelToken lw::app::TrayStatus::*token;
  // The log message expected for this stop source, matched exactly once.
  const char* line;
};
// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of the
// struct. Without it, a failing case would be printed as raw bytes.
void PrintTo(const BetweenRunsStopCase& c, std::ostream* os) { *os << c.name; }
class BetweenRunsStop : public testing::TestWithParam<BetweenRunsStopCase> {};

TEST_P(BetweenRunsStop, EndsTheThreadAsAQuitWithoutAnotherRun) {
  TempDir dir;
  const auto path = dir.path() / "config";
  write_config(path, "");
  // The second outcome should never be used. It is there so that a wrongly started second run
  // returns normally and shows up in the run count instead of as an exception.
  ScriptedRuns runs{{RunOutcome::Restart, RunOutcome::Quit}};
  lw::log::ScopedCapture capture;
  auto start = thread_start(path, runs);
  const auto tray = start.tray;
  // The first run has ended (its handlers are gone) when the signal comes.
  runs.during = [&](std::size_t n) {
    // The scripted run does not react to the token and still returns Restart, so the loop itself
    // has to notice the stop before it starts another run.
    if (n == 0) ((*tray).*GetParam().token).cancel();
  };
  lw::app::run_connector_thread(std::move(start));
  EXPECT_EQ(runs.configs.size(), 1u);
  // The restart is still logged once although no second run follows, since the outcome was
  // Restart.
  EXPECT_EQ(capture.count("restarting in place"), 1u);
  const auto records = capture.with_message(GetParam().line);
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].level, lw::log::Level::info);
  EXPECT_EQ(lw::app::read_tray_status(*tray).code, lw::app::TrayStatusCode::Stopping);
}

INSTANTIATE_TEST_SUITE_P(
    Sources, BetweenRunsStop,
    testing::Values(BetweenRunsStopCase{"CtrlC", &lw::app::TrayStatus::ctrl_c_received, "ctrl-c received"},
                    BetweenRunsStopCase{"Sigterm", &lw::app::TrayStatus::sigterm_received, "SIGTERM received"},
                    BetweenRunsStopCase{"Quit", &lw::app::TrayStatus::quit_token, "quit requested"}),
    [](const testing::TestParamInfo<BetweenRunsStopCase>& info) { return std::string(info.param.name); });

TEST(ConnectorThread, ASignalBeforeTheFirstRunStartsNoRun) {
  TempDir dir;
  const auto path = dir.path() / "config";
  write_config(path, "");
  // The inner braces give an empty script, so any run at all would throw.
  ScriptedRuns runs{{}};
  lw::log::ScopedCapture capture;
  auto start = thread_start(path, runs);
  // Cancelled before the loop is entered, so the stop has to be checked ahead of the first run
  // too, not only between runs.
  start.tray->sigterm_received.cancel();
  lw::app::run_connector_thread(std::move(start));
  EXPECT_TRUE(runs.configs.empty());
  EXPECT_EQ(capture.count("SIGTERM received"), 1u);
}

TEST(ConnectorThread, DetectionRunsOnceForAllRuns) {
  TempDir dir;
  const auto path = dir.path() / "config";
  write_config(path, "");
  ScriptedRuns runs{{RunOutcome::Restart, RunOutcome::Restart, RunOutcome::Quit}};
  auto start = thread_start(path, runs);
  std::size_t detections = 0;
  // Replaces the default detection with a counting one. Three runs with a count of one mean the
  // result is kept and handed to each run again.
  start.detect_players = [&] {
    ++detections;
    return lw::app::DetectedPlayers{{PlayerKind::Ezplayer}, std::nullopt};
  };
  lw::app::run_connector_thread(std::move(start));
  EXPECT_EQ(detections, 1u);
  ASSERT_EQ(runs.detected.size(), 3u);
  for (const auto& detected : runs.detected) EXPECT_EQ(detected, std::vector<PlayerKind>{PlayerKind::Ezplayer});
}

TEST(ConnectorThread, EndNoticeComesAlsoAfterAnException) {
  TempDir dir;
  const auto path = dir.path() / "config";
  write_config(path, "");
  ScriptedRuns runs{{}};  // the first run throws
  std::atomic<int> ended{0};
  // Here the loop runs on its own thread, so the counter for the end notice is atomic. The
  // exception from the empty script must not escape that thread, which would terminate the
  // program; join hands it back as a pointer.
  lw::app::ConnectorThread thread(thread_start(path, runs), [&] { ++ended; });
  const std::exception_ptr failure = thread.join();
  EXPECT_TRUE(failure != nullptr);
  // Read after join, so the notice must have been given by the time join returns, and exactly
  // once.
  EXPECT_EQ(ended.load(), 1);
}

TEST(ConnectorThread, QuitEndsTheThreadWithoutAFailure) {
  TempDir dir;
  const auto path = dir.path() / "config";
  write_config(path, "");
  ScriptedRuns runs{{RunOutcome::Quit}};
  std::atomic<int> ended{0};
  lw::app::ConnectorThread thread(thread_start(path, runs), [&] { ++ended; });
  // A null pointer from join means the loop ended normally; the end notice still comes once, as it
  // does after a failure.
  EXPECT_TRUE(thread.join() == nullptr);
  EXPECT_EQ(ended.load(), 1);
}

}  // namespace
