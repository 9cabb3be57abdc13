/*
 * Checks what is logged, and whether the whole run is stopped, when a supervised task ends. The
 * scope tests start coroutines that wait on a token, place them in a scope whose reporter is the
 * logger, cancel tokens in a chosen order and drain the io_context on the test's own thread, so
 * nothing depends on timing. The outcome turns on three things: how the task ended, whether its
 * stop token was cancelled by then, and the kind of supervision. Records are read through a
 * ScopedCapture, without logging being installed. The last two tests cover failures reported
 * outside a scope.
 */
#include "lw/log/supervise.hpp"

#include <memory>
#include <stdexcept>
#include <string>

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "lw/log/capture.hpp"

namespace lw::log {
namespace {

namespace asio = boost::asio;
using lw::core::CancelToken;
using lw::core::Task;

// Runs ready handlers without blocking until a poll finds none, which leaves the tasks waiting for
// a token where they are. An io_context that has run out of work is stopped and would answer
// further polls with 0, so it is restarted first; that lets a test drain again after cancelling
// something.
void drain(asio::io_context& io) {
  for (;;) {
    if (io.stopped()) io.restart();
    if (io.poll() == 0) return;
  }
}

enum class Ending { normal, thrown };

// A run's scope over `root`, reporting through the log.
std::shared_ptr<lw::core::TaskScope> logged_scope(asio::io_context& io, const CancelToken& root) {
  return lw::core::TaskScope::make(io.get_executor(), root, task_ending_logger());
}

// Adopts `task` into `scope` as a task that must live as long as the run.
void adopt_lifetime(lw::core::TaskScope& scope, std::string name, Task<void> task, CancelToken stop) {
  // The stop token is how the scope tells an expected ending from a failure: one cancelled before
  // the task ends makes the ending a stop. It is separate from whatever makes the task end, so a
  // test can combine the two freely.
  scope.adopt(std::move(name), std::move(task), {.stop = std::move(stop), .supervision = lw::core::Supervision::lifetime});
}

// A supervised task: runs until `trigger` is cancelled, then ends as told.
asio::awaitable<void> until_triggered(CancelToken trigger, Ending ending) {
  co_await trigger.cancelled();
  if (ending == Ending::thrown) throw std::runtime_error("intake broke");
}

// One combination of how the task ends and whether it had been told to stop, with the event and
// effect expected. An error of std::nullopt means that the record must have no such field.
struct Row {
  const char* name;
  Ending ending;
  bool told_to_stop;
  Level level;
  const char* message;
  std::optional<std::string> error;
  bool root_cancelled;
};
void PrintTo(const Row& row, std::ostream* os) { *os << row.name; }

class SupervisionTable : public ::testing::TestWithParam<Row> {};

TEST_P(SupervisionTable, LogsOneEventAndCancelsTheRootOnlyWhenUnexpected) {
  const Row& row = GetParam();
  asio::io_context io;
  ScopedCapture capture;
  CancelToken root;
  CancelToken stop = root.child();
  // Never cancelled by the test itself: it shows whether the cancelling of the root reached the
  // other parts of the run.
  CancelToken sibling = root.child();
  CancelToken trigger;
  Task<void> task = lw::core::spawn(io.get_executor(), until_triggered(trigger, row.ending));
  auto scope = logged_scope(io, root);
  adopt_lifetime(*scope, "upload intake", task, stop);
  // Brings the task to its wait; a task that is merely running must not have logged anything.
  drain(io);
  EXPECT_TRUE(capture.records().empty());

  // Both tokens are cancelled before the next drain, so the stop is already in place when the task
  // ends and its ending is judged.
  if (row.told_to_stop) stop.cancel();
  trigger.cancel();
  drain(io);

  ASSERT_TRUE(scope->running().empty());
  const auto records = capture.records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].level, row.level);
  EXPECT_EQ(records[0].target, "lumenweft_connector");
  EXPECT_EQ(records[0].message, row.message);
  EXPECT_EQ(records[0].field("error"), row.error);
  EXPECT_EQ(root.is_cancelled(), row.root_cancelled);
  EXPECT_EQ(sibling.is_cancelled(), row.root_cancelled);  // the root reaches every child of the run
}

