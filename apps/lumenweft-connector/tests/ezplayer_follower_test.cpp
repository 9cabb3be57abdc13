// The EZPlayer follower and its sessions against a fake EZPlayer on loopback.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <fstream>

#include "fake_ezplayer.hpp"
#include "lw/app/ezplayer.hpp"
#include "lw/log/capture.hpp"
#include "lw/test_support/temp_dir.hpp"
#include "runtime_fixture.hpp"

namespace ezplayer_follower_test {

using lw::app::EzplayerState;
using lw::app::test_rig::eventually;
using lw::multisync::FollowerReport;
using lw::multisync::FollowerState;
namespace ws = lw::fakes::ws;
using namespace std::chrono_literals;

// Compared character by character with what the follower sends. Its keys come out in alphabetical
// order, so "keys" stands before "type", and "now" before "type" in the pongs.
constexpr const char* kSubscription =
    R"({"keys":["showFolder","pStatus","sequences","playbackSettings"],"type":"subscribe"})";
// These texts serve checks for presence and for absence. One that drifts from the program's
// wording would let a check for zero lines pass without testing anything.
constexpr const char* kFollowing = "ezplayer: following EZPlayer's status";
constexpr const char* kClosed = "ezplayer: status connection closed; reconnecting";
constexpr const char* kNoShow = "ezplayer: EZPlayer has no show open. Open your show in EZPlayer";
constexpr const char* kNotReachable =
    "ezplayer: EZPlayer is not reachable (is it running? Open your show in EZPlayer); following its packets only, "
    "and the media catalog waits for the show folder EZPlayer has open";
constexpr const char* kApiNotReachable =
    "ezplayer: EZPlayer's API is not reachable (is it running?); following its packets only until it is";

// The data is pasted in as it is, so it must be valid JSON already, with the backslashes of
// Windows paths doubled.
std::string snapshot(const std::string& data) { return R"({"type":"snapshot","data":)" + data + "}"; }

// Runs the follower on the runtime's thread against the fake EZPlayer and keeps the receiving ends
// of its channels for the test. Script the sessions first, then call point_config_at, then start:
// the follower begins to connect as soon as it is spawned.
class EzplayerFollowerTest : public testing::Test {
 protected:
  EzplayerFollowerTest() {
    settings_dir_ = root_.path() / "EZPlayer";
    std::filesystem::create_directory(settings_dir_);
  }
  // The follower learns the port from this file in its settings folder. The stream closes at the
  // end of the statement, so the file is complete before start is called.
  void point_config_at(std::uint16_t port) {
    std::ofstream(settings_dir_ / "config.json") << R"({"webPort":)" << port << "}";
  }
  // Creates the channels, hands their sending ends to the follower and spawns it. The override
  // stands for the [v2] show_dir setting; without one the follower also publishes EZPlayer's own
  // show folder.
  void start(std::optional<std::filesystem::path> override_folder = std::nullopt) {
    auto [state_sender, state_reader] = lw::core::Watch<EzplayerState>::make({});
    state_.emplace(std::move(state_reader));
    auto [folder_sender, folder_reader] = lw::core::Watch<lw::multisync::EzplayerState>::make({});
    show_folder_.emplace(std::move(folder_reader));
    auto [report_sender, report_receiver] = lw::core::Channel<FollowerReport>::bounded(16);
    reports_.emplace(std::move(report_receiver));
    lw::app::EzplayerFollower follower{.override_folder = override_folder,
                                       .settings_folder = settings_dir_,
                                       .state = std::move(state_sender),
                                       .show_folder = std::nullopt,
                                       .listen_port = 32320};
    // With an override the sender stays behind and goes away when this function returns, so
    // show_folder_ keeps its initial value.
    if (!override_folder) follower.show_folder.emplace(std::move(folder_sender));
    lw::app::EzplayerFollowerSettings settings;
    settings.open_timeout = 2s;
    // Short waits keep the tests quick: after failed passes they run 20, 40, 80 and then stay at
    // 80 ms.
    settings.first_backoff = 20ms;
    settings.max_backoff = 80ms;
    settings.addresses = [] { return lw::multisync::Ipv4Set{boost::asio::ip::make_address_v4("127.0.0.1")}; };
    task_ = lw::app::spawn_ezplayer_status(runtime_.executor(), std::move(follower), std::move(report_sender), stop_,
                                           std::move(settings));
  }
  // The task has to finish before the members it works with are destroyed. It is not valid in a
  // test that never called start, and there is then nothing to wait for.
  void TearDown() override {
    stop_.cancel();
    EXPECT_TRUE(eventually([this] { return !task_.valid() || task_.is_finished(); }));
  }
  // Takes the next unread report out of the channel, in order, or returns nothing when the polling
  // time runs out, so callers assert on the result. The single = in the condition is an
  // assignment: it keeps the report that ended the wait.
  std::optional<FollowerReport> next_report() {
    std::optional<FollowerReport> found;
    eventually([&] { return (found = reports_->try_recv()).has_value(); });
    return found;
  }
  // True as soon as at least this many lines exist. To show that a line is not repeated, wait for
  // a later event and then compare capture_.count exactly.
  bool logged(const std::string& message, std::size_t count = 1) {
    return eventually([&] { return capture_.count(message) >= count; });
  }

