/*
 * Checks the tray from its text up to its whole loop. The table tests cover cutting text by UTF-16
 * units and building the tooltip. The TrayLogic tests drive the handlers directly, without a loop:
 * build the menu, then call the timer, menu or double-click handler and look at what the headless
 * host, the recording opener, the shared status and the captured log show. The RunTray tests start
 * the real loop with a connector thread, whose run either posts events to the host or throws.
 */
#include "lw/app/tray.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <stdexcept>

#include "stand_in_run.hpp"
#include "lw/log/capture.hpp"
#include "lw/platform/opener.hpp"
#include "lw/test_support/temp_dir.hpp"

namespace {

using lw::app::TrayState;
using lw::app::TrayStatusCode;
using lw::platform::HeadlessTrayHost;
using lw::test_support::TempDir;

// "😀" (U+1F600): two UTF-16 units, four UTF-8 bytes.
constexpr std::string_view kPair = "\xF0\x9F\x98\x80";

// The limit is in UTF-16 units, while text and cut are UTF-8, so neither the byte length nor the
// number of characters can stand in for it.
struct CutCase {
  const char* name;
  std::string text;
  std::size_t units;
  std::string cut;
};

class CutToUtf16Units : public testing::TestWithParam<CutCase> {};

TEST_P(CutToUtf16Units, KeepsWholeCharacters) {
  const auto& row = GetParam();
  EXPECT_EQ(lw::app::cut_to_utf16_units(row.text, row.units), row.cut);
}

// A pair counts as two units: "ab" and the pair make 4 and fit, while "abc" and the pair make 5,
// so the result stops at 3 units instead of keeping half a pair. The invalid byte becomes U+FFFD,
// one unit but three bytes, and with "a" it uses up the limit of 2, so "b" is dropped.
INSTANTIATE_TEST_SUITE_P(
    Rows, CutToUtf16Units,
    testing::Values(CutCase{"Shorter", "abc", 5, "abc"}, CutCase{"Exact", "abcde", 5, "abcde"},
                    CutCase{"Longer", "abcdef", 5, "abcde"},
                    CutCase{"ThreeByteCharacterIsOneUnit", "\u2026\u2026\u2026", 2, "\u2026\u2026"},
                    CutCase{"PairThatFits", "ab" + std::string(kPair), 4, "ab" + std::string(kPair)},
                    CutCase{"PairAcrossTheEndIsLeftOut", "abc" + std::string(kPair), 4, "abc"},
                    CutCase{"InvalidByteIsOneReplacement", "a\xff" "b", 2, "a\xEF\xBF\xBD"},
                    CutCase{"Zero", "abc", 0, ""}),
    [](const testing::TestParamInfo<CutCase>& info) { return std::string(info.param.name); });

struct TooltipCase {
  const char* name;
  TrayState state;
  std::string tooltip;
};

class TrayTooltip : public testing::TestWithParam<TooltipCase> {};

TEST_P(TrayTooltip, TitleLineBreakAndStatus) {
  const auto& row = GetParam();
  EXPECT_EQ(lw::app::tray_tooltip(row.state), row.tooltip);
}

// 127 units: the title and its line break (20) and "Connected — " (12) leave 95 for
// the detail, so a pair after 94 units would end at unit 128.
const std::string kLongDetailHead = std::string(94, 'd');

// In the last row 126 units are taken when the pair comes, and just one is left. The "t" after the
// pair would fit there but is not used: the cut ends the text at the first character that does not
// fit.
INSTANTIATE_TEST_SUITE_P(
    Rows, TrayTooltip,
    testing::Values(
        TooltipCase{"LabelInParentheses", {std::nullopt, "xSchedule", TrayStatusCode::Starting},
                    "Lumenweft Connector (xSchedule)\nStarting\u2026"},
        TooltipCase{"NoLabel", {std::nullopt, std::nullopt, TrayStatusCode::NotSetUp},
                    "Lumenweft Connector\nNot set up \u2014 choose your show player"},
        TooltipCase{"DetailShown", {"2 players", "FPP", TrayStatusCode::Connected},
                    "Lumenweft Connector (FPP)\nConnected \u2014 2 players"},
        TooltipCase{"LongDetailCutAt127", {std::string(200, 'd'), std::nullopt, TrayStatusCode::Connected},
                    "Lumenweft Connector\nConnected \u2014 " + std::string(95, 'd')},
        TooltipCase{"PairAtTheCutIsLeftOut",
                    {kLongDetailHead + std::string(kPair) + "tail", std::nullopt, TrayStatusCode::Connected},
                    "Lumenweft Connector\nConnected \u2014 " + kLongDetailHead}),
    [](const testing::TestParamInfo<TooltipCase>& info) { return std::string(info.param.name); });

// A tray with its parts on a headless host whose timer ticks only when told.
struct TrayFixture {
  // Declared first because the autostart below is built from its path, and destroyed last, after
  // the members that work inside the folder.
  TempDir dir;
  // The two nullopts mean that building the menu and showing the icon both succeed; a text in
  // their place makes that step fail with it as the error.
  HeadlessTrayHost host{HeadlessTrayHost::Options{false, std::nullopt, std::nullopt}};
  lw::platform::RecordingOpener opener;
  // Stands for the lookup of the program's own path, so the result does not depend on where the
  // test binary lies.
  lw::app::Autostart autostart{dir.path() / "autostart", [] {
                                 return std::expected<std::filesystem::path, std::error_code>(
                                     std::filesystem::path("/usr/bin/lumenweft-connector"));
                               }};
  lw::app::TrayStatusHandle tray = lw::app::new_tray_status();

