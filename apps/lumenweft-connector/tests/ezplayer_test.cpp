/*
 * Checks the decisions and readers behind following EZPlayer: judging its MultiSync settings,
 * reading its songs and playing status, finding its web port, and spacing retries. Inputs are JSON
 * text or small files in a temporary folder, and the current time, the host's addresses and the
 * process check are passed in, so no EZPlayer has to run. Most groups are tables whose row is
 * named by its first field, with one test body judging every row of its table.
 */
#include "lw/app/ezplayer.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "fake_ezplayer.hpp"
#include "lw/log/capture.hpp"
#include "lw/test_support/temp_dir.hpp"
#include "lw/wire/parse.hpp"
#include "lw/wire/write.hpp"
#include "runtime_fixture.hpp"

namespace ezplayer_test {

using lw::app::MultisyncCheck;
using lw::app::MultisyncProblem;
using lw::app::MultisyncReaches;
using lw::app::MultisyncTurnOn;
using lw::multisync::FollowerReport;
using lw::multisync::FollowerState;
using namespace std::chrono_literals;

// A parse failure marks the test failed but does not stop it; the caller goes on with a default
// value, and the offending text is in the failure message.
lw::wire::Value json(std::string_view text) {
  auto parsed = lw::wire::parse(text, {.max_bytes = 1 << 20, .max_elements = 100000});
  EXPECT_TRUE(parsed.has_value()) << text;
  return parsed ? *parsed : lw::wire::Value();
}

lw::multisync::Ipv4Set ez_addresses() {
  return {boost::asio::ip::make_address_v4("127.0.0.1"), boost::asio::ip::make_address_v4("10.0.0.5")};
}

// ---- MultiSync check

struct CheckCase {
  // Becomes part of the test's name, so it must be unique in its table and hold only letters,
  // digits and underscores, as GoogleTest requires.
  const char* name;
  std::optional<std::string> settings;  // nullopt: missing
  std::uint16_t listen_port;
  std::string expected;  // "reaches", "problem:<text>", or the body to send
};

class MultisyncCheckTable : public testing::TestWithParam<CheckCase> {};

// The check answers with one of three types: the settings already reach the listener, they hold a
// problem to tell the user, or they can be changed by sending new settings. The body folds all
// three into one string so that a row needs just one expected column.
TEST_P(MultisyncCheckTable, Judges) {
  const auto& row = GetParam();
  std::optional<lw::wire::Value> settings;
  // An empty optional stays empty and is passed as a null pointer below, which is how missing
  // settings differ from settings that are not an object.
  if (row.settings) settings = json(*row.settings);
  const MultisyncCheck check =
      lw::app::check_ezplayer_multisync(settings ? &*settings : nullptr, row.listen_port, ez_addresses());
  std::string got;
  if (std::holds_alternative<MultisyncReaches>(check)) got = "reaches";
  if (auto* p = std::get_if<MultisyncProblem>(&check)) got = "problem:" + p->text;
  // The body is compared as exact text, which also pins its sorted keys: a row with "port" before
  // "b" comes out with "b" first.
  if (auto* t = std::get_if<MultisyncTurnOn>(&check)) got = lw::app::multisync_request_body(t->settings);
  EXPECT_EQ(got, row.expected);
}

INSTANTIATE_TEST_SUITE_P(
    Settings, MultisyncCheckTable,
    testing::Values(
        CheckCase{"LoopbackRemote", R"({"enabled":true,"remotes":["127.0.0.1:32320"]})", 32320, "reaches"},
        CheckCase{"LocalhostTakesEzPort", R"({"enabled":true,"port":32320,"remotes":["localhost"]})", 32320,
                  "reaches"},
        CheckCase{"RemoteOnOtherPortGetsTarget", R"({"enabled":true,"port":5000,"remotes":["127.0.0.1"],"z":1.5})",
                  32320, R"({"enabled":true,"port":5000,"remotes":["127.0.0.1","127.0.0.1:32320"],"z":1.5})"},
        CheckCase{"OwnInterfaceAddress", R"({"enabled":true,"remotes":["10.0.0.5:32320"]})", 32320, "reaches"},
        CheckCase{"HostNameNotResolved", R"({"enabled":true,"remotes":["myhost:32320"]})", 32320,
                  R"({"enabled":true,"remotes":["myhost:32320","127.0.0.1:32320"]})"},
        CheckCase{"DefaultMulticast", R"({"enabled":true,"port":32320})", 32320, "reaches"},
        CheckCase{"OtherGroup", R"({"enabled":true,"multicastAddress":"239.1.1.1"})", 32320,
                  "problem:EZPlayer's MultiSync sends multicast to 239.1.1.1:32320, and Lumenweft listens on "
                  "239.70.80.80:32320"},
        CheckCase{"MulticastOtherPort", R"({"enabled":true,"port":4000})", 32320,
                  "problem:EZPlayer's MultiSync sends multicast to 239.70.80.80:4000, and Lumenweft listens on "
                  "239.70.80.80:32320"},
        CheckCase{"DisabledMixedRemotes",
                  R"({"enabled":false,"remotes":[" 10.0.0.6:32320 ",7,""],"port":32320,"b":{"y":1,"x":[2,-3]}})",
                  32320, R"({"b":{"x":[2,-3],"y":1},"enabled":true,"port":32320,"remotes":["10.0.0.6:32320","127.0.0.1:32320"]})"},
        CheckCase{"DisabledRemoteOnThisHost", R"({"enabled":false,"remotes":[" 10.0.0.5:32320 "]})", 32320,
                  R"({"enabled":true,"remotes":["10.0.0.5:32320"]})"},
        CheckCase{"Missing", std::nullopt, 32320, R"({"enabled":true,"remotes":["127.0.0.1:32320"]})"},
        CheckCase{"NotAnObject", "[1]", 4000, R"({"enabled":true,"remotes":["127.0.0.1:4000"]})"},
        CheckCase{"EnabledAsTextIsOff", R"({"enabled":"yes","remotes":["127.0.0.1:32320"],"port":65536})", 32320,
                  R"({"enabled":true,"port":65536,"remotes":["127.0.0.1:32320"]})"}),
    [](const auto& info) { return info.param.name; });

struct RemoteCase {
  const char* name;
  std::string remote;
  bool reaches;
};

class RemoteTable : public testing::TestWithParam<RemoteCase> {};

// The fallback port and the listen port are both 32320, so a remote without a port of its own is
// judged by its address alone.
TEST_P(RemoteTable, Reaches) {
  EXPECT_EQ(lw::app::multisync_remote_reaches(GetParam().remote, 32320, 32320, ez_addresses()), GetParam().reaches);
}

// 99999 does not fit a port, so the fallback 32320 applies and the remote still reaches. An IPv6
// address needs brackets to carry a port: "::1:32320" is read whole as one address, which is not
// loopback, while "[::1]:32320" is loopback with a port. "LOCALHOST" shows that the case of the
// name does not matter.
INSTANTIATE_TEST_SUITE_P(
    Remotes, RemoteTable,
    testing::Values(RemoteCase{"LoopbackRange", "127.8.0.1", true}, RemoteCase{"UpperLocalhost", "LOCALHOST:32320", true},
                    RemoteCase{"OtherPort", "127.0.0.1:32321", false},
                    RemoteCase{"PortTooLargeFallsBack", "127.0.0.1:99999", true},
                    RemoteCase{"OtherHost", "10.9.9.9", false}, RemoteCase{"Ipv6Loopback", "::1", true},
                    RemoteCase{"BracketedIpv6WithPort", "[::1]:32320", true},
                    RemoteCase{"BracketedIpv6OtherPort", "[::1]:5000", false},
                    RemoteCase{"BareIpv6LastGroupIsNoPort", "::1:32320", false},
                    RemoteCase{"HostName", "show-pc", false}),
    [](const auto& info) { return info.param.name; });

// ---- snapshot readers

TEST(Songs, LaterIdWinsAndIncompleteEntriesAreSkipped) {
  // Id "a" appears twice and the later file wins. Paths are cut to the last part at either kind of
  // slash. Four entries are dropped: one without files, one without an id, one whose id is a
  // number, and one whose path "/" leaves no file name.
  const lw::wire::Value sequences = json(R"([
    {"id":"a","files":{"audio":"C:\\Music\\one.mp3"}},
    {"id":"b","files":{"audio":"/music/two.mp3"}},
    {"id":"a","files":{"audio":"three.mp3"}},
    {"id":"c"}, {"files":{"audio":"x.mp3"}}, {"id":7,"files":{"audio":"y.mp3"}}, {"id":"d","files":{"audio":"/"}}])");
  const lw::app::EzplayerSongMap songs = lw::app::read_ezplayer_songs(&sequences);
  EXPECT_EQ(songs, (lw::app::EzplayerSongMap{{"a", "three.mp3"}, {"b", "two.mp3"}}));
  // An object where the list should be gives an empty map and no failure.
  const lw::wire::Value object = json("{}");
  EXPECT_TRUE(lw::app::read_ezplayer_songs(&object).empty());
}

