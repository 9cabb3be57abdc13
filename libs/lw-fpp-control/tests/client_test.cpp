#include "lw/fpp/client.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fpp_test_support.hpp"
#include "lw/fakes/fppd.hpp"
#include "lw/net/testing/fake_http_client.hpp"
#include "lw/wire/write.hpp"

namespace lw::fpp {
namespace {

using namespace std::chrono_literals;
using fakes::Answer;
using net::testing::FakeAnswer;
using net::testing::FakeHttpClient;
using testing::run_real;
using testing::run_virtual;

const std::string kFixtures = LW_FIXTURES_DIR "/fpp-9.5.3/api";

// ---- Against a fake fppd on loopback serving a real fppd's answers.

class FppClientAgainstFakeFppd : public ::testing::Test {
 protected:
  fakes::FakeFppd fppd{kFixtures};
  boost::asio::io_context io;
  FppClientPtr client = build_fpp_client(fppd.base_url() + "/");

  template <class T>
  T run(boost::asio::awaitable<T> body) {
    return run_real(io, std::move(body));
  }
};

TEST_F(FppClientAgainstFakeFppd, ReadsTheCapturedAnswersOfFpp953) {
  auto info = run(read_fpp_system_info(client));
  ASSERT_TRUE(info.has_value()) << info.error().text();
  EXPECT_EQ(info->version, "9.5.3");
  EXPECT_FALSE(info->major_version.has_value());

  auto commands = run(read_fpp_commands(client));
  ASSERT_TRUE(commands.has_value()) << commands.error().text();
  EXPECT_EQ(commands->size(), 48u);
  EXPECT_EQ(commands->front().name, "All Lights Off");
  EXPECT_EQ(commands->front().description, "Turn all lights off.");

  auto playlists = run(read_fpp_playlists(client));
  ASSERT_TRUE(playlists.has_value()) << playlists.error().text();
  EXPECT_EQ(*playlists, (std::vector<std::string>{"second", "test"}));

  auto playlist = run(read_fpp_playlist(client, "test"));
  ASSERT_TRUE(playlist.has_value()) << playlist.error().text();
  EXPECT_EQ(playlist->name, "test");
  EXPECT_EQ(playlist->version, 4);
  ASSERT_EQ(playlist->main_playlist.size(), 1u);
  EXPECT_EQ(playlist->main_playlist[0].type, "sequence");
  EXPECT_EQ(playlist->main_playlist[0].enabled, 1);
  EXPECT_EQ(playlist->main_playlist[0].sequence_name, "test.fseq");
  EXPECT_TRUE(playlist->lead_in.empty());

  auto schedule = run(read_fpp_schedule(client));
  ASSERT_TRUE(schedule.has_value()) << schedule.error().text();
  EXPECT_TRUE(schedule->empty());

  auto idle = run(read_fpp_playlist_config(client));
  ASSERT_TRUE(idle.has_value()) << idle.error().text();
  EXPECT_TRUE(idle->playlist.main_playlist.empty());

  fppd.set("GET", "/fppd/playlist/config", fppd.fixture("playlist-config-playing"));
  auto playing = run(read_fpp_playlist_config(client));
  ASSERT_TRUE(playing.has_value()) << playing.error().text();
  EXPECT_EQ(playing->playlist.name, "test");
  EXPECT_EQ(playing->repeat, 0);
  EXPECT_EQ(playing->random, 0);
  ASSERT_EQ(playing->playlist.main_playlist.size(), 1u);
  EXPECT_EQ(playing->playlist.main_playlist[0].sequence_name, "test.fseq");

  auto platform = run(read_fpp_platform_info(client, kFppStatusTimeout));
  ASSERT_TRUE(platform.has_value()) << platform.error().text();
  EXPECT_EQ(platform->find("Platform")->as_string(), "Docker");
  EXPECT_EQ(platform->find("Utilization"), nullptr);  // the simple form
}

TEST_F(FppClientAgainstFakeFppd, StatusAnswersGiveWhatIsPlaying) {
  struct Case {
    const char* fixture;
    FppNowPlaying expected;
  };
  const Case cases[] = {
      {"status-idle", {"idle", "", "", 0, 0, 0}},
      {"status-playing", {"playing", "test.fseq", "test", 1, 1, 7, 3000}},
      {"status-after-insert", {"playing", "test.fseq", "test", 1, 1, 5, 4125}},
      {"status-second", {"playing", "test.fseq", "second", 1, 1, 1, 8150}},
      {"status-end", {"idle", "", "", 0, 0, 0}},
  };
  for (const Case& c : cases) {
    fppd.set("GET", "/fppd/status", fppd.fixture(c.fixture));
    auto status = run(read_fppd_status(client, kFppStatusTimeout));
    ASSERT_TRUE(status.has_value()) << c.fixture << ": " << status.error().text();
    EXPECT_EQ(parse_fppd_status(*status), c.expected) << c.fixture;
  }
}

TEST_F(FppClientAgainstFakeFppd, ReusesOneConnectionForManyRequests) {
  for (int i = 0; i < 5; ++i) {
    auto status = run(read_fppd_status(client, kFppStatusTimeout));
    ASSERT_TRUE(status.has_value()) << status.error().text();
  }
  EXPECT_EQ(fppd.server().connection_count(), 1u);
}

TEST_F(FppClientAgainstFakeFppd, BaseWithTrailingSlashesAsksWithoutADoubledSlash) {
  auto status = run(read_fppd_status(client));
  ASSERT_TRUE(status.has_value()) << status.error().text();
  EXPECT_EQ(fppd.server().requests().back().target, "/api/fppd/status");
}

TEST_F(FppClientAgainstFakeFppd, PostsACommandAsJsonAndReturnsThePlainTextAnswer) {
  auto answer = run(post_fpp_command(client, FppCommandRequest{"Insert Playlist After Current", {"test", "1", "1"}}));
  ASSERT_TRUE(answer.has_value()) << answer.error().text();
  EXPECT_EQ(*answer, "Playlist Starting");
  const fakes::Request sent = fppd.server().requests().back();
  EXPECT_EQ(sent.method, "POST");
  EXPECT_EQ(sent.target, "/api/command");
  EXPECT_EQ(sent.header("Content-Type"), "application/json");
  EXPECT_EQ(sent.body, R"({"command":"Insert Playlist After Current","args":["test","1","1"]})");
}

TEST_F(FppClientAgainstFakeFppd, CommandRefusedByStatusNamesTheCommandPath) {
  fppd.fault("POST", "/command", Answer{.status = 500, .body = "boom"});
  auto answer = run(post_fpp_command(client, FppCommandRequest{"Start Playlist", {"test"}}));
  ASSERT_FALSE(answer.has_value());
  EXPECT_EQ(answer.error().text(), "fppd returned 500 for /command");
  EXPECT_FALSE(answer.error().never_sent());
}

TEST_F(FppClientAgainstFakeFppd, Fpp953HasNoStockPendingPlaylist) {
  PendingPlaylistProbe probe = run(probe_pending_playlist(client));
  EXPECT_EQ(probe, (PendingPlaylistProbe{false, false}));
  EXPECT_EQ(fppd.count("GET", "/playlists/pending"), 1u);
  EXPECT_EQ(fppd.count("OPTIONS", "/playlists/pending"), 0u);
}

TEST_F(FppClientAgainstFakeFppd, PendingPlaylistWithDeleteInA405Allow) {
  fppd.set("GET", "/playlists/pending", Answer{.body = "[]"});
  fppd.set("OPTIONS", "/playlists/pending", Answer{.status = 405, .headers = {{"Allow", "GET, POST, DELETE"}}});
  EXPECT_EQ(run(probe_pending_playlist(client)), (PendingPlaylistProbe{true, true}));
  fppd.set("OPTIONS", "/playlists/pending", Answer{.status = 200});
  EXPECT_EQ(run(probe_pending_playlist(client)), (PendingPlaylistProbe{true, false}));
  fppd.set("GET", "/playlists/pending", Answer{.body = "not json"});
  EXPECT_EQ(run(probe_pending_playlist(client)), (PendingPlaylistProbe{false, false}));
}

struct SettingCase {
  const char* name;
  std::string body;
  std::optional<std::string> expected;
  bool fails = false;
};
void PrintTo(const SettingCase& c, std::ostream* os) { *os << c.name; }

class FppSetting : public FppClientAgainstFakeFppd, public ::testing::WithParamInterface<SettingCase> {};

TEST_P(FppSetting, ValueMapsToText) {
  fppd.set("GET", "/settings/X", Answer{.body = GetParam().body});
  auto value = run(read_fpp_setting(client, "X", kFppStatusTimeout));
  if (GetParam().fails) {
    ASSERT_FALSE(value.has_value());
    ASSERT_NE(value.error().json(), nullptr);
    EXPECT_FALSE(value.error().is_transient());
    return;
  }
  ASSERT_TRUE(value.has_value()) << value.error().text();
  EXPECT_EQ(*value, GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Values, FppSetting,
    ::testing::Values(SettingCase{"True", R"({"value":true})", "1"}, SettingCase{"False", R"({"value":false})", "0"},
                      SettingCase{"Number", R"({"value":3})", "3"}, SettingCase{"Text", R"({"value":"abc"})", "abc"},
                      SettingCase{"Null", R"({"value":null})", std::nullopt},
                      SettingCase{"Missing", R"({"name":"X"})", std::nullopt},
                      SettingCase{"ObjectValue", R"({"value":{}})", std::nullopt},
                      SettingCase{"EmptyObjectAndNewline", "{}\n", std::nullopt},
                      SettingCase{"ArrayAnswer", "[]", std::nullopt, true},
                      SettingCase{"TrailingText", "{} x", std::nullopt, true}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(FppClientAgainstFakeFppd, SettingsFromFpp953) {
  auto host = run(read_fpp_setting(client, "HostName"));
  ASSERT_TRUE(host.has_value()) << host.error().text();
  EXPECT_EQ(*host, std::optional<std::string>("fpptest"));
  auto multisync = run(read_fpp_setting(client, "MultiSyncEnabled"));
  ASSERT_TRUE(multisync.has_value()) << multisync.error().text();
  EXPECT_EQ(*multisync, std::optional<std::string>("1"));
  fppd.set("GET", "/settings/Nope", fppd.fixture("settings-missing"));
  auto missing = run(read_fpp_setting(client, "Nope"));
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().text().rfind("fppd returned unparseable JSON for /settings/Nope: ", 0), 0u)
      << missing.error().text();
}

TEST_F(FppClientAgainstFakeFppd, SettingNameIsPercentEncodedInThePath) {
  (void)run(read_fpp_setting(client, "a b/é"));
  EXPECT_EQ(fppd.server().requests().back().target, "/api/settings/a%20b%2F%C3%A9");
}

TEST_F(FppClientAgainstFakeFppd, FailureKinds) {
  fppd.fault("GET", "/fppd/status", Answer{.status = 503, .body = "fppd's own words"});
  auto unavailable = run(read_fppd_status(client));
  ASSERT_FALSE(unavailable.has_value());
  EXPECT_EQ(unavailable.error().text(), "fppd returned 503 for /fppd/status");
  EXPECT_TRUE(unavailable.error().is_transient());

  auto missing = run(read_fpp_playlist(client, "none"));
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().text(), "fppd returned 404 for /playlist/none");
  EXPECT_FALSE(missing.error().is_transient());

  fppd.fault("GET", "/fppd/status", Answer{.body = "[1]"});
  auto not_object = run(read_fppd_status(client));
  ASSERT_FALSE(not_object.has_value());
  EXPECT_NE(not_object.error().json(), nullptr);
  EXPECT_FALSE(not_object.error().is_transient());
}

TEST(FppClientRefused, ConnectionRefusedIsTransientAndSurelyNeverSent) {
  std::string base;
  {
    fakes::Server gone;
    base = gone.url("/api");
  }  // the port is closed now
  boost::asio::io_context io;
  auto client = build_fpp_client(base);
  auto answer = run_real(io, post_fpp_command(client, FppCommandRequest{"Start Playlist", {"x"}}));
  ASSERT_FALSE(answer.has_value());
  EXPECT_TRUE(answer.error().is_transient());
  EXPECT_TRUE(answer.error().never_sent());
  EXPECT_EQ(answer.error().text().rfind("fppd request failed: ", 0), 0u);
}

// ---- Time-outs, on virtual time with the scripted HTTP client.

class FppClientTimeouts : public ::testing::Test {
 protected:
  core::VirtualTime time;
  boost::asio::io_context io;
  std::shared_ptr<FakeHttpClient> http = std::make_shared<FakeHttpClient>(time);
  FppClientPtr client = make_fpp_client("http://user:secret@127.0.0.1/api//", http, time);
};

TEST_F(FppClientTimeouts, BaseIsLoggedWithoutUserInfo) {
  EXPECT_EQ(client->base(), "http://user:secret@127.0.0.1/api");
  EXPECT_EQ(client->base_for_log().find("secret"), std::string::npos);
  EXPECT_EQ(client->base_for_log().find("user"), std::string::npos);
}

TEST_F(FppClientTimeouts, PerRequestTimeOutEndsTheReadAsARequestFailure) {
  http->script("GET", "/api/fppd/status", FakeAnswer::hanging());
  EXPECT_FALSE(run_virtual(io, time, read_fppd_status(client, kFppStatusTimeout), 2999ms).has_value());
  http->script("GET", "/api/fppd/status", FakeAnswer::hanging());
  auto result = run_virtual(io, time, read_fppd_status(client, kFppStatusTimeout), 3s);
  ASSERT_TRUE(result.has_value());
  ASSERT_FALSE(result->has_value());
  EXPECT_TRUE(result->error().timed_out());
  EXPECT_TRUE(result->error().is_transient());
}

TEST_F(FppClientTimeouts, WholeRequestTimeOutIsTenSeconds) {
  http->script("GET", "/api/commands", FakeAnswer::ok(200, "[]").after(10s + 1ms));
  auto result = run_virtual(io, time, read_fpp_commands(client), 10s);
  ASSERT_TRUE(result.has_value());
  ASSERT_FALSE(result->has_value());
  EXPECT_TRUE(result->error().timed_out());
}

TEST_F(FppClientTimeouts, CommandTimesOutAfterTwoSecondsAndIsNeverRepeated) {
  http->script("POST", "/api/command", FakeAnswer::hanging());
  http->script("POST", "/api/command", FakeAnswer::ok(200, "Playlist Starting"));
  auto result = run_virtual(io, time, post_fpp_command(client, FppCommandRequest{"Start Playlist", {"x"}}), 2s);
  ASSERT_TRUE(result.has_value());
  ASSERT_FALSE(result->has_value());
  EXPECT_TRUE(result->error().timed_out());
  EXPECT_FALSE(result->error().never_sent());  // fppd may have carried it out
  time.advance(io, 30s);
  EXPECT_EQ(http->request_count(), 1u);
  EXPECT_EQ(http->requests()[0].url, "http://user:secret@127.0.0.1/api/command");
}

TEST_F(FppClientTimeouts, LostAnswerIsNotNeverSent) {
  http->script("POST", "/api/command", FakeAnswer::error(net::HttpErrorKind::transport, "connection reset"));
  auto result = run_virtual(io, time, post_fpp_command(client, FppCommandRequest{"Start Playlist", {}}), 0s);
  ASSERT_TRUE(result.has_value() && !result->has_value());
  EXPECT_FALSE(result->error().never_sent());
  EXPECT_EQ(result->error().text(), "fppd request failed: connection reset");
}

// ---- Pure parts.

TEST(FppPathSegment, EncodesAllButUnreservedBytes) {
  EXPECT_EQ(encode_path_segment("AZaz09-._~"), "AZaz09-._~");
  EXPECT_EQ(encode_path_segment("a b"), "a%20b");
  EXPECT_EQ(encode_path_segment("a/b"), "a%2Fb");
  EXPECT_EQ(encode_path_segment("é"), "%C3%A9");
  EXPECT_EQ(encode_path_segment(""), "");
}

TEST(FppBase, EveryTrailingSlashGoes) {
  EXPECT_EQ(trim_trailing_slashes("http://127.0.0.1/api"), "http://127.0.0.1/api");
  EXPECT_EQ(trim_trailing_slashes("http://127.0.0.1/api/"), "http://127.0.0.1/api");
  EXPECT_EQ(trim_trailing_slashes("http://127.0.0.1/api///"), "http://127.0.0.1/api");
  EXPECT_EQ(trim_trailing_slashes("///"), "");
}

struct AllowCase {
  const char* name;
  std::string value;
  bool deletes;
};
void PrintTo(const AllowCase& c, std::ostream* os) { *os << c.name; }
class AllowHeader : public ::testing::TestWithParam<AllowCase> {};
TEST_P(AllowHeader, ListsDelete) { EXPECT_EQ(allow_lists_delete(GetParam().value), GetParam().deletes); }
INSTANTIATE_TEST_SUITE_P(
    Values, AllowHeader,
    ::testing::Values(AllowCase{"Plain", "GET, POST, DELETE", true}, AllowCase{"LowerWithBlanks", " get , post ,  delete ", true},
                      AllowCase{"MixedCase", "Delete", true}, AllowCase{"Tabs", "GET,\tDELETE\t", true},
                      AllowCase{"DeleteAll", "GET, DELETE-ALL", false}, AllowCase{"Deleted", "DELETED", false},
                      AllowCase{"HighByte", "GET, DELETE, \xC3\xA9", false}, AllowCase{"Empty", "", false},
                      AllowCase{"ControlByte", "DELETE\x01", false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(FppCommandRequestJson, FieldsInOrder) {
  EXPECT_EQ(to_json(FppCommandRequest{"Start Playlist", {"a\"b"}}), R"({"command":"Start Playlist","args":["a\"b"]})");
  EXPECT_EQ(to_json(FppCommandRequest{"X", {}}), R"({"command":"X","args":[]})");
}

}  // namespace
}  // namespace lw::fpp
