/*
 * Runs the player status task against scripted HTTP answers and virtual time, and checks what it
 * publishes, logs and requests. A test scripts the answers, calls start, which runs the first
 * cycle, and then advances the clock; settle lets the task and its pool jobs finish before
 * anything is checked. Reports arrive through a watch, and a shared flag tells whether fppd has
 * ever answered. Most cases are about timing: how long pauses last, how many failures are
 * tolerated, and what is not logged or published again.
 */
#include "lw/fpp/player_status.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <thread>

#include <boost/asio/io_context.hpp>

#include "lw/core/virtual_time.hpp"
#include "lw/log/capture.hpp"
#include "lw/net/testing/fake_http_client.hpp"
#include "lw/test_support/fixtures.hpp"
#include "lw/test_support/temp_dir.hpp"

namespace lw::fpp {
namespace {

using namespace std::chrono_literals;
using net::testing::FakeAnswer;
using net::testing::FakeHttpClient;

std::string status_fixture(const std::string& name) { return test_support::read_fixture("fpp-9.5.3/api/" + name + ".body"); }

class PlayerStatusRig : public ::testing::Test {
 protected:
  core::VirtualTime time;
  boost::asio::io_context io;
  core::BlockingPool pool{2};
  std::shared_ptr<FakeHttpClient> http = std::make_shared<FakeHttpClient>(time);
  // Members are initialised in the order of declaration, so the watch has to stand before the
  // receiver and the sender taken from it.
  core::Watch<std::optional<PlayerReport>> watch = core::Watch<std::optional<PlayerReport>>::make(std::nullopt);
  core::WatchReceiver<std::optional<PlayerReport>> reports = watch.receiver;
  std::shared_ptr<ReportWatchSender> report_tx = std::make_shared<ReportWatchSender>(std::move(watch.sender));
  FppdAnsweredFlagPtr flag = new_fppd_answered_flag();
  core::CancelToken stop;
  test_support::TempDir plugin;
  log::ScopedCapture logs;
  core::Task<void> task;
  // Raised in settle, once the task has gone quiet, for a report that has not been seen yet.
  std::size_t publications = 0;

  // The task uses the clock, the pool and the fake client, so it must end before the members are
  // destroyed. Cancelling is not enough: the io context has to run for the task to notice it. The
  // five seconds are real time and keep a stuck task from hanging the test run.
  ~PlayerStatusRig() override {
    stop.cancel();
    const auto give_up = std::chrono::steady_clock::now() + 5s;
    while (task.valid() && !task.is_finished() && std::chrono::steady_clock::now() < give_up) {
      io.restart();
      io.run_for(1ms);
    }
    pool.shutdown();
  }

  // fppd answers like FPP 9.5.3 with MultiSync on.
  void fppd_answers(const std::string& status = status_fixture("status-idle"),
                    const std::string& setting = status_fixture("settings-MultiSyncEnabled")) {
    // One scripted answer is repeated for all later polls, until a test scripts another.
    http->script("GET", "/api/fppd/status", FakeAnswer::ok(200, status));
    http->repeat_last("GET", "/api/fppd/status");
    http->script("GET", "/api/settings/MultiSyncEnabled", FakeAnswer::ok(200, setting));
    http->repeat_last("GET", "/api/settings/MultiSyncEnabled");
  }
  void fppd_gone() {
    http->script("GET", "/api/fppd/status", FakeAnswer::error(net::HttpErrorKind::connect));
    http->repeat_last("GET", "/api/fppd/status");
  }
  void system_info(const std::string& body) {
    http->script("GET", "/api/system/info", FakeAnswer::ok(200, body));
    http->repeat_last("GET", "/api/system/info");
  }

  // Script the answers before calling this, because the first cycle has already run when it
  // returns.
  void start(std::optional<PlayerStatsLink> stats = std::nullopt) {
    PlayerStatusConfig config;
    config.client = make_fpp_client("http://127.0.0.1/api", http, time);
    config.plugin_dir = plugin.path();
    config.connector_version = "2.2.0";
    config.fppd_answered = flag;
    config.report_tx = report_tx;
    config.stop = stop;
    config.stats = std::move(stats);
    config.time = &time;
    config.pool = &pool;
    // Points at a file that does not exist, so the results do not depend on the machine that runs
    // the tests.
    config.device_tree_model = plugin.path() / "no-model";
    task = spawn_player_status(io.get_executor(), std::move(config));
    settle();
  }

