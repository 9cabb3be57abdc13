// A stop always ends the process: the watchdog's wait on virtual time, the
// stage the shutdown publishes as it goes, and the whole program in a child
// process whose runtime thread spins, ended by SIGTERM within the bound with
// the stuck stage named in its log.
#include "lw/app/stop_watchdog.hpp"

#include "stage_task.hpp"

#include <poll.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "lw/app/shutdown.hpp"
#include "lw/app/tray.hpp"
#include "lw/core/virtual_time.hpp"
#include "lw/log/capture.hpp"
#include "lw/log/supervise.hpp"
#include "lw/test_support/emulator.hpp"
#include "lw/test_support/run_io.hpp"
#include "lw/test_support/temp_dir.hpp"
#include "lw/test_support/test_task.hpp"

namespace lw::app {
namespace {

using namespace std::chrono_literals;

constexpr std::string_view kOverdueLine = "shutdown did not finish in time; exiting";

struct WatchRig {
  boost::asio::io_context io;
  core::VirtualTime time;
  core::CancelToken began;
  core::CancelToken closing;
  std::optional<int> ended_with;
  log::ScopedCapture capture;
  test_support::TestTask watch;

  explicit WatchRig(std::string stage) {
    StopWatchSettings settings{.bound = 30s,
                               .time = &time,
                               .stage = [stage] { return stage; },
                               .end_process = [this](int status) { ended_with = status; }};
    watch = test_support::TestTask(io, watch_stop(began, closing, std::move(settings)));
    test_support::drain_io(io);
  }
};

TEST(StopWatchdog, AStopPastTheBoundNamesTheStageAndEndsWithAFailure) {
  WatchRig rig("uplink task");
  rig.began.cancel();
  test_support::drain_io(rig.io);
  rig.time.advance(rig.io, 30s - 1ms);
  EXPECT_EQ(rig.ended_with, std::nullopt) << "still inside the bound";
  EXPECT_EQ(rig.capture.count(kOverdueLine), 0u);
  rig.time.advance(rig.io, 1ms);
  ASSERT_TRUE(test_support::run_io_until(rig.io, [&] { return rig.watch.finished(); }));
  EXPECT_EQ(rig.ended_with, 70);
  const auto lines = rig.capture.with_message(kOverdueLine);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].level, log::Level::error);
  EXPECT_EQ(lines[0].field("stage"), "uplink task");
  EXPECT_EQ(lines[0].field("bound_ms"), "30000");
}

TEST(StopWatchdog, AStopThatEndsInTimeSaysNothing) {
  WatchRig rig("adapter");
  rig.began.cancel();
  test_support::drain_io(rig.io);
  rig.time.advance(rig.io, 29s);
  rig.closing.cancel();
  ASSERT_TRUE(test_support::run_io_until(rig.io, [&] { return rig.watch.finished(); }));
  rig.time.advance(rig.io, 1h);
  EXPECT_EQ(rig.ended_with, std::nullopt);
  EXPECT_EQ(rig.capture.count(kOverdueLine), 0u);
}

TEST(StopWatchdog, WithoutAStopTheBoundNeverStarts) {
  WatchRig rig("adapter");
  rig.time.advance(rig.io, 24h);
  EXPECT_EQ(rig.ended_with, std::nullopt);
  EXPECT_FALSE(rig.watch.finished());
  rig.closing.cancel();
  ASSERT_TRUE(test_support::run_io_until(rig.io, [&] { return rig.watch.finished(); }));
  EXPECT_EQ(rig.capture.count(kOverdueLine), 0u);
}

