// The run's start-up future on a real runtime: without a usable player the
// setup page alone is served over loopback HTTP, a player chosen there is
// saved, and the run that follows the page's restart request runs with it.
#include <algorithm>
#include <optional>
#include <csignal>
#include <stdexcept>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "lw/app/run.hpp"
#include "lw/app/web_context.hpp"
#include "lw/config/config.hpp"
#include "lw/log/capture.hpp"
#include "lw/net/http_client.hpp"
#include "lw/platform/opener.hpp"
#include "lw/test_support/env_guard.hpp"
#include "lw/test_support/temp_dir.hpp"
#include "lw/wire/parse.hpp"
#include "run_rig.hpp"
#include "runtime_fixture.hpp"

namespace lw::app {
namespace {

using namespace std::chrono_literals;

struct PlayerChoiceCase {
  const char* name;
  std::optional<std::string> player;
  config::FppSupport support;
  std::optional<config::PlayerKind> expected;
  const char* warning;  // nullptr: nothing logged
};

class PlayerChoiceTest : public ::testing::TestWithParam<PlayerChoiceCase> {};

TEST_P(PlayerChoiceTest, ChoosesOrFallsBackToTheSetupPage) {
  const PlayerChoiceCase& c = GetParam();
  log::ScopedCapture capture;
  config::ConnectorConfig conf;
  conf.player = c.player;
  EXPECT_EQ(check_player_choice(conf, c.support), c.expected);
  const auto records = capture.records();
  if (c.warning == nullptr) {
    EXPECT_TRUE(records.empty());
  } else {
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].level, log::Level::warn);
    EXPECT_EQ(records[0].message, c.warning);
    if (c.player && !config::parse_player_kind(*c.player)) {
      EXPECT_EQ(records[0].field("error"),
                "unknown [v2] player `" + *c.player + "` (expected fpp, xschedule, ezplayer or lor)");
    }
  }
}

constexpr auto kWindows = config::FppSupport::none;
constexpr auto kLinux = config::FppSupport::when_chosen;
constexpr auto kFppBox = config::FppSupport::default_player;

INSTANTIATE_TEST_SUITE_P(
    Players, PlayerChoiceTest,
    ::testing::Values(
        PlayerChoiceCase{"AbsentOnWindows", std::nullopt, kWindows, std::nullopt, nullptr},
        PlayerChoiceCase{"AbsentOnLinuxAwayFromAnFppBox", std::nullopt, kLinux, std::nullopt, nullptr},
        PlayerChoiceCase{"AbsentOnAnFppBoxIsFpp", std::nullopt, kFppBox, config::PlayerKind::Fpp, nullptr},
        PlayerChoiceCase{"Xschedule", "xschedule", kWindows, config::PlayerKind::Xschedule, nullptr},
        PlayerChoiceCase{"LorAnyCase", "LoR", kWindows, config::PlayerKind::Lor, nullptr},
        PlayerChoiceCase{"FppOnWindows", " FPP ", kWindows, std::nullopt,
                         "[v2] player is fpp, which does not run on Windows: choose xSchedule, EZPlayer or "
                         "Light-O-Rama on the setup page"},
        PlayerChoiceCase{"FppChosenOnLinux", "fpp", kLinux, config::PlayerKind::Fpp, nullptr},
        PlayerChoiceCase{"FppOnAnFppBox", "fpp", kFppBox, config::PlayerKind::Fpp, nullptr},
        PlayerChoiceCase{"UnknownOnWindows", "vixen", kWindows, std::nullopt, "choose the show player on the setup page"},
        PlayerChoiceCase{"UnknownOnLinuxIsNeverAGuess", "vixen", kLinux, std::nullopt,
                         "choose the show player on the setup page"},
        PlayerChoiceCase{"UnknownOnAnFppBoxRunsFpp", "vixen", kFppBox, config::PlayerKind::Fpp,
                         "running as an FPP connector"}),
    [](const ::testing::TestParamInfo<PlayerChoiceCase>& info) { return std::string(info.param.name); });