  // Members are destroyed in reverse order, so the capture and the temp folder outlive the runtime
  // thread that logs and reads files.
  lw::log::ScopedCapture capture_;
  lw::test_support::TempDir root_;
  std::filesystem::path settings_dir_;
  lw::app::test_rig::FakeEzplayer ezplayer_;
  lw::app::test_rig::RuntimeThread runtime_;
  lw::core::CancelToken stop_;
  std::optional<lw::core::WatchReceiver<EzplayerState>> state_;
  // Another type with the same short name as the one in state_: this one, from lw::multisync,
  // carries the show folder, while lw::app's tells whether EZPlayer was reached and which show is
  // open.
  std::optional<lw::core::WatchReceiver<lw::multisync::EzplayerState>> show_folder_;
  std::optional<lw::core::Receiver<FollowerReport>> reports_;
  lw::core::Task<void> task_;
};

TEST_F(EzplayerFollowerTest, SubscribesAnswersPingsTurnsMultisyncOnAndReports) {
  const std::string show = (root_.path() / "Show").string();
  // Each Receive takes one message from the follower before the script goes on, which puts the
  // subscription and the two pongs in a known order. The capitalised "Snapshot" and the text that
  // is not JSON must be ignored without ending the connection, or the real snapshot after them
  // would never count.
  ezplayer_.session({ws::Receive{1}, ws::Text{R"({"type":"ping"})"}, ws::Receive{1},
                     ws::Text{R"({"type":"ping","now":{"z":[1.5],"t":17}})"}, ws::Receive{1},
                     ws::Text{R"({"type":"Snapshot","data":{"showFolder":null}})"}, ws::Text{"not json"},
                     ws::Text{snapshot(R"({"showFolder":")" + show + R"(","sequences":[{"id":"s1","files":{"audio":"C:\\Music\\jingle.mp3"}}],"playbackSettings":{"sync":{}},"pStatus":{"status":"Paused","now_playing":{"sequence_id":"s1"},"position":{"audio_ms":2500}}})")}});
  point_config_at(ezplayer_.port());
  start();

  ASSERT_TRUE(eventually([&] { return ezplayer_.received().size() >= 3; }));
  const auto sent = ezplayer_.received();
  EXPECT_EQ(sent[0], kSubscription);
  // A ping without "now" is answered with null. In the next one the value comes back with the same
  // content but sorted keys.
  EXPECT_EQ(sent[1], R"({"now":null,"type":"pong"})");
  EXPECT_EQ(sent[2], R"({"now":{"t":17,"z":[1.5]},"type":"pong"})");

  auto report = next_report();
  ASSERT_TRUE(report);
  EXPECT_EQ(report->state, FollowerState::Paused);
  EXPECT_EQ(report->position_ms, 2500.0);
  // The playing sequence "s1" is looked up in the list of sequences and its audio path cut down to
  // the file name. The backslashes must count as separators on Linux too.
  EXPECT_EQ(report->file, "jingle.mp3");

  // The snapshot's sync settings had no multisync entry, which is what makes the follower post
  // one.
  ASSERT_EQ(ezplayer_.post_bodies(), std::vector<std::string>{R"({"enabled":true,"remotes":["127.0.0.1:32320"]})"});
  EXPECT_EQ(ezplayer_.post_content_types(), std::vector<std::string>{"application/json"});
  const auto turned_on = capture_.with_message("ezplayer: turned on EZPlayer's MultiSync to Lumenweft in show " + show);
  ASSERT_EQ(turned_on.size(), 1u);
  EXPECT_EQ(turned_on[0].field("multisync"), R"({"enabled":true,"remotes":["127.0.0.1:32320"]})");
  EXPECT_EQ(capture_.count("ezplayer: EZPlayer has show " + show + " open"), 1u);
  EXPECT_EQ(capture_.count(kNoShow), 0u) << "the differently cased type was ignored";
  EXPECT_EQ(show_folder_->get().show_folder, std::filesystem::path(show));

  const EzplayerState state = state_->get();
  EXPECT_TRUE(state.reached);
  EXPECT_EQ(state.open_show, std::filesystem::path(show));
  EXPECT_EQ(state.ezplayer_port, ezplayer_.port());
  EXPECT_EQ(capture_.with_message(kFollowing).at(0).field("url"),
            "ws://127.0.0.1:" + std::to_string(ezplayer_.port()) + "/ws");

  // The settings EZPlayer now has reach the connector: nothing more is logged or sent.
  ezplayer_.push(snapshot(R"({"playbackSettings":{"sync":{"multisync":{"enabled":true,"remotes":["127.0.0.1:32320"]}}}})"));
  // Switching MultiSync off after it was on brings the warning.
  ezplayer_.push(snapshot(R"({"playbackSettings":{"sync":{"multisync":{"enabled":false}}}})"));
  const std::string no_longer = "ezplayer: EZPlayer's MultiSync no longer sends to Lumenweft in show " + show +
                                ", so Lumenweft cannot follow its songs. Turn it back on, or restart EZPlayer or the "
                                "connector to have it set up again";
  ASSERT_TRUE(logged(no_longer));
  ezplayer_.push(snapshot(R"({"playbackSettings":{"sync":{"multisync":{"enabled":false}}}})"));
  // Sent last as a marker. Messages arrive in order on one connection, so once its report is here
  // the repeated "off" before it has been handled, and the count of one is final.
  ezplayer_.push(snapshot(R"({"pStatus":{"status":"Stopped"}})"));
  auto stopped = next_report();
  ASSERT_TRUE(stopped);
  EXPECT_EQ(stopped->state, FollowerState::Stopped);
  EXPECT_EQ(capture_.count(no_longer), 1u);
  // The only post is still the one from the beginning: the follower doesn't switch MultiSync back
  // on after it was turned off in EZPlayer.
  EXPECT_EQ(ezplayer_.post_bodies().size(), 1u);
}

TEST_F(EzplayerFollowerTest, KickReconnectsAndKeepsTheLastShow) {
  const std::string show = "C:\\Shows\\Xmas";
  const std::string first = snapshot(R"({"showFolder":"C:\\Shows\\Xmas","playbackSettings":{"sync":{"multisync":{"enabled":true}}}})");
  ezplayer_.session({ws::Receive{1}, ws::Text{first}, ws::Text{R"({"type":"kick"})"}});
  // The same folder as in the first session, differing in case, separators and a trailing slash.
  // It must compare as equal, or the show would be announced again.
  ezplayer_.session({ws::Receive{1}, ws::Text{snapshot(R"({"showFolder":"c:/shows/xmas/"})")}});
  point_config_at(ezplayer_.port());
  start();
  ASSERT_TRUE(logged(kClosed));
  ASSERT_TRUE(logged(kFollowing, 2));
  ASSERT_TRUE(eventually([&] { return ezplayer_.received().size() >= 2; }));
  // The second session's snapshot may still be on its way when the subscription has been received,
  // so the state is polled.
  ASSERT_TRUE(eventually([&] { return state_->get().open_show.has_value(); }));
  EXPECT_EQ(capture_.count("ezplayer: EZPlayer has show " + show + " open"), 1u) << "the same show is not new";
  // The first snapshot enables MultiSync without listing any remotes, and that counts as reaching
  // Lumenweft already. This is why nothing is posted.
  EXPECT_EQ(capture_.count("ezplayer: EZPlayer's MultiSync already reaches Lumenweft in show " + show), 1u);
  // The spelling from the first session is kept.
  EXPECT_EQ(state_->get().last_open_show, std::filesystem::path(show));
  EXPECT_TRUE(ezplayer_.post_bodies().empty());
}

TEST_F(EzplayerFollowerTest, FirstSnapshotWithoutAShowSaysSoOnce) {
  // The last snapshot opens a show: once that is logged, the follower has
  // read every snapshot before it (they come in order on one connection).
  ezplayer_.session({ws::Receive{1}, ws::Text{snapshot(R"({"pStatus":{"status":"Stopped"}})")},
                     ws::Text{snapshot(R"({"showFolder":null})")}, ws::Text{snapshot(R"({"showFolder":"  "})")},
                     ws::Text{snapshot(R"({"showFolder":"C:\\Shows\\Later"})")}});
  point_config_at(ezplayer_.port());
  start();
  ASSERT_TRUE(next_report());
  ASSERT_TRUE(logged(kNoShow));
  ASSERT_TRUE(logged("ezplayer: EZPlayer has show C:\\Shows\\Later open"));
  // A missing showFolder, a null one and one of blanks all mean that no show is open, and together
  // they bring one line.
  EXPECT_EQ(capture_.count(kNoShow), 1u);
}

TEST_F(EzplayerFollowerTest, FailedTurnOnIsReportedOnce) {
  ezplayer_.post_status(404);
  const std::string settings = snapshot(R"({"playbackSettings":{}})");
  // The settings are sent twice to tempt a second attempt. The status comes last, so its report
  // shows that both have been dealt with.
  ezplayer_.session({ws::Receive{1}, ws::Text{settings}, ws::Text{settings}, ws::Text{snapshot(R"({"pStatus":{"status":"Playing"}})")}});
  point_config_at(ezplayer_.port());
  start();
  ASSERT_TRUE(next_report());
  const std::string warning =
      "ezplayer: could not turn on EZPlayer's MultiSync in its current show (needs EZPlayer 0.6.12 or later). Turn "
      "it on in EZPlayer's player settings, sending to 127.0.0.1";
  ASSERT_EQ(capture_.count(warning), 1u);
  EXPECT_EQ(capture_.with_message(warning)[0].field("error"), "HTTP 404 Not Found");
  // A refused post is not tried again when the same settings arrive once more.
  EXPECT_EQ(ezplayer_.post_bodies().size(), 1u);
}

TEST_F(EzplayerFollowerTest, OverrideForAnotherShowIsNotTouched) {
  const auto other = root_.path() / "Other";
  std::filesystem::create_directory(other);
  // Empty playback settings would normally make the follower turn MultiSync on. Here the open show
  // is not the override folder, so it explains itself in the log and posts nothing.
  ezplayer_.session({ws::Receive{1}, ws::Text{snapshot(R"({"showFolder":"C:\\Shows\\A","playbackSettings":{},"pStatus":{"status":"Playing"}})")}});
  point_config_at(ezplayer_.port());
  start(other);
  ASSERT_TRUE(next_report());
  const std::string shown = other.string();
  ASSERT_EQ(capture_.count("ezplayer: not turning on EZPlayer's MultiSync in show C:\\Shows\\A: [v2] show_dir is " +
                           shown + ", another show. Open that show in EZPlayer, or clear show_dir to follow EZPlayer"),
            1u);
  EXPECT_EQ(capture_.count("ezplayer: [v2] show_dir is " + shown +
                           ", but EZPlayer has C:\\Shows\\A open; the media catalog uses " + shown +
                           ". Clear show_dir to follow EZPlayer, or open that show in EZPlayer"),
            1u);
  EXPECT_TRUE(ezplayer_.post_bodies().empty());
  EXPECT_EQ(capture_.count("ezplayer: the show folder is [v2] show_dir, which overrides the one EZPlayer has open"), 1u);
  EXPECT_EQ(state_->get().override_folder, other);
}

TEST_F(EzplayerFollowerTest, UnreachableIsLoggedOnceThenAtDebugLevel) {
  // A server is started only to get a free port, and the inner scope closes it again, so
  // connections to that port fail.
  std::uint16_t closed_port = 0;
  {
    lw::fakes::Server gone;
    closed_port = gone.port();
  }
  point_config_at(closed_port);
  start();
  // Two of these short lines mean that passes went on failing, which gives the count of one for
  // the full message its weight.
  ASSERT_TRUE(logged("ezplayer: not reachable", 2));
  ASSERT_EQ(capture_.count(kNotReachable), 1u);
  EXPECT_EQ(capture_.count(kApiNotReachable), 0u);
  const auto line = capture_.with_message(kNotReachable)[0];
  // The configured port is tried first, then 3000.
  EXPECT_EQ(line.field("ports"), "[" + std::to_string(closed_port) + ", 3000]");
  EXPECT_NE(line.field("error").value_or("").find("ws://127.0.0.1:" + std::to_string(closed_port) + "/ws: "),
            std::string::npos);
  // The configured port is published even though nothing answered on it.
  EXPECT_EQ(state_->get().ezplayer_port, closed_port);
  EXPECT_FALSE(state_->get().reached);
}

TEST(EzplayerBackoff, FailedPassesWaitLongerEachTime) {
  // EZPlayer answers the upgrade with 404, so every pass fails at once; the
  // gaps between passes follow the doubling back-off (lower bounds only: a
  // busy machine may add time, never remove it).
  lw::fakes::Server refusing;
  lw::test_support::TempDir root;
  const auto settings_dir = root.path() / "EZPlayer";
  std::filesystem::create_directory(settings_dir);
  std::ofstream(settings_dir / "config.json") << R"({"webPort":)" << refusing.port() << "}";
  lw::app::test_rig::RuntimeThread runtime;
  lw::core::CancelToken stop;
  auto [state, state_reader] = lw::core::Watch<EzplayerState>::make({});
  auto [reports, reports_receiver] = lw::core::Channel<FollowerReport>::bounded(16);
  lw::app::EzplayerFollowerSettings settings;
  settings.first_backoff = 100ms;
  settings.max_backoff = 400ms;
  auto task = lw::app::spawn_ezplayer_status(
      runtime.executor(),
      lw::app::EzplayerFollower{.settings_folder = settings_dir, .state = std::move(state)}, std::move(reports), stop,
      settings);
  std::vector<std::chrono::steady_clock::time_point> passes;
  // Five passes give the four gaps checked below. A pass is stamped when this thread first sees
  // its request, not when it was made.
  ASSERT_TRUE(eventually(
      [&] {
        while (refusing.request_count() > passes.size()) passes.push_back(std::chrono::steady_clock::now());
        return passes.size() >= 5;
      },
      20s));
  // The task is stopped and waited for while the runtime, the server and the settings folder still
  // exist.
  stop.cancel();
  EXPECT_TRUE(eventually([&] { return task.is_finished(); }));
  // The passes are seen by this thread's polling, which a loaded machine may
  // wake late for one pass and not the next, shortening a gap: each gap may
  // fall short of its wait by a quarter (at least 30 ms), still well above
  // the wait before it, so a back-off that does not grow shows.
  const std::vector<std::chrono::milliseconds> least{100ms, 200ms, 400ms, 400ms};
  for (std::size_t i = 0; i < least.size(); ++i) {
    // With the allowance the limits are 70, 150, 300 and 300 ms. The second gap's 150 is more than
    // the first wait of 100, and the third's 300 more than the second wait of 200.
    EXPECT_GE(passes[i + 1] - passes[i], least[i] - std::max<std::chrono::milliseconds>(30ms, least[i] / 4))
        << "wait " << i;
  }
  // This gap should be about 200 ms, so the limit leaves ample room for a busy machine.
  EXPECT_LT(passes[2] - passes[1], 1500ms) << "the wait is bounded by the back-off, not by something longer";
}

}  // namespace ezplayer_follower_test