struct NowPlayingCase {
  const char* name;
  std::string status;
  std::optional<FollowerState> state;  // nullopt: no report
  // Expected `audio_ms` of the sample; nullopt when the status carries none, which still leaves a
  // valid report.
  std::optional<double> position;
  std::optional<std::string> file;
  // How far before `now` the report must be dated.
  std::chrono::milliseconds age;
};

class NowPlayingTable : public testing::TestWithParam<NowPlayingCase> {};

// The reader gets two clocks: 100000.0 is the present in the same milliseconds as EZPlayer's
// timestamps, and `now` is the steady time it stands for. A sample's age is taken on the first and
// subtracted from the second.
TEST_P(NowPlayingTable, Reads) {
  const auto& row = GetParam();
  const lw::app::EzplayerSongMap songs{{"s1", "song.mp3"}};
  const auto now = lw::core::SteadyTime(1000s);
  const auto report = lw::app::read_ezplayer_now_playing(json(row.status), songs, 100000.0, now);
  // Has to be an ASSERT: past this line both optionals are read without a further check of the
  // row.
  ASSERT_EQ(report.has_value(), row.state.has_value());
  if (!report) return;
  EXPECT_EQ(report->state, *row.state);
  EXPECT_EQ(report->position_ms, row.position);
  EXPECT_EQ(report->file, row.file);
  EXPECT_FALSE(report->audio_only);
  EXPECT_EQ(report->observed_at, now - row.age);
}