TEST(SetupModeStatus, DescribesAConnectorWithoutPlayerInKeyOrder) {
  config::ConnectorConfig conf;
  conf.Token = "  \t";
  conf.device_token = "";
  conf.LogLevel = "";
  const wire::Value doc = setup_mode_status_json(conf, "01ARZ3NDEKTSV4RRFFQ69G5FAV");
  std::vector<std::string> keys;
  for (const auto& member : doc.as_object()) keys.push_back(member.name);
  EXPECT_TRUE(std::is_sorted(keys.begin(), keys.end()));
  EXPECT_EQ(keys.size(), 20u);
  EXPECT_FALSE(doc.find("tokenSet")->as_bool());
  EXPECT_FALSE(doc.find("provisioned")->as_bool());
  EXPECT_EQ(doc.find("logLevel")->as_string(), "");
  EXPECT_TRUE(doc.find("netInterface")->is_null());
  EXPECT_TRUE(doc.find("player_required")->as_bool());
  EXPECT_EQ(doc.find("run_id")->as_string(), "01ARZ3NDEKTSV4RRFFQ69G5FAV");
  EXPECT_EQ(doc.find("session")->find("credential_mode")->as_string(), "none");
  conf.Token = " t ";
  conf.device_token = "d";
  conf.LogLevel.reset();
  const wire::Value second = setup_mode_status_json(conf, "x");
  EXPECT_TRUE(second.find("tokenSet")->as_bool());
  EXPECT_TRUE(second.find("provisioned")->as_bool());
  EXPECT_EQ(second.find("logLevel")->as_string(), "INFO");
}

using test_rig::json_of;
using test_rig::request;
using test_rig::RunThread;

struct SetupMachineCase {
  const char* name;
  bool on_windows;
  std::vector<std::string> offered;  // the page's player step, in order
  const char* platform;
};
void PrintTo(const SetupMachineCase& c, std::ostream* os) { *os << c.name; }

class SetupMode : public ::testing::TestWithParam<SetupMachineCase> {};