// An unexpected ending cancels the root, whether the task returned or threw. Once told to stop, a
// return is a debug line, while an exception is still an error but leaves the root alone.
INSTANTIATE_TEST_SUITE_P(
    Supervise, SupervisionTable,
    ::testing::Values(
        Row{"EndedWhenToldToStop", Ending::normal, true, Level::debug, "upload intake stopped", std::nullopt, false},
        Row{"EndedByItself", Ending::normal, false, Level::error,
            "upload intake exited unexpectedly; shutting down for supervisor restart", std::nullopt, true},
        Row{"ThrewWhileStopping", Ending::thrown, true, Level::error, "upload intake aborted (panic?) while stopping",
            "task threw \"intake broke\"", false},
        Row{"ThrewWhileLive", Ending::thrown, false, Level::error,
            "upload intake aborted (panic?); shutting down for supervisor restart",
            "task threw \"intake broke\"", true}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Supervise, CancelledTaskIsReportedAsAborted) {
  asio::io_context io;
  ScopedCapture capture;
  CancelToken root;
  CancelToken stop = root.child();
  CancelToken trigger;
  Task<void> task = lw::core::spawn(io.get_executor(), until_triggered(trigger, Ending::normal));
  auto scope = logged_scope(io, root);
  adopt_lifetime(*scope, "uplink task", task, stop);
  drain(io);
  // Ends the task while it still waits for its trigger, so the Ending passed above plays no part.
  // The stop token was not cancelled, so the abort counts as a failure of a live task and cancels
  // the root.
  task.abort();
  drain(io);
  ASSERT_EQ(capture.count("uplink task aborted (panic?); shutting down for supervisor restart"), 1u);
  EXPECT_EQ(capture.records()[0].field("error"), "task was cancelled");
  EXPECT_TRUE(root.is_cancelled());
}

// The ordered shutdown: both supervised tasks end after their tokens were
// cancelled; two debug lines and no further effect.
TEST(Supervise, OrderedShutdownGivesTwoStoppedLines) {
  asio::io_context io;
  ScopedCapture capture;
  CancelToken root;
  CancelToken uploads = root.child();
  CancelToken uplink = root.child();
  // The stop token is also the trigger here, so cancelling it both ends the task and marks the
  // ending as expected.
  Task<void> intake = lw::core::spawn(io.get_executor(), until_triggered(uploads, Ending::normal));
  Task<void> session = lw::core::spawn(io.get_executor(), until_triggered(uplink, Ending::normal));
  auto scope = logged_scope(io, root);
  adopt_lifetime(*scope, "upload intake", intake, uploads);
  adopt_lifetime(*scope, "uplink task", session, uplink);
  drain(io);
  uplink.cancel();
  uploads.cancel();
  drain(io);
  EXPECT_TRUE(scope->running().empty());
  EXPECT_EQ(capture.records().size(), 2u);
  EXPECT_EQ(capture.count("uplink task stopped"), 1u);
  EXPECT_EQ(capture.count("upload intake stopped"), 1u);
  EXPECT_FALSE(root.is_cancelled());
}

// The session ends by itself while the run is live: the root is cancelled,
// which also tells the upload tasks (a child of the root) to stop, and their
// supervisor then reports a stop, not a failure.
TEST(Supervise, SessionEndingByItselfEndsTheRunAndStopsTheOthers) {
  asio::io_context io;
  ScopedCapture capture;
  CancelToken root;
  CancelToken uploads = root.child();
  CancelToken uplink = root.child();
  CancelToken session_ends;
  Task<void> intake = lw::core::spawn(io.get_executor(), until_triggered(uploads, Ending::normal));
  // The session waits on a token outside the root's tree, so it can end while its stop token
  // uplink is still live. The report cancels the root, that cancels uploads, and this ends the
  // intake.
  Task<void> session = lw::core::spawn(io.get_executor(), until_triggered(session_ends, Ending::normal));
  auto scope = logged_scope(io, root);
  adopt_lifetime(*scope, "upload intake", intake, uploads);
  adopt_lifetime(*scope, "uplink task", session, uplink);
  drain(io);
  session_ends.cancel();
  drain(io);
  EXPECT_TRUE(root.is_cancelled());
  EXPECT_TRUE(uploads.is_cancelled());
  const auto records = capture.records();
  ASSERT_EQ(records.size(), 2u);
  // The order of the records is fixed: the intake cannot end before the session's ending has been
  // reported and has cancelled the root.
  EXPECT_EQ(records[0].message, "uplink task exited unexpectedly; shutting down for supervisor restart");
  EXPECT_EQ(records[1].message, "upload intake stopped");
  EXPECT_EQ(records[1].level, Level::debug);
}

// Stop tokens outside the root's tree, so that the first failure does not
// turn the second into a stop: the second cancel of the root changes nothing.
TEST(Supervise, SeveralFailuresAreEachLoggedAndCancellingTheRootAgainChangesNothing) {
  asio::io_context io;
  ScopedCapture capture;
  CancelToken root;
  CancelToken trigger;
  Task<void> a = lw::core::spawn(io.get_executor(), until_triggered(trigger, Ending::thrown));
  Task<void> b = lw::core::spawn(io.get_executor(), until_triggered(trigger, Ending::normal));
  auto scope = logged_scope(io, root);
  adopt_lifetime(*scope, "upload intake", a, CancelToken());
  adopt_lifetime(*scope, "uplink task", b, CancelToken());
  drain(io);
  trigger.cancel();
  drain(io);
  EXPECT_TRUE(root.is_cancelled());
  EXPECT_EQ(capture.records().size(), 2u);
  EXPECT_EQ(capture.count("upload intake aborted (panic?); shutting down for supervisor restart"), 1u);
  EXPECT_EQ(capture.count("uplink task exited unexpectedly; shutting down for supervisor restart"), 1u);
}

// A run's scope reports through the same table: a lifetime task as above, a
// short task only when it threw.
struct ScopeRow {
  const char* name;
  lw::core::Supervision supervision;
  Ending ending;
  bool aborted;  // ended by abort() instead of its trigger
  bool told_to_stop;
  std::optional<std::string> message;  // none: nothing logged
  std::optional<std::string> error;
};
void PrintTo(const ScopeRow& row, std::ostream* os) { *os << row.name; }

class ScopeReporting : public ::testing::TestWithParam<ScopeRow> {};

TEST_P(ScopeReporting, LogsByTheSupervisionTable) {
  const ScopeRow& row = GetParam();
  asio::io_context io;
  ScopedCapture capture;
  CancelToken root;
  CancelToken stop = root.child();
  CancelToken trigger;
  auto scope = lw::core::TaskScope::make(io.get_executor(), root, task_ending_logger());
  Task<void> task = scope->spawn("catalogue refresh", until_triggered(trigger, row.ending),
                                 {.stop = stop, .supervision = row.supervision});
  drain(io);
  if (row.told_to_stop) stop.cancel();
  if (row.aborted) {
    task.abort();
  } else {
    trigger.cancel();
  }
  drain(io);
  const auto records = capture.records();
  if (!row.message) {
    EXPECT_TRUE(records.empty());
    return;
  }
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].target, "lumenweft_connector");
  EXPECT_EQ(records[0].message, *row.message);
  EXPECT_EQ(records[0].field("error"), row.error);
}

