/*
 * Starts the connector's whole program inside the test process, with a headless tray host, a
 * recording opener and temp folders, and checks what a user would notice: exit status, opened
 * pages, standard streams, log files and configuration. Tests that need a live instance run
 * run_program on a second thread and wait up to ten seconds for the run function they passed in to
 * fulfil a promise. They then act from the test thread, post the quit choice to the tray host and
 * join before reading the exit status and the logs. Two starts find each other through the
 * configuration folder they share, which holds the instance lock.
 */
#include "lw/app/entry.hpp"

#include <sys/wait.h>
#include <unistd.h>

#include <csignal>

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <future>
#include <optional>
#include <sstream>
#include <thread>

#include "stand_in_run.hpp"
#include "lw/app/tray.hpp"
#include "lw/config/config.hpp"
#include "lw/config/save.hpp"
#include "lw/log/capture.hpp"
#include "lw/platform/instance.hpp"
#include "lw/platform/opener.hpp"
#include "lw/platform/tray_host.hpp"
#include "lw/test_support/env_guard.hpp"
#include "lw/test_support/eventually.hpp"
#include "lw/test_support/temp_dir.hpp"

namespace {

using lw::test_support::TempDir;

// Points the per-user folders at a temp folder for the test's life.
class EntryEnvironment {
 public:
  // Tests declare this object after their TempDir, so it is destroyed first, while the folder it
  // points at still exists. The program's own folder is then config_home / "lumenweft".
  explicit EntryEnvironment(const std::filesystem::path& config_home) {
    // A log level taken from the surrounding shell could hide lines that the tests look for in the
    // log files.
    for (const char* name : {"LOCALAPPDATA", "APPDATA", "SPDLOG_LEVEL"}) guard_.unset(name);
    guard_.set("XDG_CONFIG_HOME", config_home.string());
  }

 private:
  lw::test_support::EnvGuard guard_;
};

// Keeps the autostart entry inside the temp folder and answers a fixed program path, so the real
// user's autostart folder plays no part. The tests put no entry there, which is why the start line
// below reports "false" and "none".
lw::app::Autostart entry_autostart(const TempDir& dir) {
  return lw::app::Autostart(dir.path() / "autostart", [] {
    return std::expected<std::filesystem::path, std::error_code>(std::filesystem::path("/usr/bin/lumenweft-connector"));
  });
}

// The program with xSchedule detected and a stand-in run that serves "page
// port" 8089 and says when it started.
lw::app::ProgramParts xschedule_program(const TempDir& dir, lw::platform::HeadlessTrayHost& host,
                                        lw::platform::RecordingOpener& opener, std::promise<void>& running) {
  // The promise is captured by reference and must outlive the program's thread. It can be set once
  // only, so one set of parts serves a single run.
  return {host, opener, entry_autostart(dir),
          [] { return lw::app::DetectedPlayers{{lw::config::PlayerKind::Xschedule}, lw::config::PlayerKind::Xschedule}; },
          [&running](const lw::app::RunInputs& inputs) {
            // The port is stored before the promise is set: the test may launch a second instance
            // as soon as its wait ends, and the first one builds the address it opens from this
            // value.
            inputs.tray->page_port.store(8089);
            running.set_value();
            return lw::app_test::stand_in_run(inputs);
          }};
}

// Joins the bytes of the files lying directly in the folder, in whatever order the iterator gives,
// so search the result for single texts but don't rely on order between files. Text is found even
// when a run passes midnight and a second day's file is begun. The folder must exist, as this
// iterator constructor throws otherwise.
std::string entry_read_all(const std::filesystem::path& folder) {
  std::string text;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) {
    std::ifstream in(entry.path(), std::ios::binary);
    std::ostringstream out;
    // For an empty file this sets the fail bit of the string stream and adds nothing, which is
    // harmless because a fresh stream is used per file.
    out << in.rdbuf();
    text += out.str();
  }
  return text;
}