TEST_P(SetupMode, ServesTheSetupPageAloneAndAChosenPlayerTakesEffectAfterTheRestart) {
  const SetupMachineCase& machine = GetParam();
  test_support::EnvGuard env_guard;
  env_guard.set("LW_WEB_BIND", "127.0.0.1");
  log::ScopedCapture capture;
  test_support::TempDir dir;
  const std::filesystem::path config_path = dir.path() / "plugin.fpp-lumenweft";
  config::ConnectorConfig conf;
  conf.state_dir = dir.path();
  conf.web_port = 0;  // the kernel's choice
  conf.media_dir = dir.path() / "media";
  std::filesystem::create_directories(*conf.media_dir);
  test_rig::point_services_at(conf, test_rig::kNowhere);
  TrayStatusHandle tray = new_tray_status();
  platform::RecordingOpener opener;
  RunEnvironment env;
  env.opener = &opener;
  env.on_windows = machine.on_windows;
  // FPP's media folder is missing: this computer is no FPP box.
  env.fpp_media_dir = dir.path() / "no-fpp-media";

  std::string first_run_id;
  {
    RunThread run(conf, config_path, tray, env);
    ASSERT_TRUE(test_rig::eventually([&] { return tray->page_port.load() != 0; }));
    const std::uint16_t port = tray->page_port.load();
    EXPECT_EQ(read_tray_status(*tray).code, TrayStatusCode::NotSetUp);
    // The page is opened once, just after its port is published.
    EXPECT_TRUE(test_rig::eventually([&] { return !opener.opened().empty(); }));
    EXPECT_EQ(opener.opened(), std::vector<std::string>{"http://localhost:" + std::to_string(port) + "/"});

    const net::HttpResponse page = request("GET", port, "/");
    EXPECT_EQ(page.status, 200u);
    EXPECT_NE(page.body.find("<html"), std::string::npos);
    const net::HttpResponse status = request("GET", port, "/api/status");
    ASSERT_EQ(status.status, 200u);
    const wire::Value doc = json_of(status.body);
    EXPECT_TRUE(doc.find("player_required")->as_bool());
    EXPECT_TRUE(doc.find("player")->is_null());
    first_run_id = doc.find("run_id")->as_string();
    EXPECT_EQ(first_run_id.size(), 26u);
    // The page's player step: the players this computer can follow.
    const wire::Value settings = json_of(request("GET", port, "/api/config").body);
    EXPECT_EQ(settings.find("platform")->as_string(), machine.platform);
    std::vector<std::string> offered;
    for (const wire::Value& p : settings.find("players")->as_array()) offered.push_back(p.find("value")->as_string());
    EXPECT_EQ(offered, machine.offered);
    EXPECT_TRUE(settings.find("player")->is_null());

    const net::HttpResponse saved = request("POST", port, "/api/config", R"({"player":"xschedule"})");
    EXPECT_EQ(saved.status, 200u) << saved.body;
    const net::HttpResponse restart = request("POST", port, "/api/restart", "{}");
    EXPECT_EQ(restart.status, 202u) << restart.body;
    EXPECT_EQ(run.join(), RunOutcome::Restart);
    EXPECT_EQ(tray->page_port.load(), 0);
  }

  // The connector thread reads the configuration again before the next run.
  const config::ConnectorConfig next = load_config(config_path);
  ASSERT_EQ(next.player, std::optional<std::string>("xschedule"));
  config::ConnectorConfig run_config = next;
  run_config.state_dir = dir.path();
  run_config.web_port = 0;
  test_rig::point_services_at(run_config, test_rig::kNowhere);
  RunThread run(run_config, config_path, tray, env);
  ASSERT_TRUE(test_rig::eventually([&] { return tray->page_port.load() != 0; }));
  const TrayState shown = read_tray_status(*tray);
  EXPECT_EQ(shown.label, std::optional<std::string>("xSchedule"));
  const wire::Value doc = json_of(request("GET", tray->page_port.load(), "/api/status").body);
  ASSERT_NE(doc.find("player"), nullptr);
  EXPECT_EQ(doc.find("player")->as_string(), "xschedule");
  EXPECT_FALSE(doc.find("player_required")->as_bool());
  EXPECT_NE(doc.find("run_id")->as_string(), first_run_id);
  // The player card names the computer xSchedule runs on (this one).
  if (std::filesystem::exists("/etc/os-release")) {
    ASSERT_TRUE(test_rig::eventually([&] {
      const wire::Value now = json_of(request("GET", tray->page_port.load(), "/api/status").body);
      const wire::Value* platform = now.find("player_status") ? now.find("player_status")->find("platform") : nullptr;
      return platform != nullptr && platform->find("os") != nullptr && platform->find("os")->is_string() &&
             !platform->find("os")->as_string().empty();
    }));
  }
  tray->quit_token.cancel();
  EXPECT_EQ(run.join(), RunOutcome::Quit);

  const auto setup = capture.with_message(
      "lumenweft-connector starting: no show player chosen yet; choose one on the setup page");
  ASSERT_EQ(setup.size(), 1u);
  EXPECT_EQ(setup[0].field("detected"), std::optional<std::string>("[Xschedule, Lor]"));
  const auto started = capture.with_message("lumenweft-connector starting");
  ASSERT_EQ(started.size(), 1u);
  EXPECT_EQ(started[0].field("player"), std::optional<std::string>("xschedule"));
  EXPECT_EQ(started[0].field("authority_url"), std::optional<std::string>("<unset>"));
  EXPECT_EQ(started[0].field("credential_mode"), std::optional<std::string>("none"));
  // The connector id in quotes, the media folders (none for xSchedule
  // without folders) as a bracketed list: each quoted once.
  const std::optional<std::string> connector_id = started[0].field("connector_id");
  ASSERT_TRUE(connector_id.has_value());
  ASSERT_GE(connector_id->size(), 3u) << *connector_id;
  EXPECT_EQ(connector_id->front(), '"') << *connector_id;
  EXPECT_EQ(connector_id->back(), '"') << *connector_id;
  EXPECT_EQ(std::ranges::count(*connector_id, '"'), 2) << *connector_id;
  EXPECT_EQ(started[0].field("media_dirs"), std::optional<std::string>("[]"));
  // The page's start is the program's event, in the setup mode and the run.
  const auto listening = capture.with_message("web UI listening");
  ASSERT_EQ(listening.size(), 2u);
  for (const auto& record : listening) EXPECT_EQ(record.target, "lumenweft_connector");
  // The stop source, then the shutdown in its order.
  std::vector<std::string> ending;
  for (const auto& record : capture.records()) {
    if (record.message == "quit requested" || record.message.starts_with("shutting down") ||
        record.message == "shutdown complete") {
      ending.push_back(record.message);
    }
  }
  EXPECT_EQ(ending, (std::vector<std::string>{"shutdown complete", "quit requested",
                                              "shutting down: adapter \u2192 driver \u2192 uplink \u2192 web UI",
                                              "shutdown complete"}));
  EXPECT_EQ(capture.count("restart requested"), 1u);  // the setup page's, which ended the setup mode
}