// The stage the watchdog would name is the one the shutdown waits in.
TEST(StopWatchdog, TheShutdownPublishesTheStageItWaitsIn) {
  boost::asio::io_context io;
  core::VirtualTime time;
  core::BlockingPool pool(1);
  log::ScopedCapture capture;
  publish_stop_stage(kRunServingStage);
  core::CancelToken root;
  RunShutdown run{core::TaskScope::make(io.get_executor(), root, log::task_ending_logger()),
                  RunTokens::children_of(root), nullptr};
  const RunTokens tokens = run.tokens;
  run.scope->spawn(std::string(kAdapterTaskName), app_test::stage_body(tokens.adapter, false, &time), {.stop = tokens.adapter});
  run.scope->spawn(std::string(kDriverTaskName), app_test::stage_body(tokens.driver, true, &time), {.stop = tokens.driver});
  test_support::drain_io(io);
  EXPECT_EQ(current_stop_stage(), kRunServingStage);
  core::Task<void> shutdown = core::spawn(io, shut_down_run(std::move(run), new_tray_status(), time, pool));
  ASSERT_TRUE(test_support::run_io_until(io, [&] { return time.sleepers() > 0; }));
  test_support::drain_io(io);
  EXPECT_EQ(current_stop_stage(), kDriverTaskName) << "the driver holds the shutdown up";
  for (int step = 0; step < 30 && !shutdown.is_finished(); ++step) {
    time.advance(io, 1s);
    ASSERT_TRUE(test_support::run_io_until(io, [&] { return pool.idle(); }));
    test_support::drain_io(io);
  }
  ASSERT_TRUE(shutdown.is_finished());
  EXPECT_EQ(current_stop_stage(), kStateSavesStageName);
  publish_stop_stage(kRunServingStage);
}

// --- the whole program in a child process ---------------------------------

struct StuckStopCase {
  const char* name;
  const char* where;  // the helper's word
  std::string_view stage;
};
void PrintTo(const StuckStopCase& c, std::ostream* os) { *os << c.name; }

class StuckStopTest : public ::testing::TestWithParam<StuckStopCase> {};

std::string read_logs(const std::filesystem::path& folder) {
  std::string text;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(folder, ec)) {
    std::ifstream in(entry.path(), std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    text += out.str();
  }
  return text;
}

// Waits for a readable `fd` (or its end) for at most `limit`.
bool readable_within(int fd, std::chrono::milliseconds limit) {
  pollfd waited{fd, POLLIN, 0};
  for (;;) {
    const int n = ::poll(&waited, 1, static_cast<int>(limit.count()));
    if (n >= 0 || errno != EINTR) return n > 0;
  }
}

// The helper program with `args`, its process and a pidfd that turns
// readable when it ends. Everything it needs is made before the fork: the
// child only closes the parent's ends of its pipes and execs.
struct StopChild {
  pid_t pid = -1;
  int pidfd = -1;
};

StopChild start_stop_child(const std::vector<std::string>& args, const std::vector<int>& parents_ends) {
  const std::vector<std::string> command = test_support::command_for(LW_STUCK_STOP_CHILD, args);
  std::vector<const char*> argv;
  for (const std::string& arg : command) argv.push_back(arg.c_str());
  argv.push_back(nullptr);
  StopChild child;
  child.pid = ::fork();
  if (child.pid == 0) {
    for (const int fd : parents_ends) ::close(fd);
    ::execvp(argv[0], const_cast<char* const*>(argv.data()));
    ::_exit(127);
  }
  if (child.pid > 0) child.pidfd = static_cast<int>(::syscall(SYS_pidfd_open, child.pid, 0));
  return child;
}

// Waits for the child's end for at most `limit` (then kills it) and reaps
// it. Returns its wait status, or nullopt when it had to be killed.
std::optional<int> reap_stop_child(StopChild& child, bool wait, std::chrono::milliseconds limit) {
  const bool ended = wait && readable_within(child.pidfd, limit);
  ::close(child.pidfd);
  if (!ended) ::kill(child.pid, SIGKILL);
  int status = 0;
  EXPECT_EQ(::waitpid(child.pid, &status, 0), child.pid);
  if (!ended) return std::nullopt;
  return status;
}

// Reads one byte from `fd` within `limit`.
bool byte_within(int fd, std::chrono::milliseconds limit) {
  char byte = 0;
  return readable_within(fd, limit) && ::read(fd, &byte, 1) == 1;
}

