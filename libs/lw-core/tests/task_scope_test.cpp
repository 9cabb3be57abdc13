#include "lw/core/task_scope.hpp"

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "kit_test_util.hpp"
#include "lw/core/virtual_time.hpp"

namespace lw::core {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using testing::drain;
using testing::Outcome;
using testing::record;

// What the scope's reporter was told, one row per ending.
struct ReportedEnding {
  std::string name;
  bool ok = false;
  std::string error;  // the join error's text
  bool told_to_stop = false;
  bool ends_run = false;
};

struct EndingLog {
  std::vector<ReportedEnding> rows;
  TaskEndingReporter reporter() {
    return [this](const TaskEnding& e) {
      rows.push_back(ReportedEnding{e.name, e.result.has_value(), e.result ? "" : e.result.error().to_string(),
                                    e.told_to_stop, e.ends_run()});
    };
  }
};

enum class ScopeEnd { normal, thrown };

// Runs until `trigger` is cancelled, then ends as told.
asio::awaitable<void> scope_task_until(CancelToken trigger, ScopeEnd end) {
  co_await trigger.cancelled();
  if (end == ScopeEnd::thrown) throw std::runtime_error("relay broke");
}

// Ignores every token; ends only when `release` is cancelled.
asio::awaitable<void> scope_task_stubborn(CancelToken release) { co_await release.cancelled(); }

struct ScopeEndingCase {
  const char* name;
  Supervision supervision;
  ScopeEnd end;
  bool told_to_stop;
  bool root_cancelled;
  const char* error;  // "" when it ended normally
};
void PrintTo(const ScopeEndingCase& c, std::ostream* os) { *os << c.name; }

class ScopeEndings : public ::testing::TestWithParam<ScopeEndingCase> {};

TEST_P(ScopeEndings, ReportsTheNamedEndingAndEndsTheRunOnlyWhenItShould) {
  const ScopeEndingCase& c = GetParam();
  asio::io_context io;
  EndingLog log;
  CancelToken root;
  CancelToken stop = root.child();
  CancelToken sibling = root.child();
  CancelToken trigger;
  auto scope = TaskScope::make(io.get_executor(), root, log.reporter());
  scope->spawn("pool relay", scope_task_until(trigger, c.end), {.stop = stop, .supervision = c.supervision});
  drain(io);
  EXPECT_TRUE(log.rows.empty());
  EXPECT_EQ(scope->running(), std::vector<std::string>{"pool relay"});

  if (c.told_to_stop) stop.cancel();
  trigger.cancel();
  drain(io);

  ASSERT_EQ(log.rows.size(), 1u);
  EXPECT_EQ(log.rows[0].name, "pool relay");
  EXPECT_EQ(log.rows[0].ok, c.end == ScopeEnd::normal);
  EXPECT_EQ(log.rows[0].error, c.error);
  EXPECT_EQ(log.rows[0].told_to_stop, c.told_to_stop);
  EXPECT_EQ(log.rows[0].ends_run, c.root_cancelled);
  EXPECT_EQ(root.is_cancelled(), c.root_cancelled);
  EXPECT_EQ(sibling.is_cancelled(), c.root_cancelled);
  EXPECT_TRUE(scope->running().empty());
}

constexpr const char* kRelayThrowText = "task threw \"relay broke\"";

INSTANTIATE_TEST_SUITE_P(
    TaskScope, ScopeEndings,
    ::testing::Values(
        ScopeEndingCase{"ShortTaskEndsByItself", Supervision::failures, ScopeEnd::normal, false, false, ""},
        ScopeEndingCase{"ShortTaskThrowsWhileLive", Supervision::failures, ScopeEnd::thrown, false, true,
                        kRelayThrowText},
        ScopeEndingCase{"ShortTaskThrowsWhileStopping", Supervision::failures, ScopeEnd::thrown, true, false,
                        kRelayThrowText},
        ScopeEndingCase{"LifetimeTaskStops", Supervision::lifetime, ScopeEnd::normal, true, false, ""},
        ScopeEndingCase{"LifetimeTaskEndsByItself", Supervision::lifetime, ScopeEnd::normal, false, true, ""},
        ScopeEndingCase{"LifetimeTaskThrowsWhileLive", Supervision::lifetime, ScopeEnd::thrown, false, true,
                        kRelayThrowText},
        ScopeEndingCase{"LifetimeTaskThrowsWhileStopping", Supervision::lifetime, ScopeEnd::thrown, true, false,
                        kRelayThrowText}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(TaskScope, AnAdoptedTaskIsWatchedLikeASpawnedOne) {
  asio::io_context io;
  EndingLog log;
  CancelToken root;
  CancelToken trigger;
  auto scope = TaskScope::make(io.get_executor(), root, log.reporter());
  Task<void> task = spawn(io.get_executor(), scope_task_until(trigger, ScopeEnd::thrown));
  Task<void> kept = scope->adopt("directive shell", task);
  EXPECT_FALSE(scope->adopt("nothing", Task<void>()).valid());  // an empty handle is ignored
  drain(io);
  trigger.cancel();
  drain(io);
  ASSERT_EQ(log.rows.size(), 1u);
  EXPECT_EQ(log.rows[0].name, "directive shell");
  EXPECT_EQ(log.rows[0].error, kRelayThrowText);
  EXPECT_TRUE(root.is_cancelled());  // its stop token is the root, cancelled only after the exception
  EXPECT_TRUE(kept.is_finished());
}

// The stop of a run in stages: each stage cancels its task's token and waits
// at most its deadline; a stubborn task is left running, not aborted, and
// the next stage starts at the deadline.
asio::awaitable<void> scope_stages(std::shared_ptr<TaskScope> scope, VirtualTime* time,
                                   std::shared_ptr<std::vector<std::pair<std::string, JoinStatus>>> done) {
  const auto start = time->steady_now();
  auto adapter = scope->stop("adapter", 5s, *time);
  const JoinStatus adapter_status = co_await std::move(adapter);
  done->emplace_back("adapter@" + std::to_string((time->steady_now() - start) / 1s), adapter_status);
  auto driver = scope->stop("driver", 5s, *time);
  const JoinStatus driver_status = co_await std::move(driver);
  done->emplace_back("driver@" + std::to_string((time->steady_now() - start) / 1s), driver_status);
}

TEST(TaskScope, StagesStopInOrderAndAStageLeftPastItsDeadlineKeepsRunning) {
  asio::io_context io;
  VirtualTime time;
  EndingLog log;
  CancelToken root;
  CancelToken adapter_token = root.child();
  CancelToken driver_token = root.child();
  CancelToken release;
  auto scope = TaskScope::make(io.get_executor(), root, log.reporter());
  scope->spawn("adapter", scope_task_stubborn(release), {.stop = adapter_token});
  scope->spawn("driver", scope_task_until(driver_token, ScopeEnd::normal),
               {.stop = driver_token, .supervision = Supervision::lifetime});
  drain(io);

  auto done = std::make_shared<std::vector<std::pair<std::string, JoinStatus>>>();
  Outcome stopped;
  asio::co_spawn(io, scope_stages(scope, &time, done), record(stopped));
  drain(io);
  EXPECT_TRUE(adapter_token.is_cancelled());
  EXPECT_FALSE(driver_token.is_cancelled());

  time.advance(io, 4s);
  EXPECT_FALSE(driver_token.is_cancelled());  // still within the adapter's deadline
  time.advance(io, 1s);
  ASSERT_TRUE(stopped.finished);
  EXPECT_FALSE(stopped.error);
  const std::vector<std::pair<std::string, JoinStatus>> expected{{"adapter@5", JoinStatus::running},
                                                                 {"driver@5", JoinStatus::finished}};
  EXPECT_EQ(*done, expected);
  EXPECT_EQ(scope->running(), std::vector<std::string>{"adapter"});
  ASSERT_EQ(log.rows.size(), 1u);
  EXPECT_EQ(log.rows[0].name, "driver");
  EXPECT_TRUE(log.rows[0].told_to_stop);
  EXPECT_FALSE(root.is_cancelled());

  release.cancel();  // the stubborn task ends late, by itself, still reported
  drain(io);
  ASSERT_EQ(log.rows.size(), 2u);
  EXPECT_EQ(log.rows[1].name, "adapter");
  EXPECT_TRUE(log.rows[1].ok);
}

TEST(TaskScope, AbortEndsAStageLeftBehindWithoutEndingTheRun) {
  asio::io_context io;
  VirtualTime time;
  EndingLog log;
  CancelToken root;
  CancelToken web_token = root.child();
  CancelToken never;
  auto scope = TaskScope::make(io.get_executor(), root, log.reporter());
  scope->spawn("web UI", scope_task_stubborn(never), {.stop = web_token});
  drain(io);
  scope->abort("web UI");
  drain(io);
  ASSERT_EQ(log.rows.size(), 1u);
  EXPECT_EQ(log.rows[0].error, "task was cancelled");
  EXPECT_FALSE(log.rows[0].ends_run);
  EXPECT_FALSE(root.is_cancelled());
}

asio::awaitable<void> scope_stop_into(std::shared_ptr<TaskScope> scope, std::string name, VirtualTime* time,
                                      std::shared_ptr<std::optional<JoinStatus>> out) {
  auto stopping = scope->stop(std::move(name), 5s, *time);
  *out = co_await std::move(stopping);
}

struct StopNameCase {
  const char* name;
  const char* stopped;  // the name given to stop()
  JoinStatus want;
};

class ScopeStopByName : public ::testing::TestWithParam<StopNameCase> {};

// A stage that names a task the scope never had is an error, not a finished
// stage; a task that ended (and was pruned when the next one came) is
// finished.
TEST_P(ScopeStopByName, TellsAnUnknownNameFromAnEndedTask) {
  asio::io_context io;
  VirtualTime time;
  CancelToken root;
  CancelToken quick_token = root.child();
  auto scope = TaskScope::make(io.get_executor(), root, nullptr);
  scope->spawn("quick", scope_task_until(quick_token, ScopeEnd::normal), {.stop = quick_token});
  quick_token.cancel();
  drain(io);
  CancelToken never;
  scope->spawn("later", scope_task_stubborn(never));  // prunes the ended task's entry
  drain(io);

  auto status = std::make_shared<std::optional<JoinStatus>>();
  Outcome stopped;
  asio::co_spawn(io, scope_stop_into(scope, GetParam().stopped, &time, status), record(stopped));
  drain(io);
  ASSERT_TRUE(stopped.finished);
  EXPECT_FALSE(stopped.error);
  EXPECT_EQ(*status, GetParam().want);
  never.cancel();
  drain(io);
}

INSTANTIATE_TEST_SUITE_P(TaskScope, ScopeStopByName,
                         ::testing::Values(StopNameCase{"EndedTask", "quick", JoinStatus::finished},
                                           StopNameCase{"MisspeltName", "quik", JoinStatus::no_such_task},
                                           StopNameCase{"NeverSpawned", "adapter", JoinStatus::no_such_task}),
                         [](const auto& info) { return std::string(info.param.name); });

asio::awaitable<void> scope_wait_writers(std::shared_ptr<TaskScope> scope, VirtualTime* time,
                                         std::shared_ptr<std::optional<JoinStatus>> out) {
  auto waiting = scope->wait_for_state_writers(2s, *time);
  *out = co_await std::move(waiting);
}

// A writer that finishes its last save after the root is cancelled.
asio::awaitable<void> scope_writer(CancelToken root, CancelToken saved, std::shared_ptr<bool> wrote) {
  co_await root.cancelled();
  co_await saved.cancelled();
  *wrote = true;
}

TEST(TaskScope, StateWritersAreAwaitedWithinTheirDeadline) {
  asio::io_context io;
  VirtualTime time;
  CancelToken root;
  CancelToken saved;
  CancelToken never;
  auto wrote = std::make_shared<bool>(false);
  auto scope = TaskScope::make(io.get_executor(), root, nullptr);
  scope->spawn("directive shell", scope_writer(root, saved, wrote), {.writes_state = true});
  scope->spawn("catalogue refresh", scope_task_stubborn(never));  // not a writer: not waited for
  drain(io);
  root.cancel();

  auto status = std::make_shared<std::optional<JoinStatus>>();
  Outcome waited;
  asio::co_spawn(io, scope_wait_writers(scope, &time, status), record(waited));
  time.advance(io, 1s);
  EXPECT_FALSE(waited.finished);
  saved.cancel();  // the save lands
  drain(io);
  ASSERT_TRUE(waited.finished);
  EXPECT_EQ(*status, JoinStatus::finished);
  EXPECT_TRUE(*wrote);
}

TEST(TaskScope, AWriterPastTheDeadlineIsLeftBehind) {
  asio::io_context io;
  VirtualTime time;
  CancelToken root;
  CancelToken never;
  auto scope = TaskScope::make(io.get_executor(), root, nullptr);
  scope->spawn("upload executor", scope_writer(root, never, std::make_shared<bool>(false)), {.writes_state = true});
  drain(io);
  root.cancel();
  auto status = std::make_shared<std::optional<JoinStatus>>();
  Outcome waited;
  asio::co_spawn(io, scope_wait_writers(scope, &time, status), record(waited));
  time.advance(io, 2s);
  ASSERT_TRUE(waited.finished);
  EXPECT_EQ(*status, JoinStatus::running);
  EXPECT_EQ(scope->running(), std::vector<std::string>{"upload executor"});
}

// The last safety net for a handle nobody joined.
std::mutex unjoined_mutex;
std::vector<std::string> unjoined_reports;  // guarded by unjoined_mutex

void keep_unjoined(const TaskFailure& error) noexcept {
  std::lock_guard lock(unjoined_mutex);
  unjoined_reports.push_back(error.to_string());
}

struct UnjoinedCapture {
  UnjoinedCapture() {
    std::lock_guard lock(unjoined_mutex);
    unjoined_reports.clear();
    previous = set_unjoined_failure_reporter(&keep_unjoined);
  }
  ~UnjoinedCapture() { set_unjoined_failure_reporter(previous); }
  std::vector<std::string> reports() const {
    std::lock_guard lock(unjoined_mutex);
    return unjoined_reports;
  }
  UnjoinedFailureReporter previous = nullptr;
};

asio::awaitable<void> scope_throws_at_once() {
  throw std::runtime_error("nobody listens");
  co_return;
}

asio::awaitable<void> scope_ends_at_once() { co_return; }

TEST(TaskScope, ADroppedHandleThatHeldAnExceptionReportsIt) {
  UnjoinedCapture capture;
  asio::io_context io;
  { Task<void> dropped = spawn(io.get_executor(), scope_throws_at_once()); }
  { Task<void> fine = spawn(io.get_executor(), scope_ends_at_once()); }
  drain(io);
  EXPECT_EQ(capture.reports(), std::vector<std::string>{"task threw \"nobody listens\""});
}

TEST(TaskScope, AJoinedFailureIsNotReportedAgainWhenItsHandleGoes) {
  UnjoinedCapture capture;
  asio::io_context io;
  EndingLog log;
  CancelToken root;
  {
    auto scope = TaskScope::make(io.get_executor(), root, log.reporter());
    scope->spawn("relay", scope_throws_at_once());
    drain(io);
  }
  ASSERT_EQ(log.rows.size(), 1u);  // the scope joined and reported it
  EXPECT_TRUE(capture.reports().empty());
}

}  // namespace
}  // namespace lw::core