INSTANTIATE_TEST_SUITE_P(
    Machines, SetupMode,
    ::testing::Values(SetupMachineCase{"Windows", true, {"xschedule", "ezplayer", "lor"}, "windows"},
                      SetupMachineCase{"LinuxWithoutAnFppBox", false, {"xschedule", "ezplayer"}, "linux"}),
    [](const ::testing::TestParamInfo<SetupMachineCase>& info) { return std::string(info.param.name); });

// A setup-mode run away from an FPP box on the settings file `text`: every
// service address nowhere, the page on a port of the kernel's choice; the run
// starts at once.
struct AwayFromFppSetup {
  test_support::EnvGuard env_guard;
  test_support::TempDir dir;
  std::filesystem::path config_path = dir.path() / "plugin.fpp-lumenweft";
  TrayStatusHandle tray = new_tray_status();
  std::optional<RunThread> run;

  explicit AwayFromFppSetup(const std::string& text) {
    env_guard.set("LW_WEB_BIND", "127.0.0.1");
    std::ofstream(config_path) << text;
    config::ConnectorConfig conf = load_config(config_path);
    conf.state_dir = dir.path();
    conf.web_port = 0;
    test_rig::point_services_at(conf, test_rig::kNowhere);
    RunEnvironment env;
    env.on_windows = false;
    env.fpp_media_dir = dir.path() / "no-fpp-media";
    run.emplace(conf, config_path, tray, env);
  }
};

// A player setting the connector does not know runs nothing away from an FPP
// box: the setup page shows the choice and names the setting it could not use.
TEST(SetupModeUnknownPlayer, ServesTheSetupPageWithItsErrorAwayFromAnFppBox) {
  log::ScopedCapture capture;
  AwayFromFppSetup setup("[v2]\nplayer = vixen\n");
  TrayStatusHandle& tray = setup.tray;
  ASSERT_TRUE(test_rig::eventually([&] { return tray->page_port.load() != 0; }));
  const std::uint16_t port = tray->page_port.load();
  EXPECT_TRUE(json_of(request("GET", port, "/api/status").body).find("player_required")->as_bool());
  const wire::Value settings = json_of(request("GET", port, "/api/config").body);
  // The page lists what its chooser offers away from an FPP box; the log
  // keeps the configuration's own text.
  EXPECT_EQ(settings.find("player_error")->as_string(), "unknown [v2] player `vixen` (expected xschedule or ezplayer)");
  tray->quit_token.cancel();
  EXPECT_EQ(setup.run->join(), RunOutcome::Quit);
  const auto warned = capture.with_message("choose the show player on the setup page");
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_EQ(warned[0].field("error"), "unknown [v2] player `vixen` (expected fpp, xschedule, ezplayer or lor)");
}

// SIGTERM ends the setup mode as it ends a run: the stop and the end of the
// shutdown are in the log.
TEST(SetupModeStop, SigtermIsLoggedAsTheRunLogsIt) {
  log::ScopedCapture capture;
  AwayFromFppSetup setup("[v2]\n");
  // The page is up once the run's signal handlers are.
  ASSERT_TRUE(test_rig::eventually([&] { return setup.tray->page_port.load() != 0; }));
  ASSERT_EQ(::raise(SIGTERM), 0);
  EXPECT_EQ(setup.run->join(), RunOutcome::Quit);
  const auto received = capture.with_message("SIGTERM received");
  ASSERT_EQ(received.size(), 1u);
  EXPECT_EQ(received[0].level, log::Level::info);
  EXPECT_EQ(capture.count("shutdown complete"), 1u);
}

}  // namespace
}  // namespace lw::app

