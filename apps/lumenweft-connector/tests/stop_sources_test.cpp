/*
 * Checks how a run learns that it must stop and what it makes of the reason.
 * subscribe_stop_signals takes the triggers from a tray, a spawned wait turns the one that fires
 * into a StopEvent, and log_stop_event turns that into a log line and a RunOutcome. Cancel tokens
 * stay cancelled, so an early stop still counts, while a restart counts only if requested after
 * subscribing. The waits run on the fixture's io_context and move on only when a test drives it.
 */
#include "lw/app/stop_sources.hpp"

#include <signal.h>

#include <iostream>
#include <optional>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "lw/app/tray_status.hpp"
#include "lw/core/random.hpp"
#include "lw/core/task.hpp"
#include "lw/log/capture.hpp"
#include "lw/test_support/run_io.hpp"

namespace lw::app {
namespace {

// Holds one wait at a time: start and start_setup replace the task of an earlier one. task_ is
// declared last and so destroyed first, while the io_context and the root token still exist.
class StopSourcesTest : public testing::Test {
 protected:
  // Starts the wait of a run with a player.
  void start(StopSignals signals) { task_.emplace(core::spawn(io_, stop_signal(std::move(signals), root_))); }
  // The setup wait is not given root_, so an internal shutdown cannot end it.
  void start_setup(StopSignals signals) { task_.emplace(core::spawn(io_, setup_stop_signal(std::move(signals)))); }
  // The event, or nullopt while the wait is pending.
  std::optional<StopEvent> outcome() {
    // The wait advances only while io_ runs, so it is driven before it is asked. The result is
    // taken out of the task, so a test reads each finished wait once.
    test_support::drain_io(io_);
    if (!task_->is_finished()) return std::nullopt;
    return task_->take_result().value();
  }