TEST(SecondLaunch, SignalsTheRunningInstanceWhichOpensItsPage) {
  TempDir dir;
  // The test itself plays the first instance: it takes the lock and creates the listener in the
  // folder that second_launch is given below.
  const auto lock = lw::platform::InstanceLock::acquire(dir.path());
  ASSERT_EQ(lock.state(), lw::platform::InstanceLock::State::held);
  auto listener = lw::platform::OpenPageListener::create(dir.path());
  ASSERT_TRUE(listener.has_value());
  const auto tray = lw::app::new_tray_status();
  tray->page_port.store(8089);
  lw::platform::RecordingOpener first_opener;
  // The thread works on references to the locals above, so it has to be joined before they go out
  // of scope.
  std::thread waiter([&] { lw::app::watch_second_launch(*tray, *listener, first_opener); });

  lw::platform::RecordingOpener second_opener;
  EXPECT_EQ(lw::app::second_launch(dir.path(), dir.path() / "config", second_opener),
            lw::app::SecondLaunch::signalled);
  // The page is opened on the waiter's thread, possibly after second_launch has returned, so the
  // result is polled for.
  EXPECT_TRUE(lw::test_support::eventually([&] { return !first_opener.opened().empty(); }));
  EXPECT_EQ(first_opener.opened(), std::vector<std::string>{"http://localhost:8089/"});
  EXPECT_TRUE(second_opener.opened().empty());
  // Stop before join: the waiter is still in watch_second_launch, ready for another launch, and
  // the stop is what lets it return.
  listener->stop();
  waiter.join();
}

struct FallbackCase {
  const char* name;
  // No value means that no configuration file is written at all, rather than a file without the
  // key.
  std::optional<std::string> web_port;
  const char* url;
};

class SecondLaunchFallback : public testing::TestWithParam<FallbackCase> {};

TEST_P(SecondLaunchFallback, WithoutAnAnswerOpensThePageItself) {
  const auto& row = GetParam();
  TempDir dir;
  const auto config_path = dir.path() / "config";
  if (row.web_port) {
    const std::vector edits{
        lw::config::config_edit_set(lw::config::ConfigSection::SectionV2, "web_port", *row.web_port)};
    ASSERT_TRUE(lw::config::write_new_config(config_path, edits).has_value());
  }
  lw::platform::RecordingOpener opener;
  EXPECT_EQ(lw::app::second_launch(dir.path(), config_path, opener), lw::app::SecondLaunch::opened_itself);
  EXPECT_EQ(opener.opened(), std::vector<std::string>{row.url});
}

// The row's name becomes the end of the test's name, so gtest needs it to be unique and free of
// spaces and punctuation.
INSTANTIATE_TEST_SUITE_P(Rows, SecondLaunchFallback,
                         testing::Values(FallbackCase{"DefaultPort", std::nullopt, "http://localhost:8089/"},
                                         FallbackCase{"ConfiguredPort", "8123", "http://localhost:8123/"}),
                         [](const testing::TestParamInfo<FallbackCase>& info) { return std::string(info.param.name); });