// Ages follow from 100000: a sample at 99750 is 250 ms old, and `reported_time` 99000 gives 1000
// ms when there is no `sampled_at`. A sample from the future counts as 0 ms old, and one of 10000
// ms is held at 5000. An unknown song id still yields a report, just without a file. Status words
// are matched with their case, so "playing" gives no report, and "Suppressed" counts as playing.
INSTANTIATE_TEST_SUITE_P(
    Statuses, NowPlayingTable,
    testing::Values(
        NowPlayingCase{"Suppressed", R"({"status":"Suppressed"})", FollowerState::Playing, std::nullopt, std::nullopt,
                       0ms},
        NowPlayingCase{"PlayingWithSample",
                       R"({"status":"Playing","now_playing":{"sequence_id":"s1"},"position":{"audio_ms":1500,"sampled_at":99750}})",
                       FollowerState::Playing, 1500.0, "song.mp3", 250ms},
        NowPlayingCase{"ReportedTimeWithoutSampledAt",
                       R"({"status":"Paused","position":{"audio_ms":1000},"reported_time":99000})",
                       FollowerState::Paused, 1000.0, std::nullopt, 1000ms},
        NowPlayingCase{"FutureSample", R"({"status":"Stopped","position":{"sampled_at":200000}})",
                       FollowerState::Stopped, std::nullopt, std::nullopt, 0ms},
        NowPlayingCase{"OldSampleClamped", R"({"status":"Playing","reported_time":90000})", FollowerState::Playing,
                       std::nullopt, std::nullopt, 5000ms},
        NowPlayingCase{"UnknownSong", R"({"status":"Playing","now_playing":{"sequence_id":"zz"}})",
                       FollowerState::Playing, std::nullopt, std::nullopt, 0ms},
        NowPlayingCase{"LowerCaseStatus", R"({"status":"playing"})", std::nullopt, std::nullopt, std::nullopt, 0ms},
        NowPlayingCase{"NoStatus", R"({"position":{"audio_ms":5}})", std::nullopt, std::nullopt, std::nullopt,
                       0ms}),
    [](const auto& info) { return info.param.name; });

// ---- EZPlayer's files

void write_file(const std::filesystem::path& path, std::string_view text) { std::ofstream(path) << text; }