TEST_P(StuckStopTest, SigtermEndsTheProcessWithinTheBoundNamingTheStage) {
  const StuckStopCase& c = GetParam();
  test_support::TempDir dir;
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  StopChild child = start_stop_child({c.where, dir.path().string(), std::to_string(ready[1])}, {ready[0]});
  ASSERT_GT(child.pid, 0);
  ASSERT_GE(child.pidfd, 0);
  ::close(ready[1]);
  const bool started = byte_within(ready[0], 10s);
  ::close(ready[0]);
  if (started) {
    EXPECT_EQ(::kill(child.pid, SIGTERM), 0);
  }
  // The bound is 300 ms (3 s in the adapter's stage); the rest is room for
  // a loaded machine.
  const std::optional<int> status = reap_stop_child(child, started, 10s);
  ASSERT_TRUE(started) << "the child never came up";
  ASSERT_TRUE(status.has_value()) << "SIGTERM did not end the process";
  ASSERT_TRUE(WIFEXITED(*status)) << "ended by signal " << (WIFSIGNALED(*status) ? WTERMSIG(*status) : 0);
  EXPECT_EQ(WEXITSTATUS(*status), kStopOverdueExitStatus);
  const std::string logs = read_logs(dir.path() / "lumenweft" / "logs");
  const std::string expected =
      std::string(kOverdueLine) + " stage=" + (c.stage.find(' ') == std::string_view::npos
                                                   ? std::string(c.stage)
                                                   : "\"" + std::string(c.stage) + "\"");
  EXPECT_NE(logs.find(expected), std::string::npos) << logs;
  EXPECT_EQ(logs.find("shutdown complete"), std::string::npos) << logs;
}

INSTANTIATE_TEST_SUITE_P(
    Where, StuckStopTest,
    ::testing::Values(StuckStopCase{"SpinningBeforeTheStop", "serving", kRunServingStage},
                      StuckStopCase{"SpinningInTheAdapterStage", "adapter", kAdapterTaskName}),
    [](const ::testing::TestParamInfo<StuckStopCase>& info) { return std::string(info.param.name); });

// A SIGTERM that comes during a restart, when the first run's handlers are
// gone and the next run has none yet: the program ends at once as a quit,
// not at the watchdog's bound (20 s here, exit status 70).
TEST(StopBetweenRuns, SigtermDuringARestartEndsTheProgramAsAQuit) {
  test_support::TempDir dir;
  int ready[2];
  int go[2];
  ASSERT_EQ(::pipe(ready), 0);
  ASSERT_EQ(::pipe(go), 0);
  StopChild child = start_stop_child(
      {"between-runs", dir.path().string(), std::to_string(ready[1]), std::to_string(go[0])}, {ready[0], go[1]});
  ASSERT_GT(child.pid, 0);
  ASSERT_GE(child.pidfd, 0);
  ::close(ready[1]);
  ::close(go[0]);
  // Two real runs' start and end under sanitizers on a loaded machine.
  const bool between = byte_within(ready[0], 60s);
  ::close(ready[0]);
  if (between) {
    EXPECT_EQ(::kill(child.pid, SIGTERM), 0);
    EXPECT_EQ(::write(go[1], "g", 1), 1);
  }
  ::close(go[1]);
  const std::optional<int> status = reap_stop_child(child, between, 60s);
  ASSERT_TRUE(between) << "the first run never ended";
  ASSERT_TRUE(status.has_value()) << "SIGTERM did not end the process";
  ASSERT_TRUE(WIFEXITED(*status)) << "ended by signal " << (WIFSIGNALED(*status) ? WTERMSIG(*status) : 0);
  EXPECT_EQ(WEXITSTATUS(*status), 0);
  const std::string logs = read_logs(dir.path() / "lumenweft" / "logs");
  EXPECT_EQ(logs.find(kOverdueLine), std::string::npos) << logs;
  const std::size_t restarted = logs.find("restarting in place");
  ASSERT_NE(restarted, std::string::npos) << logs;
  EXPECT_LT(logs.find("restart requested"), restarted) << logs;
  EXPECT_LT(logs.find("shutdown complete"), restarted) << logs;
  EXPECT_NE(logs.find("SIGTERM received", restarted), std::string::npos) << logs;
}

}  // namespace
}  // namespace lw::app