TEST(RunProgram, FirstInstanceLogsRunsAndAnswersASecondLaunch) {
  TempDir dir;
  EntryEnvironment environment(dir.path());
  const auto config_dir = dir.path() / "lumenweft";
  lw::platform::HeadlessTrayHost host;
  lw::platform::RecordingOpener first_opener;
  std::promise<void> running;
  lw::app::ProgramParts parts = xschedule_program(dir, host, first_opener, running);
  // Installed before the program's thread starts, because the line checked at the end is logged
  // early in the start.
  lw::log::ScopedCapture capture;
  std::promise<int> status;
  // run_program returns only when the program ends, so it gets its own thread and hands its status
  // back through the promise.
  std::thread first([&] { status.set_value(lw::app::run_program(lw::app::CommandLine{}, std::move(parts))); });
  auto first_status = status.get_future();
  // Waiting here settles which start is the first. Without it the second start could win the race
  // for the lock.
  ASSERT_EQ(running.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);

  // A second start while the first runs: it asks the first and ends.
  lw::platform::HeadlessTrayHost second_host;
  lw::platform::RecordingOpener second_opener;
  // No detection and no run function are passed: a start that hands over to a running instance
  // needs neither, and handing over counts as success, hence the 0.
  EXPECT_EQ(lw::app::run_program(lw::app::CommandLine{}, {second_host, second_opener, entry_autostart(dir),
                                                          nullptr, nullptr}),
            0);
  EXPECT_TRUE(lw::test_support::eventually([&] { return !first_opener.opened().empty(); }));
  EXPECT_EQ(first_opener.opened(), std::vector<std::string>{"http://localhost:8089/"});
  EXPECT_TRUE(second_opener.opened().empty());

  // The join comes before the checks below, so the last lines of the run have been written when
  // the log files are read.
  host.post_menu_choice(lw::app::tray_item_quit);
  first.join();
  EXPECT_EQ(first_status.get(), 0);

  const auto start = capture.with_message("Lumenweft Connector (Linux)");
  // Both starts happened in this process, so a single line shows that the second handed over
  // without announcing a start of its own.
  ASSERT_EQ(start.size(), 1u);
  EXPECT_EQ(start[0].field("version"), "2.2.0");
  EXPECT_EQ(start[0].field("logs"), (config_dir / "logs").string());
  EXPECT_EQ(start[0].field("start_with_windows"), "false");
  EXPECT_EQ(start[0].field("start_with_windows_points_here"), "none");
  // The first run wrote the configuration with the detected player.
  const auto written = lw::config::read_config(config_dir / "plugin.fpp-lumenweft");
  ASSERT_TRUE(written.has_value());
  // PlayerKind::Xschedule from the detection is stored as this lower-case word, the same spelling
  // that the hand-written configurations in the later tests use.
  EXPECT_EQ(written->player, "xschedule");
  // Everything went to the day's file in the log folder too.
  const std::string log_text = entry_read_all(config_dir / "logs");
  EXPECT_NE(log_text.find("Lumenweft Connector (Linux)"), std::string::npos);
  EXPECT_NE(log_text.find("the connector was launched again; opening its page"), std::string::npos);
  EXPECT_NE(log_text.find("quit requested from the tray"), std::string::npos);
}

// An FPP box: FPP's plugin settings write the configuration into FPP's own
// config folder, flattened. The run reads that file, and the repair's warning,
// found while the file was read before logging was up, reaches the log file.
TEST(RunProgram, OnAnFppBoxReadsFppsPluginSettingsFileAndLogsItsRepair) {
  TempDir dir;
  EntryEnvironment environment(dir.path());
  const auto media = dir.path() / "home-fpp-media";
  std::filesystem::create_directories(media / "config");
  // The unnamed stream closes at the end of the statement, so the text is on disk before the
  // program reads it. The section header stands here as an ordinary key, and the two settings
  // after it have lost their section; the repair has to put them back under [v2].
  std::ofstream(media / "config" / "plugin.fpp-lumenweft")
      << "V2 = 1\n[v2] = \"\"\nplayer = xschedule\ndisplay_id = disp-fpp\n";
  lw::platform::HeadlessTrayHost host;
  lw::platform::RecordingOpener opener;
  std::promise<lw::config::ConnectorConfig> seen;
  lw::app::ProgramParts parts{host, opener, entry_autostart(dir), nullptr,
                              [&](const lw::app::RunInputs& inputs) {
                                // The configuration is copied into the promise, so it can be
                                // checked after the run and its inputs are gone.
                                seen.set_value(inputs.config);
                                return lw::app_test::stand_in_run(inputs);
                              }};
  // Naming this folder is what makes the start an FPP one: the configuration is then read from its
  // "config" subfolder instead of the per-user folder.
  parts.fpp_media_dir = media;
  std::promise<int> status;
  std::thread first([&] { status.set_value(lw::app::run_program(lw::app::CommandLine{}, std::move(parts))); });
  auto config_future = seen.get_future();
  ASSERT_EQ(config_future.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  const lw::config::ConnectorConfig config = config_future.get();
  host.post_menu_choice(lw::app::tray_item_quit);
  first.join();
  EXPECT_EQ(status.get_future().get(), 0);

  EXPECT_EQ(config.player, std::optional<std::string>("xschedule"));
  EXPECT_EQ(config.display_id, std::optional<std::string>("disp-fpp"));
  // Nothing was written beside it in the per-user folder.
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "lumenweft" / "plugin.fpp-lumenweft"));
  // Only the configuration lives with FPP. The logs stay under the per-user folder.
  const std::string log_text = entry_read_all(dir.path() / "lumenweft" / "logs");
  EXPECT_NE(log_text.find("plugin config was flattened by FPP's settings API"), std::string::npos) << log_text;
  EXPECT_NE(log_text.find("recovered: [v2] player, [v2] display_id"), std::string::npos) << log_text;
}