// With Supervision::failures a return, and an abort after a stop, are quiet; an exception is
// logged just as for a lifetime task, with the wording again depending on the stop token. With
// Supervision::lifetime a stop and an abort are logged too.
INSTANTIATE_TEST_SUITE_P(
    Scope, ScopeReporting,
    ::testing::Values(
        ScopeRow{"ShortTaskEndsQuietly", lw::core::Supervision::failures, Ending::normal, false, false, std::nullopt,
                 std::nullopt},
        ScopeRow{"ShortTaskAbortedByItsOwnerIsQuiet", lw::core::Supervision::failures, Ending::normal, true, true,
                 std::nullopt, std::nullopt},
        ScopeRow{"ShortTaskThrowsWhileLive", lw::core::Supervision::failures, Ending::thrown, false, false,
                 "catalogue refresh aborted (panic?); shutting down for supervisor restart",
                 "task threw \"intake broke\""},
        ScopeRow{"ShortTaskThrowsWhileStopping", lw::core::Supervision::failures, Ending::thrown, false, true,
                 "catalogue refresh aborted (panic?) while stopping", "task threw \"intake broke\""},
        ScopeRow{"LifetimeTaskStopped", lw::core::Supervision::lifetime, Ending::normal, false, true,
                 "catalogue refresh stopped", std::nullopt},
        ScopeRow{"LifetimeTaskAborted", lw::core::Supervision::lifetime, Ending::normal, true, false,
                 "catalogue refresh aborted (panic?); shutting down for supervisor restart", "task was cancelled"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Supervise, ADroppedHandleWithAnExceptionIsLogged) {
  asio::io_context io;
  ScopedCapture capture;
  log_unjoined_failures();
  CancelToken trigger;
  { Task<void> dropped = lw::core::spawn(io.get_executor(), until_triggered(trigger, Ending::thrown)); }
  // The handle is gone, yet the task goes on: this drain brings it to its wait, and the exception
  // comes after the trigger, when nobody could join it any more.
  drain(io);
  trigger.cancel();
  drain(io);
  // The reporter is set for the process and not for this test, so it is taken out again before
  // capture goes and later tests run.
  lw::core::set_unjoined_failure_reporter(nullptr);
  const auto records = capture.with_message("a task that nobody joined threw");
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].level, Level::error);
  EXPECT_EQ(records[0].field("error"), "task threw \"intake broke\"");
}

// A part its component outlives: one line in the component's target, with
// the part's name, the failure and what the component does next.
TEST(Supervise, APartFailureIsOneLineWithItsNameAndWhatFollows) {
  ScopedCapture capture;
  const auto failure = lw::core::TaskFailure::threw(std::make_exception_ptr(std::runtime_error("frame broke")));
  // No scope or io_context is involved: the failure is made by hand, and the caller names the
  // target, which differs from the one used for supervised tasks.
  log_part_failure("lw_component", "session writer", failure, "the connection ends");
  const auto records = capture.records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].level, Level::error);
  EXPECT_EQ(records[0].target, "lw_component");
  EXPECT_EQ(records[0].message, "task failed");
  EXPECT_EQ(records[0].field("task"), "session writer");
  EXPECT_EQ(records[0].field("error"), "task threw \"frame broke\"");
  EXPECT_EQ(records[0].field("next"), "the connection ends");
}

}  // namespace
}  // namespace lw::log