  // Runs until the task waits for its next cycle (blocking jobs included).
  void settle() {
    // A single quiet look is not enough, as a pool job may be done while its result is not yet
    // queued on the io context. So three looks in a row must find no handler run, an idle pool and
    // a task asleep on the virtual clock. After five real seconds it gives up without failing the
    // test.
    int quiet = 0;
    const auto give_up = std::chrono::steady_clock::now() + 5s;
    while (quiet < 3 && std::chrono::steady_clock::now() < give_up) {
      // An io context that has run out of work stays stopped, and poll would then do nothing.
      io.restart();
      const std::size_t ran = io.poll();
      if (ran == 0 && pool.idle() && time.sleepers() > 0) {
        ++quiet;
      } else {
        quiet = 0;
      }
      std::this_thread::sleep_for(1ms);  // lets a pool thread hand its result over
    }
    while (reports.has_changed()) {
      reports.mark_seen();
      ++publications;
    }
  }
  void advance(core::SteadyClock::duration d) {
    time.advance(io, d);
    settle();
  }
  // Cycle by cycle, so that every blocking job of a cycle ends in its time.
  void advance_cycles(core::SteadyClock::duration total) {
    // A total that is not a multiple of 30 s is rounded up to the next full step.
    for (auto passed = core::SteadyClock::duration::zero(); passed < total; passed += 30s) advance(30s);
  }