struct AskProgramCase {
  const char* name;
  bool help;
  bool version;
  // The text that standard output must begin with, not the whole output.
  const char* starts;
};
// gtest finds this by argument-dependent lookup when it prints a parameter. Without it the struct
// would be shown as raw bytes, pointers included, which differ from run to run.
void PrintTo(const AskProgramCase& c, std::ostream* os) { *os << c.name; }

class AskProgram : public testing::TestWithParam<AskProgramCase> {};

// "--help" and "--version" answer and end: no configuration folder, no
// lock, no page, no browser.
TEST_P(AskProgram, PrintsAndEndsWithoutSideEffects) {
  TempDir dir;
  EntryEnvironment environment(dir.path());
  lw::platform::HeadlessTrayHost host;
  lw::platform::RecordingOpener opener;
  bool ran = false;
  lw::app::ProgramParts parts{host, opener, entry_autostart(dir), nullptr, [&](const lw::app::RunInputs& inputs) {
                                ran = true;
                                return lw::app_test::stand_in_run(inputs);
                              }};
  // This path doesn't exist, so the start isn't taken for an FPP one, whatever machine the test
  // runs on.
  parts.fpp_media_dir = dir.path() / "no-fpp-here";
  lw::app::CommandLine command_line;
  command_line.help_requested = GetParam().help;
  command_line.version_requested = GetParam().version;
  // An unknown option draws a warning on standard error in a normal start. The empty capture below
  // shows that help and version are answered without it.
  command_line.unknown_options = {"--verbose"};
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  EXPECT_EQ(lw::app::run_program(command_line, std::move(parts)), 0);
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  EXPECT_TRUE(out.starts_with(GetParam().starts)) << out;
  EXPECT_FALSE(ran);
  EXPECT_TRUE(opener.opened().empty());
  // The temp folder is the parent of the configuration, the logs, the lock and the autostart
  // folder, so one check covers them all.
  EXPECT_TRUE(std::filesystem::is_empty(dir.path())) << "nothing created";
}

// The last row sets both flags. "Usage: " can then come only from the help, since the version text
// begins with the program's name.
INSTANTIATE_TEST_SUITE_P(Rows, AskProgram,
                         testing::Values(AskProgramCase{"Help", true, false, "Usage: lumenweft-connector "},
                                         AskProgramCase{"Version", false, true, "lumenweft-connector 2.2.0\n"},
                                         AskProgramCase{"HelpWinsOverVersion", true, true, "Usage: "}),
                         [](const testing::TestParamInfo<AskProgramCase>& info) { return std::string(info.param.name); });

TEST(RunProgram, HelpNamesTheFileItWouldUse) {
  TempDir dir;
  EntryEnvironment environment(dir.path());
  lw::platform::HeadlessTrayHost host;
  lw::platform::RecordingOpener opener;
  lw::app::ProgramParts parts{host, opener, entry_autostart(dir), nullptr, nullptr};
  parts.fpp_media_dir = dir.path() / "no-fpp-here";
  lw::app::CommandLine command_line;
  command_line.help_requested = true;
  testing::internal::CaptureStdout();
  EXPECT_EQ(lw::app::run_program(command_line, std::move(parts)), 0);
  const std::string out = testing::internal::GetCapturedStdout();
  // The newline ties the path to the end of its line, so a longer file name that merely begins
  // with this one would not pass.
  EXPECT_NE(out.find((dir.path() / "lumenweft" / "plugin.fpp-lumenweft").string() + "\n"), std::string::npos) << out;
}