  boost::asio::io_context io_;
  TrayStatusHandle tray_ = new_tray_status();
  core::CancelToken root_;
  std::optional<core::Task<StopEvent>> task_;
};

TEST_F(StopSourcesTest, RestartRequestedBeforeSubscribingIsIgnored) {
  request_restart(*tray_);
  request_restart(*tray_);
  // Subscribing starts from the requests made so far: the two above are old news, and only the
  // third, made afterwards, ends the wait.
  start(subscribe_stop_signals(*tray_));
  EXPECT_EQ(outcome(), std::nullopt);
  request_restart(*tray_);
  EXPECT_EQ(outcome(), StopEvent::Restart);
}

TEST_F(StopSourcesTest, EachSourceEndsTheWaitWithItsEvent) {
  StopSignals a = subscribe_stop_signals(*tray_);
  // The signals are moved into the wait, so a copy of the token is kept first. Copies share their
  // state, which lets the test cancel from outside.
  core::CancelToken ctrl_c = a.ctrl_c;
  start(std::move(a));
  EXPECT_EQ(outcome(), std::nullopt);
  ctrl_c.cancel();  // ctrl-c injected through its trigger
  EXPECT_EQ(outcome(), StopEvent::CtrlC);

  // A signal is kept for the life of the process: each source on a tray of
  // its own.
  const TrayStatusHandle second = new_tray_status();
  StopSignals b = subscribe_stop_signals(*second);
  core::CancelToken sigterm = b.sigterm;
  start(std::move(b));
  sigterm.cancel();
  EXPECT_EQ(outcome(), StopEvent::Sigterm);

  const TrayStatusHandle third = new_tray_status();
  start(subscribe_stop_signals(*third));
  // root_ belongs to the fixture and stays cancelled, so this source comes last; any wait begun
  // later with start would end on it.
  root_.cancel();
  EXPECT_EQ(outcome(), StopEvent::InternalShutdown);
}

TEST_F(StopSourcesTest, RestartFromAnotherThreadWakesTheRun) {
  start(subscribe_stop_signals(*tray_));
  EXPECT_EQ(outcome(), std::nullopt);
  // The thread holds its own handle to the tray. It is joined before io_ runs again, so the
  // request must be kept until the loop picks it up.
  std::thread tray_thread([tray = tray_] { request_restart(*tray); });
  tray_thread.join();
  ASSERT_TRUE(test_support::run_io_until(io_, [&] { return task_->is_finished(); }));
  EXPECT_EQ(task_->take_result().value(), StopEvent::Restart);
}

TEST_F(StopSourcesTest, SetupWaitHasNoInternalShutdownSource) {
  // Cancelled before the wait begins, which would end a run's wait at once. The setup wait stays
  // pending and still ends on quit.
  root_.cancel();
  start_setup(subscribe_stop_signals(*tray_));
  EXPECT_EQ(outcome(), std::nullopt);
  tray_->quit_token.cancel();
  EXPECT_EQ(outcome(), StopEvent::Quit);
}

TEST_F(StopSourcesTest, QuitFromAnEarlierRunEndsTheNextAtOnce) {
  tray_->quit_token.cancel();
  start(subscribe_stop_signals(*tray_));
  EXPECT_EQ(outcome(), StopEvent::Quit);
}

// A signal that came while no run listened (a restart under way) is kept on
// the tray: the next run ends on it at once, and the connector thread sees it
// before it starts that run.
struct EarlyStopCase {
  const char* name;
  // A pointer to member, so that one test body can cancel a different token of the tray in each
  // case.
  core::CancelToken TrayStatus::*token;
  StopEvent want;
};
// GoogleTest finds this through the type's namespace and prints the case's name instead of its
// bytes.
void PrintTo(const EarlyStopCase& c, std::ostream* os) { *os << c.name; }
class EarlyStopTest : public StopSourcesTest, public testing::WithParamInterface<EarlyStopCase> {};

TEST_P(EarlyStopTest, AStopBeforeTheRunSubscribedEndsItAtOnce) {
  EXPECT_EQ(stop_already_received(*tray_), std::nullopt);
  ((*tray_).*GetParam().token).cancel();
  // Asking does not use the stop up: the run started next still ends with the same event.
  EXPECT_EQ(stop_already_received(*tray_), GetParam().want);
  start(subscribe_stop_signals(*tray_));
  EXPECT_EQ(outcome(), GetParam().want);
  // And every later run too: nothing resets it.
  start_setup(subscribe_stop_signals(*tray_));
  EXPECT_EQ(outcome(), GetParam().want);
}

INSTANTIATE_TEST_SUITE_P(Sources, EarlyStopTest,
                         testing::Values(EarlyStopCase{"CtrlC", &TrayStatus::ctrl_c_received, StopEvent::CtrlC},
                                         EarlyStopCase{"Sigterm", &TrayStatus::sigterm_received, StopEvent::Sigterm},
                                         EarlyStopCase{"Quit", &TrayStatus::quit_token, StopEvent::Quit}),
                         [](const testing::TestParamInfo<EarlyStopCase>& info) { return std::string(info.param.name); });

TEST_F(StopSourcesTest, RestartWatchWithoutSenderEndsWithRestart) {
  auto watch = core::Watch<std::uint64_t>::make(0);
  // The three tokens are new and nobody cancels them, so only the restart watch can end this wait.
  StopSignals signals{core::CancelToken(), core::CancelToken(), core::CancelToken(), watch.receiver};
  start(std::move(signals));
  EXPECT_EQ(outcome(), std::nullopt);
  { auto gone = std::move(watch.sender); }
  // The block above moves the sender into a local that is destroyed at once. A watch that can no
  // longer change counts as a restart, so the wait does not hang.
  EXPECT_EQ(outcome(), StopEvent::Restart);
}

TEST_F(StopSourcesTest, QuitAndRestartTogetherGiveBothOutcomes) {
  const std::uint64_t seed = core::system_random().next_u64();
  // Printed so that a failing run can be repeated with the same choices.
  std::cout << "seed " << seed << "\n";
  core::SeededRandom random(seed);
  int quits = 0;
  int restarts = 0;
  for (int trial = 0; trial < 200; ++trial) {
    // A new tray for each trial, because a cancelled quit token would stay cancelled in the next
    // one.
    TrayStatusHandle tray = new_tray_status();
    StopSignals signals = subscribe_stop_signals(*tray);
    tray->quit_token.cancel();
    // Requested after subscribing, or it would be ignored, and before the wait is spawned, so both
    // sources are ready when it first looks and the seeded random decides.
    request_restart(*tray);
    task_.emplace(core::spawn(io_, stop_signal(std::move(signals), root_, random)));
    const std::optional<StopEvent> event = outcome();
    ASSERT_TRUE(event.has_value());
    if (*event == StopEvent::Quit) ++quits;
    if (*event == StopEvent::Restart) ++restarts;
  }
  // The sum shows that no trial ended with some third event.
  EXPECT_EQ(quits + restarts, 200);
  // Equal chances: far from one-sided (each below 50 of 200 has odds < 1e-12).
  EXPECT_GT(quits, 50);
  EXPECT_GT(restarts, 50);
}

// Real signals delivered to this process reach the triggers.
struct SignalCase {
  const char* name;
  int signal;
  StopEvent want;
};
void PrintTo(const SignalCase& c, std::ostream* os) { *os << c.name; }
class ProcessSignalTest : public StopSourcesTest, public testing::WithParamInterface<SignalCase> {};

TEST_P(ProcessSignalTest, SignalFiresItsTrigger) {
  StopSignals signals = subscribe_stop_signals(*tray_);
  std::optional<ProcessSignals> handlers;
  // The handlers must be in place before the signal is raised, since the default action of SIGINT
  // and SIGTERM ends the process. They get the tokens here, before signals is moved into the wait.
  handlers.emplace(io_.get_executor(), signals.ctrl_c, signals.sigterm);
  start(std::move(signals));
  EXPECT_EQ(outcome(), std::nullopt);
  ASSERT_EQ(::raise(GetParam().signal), 0);
  // The handler's work arrives through io_, so the loop runs until the wait has ended instead of
  // being drained once.
  ASSERT_TRUE(test_support::run_io_until(io_, [&] { return task_->is_finished(); }));
  EXPECT_EQ(task_->take_result().value(), GetParam().want);
  handlers.reset();
}

INSTANTIATE_TEST_SUITE_P(Signals, ProcessSignalTest,
                         testing::Values(SignalCase{"CtrlC", SIGINT, StopEvent::CtrlC},
                                         SignalCase{"Sigterm", SIGTERM, StopEvent::Sigterm}),
                         [](const testing::TestParamInfo<SignalCase>& info) { return std::string(info.param.name); });

struct ReportCase {
  const char* name;
  StopEvent event;
  log::Level level;
  const char* message;
  RunOutcome outcome;
};
void PrintTo(const ReportCase& c, std::ostream* os) { *os << c.name; }
class StopReportTest : public testing::TestWithParam<ReportCase> {};

TEST_P(StopReportTest, LogsAndMapsTheEvent) {
  const ReportCase& c = GetParam();
  log::ScopedCapture capture;
  EXPECT_EQ(log_stop_event(c.event), c.outcome);
  const auto records = capture.records();
  // Exactly one record, so an event is neither passed over in silence nor reported twice.
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].level, c.level);
  EXPECT_EQ(records[0].target, "lumenweft_connector");
  EXPECT_EQ(records[0].message, c.message);
  EXPECT_TRUE(records[0].fields.empty());
}

// Ctrl-c, SIGTERM and quit differ in their message but all map to Quit. InternalShutdown alone is
// logged as an error and has an outcome of its own, so the caller can tell a failure from a
// requested end.
INSTANTIATE_TEST_SUITE_P(
    Events, StopReportTest,
    testing::Values(ReportCase{"CtrlC", StopEvent::CtrlC, log::Level::info, "ctrl-c received", RunOutcome::Quit},
                    ReportCase{"Sigterm", StopEvent::Sigterm, log::Level::info, "SIGTERM received", RunOutcome::Quit},
                    ReportCase{"Quit", StopEvent::Quit, log::Level::info, "quit requested", RunOutcome::Quit},
                    ReportCase{"Restart", StopEvent::Restart, log::Level::info, "restart requested",
                               RunOutcome::Restart},
                    ReportCase{"InternalShutdown", StopEvent::InternalShutdown, log::Level::error,
                               "internal shutdown requested; exiting for supervisor restart",
                               RunOutcome::InternalFailure}),
    [](const testing::TestParamInfo<ReportCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace lw::app