// Grows the inputs step by step, from nothing at all to two lock files and a config, and checks
// the whole port list each time.
TEST(CandidatePorts, FromLockFilesConfigAndFallback) {
  lw::test_support::TempDir root;
  const auto settings = root.path() / "settings";
  const auto override_show = root.path() / "override";
  const auto open_show = root.path() / "open";
  for (const auto& dir : {settings, override_show, open_show}) std::filesystem::create_directory(dir);
  // Stands in for the process check, so the result does not depend on what runs on the machine:
  // pid 42 lives, all others are dead.
  const lw::app::ProcessAlive alive = [](std::uint64_t pid) { return pid == 42; };

  // With no folder known, the list is not empty: it falls back to 3000.
  EXPECT_EQ(lw::app::read_ezplayer_config(std::nullopt, std::nullopt, alive), std::vector<std::uint16_t>{3000});
  EXPECT_EQ(lw::app::read_ezplayer_config(std::nullopt, settings, alive), std::vector<std::uint16_t>{3000});
  // Broken JSON is treated like a missing config, not as an error.
  write_file(settings / "config.json", "{not json");
  EXPECT_EQ(lw::app::read_ezplayer_config(std::nullopt, settings, alive), std::vector<std::uint16_t>{3000});
  // Port 80 is not taken from the config, although the lock table below accepts 80 from a lock
  // file.
  write_file(settings / "config.json", R"({"webPort":80})");
  EXPECT_EQ(lw::app::read_ezplayer_config(std::nullopt, settings, alive), std::vector<std::uint16_t>{3000});

  write_file(override_show / ".ezplayer-folder.lock", R"({"pid":42,"webPort":8080})");
  // The same port as in the other lock file, so a list that did not remove duplicates would show
  // 8080 twice.
  write_file(open_show / ".ezplayer-folder.lock", R"({"pid":42,"webPort":8080})");
  // Two byte order marks precede the JSON; 9090 in the expected list proves that the config was
  // still read.
  write_file(settings / "config.json",
             "\xEF\xBB\xBF\xEF\xBB\xBF{\"showFolder\":\" " + open_show.string() + " \",\"webPort\":9090}");
  // The order matters to whoever tries the ports in turn: the lock file's 8080, then the config's
  // 9090, then the fallback 3000.
  EXPECT_EQ(lw::app::read_ezplayer_config(override_show, settings, alive),
            (std::vector<std::uint16_t>{8080, 9090, 3000}));
}

struct LockCase {
  const char* name;
  std::string text;
  std::optional<std::uint16_t> port;
};

class LockTable : public testing::TestWithParam<LockCase> {};

// Reads one lock file by itself, with the same rule that only pid 42 is alive.
TEST_P(LockTable, Reads) {
  lw::test_support::TempDir show;
  write_file(show.path() / ".ezplayer-folder.lock", GetParam().text);
  const lw::app::ProcessAlive alive = [](std::uint64_t pid) { return pid == 42; };
  EXPECT_EQ(lw::app::read_ezplayer_folder_lock(show.path(), alive), GetParam().port);
}

// A pid is checked only when it is an integer: 43 is dead and hides the port, but the text "43" or
// no pid at all lets the port through. 4294967296 is 2^32, one more than 32 bits hold, and gives
// no port. Unlike the config, a lock file with a byte order mark is not read.
INSTANTIATE_TEST_SUITE_P(
    Locks, LockTable,
    testing::Values(LockCase{"LivePort80", R"({"pid":42,"webPort":80})", 80},
                    LockCase{"DeadProcess", R"({"pid":43,"webPort":8080})", std::nullopt},
                    LockCase{"NoPidIsTrusted", R"({"webPort":8080})", 8080},
                    LockCase{"PidNotAnIntegerIsNotChecked", R"({"pid":"43","webPort":8080})", 8080},
                    LockCase{"PidTooLarge", R"({"pid":4294967296,"webPort":8080})", std::nullopt},
                    LockCase{"PortZero", R"({"webPort":0})", std::nullopt},
                    LockCase{"ByteOrderMark", "\xEF\xBB\xBF{\"webPort\":8080}", std::nullopt}),
    [](const auto& info) { return info.param.name; });

// Starting from 2 s the waits double until 32 would pass the cap; from then on they stay at 30.
TEST(Backoff, DoublesUpToTheCap) {
  std::vector<std::int64_t> waits;
  std::chrono::nanoseconds delay = 2s;
  for (int i = 0; i < 6; ++i) {
    // Recorded before the next delay is computed, so the list starts with the initial 2 s itself.
    waits.push_back(std::chrono::duration_cast<std::chrono::seconds>(delay).count());
    delay = lw::app::next_ezplayer_backoff(delay, 30s);
  }
  EXPECT_EQ(waits, (std::vector<std::int64_t>{2, 4, 8, 16, 30, 30}));
}

}  // namespace ezplayer_test
