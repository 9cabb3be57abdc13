/*
 * Tests how a parsed ConnectorConfig becomes the values the connector runs with:
 * default_service_endpoints fills the run settings, resolve_credential picks the link credential,
 * and credential_changed compares that choice with the one in use. Most rules concern absent,
 * blank and padded text, which different fields treat differently. Smaller tests cover the pin
 * refresh settings, the release address derived from the site and the printed folder list. The
 * last test takes the heartbeat interval all the way from configuration text through the settings
 * to a link session's timer under virtual time.
 */
#include "lw/app/endpoints.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include "lw/config/config.hpp"
#include "lw/core/virtual_time.hpp"
#include "lw/test_support/outside_numbers.hpp"
#include "lw/uplink/frames.hpp"
#include "lw/uplink/timing.hpp"

namespace lw::app {
namespace {

using config::ConnectorConfig;
using config::PlayerKind;

// Expected values that depend on the machine or the player are computed with the same config
// functions, while fixed defaults are written out, so a change to one of those shows up here.
TEST(RunSettings, DefaultsWhenNothingIsConfigured) {
  const RunSettings s = default_service_endpoints(ConnectorConfig{}, PlayerKind::Xschedule);
  EXPECT_EQ(s.connector_id, config::default_connector_name(std::nullopt, PlayerKind::Xschedule));
  EXPECT_EQ(s.media_dirs, config::media_folders(ConnectorConfig{}));
  EXPECT_EQ(s.state_dir, config::default_state_dir());
  EXPECT_EQ(s.support_url, kDefaultSupportUrl);
  EXPECT_TRUE(s.support_url.starts_with("https://") && s.support_url.ends_with("/support-upload"));
  EXPECT_EQ(s.fpp_api_url, "http://127.0.0.1/api");
  EXPECT_EQ(s.site_url, kDefaultSiteUrl);
  EXPECT_EQ(s.bootstrap_url, kDefaultBootstrapUrl);
  EXPECT_EQ(s.authority_url, std::nullopt);
  EXPECT_EQ(s.display_id, std::nullopt);
  EXPECT_EQ(s.rf_log, "/home/fpp/media/logs/remote-falcon-listener.log");
  EXPECT_EQ(s.playlist, std::nullopt);
  EXPECT_EQ(s.heartbeat_interval_ms, 10000u);
  EXPECT_EQ(s.web_port, 8089);
  EXPECT_TRUE(s.switch_call_home);
  EXPECT_EQ(s.player, PlayerKind::Xschedule);
}

// Blank handling differs by field. connector_id is trimmed, a blank bootstrap_url falls back to
// its default, an empty support_url stays empty, and site_url and authority_url keep their
// surrounding blanks. Code that uses these settings can't assume trimmed text; resolve_credential
// does its own trimming.
TEST(RunSettings, ConfiguredValuesAreTakenAsTheyStand) {
  ConnectorConfig c;
  c.support_url = "";  // present and empty: empty, not the default
  c.bootstrap_url = " \t ";  // blank: the default
  c.site_url = " https://site.example ";
  c.connector_id = "  stage-left  ";
  c.authority_url = " https://a.example ";
  c.display_id = "d1";
  c.fpp_api_url = "http://10.0.0.2/api";
  c.state_dir = "/var/lib/lw";
  c.rf_log = "/tmp/rf.log";
  c.playlist = "Show";
  c.heartbeat_interval_ms = 2500;
  c.web_port = 9000;
  // The setting is text in the configuration and a bool in the settings. Absent gives true, as the
  // defaults test shows, and "off" gives false.
  c.switch_call_home = "off";
  const RunSettings s = default_service_endpoints(c, PlayerKind::Fpp);
  EXPECT_EQ(s.support_url, "");
  EXPECT_EQ(s.bootstrap_url, kDefaultBootstrapUrl);
  EXPECT_EQ(s.site_url, " https://site.example ");
  EXPECT_EQ(s.connector_id, "stage-left");
  EXPECT_EQ(s.authority_url, " https://a.example ");
  EXPECT_EQ(s.display_id, "d1");
  EXPECT_EQ(s.fpp_api_url, "http://10.0.0.2/api");
  EXPECT_EQ(s.state_dir, "/var/lib/lw");
  EXPECT_EQ(s.rf_log, "/tmp/rf.log");
  EXPECT_EQ(s.playlist, "Show");
  EXPECT_EQ(s.heartbeat_interval_ms, 2500u);
  EXPECT_EQ(s.web_port, 9000);
  EXPECT_FALSE(s.switch_call_home);
}

TEST(RunSettings, BlankConnectorIdUsesThePlayersDefaultName) {
  ConnectorConfig c;
  // A no-break space, a plain space and an ideographic space: blank covers Unicode white space, so
  // a trim that knows only ASCII would leave a connector id that looks empty.
  c.connector_id = "\u00a0 \u3000";
  EXPECT_EQ(default_service_endpoints(c, PlayerKind::Lor).connector_id,
            config::default_connector_name(std::nullopt, PlayerKind::Lor));
}

// std::monostate in want stands for no usable credential.
struct CredentialCase {
  const char* name;
  ConnectorConfig config;
  uplink::LinkCredential want;
};
void PrintTo(const CredentialCase& c, std::ostream* os) { *os << c.name; }

// Three of the values carry blanks on purpose. The expected StaticCredential has them trimmed, so
// these rows check trimming as well as the choice of mode.
ConnectorConfig with_static_set(ConnectorConfig c) {
  c.authority_url = " https://auth.example ";
  c.display_id = " disp ";
  c.Token = " tok ";
  c.connector_id = "conn";
  return c;
}
ConnectorConfig with_device_token(ConnectorConfig c, std::string token) {
  c.device_token = std::move(token);
  return c;
}

class ResolveCredential : public testing::TestWithParam<CredentialCase> {};

TEST_P(ResolveCredential, ModeAndTexts) {
  EXPECT_EQ(resolve_credential(GetParam().config, PlayerKind::Fpp), GetParam().want);
}

// A token of blanks only counts as missing, and then the static set as a whole gives no
// credential.
ConnectorConfig blank_token_set() {
  ConnectorConfig c = with_static_set({});
  c.Token = "  ";
  return c;
}
ConnectorConfig bootstrap_set() {
  ConnectorConfig c = with_device_token({}, "dt");
  c.bootstrap_url = " https://edge.example ";
  return c;
}
// Unlike the token, a blank connector id does not void the set, because the player's default name
// takes its place.
ConnectorConfig blank_connector_static() {
  ConnectorConfig c = with_static_set({});
  c.connector_id = "   ";
  return c;
}

// The rows give the precedence. A device token that is not blank wins even over a complete static
// set; a blank one falls through to the static set; if that lacks its token, the result is none.
// Device mode takes the bootstrap address from the configuration, trimmed, or else the built-in
// one.
INSTANTIATE_TEST_SUITE_P(
    Modes, ResolveCredential,
    testing::Values(
        CredentialCase{"NothingIsNone", {}, std::monostate{}},
        CredentialCase{"DeviceTokenTrimmedWithDefaultBootstrap", with_device_token({}, "  dt  "),
                       uplink::DeviceToken{std::string(kDefaultBootstrapUrl), "dt"}},
        CredentialCase{"DeviceTokenWithConfiguredBootstrap", bootstrap_set(),
                       uplink::DeviceToken{"https://edge.example", "dt"}},
        CredentialCase{"DeviceTokenWinsOverStaticSet", with_device_token(with_static_set({}), "dt"),
                       uplink::DeviceToken{std::string(kDefaultBootstrapUrl), "dt"}},
        CredentialCase{"BlankDeviceTokenFallsToStatic", with_device_token(with_static_set({}), " "),
                       uplink::StaticCredential{"https://auth.example", "disp", "conn", "tok"}},
        CredentialCase{"StaticSetWithBlankTokenIsNone", blank_token_set(), std::monostate{}},
        CredentialCase{"StaticWithBlankConnectorIdUsesDefaultName", blank_connector_static(),
                       uplink::StaticCredential{"https://auth.example", "disp",
                                                config::default_connector_name(std::nullopt, PlayerKind::Fpp),
                                                "tok"}}),
    [](const testing::TestParamInfo<CredentialCase>& info) { return std::string(info.param.name); });

// The two optionals differ in meaning. An empty previous means no credential so far, and an empty
// want means nothing changed. A want holding an empty LinkCredential means the credential changed
// to none.
struct ChangeCase {
  const char* name;
  std::optional<uplink::LinkCredential> previous;
  ConnectorConfig config;
  std::optional<uplink::LinkCredential> want;
};
void PrintTo(const ChangeCase& c, std::ostream* os) { *os << c.name; }
class CredentialChanged : public testing::TestWithParam<ChangeCase> {};

TEST_P(CredentialChanged, Answer) {
  EXPECT_EQ(credential_changed(GetParam().previous, GetParam().config, PlayerKind::Fpp), GetParam().want);
}

// These are the values that resolve_credential gives for the matching configurations, already
// trimmed, so the rows for an unchanged credential compare equal.
const uplink::LinkCredential kOldDevice = uplink::DeviceToken{std::string(kDefaultBootstrapUrl), "old"};
const uplink::LinkCredential kStatic = uplink::StaticCredential{"https://auth.example", "disp", "conn", "tok"};

// Token belongs to the static set. While a device token is in force, editing it must not count as
// a change of credential.
ConnectorConfig device_with_token_change() {
  ConnectorConfig c = with_device_token({}, "old");
  c.Token = "changed";
  return c;
}

// The comparison is between resolved credentials, not configuration text, so " old " equals "old".
// No previous credential and a previous empty one are both equal to none, which is why neither
// reports a change when the configuration is empty. DeviceToNone must answer with a present but
// empty credential, or the caller could not tell a removed token from no change.
INSTANTIATE_TEST_SUITE_P(
    Rules, CredentialChanged,
    testing::Values(
        ChangeCase{"NoneToNoneIsNoChange", std::nullopt, {}, std::nullopt},
        ChangeCase{"EmptyCredentialToNoneIsNoChange", uplink::LinkCredential{}, {}, std::nullopt},
        ChangeCase{"NoneToDevice", std::nullopt, with_device_token({}, "new"),
                   uplink::DeviceToken{std::string(kDefaultBootstrapUrl), "new"}},
        ChangeCase{"DeviceToNone", kOldDevice, {}, uplink::LinkCredential{}},
        ChangeCase{"SameDeviceIsNoChange", kOldDevice, with_device_token({}, " old "), std::nullopt},
        ChangeCase{"OnlyTokenChangedInDeviceModeIsNoChange", kOldDevice, device_with_token_change(), std::nullopt},
        ChangeCase{"NewDeviceToken", kOldDevice, with_device_token({}, "new"),
                   uplink::DeviceToken{std::string(kDefaultBootstrapUrl), "new"}},
        ChangeCase{"DeviceToStatic", kOldDevice, with_static_set({}), kStatic},
        ChangeCase{"SameStaticIsNoChange", kStatic, with_static_set({}), std::nullopt}),
    [](const testing::TestParamInfo<ChangeCase>& info) { return std::string(info.param.name); });

// Each argument is a different text, so two paths passed on in the wrong order would be caught.
TEST(PinRefreshTarget, CarriesThePathsAndTheReleaseApiBase) {
  const webui::PinRefreshSettings t = pin_refresh_target("/c", "/p", "/r.sh", "http://127.0.0.1:9/connectorapi");
  EXPECT_EQ(t.config_path, "/c");
  EXPECT_EQ(t.plugin_dir, "/p");
  EXPECT_EQ(t.restart_script, "/r.sh");
  EXPECT_EQ(t.release_base_url, "http://127.0.0.1:9/connectorapi");
}

struct ReleaseBaseCase {
  const char* name;
  std::optional<std::string> site_url;
  std::string expected;
};

class ReleaseBaseTest : public testing::TestWithParam<ReleaseBaseCase> {};

// Only the site is configured, so any change in release_api_base comes from it.
TEST_P(ReleaseBaseTest, FollowsTheSite) {
  ConnectorConfig c;
  c.site_url = GetParam().site_url;
  EXPECT_EQ(default_service_endpoints(c, PlayerKind::Lor).release_api_base, GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Sites, ReleaseBaseTest,
    testing::Values(ReleaseBaseCase{"BuiltInSite", std::nullopt, std::string(kReleaseApiBase)},
                    ReleaseBaseCase{"BuiltInSiteSpelledOut", std::string(kDefaultSiteUrl), std::string(kReleaseApiBase)},
                    ReleaseBaseCase{"ConfiguredSite", "http://127.0.0.1:8123", "http://127.0.0.1:8123/connectorapi"},
                    ReleaseBaseCase{"TrailingSlashesAndBlanks", " https://site.example// ",
                                    "https://site.example/connectorapi"},
                    ReleaseBaseCase{"BlankSiteKeepsTheBuiltIn", " ", std::string(kReleaseApiBase)}),
    [](const testing::TestParamInfo<ReleaseBaseCase>& info) { return std::string(info.param.name); });

struct MediaDirsCase {
  const char* name;
  std::vector<std::filesystem::path> dirs;
  std::string want;
};
void PrintTo(const MediaDirsCase& c, std::ostream* os) { *os << c.name; }

class MediaDirsText : public testing::TestWithParam<MediaDirsCase> {};

// The start line lists the folders as a bracketed list of quoted paths,
// quoted once: the line writes this debug form as it stands.
TEST_P(MediaDirsText, ABracketedListOfQuotedPaths) { EXPECT_EQ(media_dirs_text(GetParam().dirs), GetParam().want); }

// The raw string literals show the exact output. In the last row the folder /show/"x" has a
// backslash put before each inner quote, so a quote inside a path can't be taken for the end of
// that path.
INSTANTIATE_TEST_SUITE_P(
    Rows, MediaDirsText,
    testing::Values(MediaDirsCase{"None", {}, "[]"},
                    MediaDirsCase{"One", {"/home/fpp/media/music"}, R"(["/home/fpp/media/music"])"},
                    MediaDirsCase{"FppsTwo",
                                  {"/home/fpp/media/music", "/home/fpp/media/videos"},
                                  R"(["/home/fpp/media/music", "/home/fpp/media/videos"])"},
                    MediaDirsCase{"BlanksKept", {"/home/me/My Show"}, R"(["/home/me/My Show"])"},
                    MediaDirsCase{"QuoteEscaped", {"/show/\"x\""}, R"(["/show/\"x\""])"}),
    [](const testing::TestParamInfo<MediaDirsCase>& info) { return std::string(info.param.name); });

// The configuration's heartbeat_interval_ms at every size its number rule
// takes (and a sign, which leaves it absent), through the real reader, the
// run's settings and the link's timers: the timers tick at once and then not
// again before their period, never in the past; a period longer than the
// clock can count makes the next tick "never" (a wrapped one was due on every
// turn and froze the run at start).
class ConfiguredHeartbeatNumbers : public ::testing::TestWithParam<test_support::OutsideNumber> {};

// Builds the configuration as text so that the real number rule decides what is accepted. A
// negative number leaves the setting absent, hence the default of 10000.
TEST_P(ConfiguredHeartbeatNumbers, LinkTimersNeverTickBeforeTheirPeriod) {
  using namespace std::chrono_literals;
  const test_support::OutsideNumber& n = GetParam();
  const auto conf = config::parse_config("[v2]\nheartbeat_interval_ms = " + n.text + "\n");
  ASSERT_TRUE(conf.has_value());
  const RunSettings s = default_service_endpoints(*conf, PlayerKind::Xschedule);
  EXPECT_EQ(s.heartbeat_interval_ms, n.negative ? 10000u : n.value);
  core::VirtualTime time;
  boost::asio::io_context io;
  uplink::InboundSessionState session(time, uplink::effective_heartbeat_ms(s.heartbeat_interval_ms));
  const core::SteadyTime start = time.steady_now();
  // The first poll ticks at once and the second finds nothing due, so a new session sends one
  // heartbeat and then waits for its period.
  EXPECT_EQ(session.heartbeat_timer.poll_tick(), start);
  EXPECT_EQ(session.heartbeat_timer.poll_tick(), std::nullopt);
  // Holds for every row, the smallest numbers included, so effective_heartbeat_ms must not pass on
  // a period below 500 ms.
  EXPECT_GE(session.heartbeat_timer.next_due(), start + 500ms);
  // One year is 31,536,000,000 ms. The last branch below expects a tick after it, so it holds only
  // for rows whose effective period is no longer than that.
  time.advance(io, 24h * 365);
  const core::SteadyTime later = time.steady_now();
  const std::optional<core::SteadyTime> tick = session.heartbeat_timer.poll_tick();
  // The largest signed 64-bit number, 9,223,372,036,854,775,807, counted in nanoseconds is
  // 9,223,372,036,854 whole milliseconds. One millisecond more no longer fits, so such a period
  // must end as "never" and not wrap round to a time in the past.
  if (n.value > 9'223'372'036'854 && !n.negative) {
    EXPECT_EQ(tick, std::nullopt);
    EXPECT_TRUE(core::is_never(session.heartbeat_timer.next_due()));
  } else {
    // However many periods passed during the year, the poll gives one tick stamped with the
    // present, and the next one lies ahead. Missed ticks are not made up one by one.
    EXPECT_EQ(tick, later);
    EXPECT_GT(session.heartbeat_timer.next_due(), later);
  }
}

INSTANTIATE_TEST_SUITE_P(RunSettings, ConfiguredHeartbeatNumbers,
                         ::testing::ValuesIn(test_support::outside_numbers(86'400'000, true)),
                         [](const auto& info) { return test_support::outside_number_name(info); });

}  // namespace
}  // namespace lw::app