  std::optional<PlayerReport> report() const { return reports.get(); }
  std::string multisync_state() const {
    // Relies on the MultiSync check being the first in the report.
    auto r = report();
    return r ? r->checks.at(0).state : "(none)";
  }
  const PlayerCheck* check(const std::string& key) const {
    // The returned pointer points into this copy. The next call replaces it, so use one result
    // before asking for another.
    static thread_local std::optional<PlayerReport> held;
    held = report();
    if (!held) return nullptr;
    for (const PlayerCheck& c : held->checks)
      if (c.key == key) return &c;
    return nullptr;
  }
};

TEST_F(PlayerStatusRig, FppdThatNeverAnswersIsPolledWithADoublingPause) {
  fppd_gone();
  start();
  // The poll at start logs "30s" and each of the seven pauses adds a line, which makes 8. After
  // 480 s, doubling would give 960 s, and the limit makes that 600 s.
  for (auto pause : {30s, 60s, 120s, 240s, 480s, 600s, 600s}) advance(pause);
  auto lines = logs.with_message("fppd has not answered yet; not treating this host as FPP");
  ASSERT_EQ(lines.size(), 8u);
  const std::vector<std::string> expected = {"30s", "60s", "120s", "240s", "480s", "600s", "600s", "600s"};
  for (std::size_t i = 0; i < expected.size(); ++i) EXPECT_EQ(lines[i].field("next_poll_in"), expected[i]) << i;
  EXPECT_FALSE(report().has_value());
  EXPECT_EQ(logs.count("fppd answered; watching its MultiSync setting"), 0u);
  EXPECT_FALSE(flag->is_set());
}

TEST_F(PlayerStatusRig, StartUpMarkingTheFlagEndsTheBackOffAtOnce) {
  fppd_gone();
  start();
  for (auto pause : {30s, 60s, 120s, 240s}) advance(pause);  // now in the 480 s pause
  fppd_answers();
  mark_fppd_answered(flag);
  // One second is far less than the rest of the 480 s pause, so it must be the flag that woke the
  // task.
  advance(1s);
  EXPECT_EQ(multisync_state(), "on");
  // The task logs this line when it finds the first answer itself, not when the flag was set for
  // it.
  EXPECT_EQ(logs.count("fppd answered; watching its MultiSync setting"), 0u);
  EXPECT_EQ(logs.count("fppd MultiSync is on"), 1u);
}

TEST_F(PlayerStatusRig, KnownStateSurvivesTwoUnreadableCycles) {
  fppd_answers();
  start();
  EXPECT_EQ(logs.count("fppd answered; watching its MultiSync setting"), 1u);
  ASSERT_EQ(multisync_state(), "on");
  EXPECT_TRUE(flag->is_set());
  const std::size_t before = publications;
  fppd_gone();
  // Two failed cycles keep the last known state and publish nothing; the third turns it to
  // unknown.
  advance(30s);
  advance(30s);
  EXPECT_EQ(publications, before);
  EXPECT_EQ(logs.count("fppd MultiSync state unknown (fppd unreadable)"), 0u);
  advance(30s);
  EXPECT_EQ(multisync_state(), "unknown");
  auto warned = logs.with_message("fppd MultiSync state unknown (fppd unreadable)");
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_EQ(warned[0].field("detail"), "error=unreachable");
  EXPECT_EQ(report()->player_version, "9.5.3");  // kept from the last answer
}

TEST_F(PlayerStatusRig, StartUpFlagWithFppdFailingPublishesUnknownAtOnce) {
  fppd_gone();
  // With the flag set, fppd counts as present, so there is no back-off. There is also no earlier
  // state to keep, so the very first failure is published.
  mark_fppd_answered(flag);
  start();
  EXPECT_EQ(multisync_state(), "unknown");
  EXPECT_EQ(logs.count("fppd MultiSync state unknown (fppd unreadable)"), 1u);
}

TEST_F(PlayerStatusRig, MultiSyncOffWarnsOnceWhileUnchanged) {
  fppd_answers(R"({"multisync":false,"mode_name":"player","version":"9.5.3"})", R"({"value":"0"})");
  start();
  advance(30s);
  advance(30s);
  EXPECT_EQ(multisync_state(), "off");
  auto warned = logs.with_message("fppd MultiSync is not on; phones cannot follow the show");
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_EQ(warned[0].field("state"), "off");
  // Three cycles with equal results give one publication.
  EXPECT_EQ(publications, 1u);
}

TEST_F(PlayerStatusRig, PlatformFromSystemInfoAndReReadHourly) {
  fppd_answers();
  system_info(status_fixture("system-info-simple"));
  start();
  ASSERT_TRUE(report()->platform.has_value());
  EXPECT_EQ(report()->platform->name, "Docker");
  EXPECT_EQ(report()->platform->model, "Linux");
  // fppd 9.5.3 off FPP's own image has no OSVersion; its OSRelease names the system.
  EXPECT_EQ(report()->platform->os, std::optional<std::string>("Debian GNU/Linux 12 (bookworm)"));
  EXPECT_EQ(logs.count("FPP platform"), 1u);
  const auto asked = [&] {
    std::size_t n = 0;
    for (const auto& r : http->requests()) n += r.url.find("/system/info?simple") != std::string::npos;
    return n;
  };
  EXPECT_EQ(asked(), 1u);
  // 119 × 30 s is 3570 s, just short of the hour; the next step reaches 3600 s.
  for (int i = 0; i < 119; ++i) advance(30s);  // 59.5 minutes
  EXPECT_EQ(asked(), 1u);
  advance(30s);
  EXPECT_EQ(asked(), 2u);
  EXPECT_EQ(logs.count("FPP platform"), 1u);  // the same platform is not logged again
}

TEST_F(PlayerStatusRig, OsVersionIsPreferredToOsRelease) {
  fppd_answers();
  // The text contains a closing parenthesis followed by a quote, which would end a raw string
  // without the json delimiter.
  system_info(R"json({"Platform":"Raspberry Pi","OSVersion":"v2025-07","OSRelease":"Debian GNU/Linux 12 (bookworm)"})json");
  start();
  ASSERT_TRUE(report()->platform.has_value());
  EXPECT_EQ(report()->platform->os, std::optional<std::string>("v2025-07"));
}

TEST_F(PlayerStatusRig, EmptyPlatformMembersLogOnceAndGiveNoPlatform) {
  fppd_answers();
  system_info(R"({"Platform":"  ","SubPlatform":"","Variant":" ","Version":" "})");
  start();
  // 121 steps are 3630 s, enough to pass the hourly reading, and the message must still appear
  // only once.
  for (int i = 0; i < 121; ++i) advance(30s);
  EXPECT_FALSE(report()->platform.has_value());
  EXPECT_EQ(logs.count("fppd's system info names no platform"), 1u);
  EXPECT_EQ(report()->player_version, "9.5.3");
}

TEST_F(PlayerStatusRig, FailedSystemInfoIsRetriedAfterFiveMinutes) {
  fppd_answers();
  start();  // /system/info is not scripted: every read fails
  EXPECT_EQ(logs.count("FPP platform read failed"), 1u);
  // Nine steps make 270 s; the tenth reaches the 300 s after which a failed read is repeated.
  for (int i = 0; i < 9; ++i) advance(30s);
  EXPECT_EQ(logs.count("FPP platform read failed"), 1u);
  advance(30s);
  EXPECT_EQ(logs.count("FPP platform read failed"), 2u);
}

TEST_F(PlayerStatusRig, PluginCommitFromTheCheckout) {
  fppd_answers();
  start();
  EXPECT_FALSE(report()->plugin.has_value());
  advance(30s);
  EXPECT_EQ(logs.count("FPP plugin commit unreadable; keeping the last known"), 1u);  // once per streak
  std::filesystem::create_directories(plugin.path() / ".git");
  // The checkout appears while the task is running, and the next cycle picks it up with the digits
  // in lower case.
  std::ofstream(plugin.path() / ".git" / "HEAD") << std::string(40, 'A') << "\n";
  advance(30s);
  ASSERT_TRUE(report()->plugin.has_value());
  EXPECT_EQ(report()->plugin->commit, std::string(40, 'a'));
  EXPECT_EQ(logs.count("FPP plugin checkout"), 1u);
  EXPECT_NE(to_json(*report()).find(R"("plugin":{"commit":")"), std::string::npos);
}

TEST_F(PlayerStatusRig, ClockRateMovesOnlyInStepsOfTenPpm) {
  fppd_answers();
  // Each rate is compared with the last published one, not with the previous reading. From 5.0,
  // 12.0 is 7 away and is ignored, as is NAN; 15.5 is 10.5 away and is published as +16.
  std::vector<double> rates = {5.0, 12.0, NAN, 15.5};
  std::size_t next = 0;
  PlayerStatsLink stats;
  stats.clock_rate = [&]() -> std::optional<double> { return next < rates.size() ? rates[next++] : rates.back(); };
  start(stats);
  std::vector<std::string> seen;
  for (int hour = 0; hour < 4; ++hour) {
    const PlayerCheck* clock = check("host.clock");
    seen.push_back(clock ? clock->detail.at("host_rate_ppm") : "-");
    advance_cycles(3600s);
  }
  EXPECT_EQ(seen, (std::vector<std::string>{"+5", "+5", "+5", "+16"}));
  EXPECT_EQ(logs.count("host diagnostics"), 2u);  // equal checks are neither logged nor published
}

TEST_F(PlayerStatusRig, AudioCheckFromFppsSettings) {
  fppd_answers();
  http->script("GET", "/api/settings/AudioCardType", FakeAnswer::ok(200, R"({"value":" Dummy "})"));
  http->repeat_last("GET", "/api/settings/AudioCardType");
  http->script("GET", "/api/settings/AudioOutput", FakeAnswer::ok(200, R"({"value":null})"));
  http->repeat_last("GET", "/api/settings/AudioOutput");
  // The audio check needs none of the link's members, so an empty link will do.
  start(PlayerStatsLink{});
  const PlayerCheck* audio = check("fpp.audio");
  ASSERT_NE(audio, nullptr);
  EXPECT_EQ(audio->state, "off");
  EXPECT_EQ(audio->detail, (DetailMap{{"card_type", "Dummy"}, {"output", "default"}}));
}

TEST_F(PlayerStatusRig, StatisticsFirstAfterFiveMinutesThenHourly) {
  fppd_answers(status_fixture("status-playing"));
  test_support::TempDir media;
  std::filesystem::create_directories(media.path() / "config");
  // An output without an "enabled" key counts as enabled, hence the 16 channels expected below.
  std::ofstream(media.path() / "config" / "co-pwm.json") << R"({"channelOutputs":[{"channelCount":16}]})";
  http->script("GET", "/api/fppd/multiSyncSystems",
               FakeAnswer::ok(200, R"({"systems":[{"hostname":"a","local":0},{"hostname":"b","fppModeString":"remote"}]})"));
  http->repeat_last("GET", "/api/fppd/multiSyncSystems");
  PlayerStatsLink stats;
  stats.media_dir = media.path();
  stats.show_stats = std::make_shared<LockedShowStats>(media.path());
  start(stats);
  EXPECT_EQ(check("fpp.output"), nullptr);
  // 270 s in all, one step short of the five minutes.
  for (int i = 0; i < 9; ++i) advance(30s);
  EXPECT_EQ(check("fpp.output"), nullptr);
  advance(30s);  // five minutes in
  const PlayerCheck* output = check("fpp.output");
  ASSERT_NE(output, nullptr);
  EXPECT_EQ(output->state, "on");
  EXPECT_EQ(output->detail,
            (DetailMap{{"channels", "16"}, {"other", "1"}, {"peers", "2"}, {"remotes", "1"}}));
  EXPECT_EQ(check("fpp.start"), nullptr);  // nothing was played
}

TEST(PlayerStatusPolling, NextIntervalDoublesUpToTheCap) {
  EXPECT_EQ(next_poll_interval(30s, 30s, 600s), 60s);
  EXPECT_EQ(next_poll_interval(480s, 30s, 600s), 600s);
  // The lower limit of 900 s wins over the smaller cap of 600 s.
  EXPECT_EQ(next_poll_interval(700s, 900s, 600s), 900s);
  // Doubling the largest duration would overflow; the result stays at the maximum.
  EXPECT_EQ(next_poll_interval(std::chrono::nanoseconds::max(), 30s, std::chrono::nanoseconds::max()),
            std::chrono::nanoseconds::max());
}

TEST(PlayerStatusFlag, RaisingTwiceWakesOnce) {
  auto flag = new_fppd_answered_flag();
  auto rx = flag->subscribe();
  // Returns true for the call that raises the flag. The second call returns false and does not
  // wake the subscriber again.
  EXPECT_TRUE(flag->mark());
  EXPECT_TRUE(rx.has_changed());
  rx.mark_seen();
  EXPECT_FALSE(flag->mark());
  EXPECT_FALSE(rx.has_changed());
}

}  // namespace
}  // namespace lw::fpp