namespace lw::app {
namespace {

// An FPP run in `dir` whose every service address leads nowhere and whose
// page listens on a port of the kernel's choice.
config::ConnectorConfig fpp_run_config(const std::filesystem::path& dir) {
  config::ConnectorConfig conf;
  conf.player = "fpp";
  conf.state_dir = dir;
  conf.web_port = 0;
  conf.media_dir = dir / "media";
  conf.lumen_socket = dir / "LUMEN";
  conf.rf_log = dir / "rf.log";
  std::filesystem::create_directories(*conf.media_dir);
  test_rig::point_services_at(conf, test_rig::kNowhere);
  return conf;
}

// The FPP start-up may wait a long while; a quit meanwhile still ends the run
// at once, with its shutdown.
boost::asio::awaitable<FppExtras> never_ready() {
  core::CancelToken never;
  auto waiting = never.cancelled();
  co_await std::move(waiting);
  co_return FppExtras{};
}

// A run on an FPP box whose start-up (the capability probe of fppd, handed
// off) never ends.
class FppStartup : public ::testing::Test {
 protected:
  FppStartup() {
    env_guard.set("LW_WEB_BIND", "127.0.0.1");
    env.on_windows = false;
    env.fpp_plugin_dir = dir.path() / "plugin";
    env.fpp_handoff = [this](FppExtrasInputs) {
      handoff_started = true;
      return never_ready();
    };
  }
  // A run left waiting on its start-up (a failed check) is asked to quit,
  // so that its thread can be joined.
  ~FppStartup() override { tray->quit_token.cancel(); }
  // Starts the run and waits until it has handed its start-up off.
  RunThread& start() {
    run.emplace(conf, dir.path() / "plugin.fpp-lumenweft", tray, env);
    EXPECT_TRUE(test_rig::eventually([&] { return handoff_started.load(); }));
    return *run;
  }

