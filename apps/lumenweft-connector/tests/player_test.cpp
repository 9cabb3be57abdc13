/*
 * Checks how the connector sets itself up for each player: the multisync settings it reads, the
 * player checks it starts with and the adapter it builds. The settings tests write a small file to
 * a temporary folder, read it back and compare the whole result with the defaults plus the
 * expected changes, while a log capture holds the warnings. The adapter tests feed such settings
 * to build_player_adapter, look inside the variant it returns and, for xSchedule and EZPlayer,
 * start the follower on a runtime thread. A started follower is cancelled through its token and
 * awaited before the test ends.
 */
#include "lw/app/player.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "lw/log/capture.hpp"
#include "lw/test_support/temp_dir.hpp"
#include "runtime_fixture.hpp"

namespace player_test {

using lw::app::MultiSyncSettings;
using lw::config::PlayerKind;
using lw::multisync::MasterPolicy;
using namespace std::chrono_literals;

// One row of the table: a file's text, the change it should make to the default settings, and the
// warnings it should log. A null expect means the file changes nothing.
struct SettingsCase {
  const char* name;
  std::string file;
  std::function<void(MultiSyncSettings&)> expect;  // applied to the defaults
  std::vector<std::pair<std::string, std::string>> warnings;  // message, field text ("" for none)
};

class SettingsTable : public testing::TestWithParam<SettingsCase> {};

// These texts must match the logged messages exactly. With kNotPositive the logged field holds the
// key's name, with the other two the rejected text, such as 65536 or showpc.
constexpr const char* kNotPositive = "not a positive number of milliseconds; using the default";
constexpr const char* kNotAPort = "multisync_port is not a port; using 32320";
constexpr const char* kNotAnAddress = "multisync_master is not an IP address; following this host only";

// Compares the whole settings object, so a key that leaks into another setting fails the row too.
// The captured log must hold the row's warnings in order and nothing else, which makes an
// unexpected message a failure even where the settings are right.
TEST_P(SettingsTable, Reads) {
  const auto& row = GetParam();
  lw::test_support::TempDir dir;
  // Binary mode keeps the row's bytes as written, which the byte order mark, CRLF and invalid
  // UTF-8 rows depend on. The temporary stream closes at the end of this statement, so the text is
  // on disk before the read.
  std::ofstream(dir.path() / "config", std::ios::binary) << row.file;
  lw::log::ScopedCapture capture;
  const MultiSyncSettings got = lw::app::read_multisync_settings(dir.path() / "config", {"/media"});
  MultiSyncSettings expected;
  expected.media_dirs = {"/media"};
  if (row.expect) row.expect(expected);
  EXPECT_EQ(got, expected);
  const auto records = capture.records();
  // Stops here on a different count, since the loop indexes row.warnings by the record's position.
  ASSERT_EQ(records.size(), row.warnings.size());
  for (std::size_t i = 0; i < records.size(); ++i) {
    EXPECT_EQ(records[i].message, row.warnings[i].first);
    EXPECT_EQ(records[i].level, lw::log::Level::warn);
    ASSERT_EQ(records[i].fields.size(), 1u);
    EXPECT_EQ(records[i].fields[0].second, row.warnings[i].second);
  }
}

// The rows sit at the edges of each rule. Port 0 is accepted and 65536, one past the largest port,
// is not; 18446744073709551616 is 2^64, one more than 64 bits hold. A leading plus is allowed with
// digits after it but not alone, quoted values lose their padding, and a blank master counts as
// unset without a warning. Keys count only inside [v2], and a file with invalid UTF-8 gives the
// defaults silently.
INSTANTIATE_TEST_SUITE_P(
    Files, SettingsTable,
    testing::Values(
        SettingsCase{"Empty", "", nullptr, {}},
        SettingsCase{"NoV2Section", "[v1]\nmultisync_port=1\nmultisync_port2=2\n", nullptr, {}},
        SettingsCase{"TopLevelKeysIgnored", "multisync_port=1000\n[v2]\n", nullptr, {}},
        SettingsCase{"SilenceZero", "[v2]\nmultisync_silence_ms=0\n", nullptr, {{kNotPositive, "multisync_silence_ms"}}},
        SettingsCase{"SilenceNegative", "[v2]\nmultisync_silence_ms=-5\n", nullptr,
                     {{kNotPositive, "multisync_silence_ms"}}},
        SettingsCase{"SilenceWord", "[v2]\nmultisync_silence_ms=soon\n", nullptr,
                     {{kNotPositive, "multisync_silence_ms"}}},
        SettingsCase{"SilenceBeyondU64", "[v2]\nmultisync_silence_ms=18446744073709551616\n", nullptr,
                     {{kNotPositive, "multisync_silence_ms"}}},
        SettingsCase{"SilencePlus", "[v2]\nmultisync_silence_ms=+2500\n",
                     [](MultiSyncSettings& s) { s.silence = 2500ms; }, {}},
        SettingsCase{"HoldPadded", "[v2]\nmultisync_hold_ms=\"  1500  \"\n",
                     [](MultiSyncSettings& s) { s.hold = 1500ms; }, {}},
        SettingsCase{"HoldZero", "[v2]\nmultisync_hold_ms=0\n", nullptr, {{kNotPositive, "multisync_hold_ms"}}},
        SettingsCase{"PortZero", "[v2]\nmultisync_port=0\n", [](MultiSyncSettings& s) { s.port = 0; }, {}},
        SettingsCase{"PortTooLarge", "[v2]\nmultisync_port=65536\n", nullptr, {{kNotAPort, "65536"}}},
        SettingsCase{"PortNegative", "[v2]\nmultisync_port=-1\n", nullptr, {{kNotAPort, "-1"}}},
        SettingsCase{"PortLonePlus", "[v2]\nmultisync_port=+\n", nullptr, {{kNotAPort, "+"}}},
        SettingsCase{"PortPlus", "[v2]\nmultisync_port=+8080\n", [](MultiSyncSettings& s) { s.port = 8080; }, {}},
        SettingsCase{"MasterAnyUpper", "[v2]\nmultisync_master=ANY\n",
                     [](MultiSyncSettings& s) { s.master = MasterPolicy::any(); }, {}},
        SettingsCase{"MasterBlank", "[v2]\nmultisync_master=\"   \"\n", nullptr, {}},
        SettingsCase{"MasterTwoAddresses", "[v2]\nmultisync_master=10.0.0.1, 10.0.0.2\n",
                     [](MultiSyncSettings& s) {
                       s.master = MasterPolicy::only({boost::asio::ip::make_address("10.0.0.1"),
                                                      boost::asio::ip::make_address("10.0.0.2")});
                     },
                     {}},
        SettingsCase{"MasterHostName", "[v2]\nmultisync_master=10.0.0.1,showpc\n", nullptr,
                     {{kNotAnAddress, "showpc"}}},
        SettingsCase{"ShowDirTrailingBackslashLf", "[v2]\nshow_dir=C:\\Shows\\\nmultisync_port=7000\n",
                     [](MultiSyncSettings& s) {
                       // The backslash at the end of the line belongs to the path and does not
                       // join the next line, so the port after it is still read.
                       s.show_dir = std::filesystem::path("C:\\Shows\\");
                       s.port = 7000;
                     },
                     {}},
        SettingsCase{"ByteOrderMark", "\xEF\xBB\xBF[v2]\r\nshow_dir=D:\\Xmas\r\n",
                     [](MultiSyncSettings& s) { s.show_dir = std::filesystem::path("D:\\Xmas"); }, {}},
        SettingsCase{"InvalidUtf8ReadsAsEmpty", "[v2]\nmultisync_port=9\xff\n", nullptr, {}}),
    [](const auto& info) { return info.param.name; });

// One line that cannot be parsed discards the whole file, in contrast to a bad value, which costs
// only its own key. The reason must be in the warning's error field; a missing field reads as
// empty here and fails as well.
TEST(Settings, UnparsableFileWarnsAndKeepsDefaults) {
  lw::test_support::TempDir dir;
  std::ofstream(dir.path() / "config") << "[v2]\nthis line has no separator\n";
  lw::log::ScopedCapture capture;
  EXPECT_EQ(lw::app::read_multisync_settings(dir.path() / "config", {}), MultiSyncSettings{});
  const auto warnings = capture.with_message("multisync settings unreadable; using the defaults");
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_FALSE(warnings[0].field("error").value_or("").empty());
}

TEST(Settings, MissingFileGivesDefaultsWithoutALog) {
  lw::test_support::TempDir dir;
  lw::log::ScopedCapture capture;
  EXPECT_EQ(lw::app::read_multisync_settings(dir.path() / "none", {}), MultiSyncSettings{});
  EXPECT_TRUE(capture.records().empty());
}

// The same file and the same registry entry are offered to every player, so the tests differ only
// in which of the two sources a player uses.
class SettingsForPlayer : public testing::Test {
 protected:
  SettingsForPlayer() {
    std::ofstream(dir_.path() / "config") << "[v2]\nmultisync_port=4000\n";
    // This is stored after xschedule_ was built on registry_, so the tests rely on the show folder
    // being looked up when the settings are read.
    registry_.set_text(lw::platform::RegistryRoot::current_user, "Software\\xSchedule", "SchedulerLastDir",
                       "C:\\Xs");
  }
  MultiSyncSettings settings_for(PlayerKind player) {
    return lw::app::multisync_settings_for(player, dir_.path() / "config", {"/m"}, xschedule_);
  }
  lw::test_support::TempDir dir_;
  lw::platform::MemoryRegistry registry_;
  lw::app::StoredXscheduleRegistry xschedule_{registry_};
};

// The file names no show_dir, so the registry supplies it, while the port still comes from the
// file.
TEST_F(SettingsForPlayer, XscheduleTakesItsRegistryShowFolder) {
  const MultiSyncSettings got = settings_for(PlayerKind::Xschedule);
  EXPECT_EQ(got.port, 4000);
  EXPECT_EQ(got.show_dir, std::filesystem::path("C:\\Xs"));
  EXPECT_EQ(got.media_dirs, std::vector<std::filesystem::path>{"/m"});
}

TEST_F(SettingsForPlayer, EzplayerReadsTheFileAlone) {
  const MultiSyncSettings got = settings_for(PlayerKind::Ezplayer);
  EXPECT_EQ(got.port, 4000);
  EXPECT_EQ(got.show_dir, std::nullopt);
}

// Even the port in the file and the media folder passed in are left out: the result equals a
// default object.
TEST_F(SettingsForPlayer, FppAndLorReadNothing) {
  EXPECT_EQ(settings_for(PlayerKind::Fpp), MultiSyncSettings{});
  EXPECT_EQ(settings_for(PlayerKind::Lor), MultiSyncSettings{});
}

// FPP and xSchedule start without a player report; EZPlayer and LOR start with one that has no
// player version and no checks yet. The connector version is spelled out, so it has to change here
// together with the reported one.
TEST(PlayerChecks, InitialRecordPerPlayer) {
  const auto fpp = lw::app::new_player_checks(PlayerKind::Fpp);
  EXPECT_TRUE(fpp.player_is_fpp);
  EXPECT_FALSE(fpp.player_report);
  EXPECT_FALSE(fpp.capability);
  EXPECT_FALSE(fpp.locally_disabled);
  EXPECT_FALSE(lw::app::new_player_checks(PlayerKind::Xschedule).player_report);
  for (PlayerKind player : {PlayerKind::Ezplayer, PlayerKind::Lor}) {
    const auto state = lw::app::new_player_checks(player);
    EXPECT_FALSE(state.player_is_fpp);
    ASSERT_TRUE(state.player_report);
    EXPECT_EQ(state.player_report->player, player);
    EXPECT_EQ(state.player_report->connector_version, "2.2.0");
    EXPECT_EQ(state.player_report->player_version, "");
    EXPECT_TRUE(state.player_report->checks.empty());
  }
}

// FPP's record is passed through untouched: a distinctive log path shows it.
lw::fpp_adapter::FppAdapter fpp_record() {
  lw::fpp_adapter::FppAdapter record;
  record.rf_log = "/tmp/fpp-test-rf.log";
  return record;
}

class AdapterTest : public testing::Test {
 protected:
  // Gives the publishing end of a new EzplayerState watch to the adapter and keeps the reading end
  // in state_, where a test sees what the follower publishes. A second call replaces the earlier
  // reader.
  lw::fpp_adapter::Adapter build(PlayerKind player, const MultiSyncSettings& settings) {
    auto [publisher, reader] = lw::core::Watch<lw::app::EzplayerState>::make({});
    state_.emplace(std::move(reader));
    lw::app::PlayerContext context{.executor = runtime_.executor(), .appdata = appdata_.path()};
    // Short intervals let a follower poll and retry many times within the tests' waits.
    context.xschedule.poll = 10ms;
    context.ezplayer.first_backoff = 10ms;
    context.ezplayer.open_timeout = 500ms;
    return lw::app::build_player_adapter(player, fpp_record(), settings, std::move(publisher), context);
  }
  lw::test_support::TempDir appdata_;
  lw::app::test_rig::RuntimeThread runtime_;
  std::optional<lw::core::WatchReceiver<lw::app::EzplayerState>> state_;
};

TEST_F(AdapterTest, FppPassesTheRecordAndLorIsIdle) {
  auto fpp = build(PlayerKind::Fpp, {});
  ASSERT_TRUE(std::holds_alternative<lw::fpp_adapter::FppAdapter>(fpp));
  EXPECT_EQ(std::get<lw::fpp_adapter::FppAdapter>(fpp).rf_log, "/tmp/fpp-test-rf.log");
  auto lor = build(PlayerKind::Lor, {});
  ASSERT_TRUE(std::holds_alternative<lw::fpp_adapter::IdleAdapter>(lor));
  EXPECT_EQ(std::get<lw::fpp_adapter::IdleAdapter>(lor).label, (lw::adapter::AdapterLabel{"lor", PlayerKind::Lor}));
}

// Checks the configuration first, then runs the follower it carries against an xSchedule that does
// not answer.
TEST_F(AdapterTest, XscheduleConfigAndItsFollower) {
  MultiSyncSettings settings;
  settings.silence = 4s;
  settings.hold = 12s;
  settings.port = 4100;
  settings.master = MasterPolicy::any();
  lw::log::ScopedCapture capture;
  auto built = build(PlayerKind::Xschedule, settings);
  ASSERT_TRUE(std::holds_alternative<lw::fpp_adapter::MultiSyncAdapter>(built));
  const auto& config = *std::get<lw::fpp_adapter::MultiSyncAdapter>(built).config;
  EXPECT_EQ(config.label, (lw::adapter::AdapterLabel{"xschedule", PlayerKind::Xschedule}));
  EXPECT_EQ(config.policy, MasterPolicy::any());
  EXPECT_EQ(config.machine.silence, 4s);
  EXPECT_EQ(config.machine.hold, 12s);
  // The settings above set none of the values from here to position_tolerance_ms, so these lines
  // pin the fixed timings and the tolerance.
  EXPECT_EQ(config.machine.stop_quiet, 100ms);
  EXPECT_EQ(config.machine.held_repeat, 500ms);
  EXPECT_EQ(config.machine.media_precedence, 10s);
  EXPECT_EQ(config.machine.follower_yield, 1500ms);
  EXPECT_EQ(config.machine.resume_window, 50ms);
  EXPECT_EQ(config.machine.position_tolerance_ms, 1000.0);
  EXPECT_FALSE(config.machine.is_ezplayer);
  EXPECT_TRUE(config.show.is_xschedule);
  EXPECT_FALSE(config.show.ezplayer);
  EXPECT_EQ(config.port, 4100);
  EXPECT_TRUE(config.resolver);
  ASSERT_TRUE(config.follower_starter);
  // Both show_dir and media_dirs are empty in these settings, which is what brings the warning.
  const auto warning = capture.with_message(
      "no show_dir or media_dir set: the songs xschedule plays cannot be matched to audio files");
  ASSERT_EQ(warning.size(), 1u);
  EXPECT_EQ(warning[0].field("player"), "xschedule");

  auto [sender, receiver] = lw::core::Channel<lw::multisync::FollowerReport>::bounded(16);
  lw::core::CancelToken stop;
  auto task = config.follower_starter(std::move(sender), stop);
  ASSERT_TRUE(task);
  // Needs a machine where nothing answers as xSchedule's web API. The message is awaited because
  // the follower logs it from the runtime's thread.
  ASSERT_TRUE(lw::app::test_rig::eventually([&] {
    return capture.count("xschedule: xSchedule's web API is not answering (is xSchedule running, with its web "
                         "server on this port?); a pause will read as a stop until it does") == 1;
  }));
  stop.cancel();
  EXPECT_TRUE(lw::app::test_rig::eventually([&] { return task->is_finished(); }));
  EXPECT_FALSE(state_->has_changed()) << "the publisher is released unused";
}

// Without a show_dir the show source gets the EZPlayer watch instead, and the media folder given
// is enough to keep the log empty.
TEST_F(AdapterTest, EzplayerWithoutShowDirGetsTheShowFolderWatch) {
  MultiSyncSettings settings;
  settings.media_dirs = {"/media"};
  lw::log::ScopedCapture capture;
  auto built = build(PlayerKind::Ezplayer, settings);
  ASSERT_TRUE(std::holds_alternative<lw::fpp_adapter::MultiSyncAdapter>(built));
  auto& config = *std::get<lw::fpp_adapter::MultiSyncAdapter>(built).config;
  EXPECT_EQ(config.label, (lw::adapter::AdapterLabel{"ezplayer", PlayerKind::Ezplayer}));
  EXPECT_TRUE(config.machine.is_ezplayer);
  EXPECT_FALSE(config.show.is_xschedule);
  EXPECT_TRUE(config.show.ezplayer);
  EXPECT_EQ(config.show.media_folders, std::vector<std::filesystem::path>{"/media"});
  EXPECT_EQ(capture.records().size(), 0u);

  auto [sender, receiver] = lw::core::Channel<lw::multisync::FollowerReport>::bounded(16);
  lw::core::CancelToken stop;
  auto task = config.follower_starter(std::move(sender), stop);
  ASSERT_TRUE(task);
  // The port arrives through the watch whose reader the fixture kept, which shows that the
  // follower holds the publisher and uses it.
  ASSERT_TRUE(lw::app::test_rig::eventually([&] { return state_->get().ezplayer_port == 3000; }));
  // The first sender was moved away, so the second call needs a channel of its own. It must return
  // no task even though stop is not cancelled yet.
  auto [second_sender, second_receiver] = lw::core::Channel<lw::multisync::FollowerReport>::bounded(16);
  EXPECT_FALSE(config.follower_starter(std::move(second_sender), stop)) << "the starter is one-shot";
  stop.cancel();
  EXPECT_TRUE(lw::app::test_rig::eventually([&] { return task->is_finished(); }));
}

// A configured show_dir is used as the show folder, and the watch for EZPlayer's own folder is
// left out.
TEST_F(AdapterTest, EzplayerWithShowDirHasNoWatch) {
  MultiSyncSettings settings;
  settings.show_dir = "/show";
  auto built = build(PlayerKind::Ezplayer, settings);
  ASSERT_TRUE(std::holds_alternative<lw::fpp_adapter::MultiSyncAdapter>(built));
  EXPECT_FALSE(std::get<lw::fpp_adapter::MultiSyncAdapter>(built).config->show.ezplayer);
  EXPECT_EQ(std::get<lw::fpp_adapter::MultiSyncAdapter>(built).config->show.show_folder, std::filesystem::path("/show"));
}

}  // namespace player_test