  // The tests look at host and opener after the logic has used these parts, so the parts have to
  // reach the fixture's own objects. The logs folder is just named here, not created.
  lw::app::TrayParts parts() { return lw::app::TrayParts{host, opener, autostart, dir.path() / "logs"}; }
};

TEST(TrayLogic, BuildsTheMenuInOrder) {
  TrayFixture f;
  // Switched on before build, which has to read the current setting to give the item its first
  // check mark.
  ASSERT_TRUE(f.autostart.set(true).has_value());
  lw::app::TrayLogic logic(f.tray, f.parts());
  logic.build();
  const auto shown = f.host.shown();
  EXPECT_TRUE(shown.icon_visible);
  // The title alone: the status joins the tooltip at the first timer tick.
  EXPECT_EQ(shown.tooltip, "Lumenweft Connector");
  std::vector<std::string> texts;
  for (const auto& item : shown.menu) texts.push_back(item.text);
  EXPECT_EQ(texts, (std::vector<std::string>{"Starting\u2026", "", "Open Lumenweft Connector", "View Logs", "",
                                             "Restart Connector", "Start with Windows", "", "Quit"}));
  EXPECT_FALSE(f.host.item(lw::app::tray_item_status)->enabled);
  EXPECT_TRUE(f.host.item(lw::app::tray_item_autostart)->checked);
  EXPECT_EQ(f.host.item(lw::app::tray_item_autostart)->kind, lw::platform::MenuItemKind::check);
}

// Needs a host of its own, as the fixture's does not fail. Both errors are met in one build, which
// shows that a failed menu does not keep the icon from being tried.
TEST(TrayLogic, MenuAndIconFailuresAreLoggedAndTheTrayGoesOn) {
  TrayFixture f;
  HeadlessTrayHost failing(HeadlessTrayHost::Options{false, "no menu", "no icon"});
  lw::log::ScopedCapture capture;
  lw::app::TrayLogic logic(f.tray, lw::app::TrayParts{failing, f.opener, f.autostart, f.dir.path() / "logs"});
  logic.build();
  ASSERT_EQ(capture.count("tray menu could not be built"), 1u);
  EXPECT_EQ(capture.with_message("tray menu could not be built")[0].field("error"), "no menu");
  ASSERT_EQ(capture.count("no tray icon; the connector runs without one"), 1u);
  EXPECT_EQ(capture.with_message("no tray icon; the connector runs without one")[0].field("error"), "no icon");
  logic.on_timer();
  EXPECT_EQ(failing.shown().tooltip_updates, 0u);  // no icon, no tooltip
}

// The update counters tell a skipped refresh from one that writes the same text again. They go to
// 1 at the first tick, stay there while the status is unchanged, and go to 2 after the new status.
TEST(TrayLogic, TimerShowsTheStatusOnlyWhenItChanged) {
  TrayFixture f;
  lw::app::TrayLogic logic(f.tray, f.parts());
  logic.build();
  logic.on_timer();  // the first tick always shows: the last shown state starts as Stopping
  auto shown = f.host.shown();
  EXPECT_EQ(shown.item_text_updates, 1u);
  EXPECT_EQ(shown.tooltip_updates, 1u);
  EXPECT_EQ(shown.tooltip, "Lumenweft Connector\nStarting\u2026");
  logic.on_timer();
  EXPECT_EQ(f.host.shown().item_text_updates, 1u);
  lw::app::set_tray_status(*f.tray, std::string("1 player"), std::string("FPP"), TrayStatusCode::Connected);
  logic.on_timer();
  shown = f.host.shown();
  EXPECT_EQ(shown.item_text_updates, 2u);
  EXPECT_EQ(f.host.item(lw::app::tray_item_status)->text, "Connected \u2014 1 player");
  EXPECT_EQ(shown.tooltip, "Lumenweft Connector (FPP)\nConnected \u2014 1 player");
}

TEST(TrayLogic, QuitIsHandledOnce) {
  TrayFixture f;
  lw::app::TrayLogic logic(f.tray, f.parts());
  logic.build();
  logic.on_timer();
  lw::log::ScopedCapture capture;
  logic.on_menu(lw::app::tray_item_quit);
  // The item is disabled after the first choice, but a second one may already be waiting in the
  // host's queue, so the handler itself has to ignore it.
  logic.on_menu(lw::app::tray_item_quit);
  EXPECT_EQ(capture.count("quit requested from the tray"), 1u);
  EXPECT_TRUE(f.tray->quit_token.is_cancelled());
  EXPECT_FALSE(f.host.item(lw::app::tray_item_quit)->enabled);
  EXPECT_FALSE(f.host.item(lw::app::tray_item_restart)->enabled);
  logic.on_timer();
  // No run is going here, so Stopping comes from the tray's own handling of the quit and does not
  // wait for a run to report it.
  EXPECT_EQ(f.host.item(lw::app::tray_item_status)->text, "Stopping\u2026");
}

TEST(TrayLogic, RestartBumpsTheCounter) {
  TrayFixture f;
  lw::app::TrayLogic logic(f.tray, f.parts());
  logic.build();
  // Subscribed before the click, as a run would be; the borrowed value is the counter itself, 1
  // after one request.
  auto restarts = f.tray->restart_watch.subscribe();
  lw::log::ScopedCapture capture;
  logic.on_menu(lw::app::tray_item_restart);
  EXPECT_EQ(capture.count("restart requested from the tray"), 1u);
  EXPECT_EQ(restarts.borrow([](std::uint64_t v) { return v; }), 1u);
}

// A page port of 0 means that the page is not listening. The double click and the menu item then
// log one message each and open nothing; once a port is stored, both open the same address.
TEST(TrayLogic, OpenPageOnlyWhileItListens) {
  TrayFixture f;
  lw::app::TrayLogic logic(f.tray, f.parts());
  logic.build();
  lw::log::ScopedCapture capture;
  logic.on_icon_double_click();
  logic.on_menu(lw::app::tray_item_open);
  EXPECT_TRUE(f.opener.opened().empty());
  EXPECT_EQ(capture.count("the page is not listening (yet); see the log"), 2u);
  f.tray->page_port.store(8189);
  logic.on_icon_double_click();
  logic.on_menu(lw::app::tray_item_open);
  EXPECT_EQ(f.opener.opened(), (std::vector<std::string>{"http://localhost:8189/", "http://localhost:8189/"}));
}

// The folder does not exist in a fresh temp dir, so it must be created before it is handed to the
// opener.
TEST(TrayLogic, ViewLogsCreatesAndOpensTheFolder) {
  TrayFixture f;
  lw::app::TrayLogic logic(f.tray, f.parts());
  logic.build();
  logic.on_menu(lw::app::tray_item_logs);
  EXPECT_TRUE(std::filesystem::is_directory(f.dir.path() / "logs"));
  EXPECT_EQ(f.opener.opened(), std::vector<std::string>{(f.dir.path() / "logs").string()});
}

TEST(TrayLogic, StartWithTheSessionFollowsTheCheckMark) {
  TrayFixture f;
  lw::app::TrayLogic logic(f.tray, f.parts());
  logic.build();
  lw::log::ScopedCapture capture;
  // The handler takes the mark as the wanted setting and does not flip it itself. Without this
  // line it would read the old mark and ask for the setting that already holds.
  f.host.set_item_checked(lw::app::tray_item_autostart, true);  // the click toggled it
  logic.on_menu(lw::app::tray_item_autostart);
  EXPECT_TRUE(f.autostart.enabled());
  ASSERT_EQ(capture.count("Start with Windows changed"), 1u);
  EXPECT_EQ(capture.with_message("Start with Windows changed")[0].field("enabled"), "true");
  f.host.set_item_checked(lw::app::tray_item_autostart, false);
  logic.on_menu(lw::app::tray_item_autostart);
  EXPECT_FALSE(f.autostart.enabled());
}

TEST(TrayLogic, FailedAutostartChangePutsTheCheckMarkBack) {
  TrayFixture f;
  // A plain file with the name of the autostart folder makes the change fail, as no entry can be
  // created below it.
  std::ofstream(f.dir.path() / "autostart") << "a file where the folder goes";
  lw::app::TrayLogic logic(f.tray, f.parts());
  logic.build();
  lw::log::ScopedCapture capture;
  f.host.set_item_checked(lw::app::tray_item_autostart, true);
  logic.on_menu(lw::app::tray_item_autostart);
  EXPECT_EQ(capture.count("could not change Start with Windows"), 1u);
  // The mark has to show the real setting again, or the next click would ask for the opposite of
  // what the user sees.
  EXPECT_FALSE(f.host.item(lw::app::tray_item_autostart)->checked);
}

// The tray handle must be the same one that run_tray gets: a quit chosen in the menu reaches the
// run through its token. The empty config file is closed at the end of its statement, so it is
// complete before the thread starts.
lw::app::ConnectorThreadStart tray_thread_start(const TempDir& dir, const lw::app::TrayStatusHandle& tray,
                                                lw::app::RunConnector run) {
  lw::app::ConnectorThreadStart start;
  start.config_path = dir.path() / "config";
  std::ofstream(start.config_path) << "";
  start.tray = tray;
  start.run = std::move(run);
  return start;
}

TEST(RunTray, QuitFromTheMenuEndsTheRunAndTheLoop) {
  TrayFixture f;
  lw::log::ScopedCapture capture;
  // The run chooses Quit twice from the menu (the menu exists before the
  // connector thread starts), then waits for its stop sources.
  auto run = [&](const lw::app::RunInputs& inputs) {
    f.host.post_timer_tick();
    f.host.post_menu_choice(lw::app::tray_item_quit);
    f.host.post_menu_choice(lw::app::tray_item_quit);
    return lw::app_test::stand_in_run(inputs);
  };
  lw::app::run_tray(f.tray, f.parts(), tray_thread_start(f.dir, f.tray, run));
  EXPECT_EQ(capture.count("quit requested from the tray"), 1u);
  EXPECT_EQ(capture.count("quit requested"), 1u);  // the run's own stop event
  EXPECT_FALSE(f.host.shown().icon_visible);
  EXPECT_EQ(lw::app::read_tray_status(*f.tray).code, TrayStatusCode::Stopping);
  EXPECT_EQ(capture.count("the connector thread panicked"), 0u);
}

TEST(RunTray, ConnectorThreadExceptionIsLoggedAfterTheJoin) {
  TrayFixture f;
  lw::log::ScopedCapture capture;
  // The return type is spelt out because a body that just throws would be deduced to return void.
  auto run = [](const lw::app::RunInputs&) -> lw::app::RunOutcome { throw std::runtime_error("bug"); };
  // An exception that left the thread's function would end the whole process. Coming back from
  // this call also shows that the loop ends with the connector thread, though nobody chose Quit.
  lw::app::run_tray(f.tray, f.parts(), tray_thread_start(f.dir, f.tray, run));
  const auto records = capture.with_message("the connector thread panicked");
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].level, lw::log::Level::error);
  EXPECT_EQ(records[0].target, "lumenweft_connector::tray");
  EXPECT_FALSE(f.host.shown().icon_visible);
}

}  // namespace
