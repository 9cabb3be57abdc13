/*
 * Checks how xSchedule's play state is read over its web API and turned into follower reports. The
 * first half tests the pieces without a network: the web port from the show file, the playing
 * status from an answer body, the report built from it, and the cache of audio-only steps with its
 * clock passed in. The second half runs the real follower task on a runtime thread against a fake
 * xSchedule server. There a test sets the server's answer, then waits for a report on the channel
 * or for a log message, since the task works concurrently with it.
 */
#include "lw/app/xschedule_status.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "fake_xschedule.hpp"
#include "lw/log/capture.hpp"
#include "lw/test_support/temp_dir.hpp"
#include "runtime_fixture.hpp"

namespace xschedule_status_test {

using lw::app::PlayingStatus;
using lw::app::XscheduleNotLoggedIn;
using lw::app::XschedulePlayState;
using lw::app::XscheduleStatus;
using lw::app::XscheduleUnrecognised;
using lw::multisync::FollowerReport;
using lw::multisync::FollowerState;
using namespace std::chrono_literals;

struct PortCase {
  const char* name;
  std::optional<std::string> file;  // nullopt: no file
  std::uint16_t port;
};

class WebPortTable : public testing::TestWithParam<PortCase> {};

// A row without a file leaves the show folder empty, which tests a missing show file and not an
// empty one.
TEST_P(WebPortTable, ReadsTheOptionsTag) {
  const auto& row = GetParam();
  lw::test_support::TempDir show;
  if (row.file) std::ofstream(show.path() / "xlights.xschedule") << *row.file;
  EXPECT_EQ(lw::app::read_xschedule_web_port(show.path()), row.port);
}

// A value that is absent, zero, not a number or above 65535 falls back to port 80. The attribute
// counts only inside the Options tag and as a whole name: XWebServerPort and a WebServerPort on
// another tag are both passed over.
INSTANTIATE_TEST_SUITE_P(
    Files, WebPortTable,
    testing::Values(PortCase{"Set", R"(<xSchedule><Options A="1" WebServerPort="8080" B="2"/></xSchedule>)", 8080},
                    PortCase{"PlusSign", R"(<Options WebServerPort="+8081">)", 8081},
                    PortCase{"Missing", R"(<Options WWWRoot="x"/>)", 80},
                    PortCase{"Zero", R"(<Options WebServerPort="0"/>)", 80},
                    PortCase{"Text", R"(<Options WebServerPort="web"/>)", 80},
                    PortCase{"TooLarge", R"(<Options WebServerPort="65536"/>)", 80},
                    PortCase{"NoBlankBefore", R"(<Options XWebServerPort="8080"/>)", 80},
                    PortCase{"OutsideTheTag", R"(<Options A="1"/><X WebServerPort="8080"/>)", 80},
                    PortCase{"NoOptions", R"(<xSchedule/>)", 80},
                    PortCase{"NoFile", std::nullopt, 80}),
    [](const auto& info) { return info.param.name; });

TEST(WebPort, NoShowFolderIs80) { EXPECT_EQ(lw::app::read_xschedule_web_port(std::nullopt), 80); }

struct AnswerCase {
  const char* name;
  std::string body;
  PlayingStatus status;
};

class AnswerTable : public testing::TestWithParam<AnswerCase> {};

TEST_P(AnswerTable, Reads) { EXPECT_EQ(lw::app::read_xschedule_playing_status(GetParam().body), GetParam().status); }

// A position that is missing, not a string or not numeric loses just the position; the play state
// is kept. Idle drops its position even when one is sent. "not logged in" wins over a status in
// the same answer, and the status is case-sensitive. The Fallback rows are not valid JSON, the
// first because of its stray \x01, so their fields are found by scanning the raw text.
INSTANTIATE_TEST_SUITE_P(
    Answers, AnswerTable,
    testing::Values(
        AnswerCase{"Idle", R"({"status":"idle","positionms":"5"})", XscheduleStatus{}},
        AnswerCase{"PausedWithPosition", R"({"status":"paused","positionms":"12345","playlist":"Main","step":"S1"})",
                   XscheduleStatus{XschedulePlayState::Paused, 12345.0, "Main", "S1"}},
        AnswerCase{"PositionMissing", R"({"status":"playing"})",
                   XscheduleStatus{XschedulePlayState::Playing, std::nullopt, std::nullopt, std::nullopt}},
        AnswerCase{"PositionNotAString", R"({"status":"playing","positionms":12})",
                   XscheduleStatus{XschedulePlayState::Playing, std::nullopt, std::nullopt, std::nullopt}},
        AnswerCase{"PositionNotNumeric", R"({"status":"playing","positionms":"soon"})",
                   XscheduleStatus{XschedulePlayState::Playing, std::nullopt, std::nullopt, std::nullopt}},
        AnswerCase{"PositionTrimmed", R"({"status":"playing","positionms":" 250.5 "})",
                   XscheduleStatus{XschedulePlayState::Playing, 250.5, std::nullopt, std::nullopt}},
        AnswerCase{"CapitalPlaying", R"({"status":"Playing"})", XscheduleUnrecognised{}},
        AnswerCase{"NotLoggedIn", R"({"result":"not logged in","status":"playing"})", XscheduleNotLoggedIn{}},
        AnswerCase{"NoStatus", R"({"result":"ok"})", XscheduleUnrecognised{}},
        AnswerCase{"JsonArray", R"(["status","playing"])", XscheduleUnrecognised{}},
        AnswerCase{"FallbackScan", "{\"status\":\"paused\",\"positionms\":\"900\",\"trailing\":\x01",
                   XscheduleStatus{XschedulePlayState::Paused, 900.0, std::nullopt, std::nullopt}},
        AnswerCase{"FallbackNotLoggedIn", "junk \"result\":\"not logged in\" junk", XscheduleNotLoggedIn{}},
        AnswerCase{"ForeignPage", "<html><body>Hello</body></html>", XscheduleUnrecognised{}}),
    [](const auto& info) { return info.param.name; });

// This is a plain text scan, not a JSON parser. A backslash does not protect a quote, so the first
// value ends after "pa\". A blank after the colon or a missing closing quote gives nullopt, while
// an empty value is found and gives an empty string.
TEST(FindQuotedField, TakesTheRawTextUpToTheNextQuote) {
  EXPECT_EQ(lw::app::find_quoted_field(R"(x"status":"pa\"used")", "status"), "pa\\");
  EXPECT_EQ(lw::app::find_quoted_field(R"("status": "paused")", "status"), std::nullopt);
  EXPECT_EQ(lw::app::find_quoted_field(R"("status":"open)", "status"), std::nullopt);
  EXPECT_EQ(lw::app::find_quoted_field(R"("step":"")", "step"), "");
}

TEST(BuildStatus, AudioOnlyStepsCarryTheirFile) {
  lw::multisync::AudioOnlySteps steps;
  // The key is the pair of playlist name and step name, so a step called Intro in another playlist
  // would not match.
  steps[{"Main", "Intro"}] = "intro.mp3";
  const auto at = lw::core::SteadyTime(10s);
  const FollowerReport playing =
      lw::app::build_xschedule_status({XschedulePlayState::Playing, 10.0, "Main", "Intro"}, steps, at);
  EXPECT_EQ(playing.file, "intro.mp3");
  EXPECT_TRUE(playing.audio_only);
  EXPECT_EQ(playing.state, FollowerState::Playing);
  EXPECT_EQ(playing.position_ms, 10.0);
  EXPECT_EQ(playing.observed_at, at);
  const FollowerReport paused =
      lw::app::build_xschedule_status({XschedulePlayState::Paused, 10.0, "Main", "Intro"}, steps, at);
  EXPECT_EQ(paused.file, "intro.mp3");
  // Paused on the same step: the file is still named, but audio_only is set just while the step
  // plays.
  EXPECT_FALSE(paused.audio_only);
  const FollowerReport other =
      lw::app::build_xschedule_status({XschedulePlayState::Playing, 1.0, "Main", "Song"}, steps, at);
  EXPECT_EQ(other.file, std::nullopt);
  EXPECT_FALSE(other.audio_only);
  // A default status reads as stopped, the same value that the Idle answer gives.
  EXPECT_EQ(lw::app::build_xschedule_status({}, steps, at).state, FollowerState::Stopped);
}

// The path is a Windows one in a raw string; the cache keeps its last part, so the step maps to
// intro.mp3 on a system with other separators too.
constexpr const char* kAudioPlaylist =
    R"(<PlayList Name="Main"><PlayListStep Name="Intro"><PLIAudio AudioFile="C:\Music\intro.mp3"/></PlayListStep></PlayList>)";

TEST(PlaylistCache, ReloadsOnlyWhenTheFileChanges) {
  lw::test_support::TempDir show;
  lw::app::AudioOnlyStepCache cache{.show_folder = show.path()};
  // The clock is passed in, so the test moves through the 5 s check interval without sleeping. The
  // look at 100 s finds no file, the one at 104 s is too early to notice the new file, and the one
  // at 105 s loads it.
  auto now = lw::core::SteadyTime(100s);
  EXPECT_TRUE(lw::app::cache_xschedule_playlists(cache, now).empty());
  std::ofstream(show.path() / "xlights.xschedule") << kAudioPlaylist;
  EXPECT_TRUE(lw::app::cache_xschedule_playlists(cache, now + 4s).empty()) << "checked again only after 5 s";
  lw::log::ScopedCapture capture;
  const auto& steps = lw::app::cache_xschedule_playlists(cache, now + 5s);
  ASSERT_EQ(steps.size(), 1u);
  EXPECT_EQ(steps.at({"Main", "Intro"}), "intro.mp3");
  EXPECT_EQ(capture.with_message("xschedule: audio-only playlist steps are followed from xSchedule's status")
                .at(0)
                .field("steps"),
            "1");
  std::filesystem::remove(show.path() / "xlights.xschedule");
  // The file's removal is a change as well: the check at 111 s empties the steps instead of
  // keeping the last good ones. It logs nothing, so the record count stays at 1.
  EXPECT_TRUE(lw::app::cache_xschedule_playlists(cache, now + 11s).empty());
  EXPECT_EQ(capture.records().size(), 1u);
}

// The follower against the fake, with short settings.
class FollowerTest : public testing::Test {
 protected:
  // Call it once the fake's first answer and the show file are in place, since the task may send
  // its first query at once. The sender is moved into the task and the test keeps just the
  // receiver, so dropping that closes the channel.
  void start(std::optional<std::filesystem::path> folder) {
    auto [sender, receiver] = lw::core::Channel<FollowerReport>::bounded(16);
    receiver_.emplace(std::move(receiver));
    lw::app::XscheduleStatusSettings settings;
    // Far shorter than the timeout and the password wait, so a wait that is skipped shows up as a
    // burst of queries.
    settings.poll = 10ms;
    // Long enough that a loaded machine's answer never counts as "not
    // answering" (which would log the conditions again), short of the 2 s
    // an answer is held back by the test that wants that.
    settings.request_timeout = 1s;
    // Well past the 150 ms in which no request may come, plus the time the
    // test thread may take to notice the warning on a loaded machine.
    settings.password_wait = 1s;
    // Short, so that a test which rewrites the show file during the run sees the new port picked
    // up quickly.
    settings.port_reread = 50ms;
    settings.step_check = 0ms;
    task_ = lw::app::spawn_xschedule_status(runtime_.executor(), std::move(folder), std::move(sender), stop_,
                                            settings);
  }
  // The task uses the fake, the channel and the runtime, so it has to finish before the members
  // are destroyed. A test that never called start has no valid task and passes at once.
  void TearDown() override {
    stop_.cancel();
    EXPECT_TRUE(lw::app::test_rig::eventually([this] { return !task_.valid() || task_.is_finished(); }));
  }
  // Waits for a report that satisfies `match`, dropping others.
  std::optional<FollowerReport> report_where(const std::function<bool(const FollowerReport&)>& match) {
    // Stays nullopt when the wait runs out, so callers check it before reading. Reports that do
    // not match are consumed for good: a test has to ask for states in the order in which they
    // happen.
    std::optional<FollowerReport> found;
    lw::app::test_rig::eventually([&] {
      while (auto report = receiver_->try_recv()) {
        if (match(*report)) {
          found = *report;
          return true;
        }
      }
      return false;
    });
    return found;
  }
  // Waits for at least count records. A test that wants exactly one compares capture.count
  // afterwards.
  bool logged(lw::log::ScopedCapture& capture, const std::string& message, std::size_t count = 1) {
    return lw::app::test_rig::eventually([&] { return capture.count(message) >= count; });
  }

  // Members are destroyed in reverse order, so the fake server and the show folder outlive the
  // runtime thread that may still be using them.
  lw::app::test_rig::FakeXschedule xschedule_;
  lw::test_support::TempDir show_;
  lw::app::test_rig::RuntimeThread runtime_;
  lw::core::CancelToken stop_;
  // Empty until start fills it; resetting it is how a test closes the channel from the receiving
  // side.
  std::optional<lw::core::Receiver<FollowerReport>> receiver_;
  lw::core::Task<void> task_;
};

// The captured records are looked up by these texts, so a change to the wording in the follower
// has to be made here too.
constexpr const char* kFollowing = "xschedule: following xSchedule's status";
constexpr const char* kNotAnswering =
    "xschedule: xSchedule's web API is not answering (is xSchedule running, with its web server on this port?); a "
    "pause will read as a stop until it does";
constexpr const char* kForeign =
    "xschedule: the web server on this port does not answer like xSchedule; a pause will read as a stop";
constexpr const char* kPassword =
    "xschedule: xSchedule's web API has a password, so Lumenweft cannot read whether a song is paused; a pause will "
    "read as a stop. Clear the web password (Edit > Options) to fix this";

TEST_F(FollowerTest, ReportsPauseStopAndAudioOnlySteps) {
  xschedule_.write_show_file(show_.path(),
                             R"(<PlayList Name="Main"><PlayListStep Name="Intro"><PLIAudio AudioFile="/m/intro.mp3"/></PlayListStep></PlayList>)");
  // The step Song is not in the show file, so this report must not be marked audio-only; Intro,
  // which is, comes next.
  xschedule_.answer_body(R"({"status":"paused","positionms":"12345","playlist":"Main","step":"Song"})");
  lw::log::ScopedCapture capture;
  start(show_.path());
  auto paused = report_where([](const FollowerReport& r) { return r.state == FollowerState::Paused; });
  ASSERT_TRUE(paused);
  EXPECT_EQ(paused->position_ms, 12345.0);
  EXPECT_FALSE(paused->audio_only);
  const auto requests = xschedule_.server().requests();
  ASSERT_FALSE(requests.empty());
  EXPECT_EQ(requests[0].target, "/xScheduleQuery?Query=GetPlayingStatus");

  xschedule_.answer_body(R"({"status":"playing","positionms":"20","playlist":"Main","step":"Intro"})");
  // Paused reports may still be queued when the answer changes; the match on audio_only drops
  // them.
  auto audio = report_where([](const FollowerReport& r) { return r.audio_only; });
  ASSERT_TRUE(audio);
  EXPECT_EQ(audio->file, "intro.mp3");

  xschedule_.answer_body(R"({"status":"idle"})");
  auto stopped = report_where([](const FollowerReport& r) { return r.state == FollowerState::Stopped; });
  ASSERT_TRUE(stopped);
  EXPECT_EQ(stopped->position_ms, std::nullopt);
  auto following = capture.with_message(kFollowing);
  // Logged once although the state changed twice: the message marks the start of following, not
  // each new state.
  ASSERT_EQ(following.size(), 1u);
  EXPECT_EQ(following[0].field("port"), std::to_string(xschedule_.port()));
}

TEST_F(FollowerTest, EachConditionIsLoggedOnceAndFollowingAgainAfterIt) {
  xschedule_.write_show_file(show_.path());
  // The delay of 2 s is beyond the 1 s request timeout, so the follower gives up on the query and
  // reports the server as not answering, even though it accepts connections.
  xschedule_.answer(lw::fakes::Answer{.body = R"({"status":"idle"})", .delay = 2s});
  lw::log::ScopedCapture capture;
  start(show_.path());
  ASSERT_TRUE(logged(capture, kNotAnswering));
  auto slow = capture.with_message(kNotAnswering).at(0);
  EXPECT_EQ(slow.field("port"), std::to_string(xschedule_.port()));
  EXPECT_FALSE(slow.field("error").value_or("").empty());

  xschedule_.answer_body("<html><title>Router</title></html>");
  ASSERT_TRUE(logged(capture, kForeign));
  const std::size_t foreign_requests = xschedule_.requests();
  // More than three further queries arrive, so several foreign answers have been read since the
  // first one was logged. The counts after this would be higher if each answer logged its
  // condition again.
  ASSERT_TRUE(lw::app::test_rig::eventually([&] { return xschedule_.requests() > foreign_requests + 3; }));
  EXPECT_EQ(capture.count(kForeign), 1u);
  EXPECT_EQ(capture.count(kNotAnswering), 1u);

  // The body is cut short by text that is not JSON, so the status and the position of 42 have to
  // come from the scan of the raw text.
  xschedule_.answer_body("{\"status\":\"playing\",\"positionms\":\"42\" not json");
  auto scanned = report_where([](const FollowerReport& r) { return r.position_ms == 42.0; });
  ASSERT_TRUE(scanned);
  EXPECT_EQ(scanned->state, FollowerState::Playing);
  // Checked straight after the report without a wait, so the follower has to log the message
  // before it sends the report.
  EXPECT_EQ(capture.count(kFollowing), 1u);
}

TEST_F(FollowerTest, PasswordWaitsBeforeAskingAgain) {
  xschedule_.write_show_file(show_.path());
  xschedule_.answer_body(R"({"result":"not logged in"})");
  lw::log::ScopedCapture capture;
  start(show_.path());
  ASSERT_TRUE(logged(capture, kPassword));
  // The third query comes only after the second answer (a password refusal
  // again) was read: by then it had its chance to log again.
  ASSERT_TRUE(lw::app::test_rig::eventually([&] { return xschedule_.query_times().size() >= 3; }, 20s));
  const auto times = xschedule_.query_times();
  // Each query leaves only after the answer to the one before, and the
  // follower waits its password wait (1 s) after such an answer: the gaps
  // the server sees are at least that (at the 10 ms poll they would not be).
  for (std::size_t i = 1; i < times.size(); ++i)
    EXPECT_GE(times[i] - times[i - 1], 1s) << "query " << i << " came during the password wait";
  EXPECT_EQ(capture.count(kPassword), 1u);
  EXPECT_EQ(capture.with_message(kPassword).at(0).level, lw::log::Level::warn);
  // Nothing has been taken from the channel in this test, so a size of 0 means that no report was
  // sent at all.
  EXPECT_EQ(receiver_->size(), 0u) << "a password answer sends no report";
}

TEST_F(FollowerTest, ANewWebPortIsPickedUpWithoutARestart) {
  // Sends the follower to port 1, where nothing is expected to listen, so its first connect is
  // refused.
  std::ofstream(show_.path() / "xlights.xschedule") << R"(<Options WebServerPort="1"/>)";
  lw::log::ScopedCapture capture;
  start(show_.path());
  ASSERT_TRUE(logged(capture, kNotAnswering));
  // The refusal is learnt from the connect itself, before any request.
  EXPECT_EQ(capture.with_message(kNotAnswering).at(0).field("error"), "connection refused");
  // Points the show file at the fake while the task runs. The follower has to read the port again
  // by itself, as start is not called a second time.
  xschedule_.write_show_file(show_.path());
  ASSERT_TRUE(report_where([](const FollowerReport&) { return true; }));
  EXPECT_EQ(capture.count(kFollowing), 1u);
}

TEST_F(FollowerTest, EndsWhenTheChannelCloses) {
  xschedule_.write_show_file(show_.path());
  start(show_.path());
  ASSERT_TRUE(report_where([](const FollowerReport&) { return true; }));
  // The first report proves that the task was running and sending. With the receiver gone it has
  // to finish by itself: stop_ is not cancelled until TearDown.
  receiver_.reset();
  EXPECT_TRUE(lw::app::test_rig::eventually([this] { return task_.is_finished(); }));
}

}  // namespace xschedule_status_test