  test_support::EnvGuard env_guard;
  log::ScopedCapture capture;
  test_support::TempDir dir;
  const config::ConnectorConfig conf = fpp_run_config(dir.path());
  TrayStatusHandle tray = new_tray_status();
  RunEnvironment env;
  std::atomic<bool> handoff_started{false};
  std::optional<RunThread> run;
};

TEST_F(FppStartup, AQuitDuringTheHandOffEndsTheRun) {
  RunThread& running = start();
  tray->quit_token.cancel();
  EXPECT_EQ(running.join(), RunOutcome::Quit);
  EXPECT_EQ(capture.count("quit requested"), 1u);
  EXPECT_EQ(capture.count("shutdown complete"), 1u);
}

// The run's order holds the page until FPP's start-up (its capability probe
// of fppd) is done; the log says so at start, before that wait.
TEST_F(FppStartup, ThePageWaitsForTheStartUpAndTheLogSaysSoAtStart) {
  RunThread& running = start();
  const auto said = capture.with_message(
      "the page, the service link and the clock start once fppd has answered the capability probe or the probe "
      "has given up");
  ASSERT_EQ(said.size(), 1u);
  EXPECT_EQ(said[0].level, log::Level::info);
  EXPECT_EQ(said[0].field("probe_attempts"), "7");
  EXPECT_EQ(said[0].field("gives_up_after_s"), "61");
  EXPECT_EQ(capture.count("lumenweft-connector starting"), 1u);
  // The start-up never ends, so no page has started by the time it was
  // handed off (a page started first would have its port by then).
  EXPECT_EQ(tray->page_port.load(), 0);
  tray->quit_token.cancel();
  EXPECT_EQ(running.join(), RunOutcome::Quit);
}

// On an FPP box (FPP's media folder exists) the connector is the FPP
// plugin's: a player setting it does not know runs FPP, with a warning that
// names the setting, and no setup page.
TEST(FppBoxUnknownPlayer, RunsAsAnFppConnector) {
  test_support::EnvGuard env_guard;
  env_guard.set("LW_WEB_BIND", "127.0.0.1");
  log::ScopedCapture capture;
  test_support::TempDir dir;
  config::ConnectorConfig conf = fpp_run_config(dir.path());
  conf.player = " vixen ";
  TrayStatusHandle tray = new_tray_status();
  RunEnvironment env;
  env.on_windows = false;
  env.fpp_plugin_dir = dir.path() / "plugin";
  env.fpp_media_dir = dir.path() / "fpp-media";
  std::filesystem::create_directories(env.fpp_media_dir);
  std::atomic<bool> handoff_started{false};
  env.fpp_handoff = [&handoff_started](FppExtrasInputs) {
    handoff_started = true;
    return never_ready();
  };
  RunThread run(conf, dir.path() / "plugin.fpp-lumenweft", tray, env);
  ASSERT_TRUE(test_rig::eventually([&] { return handoff_started.load(); })) << "FPP's start-up runs";
  tray->quit_token.cancel();
  EXPECT_EQ(run.join(), RunOutcome::Quit);
  const auto warned = capture.with_message("running as an FPP connector");
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_EQ(warned[0].level, log::Level::warn);
  EXPECT_EQ(warned[0].target, "lumenweft_connector");
  EXPECT_EQ(warned[0].field("error"), "unknown [v2] player `vixen` (expected fpp, xschedule, ezplayer or lor)");
  EXPECT_EQ(capture.count("choose the show player on the setup page"), 0u);
  EXPECT_EQ(capture.count("lumenweft-connector starting: no show player chosen yet; choose one on the setup page"),
            0u);
  const auto started = capture.with_message("lumenweft-connector starting");
  ASSERT_EQ(started.size(), 1u);
  EXPECT_EQ(started[0].field("player"), std::optional<std::string>("fpp"));
  // FPP's two folders, each path quoted once inside the brackets.
  const std::optional<std::string> media_dirs = started[0].field("media_dirs");
  ASSERT_TRUE(media_dirs.has_value());
  EXPECT_TRUE(media_dirs->starts_with("[\"/") && media_dirs->ends_with("\"]")) << *media_dirs;
  EXPECT_NE(media_dirs->find("\", \"/"), std::string::npos) << *media_dirs;
  EXPECT_EQ(media_dirs->find("\\\""), std::string::npos) << *media_dirs;
}

}  // namespace
}  // namespace lw::app

namespace lw::app {
namespace {

// Every task of a run is owned by the run's scope: one that throws while the
// run is live is logged with its name and the exception, and ends the run as
// a supervised task would, with an internal failure.
boost::asio::awaitable<void> relay_that_breaks() {
  throw std::runtime_error("relay broke");
  co_return;
}

boost::asio::awaitable<FppExtras> start_with_a_breaking_task(FppExtrasInputs in) {
  in.scope->spawn("broken relay", relay_that_breaks());
  co_return FppExtras{};
}

TEST(RunTaskScope, ATaskThatThrowsIsLoggedWithItsNameAndEndsTheRun) {
  test_support::EnvGuard env_guard;
  env_guard.set("LW_WEB_BIND", "127.0.0.1");
  log::ScopedCapture capture;
  test_support::TempDir dir;
  const config::ConnectorConfig conf = fpp_run_config(dir.path());
  RunEnvironment env;
  env.on_windows = false;
  env.fpp_plugin_dir = dir.path() / "plugin";
  env.fpp_handoff = [](FppExtrasInputs in) { return start_with_a_breaking_task(std::move(in)); };
  RunThread run(conf, dir.path() / "plugin.fpp-lumenweft", new_tray_status(), env);
  EXPECT_EQ(run.join(), RunOutcome::InternalFailure);
  const auto failed = capture.with_message("broken relay aborted (panic?); shutting down for supervisor restart");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0].level, log::Level::error);
  EXPECT_EQ(failed[0].target, "lumenweft_connector");
  EXPECT_EQ(failed[0].field("error"), "task threw \"relay broke\"");
  EXPECT_EQ(capture.count("internal shutdown requested; exiting for supervisor restart"), 1u);
  EXPECT_EQ(capture.count("shutdown complete"), 1u);
}

}  // namespace
}  // namespace lw::app
