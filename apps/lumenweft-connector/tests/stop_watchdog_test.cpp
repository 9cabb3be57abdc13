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

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "lw/app/shutdown.hpp"
#include "lw/app/tray.hpp"
#include "lw/core/virtual_time.hpp"
#include "lw/log/capture.hpp"
#include "lw/log/supervise.hpp"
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

TEST_P(StuckStopTest, SigtermEndsTheProcessWithinTheBoundNamingTheStage) {
  const StuckStopCase& c = GetParam();
  test_support::TempDir dir;
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  // Everything the child needs is made before the fork: it only execs.
  const std::string ready_fd = std::to_string(ready[1]);
  const std::string config_home = dir.path().string();
  const char* const argv[] = {LW_STUCK_STOP_CHILD, c.where, config_home.c_str(), ready_fd.c_str(), nullptr};
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(ready[0]);
    ::execv(LW_STUCK_STOP_CHILD, const_cast<char* const*>(argv));
    ::_exit(127);
  }
  ::close(ready[1]);
  const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, child, 0));
  ASSERT_GE(pidfd, 0);
  char byte = 0;
  const bool started = readable_within(ready[0], 10s) && ::read(ready[0], &byte, 1) == 1;
  ::close(ready[0]);
  if (started) {
    EXPECT_EQ(::kill(child, SIGTERM), 0);
  }
  // The bound is 300 ms; the rest is room for a loaded machine.
  const bool ended = started && readable_within(pidfd, 10s);
  ::close(pidfd);
  if (!ended) ::kill(child, SIGKILL);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(started) << "the child never came up";
  ASSERT_TRUE(ended) << "SIGTERM did not end the process";
  ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
  EXPECT_EQ(WEXITSTATUS(status), kStopOverdueExitStatus);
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

}  // namespace
}  // namespace lw::app