// A save killed just before its rename leaves its temporary, a whole copy of
// the configuration with the device token, beside FPP's plugin settings. The
// next start removes it.
TEST(RunProgram, RemovesTheTemporaryOfASaveThatAKillCutShort) {
  TempDir dir;
  EntryEnvironment environment(dir.path());
  const auto media = dir.path() / "home-fpp-media";
  const auto config_path = media / "config" / "plugin.fpp-lumenweft";
  const auto temporary = media / "config" / "plugin.fpp-lumenweft.tmp-write";
  std::filesystem::create_directories(media / "config");
  std::ofstream(config_path) << "[v2]\nplayer = xschedule\n";
  // A child process is needed because SIGKILL ends the whole process. The fork comes before this
  // test starts its thread: a child continues with the forking thread alone, and a lock held by
  // another would stay locked in it.
  const pid_t saver = ::fork();
  ASSERT_GE(saver, 0);
  if (saver == 0) {
    // The hook runs when the temporary is complete but has not yet replaced the real file, and
    // SIGKILL can't be caught, so no cleanup follows. The _exit is reached only if the hook never
    // ran; it skips the exit handlers inherited from the test program, and the signal check in the
    // parent then fails.
    const std::vector<std::pair<std::string, std::string>> token{{"device_token", "dt-secret"}};
    (void)lw::config::set_v2_settings(config_path, token, {.before_rename = [] { ::raise(SIGKILL); }});
    ::_exit(0);
  }
  int wait_status = 0;
  ASSERT_EQ(::waitpid(saver, &wait_status, 0), saver);
  ASSERT_TRUE(WIFSIGNALED(wait_status) && WTERMSIG(wait_status) == SIGKILL) << "the save was killed";
  ASSERT_TRUE(std::filesystem::is_regular_file(temporary)) << "the kill left the temporary";
  std::ifstream left(temporary);
  // Proves that the token really was in the leftover, which gives the checks for its absence
  // further down their meaning.
  ASSERT_NE(std::string(std::istreambuf_iterator<char>(left), {}).find("dt-secret"), std::string::npos);

  lw::platform::HeadlessTrayHost host;
  lw::platform::RecordingOpener opener;
  std::promise<void> running;
  lw::app::ProgramParts parts{host, opener, entry_autostart(dir), nullptr,
                              [&](const lw::app::RunInputs& inputs) {
                                running.set_value();
                                return lw::app_test::stand_in_run(inputs);
                              }};
  parts.fpp_media_dir = media;
  std::promise<int> status;
  std::thread first([&] { status.set_value(lw::app::run_program(lw::app::CommandLine{}, std::move(parts))); });
  ASSERT_EQ(running.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
  // Checked while the program is still running, so the removal belongs to the start and not to the
  // shutdown.
  EXPECT_FALSE(std::filesystem::exists(temporary));
  host.post_menu_choice(lw::app::tray_item_quit);
  first.join();
  EXPECT_EQ(status.get_future().get(), 0);
  const auto written = lw::config::read_config(config_path);
  ASSERT_TRUE(written.has_value());
  // The leftover is deleted, not renamed into place: a start doesn't finish the save that was cut
  // short.
  EXPECT_EQ(written->device_token, std::nullopt) << "the killed save changed nothing";
  const std::string log_text = entry_read_all(dir.path() / "lumenweft" / "logs");
  EXPECT_NE(log_text.find("removed a temporary file that an interrupted save left behind"), std::string::npos)
      << log_text;
  EXPECT_EQ(log_text.find("dt-secret"), std::string::npos) << "the token is never logged";
}

// A file where the log folder should be: the program says so once on
// standard error and logs on elsewhere; once the file is gone, the log file
// is made again at a following line (here: the lines of second launches).
TEST(RunProgram, AFileInTheLogFoldersPlaceIsSaidOnceAndTheLogResumesWhenItGoes) {
  TempDir dir;
  EntryEnvironment environment(dir.path());
  const auto config_dir = dir.path() / "lumenweft";
  const auto logs = config_dir / "logs";
  std::filesystem::create_directories(config_dir);
  // The default mode replaces the permissions, so access for group and others that the umask
  // allowed is dropped.
  std::filesystem::permissions(config_dir, std::filesystem::perms::owner_all);
  std::ofstream(logs) << "in the way";
  lw::platform::HeadlessTrayHost host;
  lw::platform::RecordingOpener opener;
  std::promise<void> running;
  lw::app::ProgramParts parts = xschedule_program(dir, host, opener, running);
  // The capture redirects the standard error of the whole process, so it also catches the
  // program's thread, and it must begin before that thread can write its warning.
  testing::internal::CaptureStderr();
  std::promise<int> status;
  std::thread first([&] { status.set_value(lw::app::run_program(lw::app::CommandLine{}, std::move(parts))); });
  // Kept in a variable instead of asserted here, because a failed ASSERT returns at once, and
  // destroying a thread that was not joined ends the test program. The assertion follows after the
  // join.
  const bool ran = running.get_future().wait_for(std::chrono::seconds(10)) == std::future_status::ready;
  std::filesystem::remove(logs);
  // Each second launch makes the first instance log a line; one of them,
  // a second or so later, finds the folder's name free again.
  const auto logged_again = [&] {
    // With an error code, a missing path or one that is still a plain file gives false instead of
    // an exception while the other thread is creating the folder.
    std::error_code ec;
    return std::filesystem::is_directory(logs, ec) &&
           entry_read_all(logs).find("the connector was launched again") != std::string::npos;
  };
  bool resumed = false;
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  // Skipped when the first instance never got going, since the launch in the loop could then
  // become the first instance itself.
  while (ran && !resumed && std::chrono::steady_clock::now() < give_up) {
    lw::platform::HeadlessTrayHost second_host;
    lw::platform::RecordingOpener second_opener;
    (void)lw::app::run_program(lw::app::CommandLine{},
                               {second_host, second_opener, entry_autostart(dir), nullptr, nullptr});
    // Waits up to 300 ms for this launch's line to reach the file, then launches again, until 20
    // seconds have passed.
    resumed = lw::test_support::eventually(logged_again, std::chrono::milliseconds(300));
  }
  host.post_menu_choice(lw::app::tray_item_quit);
  first.join();
  const std::string err = testing::internal::GetCapturedStderr();
  ASSERT_TRUE(ran);
  EXPECT_EQ(status.get_future().get(), 0);
  EXPECT_TRUE(resumed) << "the log file was never made again";
  const std::string said = "warning: no log files in " + logs.string() + ": Not a directory\n";
  EXPECT_NE(err.find(said), std::string::npos) << err;
  // The first and the last position agree when the text occurs once. They would also agree if it
  // were absent, which the check before this one rules out.
  EXPECT_EQ(err.find(said), err.rfind(said)) << "said once: " << err;
  EXPECT_NE(entry_read_all(logs).find("quit requested from the tray"), std::string::npos);
}

TEST(RunProgram, UnknownOptionsAreWarnedAboutOnStandardError) {
  TempDir dir;
  EntryEnvironment environment(dir.path());
  // Another instance holds the folder, so the program only signals and ends.
  std::filesystem::create_directories(dir.path() / "lumenweft");
  std::filesystem::permissions(dir.path() / "lumenweft", std::filesystem::perms::owner_all);
  // The lock is held here but no listener is created, so the launch gets no answer and opens the
  // page itself, at 8089 because there is no configuration file.
  const auto lock = lw::platform::InstanceLock::acquire(dir.path() / "lumenweft");
  lw::platform::HeadlessTrayHost host;
  lw::platform::RecordingOpener opener;
  lw::app::CommandLine command_line;
  command_line.unknown_options = {"--verbose"};
  testing::internal::CaptureStderr();
  EXPECT_EQ(lw::app::run_program(command_line, {host, opener, entry_autostart(dir), nullptr, nullptr}), 0);
  // Compared as a whole, so the warning has to be the only thing written.
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "warning: unknown option --verbose (ignored)\n");
  EXPECT_EQ(opener.opened(), std::vector<std::string>{"http://localhost:8089/"});
}

}  // namespace
