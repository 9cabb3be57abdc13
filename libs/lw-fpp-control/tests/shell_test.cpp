// The directive shell on virtual time against a scripted fppd that models
// what is playing, and a mirror that reports 0-based positions.
#include <deque>
#include <fstream>
#include <functional>

#include <gtest/gtest.h>

#include "fpp_test_support.hpp"
#include "lw/core/virtual_time.hpp"
#include "lw/fakes/fppd_series.hpp"
#include "lw/fpp/shell.hpp"
#include "lw/log/capture.hpp"
#include "lw/net/testing/fake_http_client.hpp"
#include "lw/test_support/temp_dir.hpp"

namespace lw::fpp {
namespace {

using namespace std::chrono_literals;
using net::testing::FakeAnswer;
using net::testing::FakeHttpClient;

constexpr std::string_view kMirrorRoute = "/api/plugin-apis/Lumenweft/pending-insert";

// What fppd plays, turned into its status answer; the mirror's counters.
struct PlaybackModel {
  std::string status_name = "playing";
  std::string sequence = "Intro.fseq";
  std::string playlist = "Main";
  std::uint64_t index = 1;
  std::uint64_t count = 3;
  std::uint64_t seconds_remaining = 30;
  bool repeats = false;  // "repeat_mode" 1 (else 0)

  std::string status_json() const {
    return "{\"status_name\":\"" + status_name + "\",\"current_sequence\":\"" + sequence +
           "\",\"current_playlist\":{\"playlist\":\"" + playlist + "\",\"index\":\"" + std::to_string(index) +
           "\",\"count\":\"" + std::to_string(count) + "\"},\"seconds_remaining\":\"" +
           std::to_string(seconds_remaining) + "\",\"repeat_mode\":" + (repeats ? "1" : "0") + "}";
  }
};

std::string shell_mirror_json(std::int64_t epoch, std::uint64_t seq, std::optional<std::uint64_t> position) {
  std::string out = "{\"mirror_version\":1,\"mirror_epoch_ms\":" + std::to_string(epoch) +
                    ",\"uptime_ms\":5,\"announcement_seq\":" + std::to_string(seq) + ",\"state\":\"" +
                    (position ? "pending" : "empty") + "\",\"mirror_confidence\":\"exact\"";
  if (position)
    out += ",\"pending\":{\"playlist\":\"Pool\",\"position\":" + std::to_string(*position) + ",\"end_position\":" +
           std::to_string(*position) + ",\"immediate\":false,\"announced_at_ms\":1,\"seq\":" + std::to_string(seq) +
           "}";
  return out + "}";
}

PlayDirective shell_directive(std::string id, EnactMode enact = EnactMode::after_current,
                              DirectiveReason reason = DirectiveReason::jukebox_request) {
  PlayDirective d;
  d.directive_id = std::move(id);
  d.media_id = "media-b";
  d.source_item_id = "item-b";
  d.expected_sequence_name = "B.fseq";
  d.sequence_ref = SequenceRef{"Pool", 4, 1};
  d.enact = enact;
  d.reason = reason;
  d.origin_ref = "o";
  d.expires_at_lw_ms = 9'000'000'000'000;  // far beyond the virtual clock
  return d;
}

// A directive held until the end of `playlist`, from the pool item B.
PlayDirective held_until_end_of(std::string id, std::string playlist) {
  PlayDirective d = shell_directive(std::move(id), EnactMode::at_boundary);
  d.boundary = HoldBoundary{HoldBoundaryKind::playlist_end, std::move(playlist), 600'000};
  return d;
}

class ShellHarness : public ::testing::Test {
 protected:
  core::VirtualTime time;
  boost::asio::io_context io;
  std::shared_ptr<FakeHttpClient> http = std::make_shared<FakeHttpClient>(time);
  lw::test_support::TempDir dir;
  core::Channel<ShellEvent> reports = core::Channel<ShellEvent>::bounded(64);
  PlaybackModel playback;
  std::deque<std::int64_t> now_script;  // clock readings handed out before the virtual clock's
  bool disabled = false;
  std::optional<std::string> preserved;
  std::vector<std::optional<std::string>> recorded_preserved;
  int rereads = 0;
  std::optional<std::string> observed_instance = "inst-1";  // the follower's timeline
  std::string fppd_playlists = R"(["Main","Pool"])";
  std::unique_ptr<DirectiveShell> shell;
  std::vector<PlaylistReport> pool{
      PlaylistReport{"Pool",
                     4,
                     {PlaylistItemReport{"item-a", "A.fseq", PlaylistItemType::sequence, "A.mp3", {}},
                      PlaylistItemReport{"item-b", "B.fseq", PlaylistItemType::sequence, "B.mp3", {}}}}};

  std::int64_t wall_ms() const {
    return std::chrono::duration_cast<std::chrono::milliseconds>(time.wall_now().time_since_epoch()).count();
  }

  void SetUp() override {
    set_status(playback);
    http->repeat_last("GET", "/api/fppd/status");
    http->script("GET", "/api/playlists", FakeAnswer::ok(200, fppd_playlists));
    http->repeat_last("GET", "/api/playlists");
    // No mirror until a test scripts one: its reads fail (unreadable).
    http->repeat_last("GET", std::string(kMirrorRoute));
    open_shell();
  }

  void open_shell() { open_shell(reports.sender); }
  void open_shell(core::Sender<ShellEvent> sender) {
    ShellHooks hooks;
    hooks.now_ms = [this] {
      if (!now_script.empty()) {
        std::int64_t v = now_script.front();
        now_script.pop_front();
        return v;
      }
      return wall_ms();
    };
    hooks.pool = [this] { return pool; };
    hooks.catalog = [] { return std::vector<CatalogRef>{{"media-a", "A.mp3"}, {"media-b", "B.mp3"}}; };
    hooks.observed_timeline = [this] { return observed_instance; };
    hooks.pool_observed = [] { return true; };
    hooks.timeline_observed = [] { return true; };
    hooks.locally_disabled = [this] { return disabled; };
    hooks.preserved_directive = [this] { return preserved; };
    hooks.record_preserved_directive = [this](std::optional<std::string> id) { recorded_preserved.push_back(id); };
    hooks.request_pool_reread = [this] { ++rereads; };
    ShellSettings settings;
    settings.store_path = dir.path() / "directives.json";
    shell = std::make_unique<DirectiveShell>(settings, hooks, make_fpp_client("http://127.0.0.1/api", http, time),
                                             std::move(sender));
  }

  // Takes effect with the next status read (queued answers go first).
  void set_status(const PlaybackModel& model) {
    http->script("GET", "/api/fppd/status", FakeAnswer::ok(200, model.status_json()));
  }
  void set_mirror(std::string doc) { http->script("GET", std::string(kMirrorRoute), FakeAnswer::ok(200, std::move(doc))); }

  template <class T>
  void run(boost::asio::awaitable<T> body, core::SteadyClock::duration span = 10s) {
    auto out = testing::start_virtual(io, [](boost::asio::awaitable<T> b) -> boost::asio::awaitable<bool> {
      co_await std::move(b);
      co_return true;
    }(std::move(body)));
    time.advance(io, span);
    io.poll();
    ASSERT_TRUE(out->has_value()) << "the shell did not finish within the span";
  }
  void act(DirectiveAction action) { run(shell->handle_action(std::move(action))); }
  void tick() { run(shell->run_directive_tick()); }

  std::vector<ShellEvent> events() {
    std::vector<ShellEvent> out;
    while (auto e = reports.receiver.try_recv()) out.push_back(std::move(*e));
    return out;
  }
  std::vector<DirectiveStatus> statuses() {
    std::vector<DirectiveStatus> out;
    for (auto& e : events())
      if (auto* s = std::get_if<DirectiveStatus>(&e)) out.push_back(*s);
    return out;
  }
  std::vector<std::string> posted_bodies() const {
    std::vector<std::string> out;
    for (const auto& r : http->requests())
      if (r.method == "POST") out.push_back(r.body);
    return out;
  }
  DirectiveState state_of(const std::string& id) const { return shell->store().find(id)->state; }
};

DirectiveStatus st(std::string id, DirectiveState state, std::optional<std::string> detail = std::nullopt,
                   bool refused = false) {
  return DirectiveStatus{std::move(id), state, std::move(detail), std::nullopt,
                         refused ? std::optional<bool>(true) : std::nullopt, std::nullopt};
}

TEST_F(ShellHarness, AfterCurrentDirectiveGoesFromAcceptedToEnacted) {
  act(shell_directive("d1"));
  // 30 s left of the running item: resident, not yet inserted.
  EXPECT_EQ(statuses(), (std::vector<DirectiveStatus>{st("d1", DirectiveState::accepted),
                                                      st("d1", DirectiveState::resident)}));
  EXPECT_TRUE(posted_bodies().empty());
  playback.seconds_remaining = 8;
  set_status(playback);
  set_mirror(shell_mirror_json(100, 0, std::nullopt));
  set_mirror(shell_mirror_json(100, 1, 1));  // the plugin announces position 1 (0-based)
  http->script("POST", "/api/command", FakeAnswer::ok(200, "Playlist Inserted"));
  log::ScopedCapture capture;
  tick();
  EXPECT_EQ(posted_bodies(), (std::vector<std::string>{
                                 R"({"command":"Insert Playlist After Current","args":["Pool","2","2","false"]})"}));
  EXPECT_EQ(statuses(), (std::vector<DirectiveStatus>{st("d1", DirectiveState::inserted)}));
  EXPECT_EQ(capture.count("insert announced"), 1u);
  EXPECT_EQ(shell->store().find("d1")->observed_sequence_at_insert, "Intro.fseq");
  // fppd moves on to the inserted item.
  playback = PlaybackModel{"playing", "B.fseq", "Pool", 2, 2, 20};
  set_status(playback);
  tick();
  auto enacted = statuses();
  ASSERT_EQ(enacted.size(), 1u);
  EXPECT_EQ(enacted[0].state, DirectiveState::enacted);
  EXPECT_EQ(enacted[0].enacted_identity, (EnactedIdentity{"item-b", "B.fseq", "Pool", 4}));
  EXPECT_EQ(posted_bodies().size(), 1u);
  EXPECT_FALSE(shell->store().find("d1")->observed_sequence_at_insert.has_value());
}

TEST_F(ShellHarness, CancelBeforeInsertIsAppliedAndTheTickCancels) {
  act(shell_directive("d1"));
  events();
  act(CancelCommand{"c1", "d1", "viewer left"});
  auto e = events();
  ASSERT_EQ(e.size(), 2u);
  EXPECT_EQ(std::get<CommandStatus>(e[0]).ack,
            (CommandAck{CommandAction::cancel, AckResult::applied, "d1", DirectiveState::cancelled, std::nullopt,
                        std::nullopt}));
  EXPECT_EQ(std::get<DirectiveStatus>(e[1]), st("d1", DirectiveState::cancelled));
  // The same command again: the stored answer, nothing carried out.
  act(CancelCommand{"c1", "other", ""});
  auto again = events();
  ASSERT_EQ(again.size(), 1u);
  EXPECT_EQ(std::get<CommandStatus>(again[0]).ack.target_directive_id, "d1");
  act(CancelCommand{"c2", "nope", ""});
  EXPECT_EQ(std::get<CommandStatus>(events().at(0)).ack.result, AckResult::unknown_directive);
}

TEST_F(ShellHarness, CancelAfterInsertIsIrrevocableAndThePlayIsACancelLostRace) {
  http->script("POST", "/api/command", FakeAnswer::ok(200, "Playlist Inserted"));
  act(shell_directive("d1", EnactMode::immediate));
  ASSERT_EQ(state_of("d1"), DirectiveState::inserted);
  events();
  act(CancelCommand{"c1", "d1", ""});
  auto e = events();
  ASSERT_EQ(e.size(), 2u);
  EXPECT_EQ(std::get<DirectiveStatus>(e[0]),
            st("d1", DirectiveState::inserted, "cancel arrived after fppd insert", true));
  EXPECT_EQ(std::get<CommandStatus>(e[1]).ack,
            (CommandAck{CommandAction::cancel, AckResult::irrevocable, "d1", DirectiveState::inserted, std::nullopt,
                        "fppd_removal_unsupported"}));
  EXPECT_EQ(state_of("d1"), DirectiveState::inserted);
  set_status(PlaybackModel{"playing", "B.fseq", "Pool", 2, 2, 20});
  tick();
  auto enacted = statuses();
  ASSERT_EQ(enacted.size(), 1u);
  EXPECT_EQ(enacted[0].state, DirectiveState::enacted);
  EXPECT_EQ(enacted[0].detail, "cancel_lost_race");
  EXPECT_EQ(enacted[0].cancel_refused, true);
}

TEST_F(ShellHarness, ReleaseOfAHeldDirectiveAndOfOneThatIsNot) {
  act(held_until_end_of("h", "Main"));
  act(shell_directive("a", EnactMode::after_current));
  events();
  act(ReleaseCommand{"r1", "a", ReleaseEnact::immediate});
  EXPECT_EQ(std::get<CommandStatus>(events().at(0)).ack,
            (CommandAck{CommandAction::release, AckResult::no_op, "a", DirectiveState::resident, std::nullopt,
                        std::nullopt}));
  http->script("POST", "/api/command", FakeAnswer::ok(200, "Playlist Inserted"));
  act(ReleaseCommand{"r2", "h", ReleaseEnact::immediate});
  auto e = events();
  EXPECT_EQ(std::get<CommandStatus>(e.at(0)).ack,
            (CommandAck{CommandAction::release, AckResult::applied, "h", DirectiveState::accepted, std::nullopt,
                        std::nullopt}));
  EXPECT_EQ(shell->store().find("h")->directive.enact, EnactMode::immediate);
  EXPECT_FALSE(shell->store().find("h")->directive.boundary.has_value());
  EXPECT_EQ(state_of("h"), DirectiveState::inserted) << "released for immediate play, inserted in the same tick";
}

TEST_F(ShellHarness, ReleaseWhoseSaveFailsAnswersNoOpTruthfully) {
  act(held_until_end_of("h", "Main"));
  events();
  const DirectiveRecord before = *shell->store().find("h");
  // The store's file becomes a folder: every save fails from here on.
  std::filesystem::remove(dir.path() / "directives.json");
  std::filesystem::create_directories(dir.path() / "directives.json" / "x");
  log::ScopedCapture capture;
  act(ReleaseCommand{"r1", "h", ReleaseEnact::immediate});
  EXPECT_EQ(shell->store().content.acks.at("r1").result, AckResult::no_op);
  EXPECT_EQ(shell->store().content.acks.at("r1").resulting_state, DirectiveState::resident);
  EXPECT_EQ(shell->store().content.acks.at("r1").detail.value_or("").rfind("store_write_failed: ", 0), 0u);
  EXPECT_EQ(shell->store().find("h")->directive, before.directive);
  EXPECT_EQ(capture.count("could not persist command ack"), 1u);
  // A directive that cannot be stored is refused, never kept.
  act(shell_directive("new"));
  auto refused = statuses();
  ASSERT_EQ(refused.size(), 1u);
  EXPECT_EQ(refused[0].state, DirectiveState::failed);
  EXPECT_EQ(refused[0].detail.value_or("").rfind("store_write_failed: ", 0), 0u);
  EXPECT_FALSE(shell->store().find("new").has_value());
}

// The cancel flags' save is best-effort: with the store's file turned into a
// folder the cancel is still applied in memory, its answer kept as applied,
// and the only error lines are those of the saves that report their failure
// (the answer's, the transition's), none for the flags' save.
TEST_F(ShellHarness, CancelWhoseFlagSaveFailsIsStillApplied) {
  act(shell_directive("d1"));
  events();
  std::filesystem::remove(dir.path() / "directives.json");
  std::filesystem::create_directories(dir.path() / "directives.json" / "x");
  log::ScopedCapture capture;
  act(CancelCommand{"c1", "d1", "viewer left"});
  EXPECT_TRUE(shell->store().find("d1")->cancel_requested);
  EXPECT_EQ(shell->store().content.acks.at("c1"),
            (CommandAck{CommandAction::cancel, AckResult::applied, "d1", DirectiveState::cancelled, std::nullopt,
                        std::nullopt}));
  EXPECT_EQ(capture.count("could not persist command ack"), 1u);
  std::size_t errors = 0;
  for (const auto& r : capture.records())
    if (r.level == log::Level::error) ++errors;
  EXPECT_EQ(errors, capture.count("could not persist command ack") + capture.count("directive store write failed"));
}

struct ClearCase {
  const char* name;
  ClearScope scope;
  std::vector<std::string> cleared;
};

class ShellClearTest : public ShellHarness, public ::testing::WithParamInterface<ClearCase> {};

TEST_P(ShellClearTest, ScopeDecidesWhatIsCleared) {
  act(shell_directive("1-jukebox"));
  act(shell_directive("2-vote", EnactMode::after_current, DirectiveReason::vote_winner));
  act(shell_directive("3-encore", EnactMode::after_current, DirectiveReason::encore_winner));
  PlayDirective held = shell_directive("4-held", EnactMode::at_boundary);
  held.boundary = HoldBoundary{HoldBoundaryKind::playlist_end, "Main", 600'000};
  act(held);
  events();
  act(ClearDirectivesCommand{"c", GetParam().scope, "show over"});
  auto e = events();
  ASSERT_FALSE(e.empty());
  EXPECT_EQ(std::get<CommandStatus>(e[0]).ack.cleared, GetParam().cleared);
  for (const auto& id : GetParam().cleared) EXPECT_EQ(state_of(id), DirectiveState::cancelled) << id;
  EXPECT_EQ(e.size(), 1 + GetParam().cleared.size());
}

INSTANTIATE_TEST_SUITE_P(
    Scopes, ShellClearTest,
    ::testing::Values(ClearCase{"neither", {false, false}, {"1-jukebox"}},
                      ClearCase{"committed_winner", {true, false}, {"1-jukebox", "2-vote"}},
                      ClearCase{"encore_hold", {false, true}, {"1-jukebox", "3-encore", "4-held"}},
                      ClearCase{"both", {true, true}, {"1-jukebox", "2-vote", "3-encore", "4-held"}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(ShellHarness, ClearMarksAnInsertedDirectiveWithoutListingIt) {
  http->script("POST", "/api/command", FakeAnswer::ok(200, "Playlist Inserted"));
  act(shell_directive("d1", EnactMode::immediate));
  events();
  act(ClearDirectivesCommand{"c", {true, true}, ""});
  EXPECT_EQ(std::get<CommandStatus>(events().at(0)).ack.cleared, std::vector<std::string>{});
  EXPECT_TRUE(shell->store().find("d1")->cancel_refused);
  EXPECT_EQ(state_of("d1"), DirectiveState::inserted);
}

TEST_F(ShellHarness, ServerErrorFailsTheInsertWithoutARetry) {
  http->script("POST", "/api/command", FakeAnswer::ok(500, "boom"));
  http->script("POST", "/api/command", FakeAnswer::ok(200, "Playlist Inserted"));
  act(shell_directive("d1", EnactMode::immediate));
  auto s = statuses();
  ASSERT_EQ(s.size(), 3u);
  EXPECT_EQ(s[2], st("d1", DirectiveState::failed, "fppd_insert_failed: fppd returned 500 for /command"));
  EXPECT_EQ(posted_bodies().size(), 1u);
}

TEST_F(ShellHarness, TransportFailureThenSuccessInsertsOnce) {
  http->script("POST", "/api/command", FakeAnswer::error(net::HttpErrorKind::connect, "connection refused"));
  http->script("POST", "/api/command", FakeAnswer::ok(200, "Playlist Inserted"));
  act(shell_directive("d1", EnactMode::immediate));
  EXPECT_EQ(state_of("d1"), DirectiveState::inserted);
  EXPECT_EQ(posted_bodies().size(), 2u);
}

struct HangCase {
  const char* name;
  std::uint64_t seq_after;  // the mirror's count after the POST (before: 3)
  DirectiveState state;
};

class ShellHangTest : public ShellHarness, public ::testing::WithParamInterface<HangCase> {};

// A POST that got no answer may have been carried out: it is never sent
// again; the mirror decides between inserted and failed.
TEST_P(ShellHangTest, HangingPostIsNeverRepeated) {
  set_mirror(shell_mirror_json(100, 3, std::nullopt));
  set_mirror(shell_mirror_json(100, GetParam().seq_after, std::nullopt));
  http->script("POST", "/api/command", FakeAnswer::hanging());
  http->script("POST", "/api/command", FakeAnswer::ok(200, "Playlist Inserted"));
  act(shell_directive("d1", EnactMode::immediate));
  EXPECT_EQ(state_of("d1"), GetParam().state);
  EXPECT_EQ(posted_bodies().size(), 1u);
  run(time.sleep_for(60s), 61s);
  EXPECT_EQ(posted_bodies().size(), 1u);
}

INSTANTIATE_TEST_SUITE_P(Mirror, ShellHangTest,
                         ::testing::Values(HangCase{"announced", 4, DirectiveState::inserted},
                                           HangCase{"not_announced", 3, DirectiveState::failed}),
                         [](const auto& info) { return std::string(info.param.name); });

struct MirrorAfterCase {
  const char* name;
  std::optional<std::string> after;  // nullopt: unreadable
  std::optional<std::string> detail;
  const char* warning;
};

class ShellMirrorTest : public ShellHarness, public ::testing::WithParamInterface<MirrorAfterCase> {};

TEST_P(ShellMirrorTest, MirrorAfterTheInsertSetsTheDetail) {
  set_mirror(shell_mirror_json(100, 3, std::nullopt));
  if (GetParam().after) set_mirror(*GetParam().after);
  else http->script("GET", std::string(kMirrorRoute), FakeAnswer::ok(404));
  http->script("POST", "/api/command", FakeAnswer::ok(200, "Playlist Inserted"));
  log::ScopedCapture capture;
  act(shell_directive("d1", EnactMode::immediate));
  EXPECT_EQ(state_of("d1"), DirectiveState::inserted);
  EXPECT_EQ(shell->store().find("d1")->detail, GetParam().detail);
  EXPECT_EQ(capture.count(GetParam().warning), 1u);
}

INSTANTIATE_TEST_SUITE_P(
    Readings, ShellMirrorTest,
    ::testing::Values(
        MirrorAfterCase{"announced", shell_mirror_json(100, 4, 1), std::nullopt, "insert announced"},
        MirrorAfterCase{"epoch_changed", shell_mirror_json(200, 0, std::nullopt), "fpp_restarted_across_insert",
                        "fppd restarted across the insert"},
        MirrorAfterCase{"not_announced", shell_mirror_json(100, 3, std::nullopt), "insert_not_announced",
                        "insert POST produced no announcement"},
        MirrorAfterCase{"unreadable", std::nullopt, std::nullopt, "mirror unreadable after insert"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(ShellHarness, StatusOutageWaitsOnlyPastTheFreshnessBoundary) {
  act(shell_directive("d1"));
  events();
  const std::int64_t seen = *shell->fppd_observed_at_lw_ms();
  http->script("GET", "/api/fppd/status", FakeAnswer::error(net::HttpErrorKind::connect, "refused"));
  http->script("GET", "/api/fppd/status", FakeAnswer::error(net::HttpErrorKind::connect, "refused"));
  now_script = {seen + 10'000};
  tick();
  EXPECT_TRUE(statuses().empty()) << "10000 ms old still counts";
  EXPECT_EQ(shell->fppd_observed_at_lw_ms(), seen);
  now_script = {seen + 10'001};
  tick();
  EXPECT_EQ(statuses(), (std::vector<DirectiveStatus>{st("d1", DirectiveState::resident, "fpp_not_observed")}));
  set_status(playback);
  tick();
  EXPECT_EQ(statuses(), (std::vector<DirectiveStatus>{st("d1", DirectiveState::resident)}));
}

TEST_F(ShellHarness, ExpiryBetweenPlanningAndInsertFails) {
  PlayDirective d = shell_directive("d1", EnactMode::immediate);
  const std::int64_t now = wall_ms();
  d.expires_at_lw_ms = now + 5;
  // Accepted at now, planned at now + 4, re-resolved at now + 5.
  now_script = {now, now + 4, now + 5};
  act(d);
  auto s = statuses();
  ASSERT_EQ(s.size(), 3u);
  EXPECT_EQ(s[1], st("d1", DirectiveState::resident));
  EXPECT_EQ(s[2], st("d1", DirectiveState::failed, "expired"));
  EXPECT_TRUE(posted_bodies().empty());
}

TEST_F(ShellHarness, LocalDisableWithAPreservedWinner) {
  act(shell_directive("1-win", EnactMode::after_current, DirectiveReason::vote_winner));
  act(shell_directive("2-other"));
  events();
  disabled = true;
  log::ScopedCapture capture;
  run(shell->handle_local_disable(true));
  EXPECT_EQ(statuses(), (std::vector<DirectiveStatus>{st("2-other", DirectiveState::cancelled, "locally_disabled")}));
  EXPECT_EQ(state_of("1-win"), DirectiveState::resident);
  EXPECT_EQ(recorded_preserved, (std::vector<std::optional<std::string>>{"1-win"}));
  EXPECT_EQ(capture.count("preserving the resident winner: viewer control disabled with the owner's checkbox set"), 1u);
  // While disabled a new directive is refused and not stored.
  act(shell_directive("3-late"));
  EXPECT_EQ(statuses(), (std::vector<DirectiveStatus>{st("3-late", DirectiveState::failed, "locally_disabled")}));
  EXPECT_FALSE(shell->store().find("3-late").has_value());
  disabled = false;
  act(shell_directive("3-late"));
  EXPECT_EQ(state_of("3-late"), DirectiveState::resident);
}

TEST_F(ShellHarness, LocalDisableWithTwoWinnersPreservesNoneAndLeavesAnInsertAlone) {
  http->script("POST", "/api/command", FakeAnswer::ok(200, "Playlist Inserted"));
  act(shell_directive("0-in", EnactMode::immediate));
  act(shell_directive("1-win", EnactMode::after_current, DirectiveReason::vote_winner));
  act(shell_directive("2-win", EnactMode::after_current, DirectiveReason::encore_winner));
  events();
  disabled = true;
  run(shell->handle_local_disable(true));
  EXPECT_EQ(statuses(), (std::vector<DirectiveStatus>{
                            st("0-in", DirectiveState::inserted, "locally_disabled_after_insert", true),
                            st("1-win", DirectiveState::cancelled, "locally_disabled"),
                            st("2-win", DirectiveState::cancelled, "locally_disabled")}));
  EXPECT_EQ(recorded_preserved, (std::vector<std::optional<std::string>>{std::nullopt}));
}

TEST_F(ShellHarness, RestartWhileDisabledKeepsThePreservedAndCancelsTheRest) {
  act(shell_directive("1-win", EnactMode::after_current, DirectiveReason::vote_winner));
  act(shell_directive("2-other"));
  events();
  disabled = true;
  preserved = "1-win";
  open_shell();  // a new run reads directives.json again
  auto intake = core::Channel<DirectiveAction>::bounded(32);
  auto local = core::Channel<bool>::bounded(4);
  core::CancelToken token;
  auto receiver = std::move(intake.receiver);
  auto local_receiver = std::move(local.receiver);
  {
    auto done = testing::start_virtual(io, [](DirectiveShell* s, core::Receiver<DirectiveAction> in,
                                              core::Receiver<bool> lc, core::CancelToken t) -> boost::asio::awaitable<bool> {
      co_await s->run(std::move(in), std::move(lc), std::move(t));
      co_return true;
    }(shell.get(), std::move(receiver), std::move(local_receiver), token));
    time.advance(io, 100ms);
    io.poll();
    EXPECT_EQ(statuses().front(), st("2-other", DirectiveState::cancelled, "locally_disabled"));
    EXPECT_EQ(state_of("1-win"), DirectiveState::resident);
    EXPECT_TRUE(recorded_preserved.empty()) << "a restart does not record the preserved id again";
    token.cancel();
    time.advance(io, 2s);
    io.poll();
    EXPECT_TRUE(done->has_value());
  }
}

TEST_F(ShellHarness, RestartWithAnInsertedDirectiveEnactsItLater) {
  http->script("POST", "/api/command", FakeAnswer::ok(200, "Playlist Inserted"));
  act(shell_directive("d1", EnactMode::immediate));
  ASSERT_EQ(state_of("d1"), DirectiveState::inserted);
  open_shell();
  EXPECT_EQ(state_of("d1"), DirectiveState::inserted);
  events();
  set_status(PlaybackModel{"playing", "B.fseq", "Pool", 2, 2, 20});
  tick();
  auto s = statuses();
  ASSERT_EQ(s.size(), 1u);
  EXPECT_EQ(s[0].state, DirectiveState::enacted);
  EXPECT_EQ(posted_bodies().size(), 1u);
}

TEST_F(ShellHarness, HeldDirectiveIsInsertedWhenItsPlaylistEnds) {
  act(held_until_end_of("h", "Main"));
  EXPECT_EQ(state_of("h"), DirectiveState::resident);
  set_status(PlaybackModel{"playing", "Outro.fseq", "Main", 3, 3, 10});  // last entry: armed
  tick();
  EXPECT_EQ(shell->armed_playlists(), std::set<std::string>{"Main"});
  EXPECT_TRUE(posted_bodies().empty());
  http->script("POST", "/api/command", FakeAnswer::ok(200, "Playlist Inserted"));
  set_status(PlaybackModel{"idle", "", "", 0, 0, 0});
  tick();
  EXPECT_EQ(posted_bodies(), (std::vector<std::string>{
                                 R"({"command":"Insert Playlist Immediate","args":["Pool","2","2","false"]})"}));
  EXPECT_EQ(state_of("h"), DirectiveState::inserted);
}

// ---- fppd's status replayed through a restart of fppd: one answer a second,
// as the shell's own tick reads it.

// One answer of fppd: what it plays and its uptime, or none (unreadable: fppd
// or FPP's API down); and whether the playlist "Main" must be armed after it.
struct RestartRow {
  std::optional<PlaybackModel> playing;
  std::uint64_t uptime_s = 0;
  std::optional<bool> main_armed;
};

RestartRow fppd_answers(PlaybackModel model, std::uint64_t uptime_s, std::optional<bool> main_armed = std::nullopt) {
  return RestartRow{std::move(model), uptime_s, main_armed};
}
RestartRow fppd_unreadable(std::optional<bool> main_armed = std::nullopt) {
  return RestartRow{std::nullopt, 0, main_armed};
}
PlaybackModel main_one_entry(std::uint64_t seconds_remaining) {
  return PlaybackModel{"playing", "Show.fseq", "Main", 1, 1, seconds_remaining};
}
PlaybackModel intro_with(std::uint64_t seconds_remaining) {
  return PlaybackModel{"playing", "Intro.fseq", "Main", 1, 3, seconds_remaining};
}
const PlaybackModel kFppdIdle{"idle", "", "", 0, 0, 0};

enum class RestartDirective { held_for_main_end, after_current, immediate_later };

struct RestartReplayCase {
  const char* name;
  RestartDirective directive;
  std::vector<RestartRow> rows;
  std::size_t inserts;  // POSTs to fppd
  DirectiveState state;
  std::optional<std::string> detail;
};
void PrintTo(const RestartReplayCase& c, std::ostream* os) { *os << c.name; }

class ShellRestartReplay : public ShellHarness, public ::testing::WithParamInterface<RestartReplayCase> {};

TEST_P(ShellRestartReplay, NeitherFiresNorStrandsADirective) {
  const RestartReplayCase& c = GetParam();
  http->script("POST", "/api/command", FakeAnswer::ok(200, "Playlist Inserted"));
  http->repeat_last("POST", "/api/command");
  PlayDirective d = shell_directive("d");
  switch (c.directive) {
    case RestartDirective::held_for_main_end:
      d = held_until_end_of("d", "Main");
      break;
    case RestartDirective::after_current:
      break;
    case RestartDirective::immediate_later:
      // Due from the third answer on.
      d = shell_directive("d", EnactMode::immediate);
      d.not_before_lw_ms = wall_ms() + 2500;
      break;
  }
  log::ScopedCapture capture;
  // Accepted with the harness's first answer (30 s left of Intro, no uptime).
  run(shell->handle_action(d), 1s);
  ASSERT_EQ(state_of("d"), DirectiveState::resident);
  for (std::size_t i = 0; i < c.rows.size(); ++i) {
    const RestartRow& row = c.rows[i];
    if (row.playing) {
      std::string body = row.playing->status_json();
      body.pop_back();
      body += ",\"uptimeTotalSeconds\":" + std::to_string(row.uptime_s) + "}";
      http->script("GET", "/api/fppd/status", FakeAnswer::ok(200, std::move(body)));
    } else {
      http->script("GET", "/api/fppd/status", FakeAnswer::ok(502, "Proxy Error"));
    }
    run(shell->run_directive_tick(), 1s);
    if (row.main_armed) {
      EXPECT_EQ(shell->armed_playlists().contains("Main"), *row.main_armed) << "after answer " << i;
    }
  }
  EXPECT_EQ(posted_bodies().size(), c.inserts);
  const std::optional<DirectiveRecord> record = shell->store().find("d");
  ASSERT_TRUE(record.has_value());
  EXPECT_EQ(record->state, c.state);
  EXPECT_EQ(record->detail, c.detail);
  if (c.detail == "fpp_restarted_before_enactment") {
    const auto lost = capture.with_message("fppd restarted before playing an insert; the insert is lost");
    ASSERT_EQ(lost.size(), 1u);
    EXPECT_EQ(lost[0].level, log::Level::warn);
    EXPECT_EQ(lost[0].field("directive_id"), "d");
  }
}

INSTANTIATE_TEST_SUITE_P(
    FppdStatus, ShellRestartReplay,
    ::testing::Values(
        // A one-entry playlist that loops: armed in its last 3 s, disarmed
        // once fppd shows it at its start a second time (fppd's status here
        // does not say it repeats); fppd is then killed, and the restarted
        // fppd's first answer (no playlist) is no end of "Main".
        RestartReplayCase{"OneEntryRepeatingPlaylistThenARestartFiresNoHold",
                          RestartDirective::held_for_main_end,
                          {fppd_answers(main_one_entry(20), 100, false), fppd_answers(main_one_entry(3), 101, true),
                           fppd_answers(main_one_entry(20), 102, true), fppd_answers(main_one_entry(19), 103, false),
                           fppd_unreadable(false), fppd_unreadable(false), fppd_answers(kFppdIdle, 1, false)},
                          0,
                          DirectiveState::resident,
                          std::nullopt},
        // Armed when fppd was killed: the end is seen only across the
        // outage, and fppd restarted.
        RestartReplayCase{"ArmedPlaylistThenARestartIsNoNaturalEnd",
                          RestartDirective::held_for_main_end,
                          {fppd_answers(main_one_entry(3), 100, true), fppd_unreadable(true), fppd_unreadable(true),
                           fppd_answers(kFppdIdle, 2, false)},
                          0,
                          DirectiveState::resident,
                          std::nullopt},
        // fppd restarted between two answers, with no unreadable one.
        RestartReplayCase{"ArmedPlaylistThenAFastRestartIsNoNaturalEnd",
                          RestartDirective::held_for_main_end,
                          {fppd_answers(PlaybackModel{"playing", "Outro.fseq", "Main", 3, 3, 10}, 100, true),
                           fppd_answers(kFppdIdle, 0, false)},
                          0,
                          DirectiveState::resident,
                          std::nullopt},
        // FPP's API down while fppd went on: its uptime says it did not
        // restart, but the end fell in an outage of two answers, where fppd
        // may have played anything, even though its time had run out.
        RestartReplayCase{"EndSeenOnlyAcrossTwoUnreadableAnswersIsNoNaturalEnd",
                          RestartDirective::held_for_main_end,
                          {fppd_answers(main_one_entry(1), 100, true), fppd_unreadable(true), fppd_unreadable(true),
                           fppd_answers(kFppdIdle, 103, false)},
                          0,
                          DirectiveState::resident,
                          std::nullopt},
        // One answer lost (a time-out through a busy API) while the last
        // entry's 2 s ran out: the end is natural.
        RestartReplayCase{"EndAcrossOneUnreadableAnswerAfterTheTimeRanOutIsANaturalEnd",
                          RestartDirective::held_for_main_end,
                          {fppd_answers(main_one_entry(2), 100, true), fppd_unreadable(true),
                           fppd_answers(kFppdIdle, 102, false)},
                          1,
                          DirectiveState::inserted,
                          std::nullopt},
        // The same lost answer with 3 s left when last seen: fppd stopped
        // the playlist before its time was up.
        RestartReplayCase{"EndAcrossOneUnreadableAnswerBeforeTheTimeRanOutIsNoNaturalEnd",
                          RestartDirective::held_for_main_end,
                          {fppd_answers(main_one_entry(3), 100, true), fppd_unreadable(true),
                           fppd_answers(kFppdIdle, 102, false)},
                          0,
                          DirectiveState::resident,
                          std::nullopt},
        // Stop Now on the last entry, 10 s before its end.
        RestartReplayCase{"StopNowOnTheLastEntryIsNoNaturalEnd",
                          RestartDirective::held_for_main_end,
                          {fppd_answers(PlaybackModel{"playing", "Outro.fseq", "Main", 3, 3, 10}, 100, true),
                           fppd_answers(kFppdIdle, 101, false)},
                          0,
                          DirectiveState::resident,
                          std::nullopt},
        // The same one-entry playlist playing out in front of the shell, a
        // second a reading, fires the hold.
        RestartReplayCase{"OneEntryPlaylistEndIsANaturalEnd",
                          RestartDirective::held_for_main_end,
                          {fppd_answers(main_one_entry(4), 100, false), fppd_answers(main_one_entry(3), 101, true),
                           fppd_answers(main_one_entry(2), 102, true), fppd_answers(main_one_entry(1), 103, true),
                           fppd_answers(kFppdIdle, 104, false)},
                          1,
                          DirectiveState::inserted,
                          std::nullopt},
        // An after-current insert that fppd lost in a crash before playing
        // it fails as soon as the restarted fppd answers.
        RestartReplayCase{"AfterCurrentInsertLostInACrashFailsAtOnce",
                          RestartDirective::after_current,
                          {fppd_answers(intro_with(8), 100), fppd_answers(intro_with(7), 101), fppd_unreadable(),
                           fppd_unreadable(), fppd_unreadable(), fppd_answers(kFppdIdle, 2)},
                          1,
                          DirectiveState::failed,
                          "fpp_restarted_before_enactment"},
        RestartReplayCase{"AfterCurrentInsertLostInAFastRestartFailsAtOnce",
                          RestartDirective::after_current,
                          {fppd_answers(intro_with(8), 100), fppd_answers(intro_with(7), 101),
                           fppd_answers(kFppdIdle, 0)},
                          1,
                          DirectiveState::failed,
                          "fpp_restarted_before_enactment"},
        // An insert sent while the status was unreadable, after fppd had
        // started again: the restarted fppd holds it.
        RestartReplayCase{"InsertTakenByTheRestartedFppdStaysInserted",
                          RestartDirective::immediate_later,
                          {fppd_answers(intro_with(30), 100), fppd_unreadable(), fppd_unreadable(),
                           fppd_answers(kFppdIdle, 2)},
                          1,
                          DirectiveState::inserted,
                          std::nullopt},
        // Without a restart, an insert waits for its play as before.
        RestartReplayCase{"AfterCurrentInsertWaitsWhileFppdRunsOn",
                          RestartDirective::after_current,
                          {fppd_answers(intro_with(8), 100), fppd_unreadable(), fppd_unreadable(),
                           fppd_answers(intro_with(4), 103)},
                          1,
                          DirectiveState::inserted,
                          std::nullopt}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- Real fppd's status replayed on virtual time, one reading a second as
// the shell's tick takes it (and the reads it asks for near an armed
// entry's end), beside a follower that ends the timeline.

class ShellCaptureReplay : public ShellHarness {
 protected:
  void SetUp() override {
    fppd_playlists = R"(["LW Pool","Main Show","Pool"])";
    ShellHarness::SetUp();
    http->script("POST", "/api/command", FakeAnswer::ok(200, "Playlist Inserted"));
    http->repeat_last("POST", "/api/command");
  }

  // Moves virtual time to `second` of the capture (the first call sets
  // where the capture starts) and runs one tick on what fppd showed then.
  void tick_at(double second, const fakes::FppdStatusRow& shown) {
    if (!origin_) origin_ = std::pair{time.steady_now(), second};
    tick_at_instant(origin_->first + std::chrono::duration_cast<core::SteadyClock::duration>(
                                         std::chrono::duration<double>(second - origin_->second)),
                    shown);
  }

  // The shell's ticks as its task runs them, from `first` to before `until`
  // (seconds of the capture): one at each whole second past `first` (the
  // interval), and one at each read the armed entries ask for in between
  // (next_end_read), each on what fppd showed then. `after` (when given)
  // runs after each tick with its second.
  void replay(double first, double until, const std::function<fakes::FppdStatusRow(double)>& shown,
              const std::function<void(double)>& after = {}) {
    tick_at(first, shown(first));
    if (after) after(first);
    for (double second = first + 1.0; second < until; second += 1.0) {
      for (int reads = 0; reads < 20; ++reads) {
        const std::optional<core::SteadyTime> due = shell->next_end_read();
        if (!due || *due < time.steady_now()) break;
        const double at = second_of(*due);
        if (at >= second || at >= until) break;
        tick_at_instant(*due, shown(at));
        if (after) after(at);
        ++end_reads_;
      }
      tick_at(second, shown(second));
      if (after) after(second);
    }
  }
  std::size_t end_reads() const { return end_reads_; }

 private:
  void tick_at_instant(core::SteadyTime due, const fakes::FppdStatusRow& shown) {
    ASSERT_GE(due, time.steady_now());
    time.advance(io, due - time.steady_now());
    io.poll();
    http->script("GET", "/api/fppd/status", FakeAnswer::ok(200, fakes::fppd_status_body(shown)));
    run(shell->run_directive_tick(), 0s);
  }
  double second_of(core::SteadyTime at) const {
    return origin_->second + std::chrono::duration<double>(at - origin_->first).count();
  }

  std::optional<std::pair<core::SteadyTime, double>> origin_;
  std::size_t end_reads_ = 0;
};

// "Play after this song" at the natural end of "Main Show" in the real 4 Hz
// series (one 20 s entry; its last answer playing at 243.657 s, then
// "playing" with no song at 243.95 s, idle at 244.203 s). The follower ends
// the song's timeline 33 ms after idle; the tick reads fppd once a second at
// `phase` past each whole second, so it sees the end before or after the
// follower's stop.
struct NaturalEndPhase {
  const char* name;
  double phase;         // s past each whole second of the capture
  bool follower_first;  // the tick that sees the end finds the timeline gone
};
void PrintTo(const NaturalEndPhase& c, std::ostream* os) { *os << c.name; }

class ShellNaturalEndReplay : public ShellCaptureReplay, public ::testing::WithParamInterface<NaturalEndPhase> {};

TEST_P(ShellNaturalEndReplay, PlayAfterThisSongIsInsertedAtTheEnd) {
  const NaturalEndPhase& c = GetParam();
  constexpr double kEndFirstShown = 243.95, kIdle = 244.203, kFollowerStop = kIdle + 0.033;
  const std::vector<fakes::FppdStatusRow> rows = fakes::read_fppd_status_series(fakes::kLwFppdStatusSeries);
  PlayDirective after_song = held_until_end_of("after-song", "Main Show");
  after_song.target_boundary = TargetBoundary{1, "tl-1", "inst-main", 0};
  log::ScopedCapture capture;
  std::optional<double> inserted_at;
  std::optional<std::string> instance_when_inserted;
  const auto shown = [&](double second) {
    observed_instance = second < kFollowerStop ? std::optional<std::string>("inst-main") : std::nullopt;
    return fakes::fppd_series_at(rows, second);
  };
  replay(225.0 + c.phase, 247.0, shown, [&](double second) {
    if (second < 226.0) {
      run(shell->handle_action(after_song), 0s);
      ASSERT_EQ(state_of("after-song"), DirectiveState::resident);
    }
    if (!inserted_at && !posted_bodies().empty()) {
      inserted_at = second;
      instance_when_inserted = observed_instance;
    }
  });
  ASSERT_TRUE(inserted_at.has_value()) << "never inserted; state " << int(state_of("after-song"));
  // Inserted by the first tick that read the end, from 253 ms before idle
  // (the answer with no song) to 747 ms after it.
  EXPECT_GE(*inserted_at, kEndFirstShown);
  EXPECT_LT(*inserted_at, kEndFirstShown + 1.0);
  EXPECT_EQ(instance_when_inserted.has_value(), !c.follower_first);
  EXPECT_EQ(posted_bodies(), (std::vector<std::string>{
                                 R"({"command":"Insert Playlist Immediate","args":["Pool","2","2","false"]})"}));
  EXPECT_EQ(state_of("after-song"), DirectiveState::inserted);
  const auto ends = capture.with_message("playlists reached a natural end");
  ASSERT_EQ(ends.size(), 1u);
  EXPECT_EQ(ends[0].field("ended"), R"(["Main Show"])");
}

INSTANTIATE_TEST_SUITE_P(FppdStatus, ShellNaturalEndReplay,
                         ::testing::Values(NaturalEndPhase{"TickOnTheAnswerWithNoSong", 0.95, false},
                                           NaturalEndPhase{"TickOnTheWholeSecondBeforeIdle", 0.0, false},
                                           NaturalEndPhase{"TickJustBeforeTheFollowersStop", 0.2, false},
                                           NaturalEndPhase{"TickJustAfterTheFollowersStop", 0.25, true},
                                           NaturalEndPhase{"TickHalfASecondAfterTheFollowersStop", 0.75, true}),
                         [](const auto& info) { return std::string(info.param.name); });

// The 20 Hz capture of Stop Now pressed eight times while an immediately
// inserted "LW Pool" plays (fppd then resumes "Main Show"). It keeps neither
// the playlist's count nor the seconds left, which the shell arms on: both
// playlists hold one entry ("LW Pool" inserted from its item 2 to 2: Bravo,
// 5 s; "Main Show" one 20 s item), filled in as fppd gives them.
fakes::FppdStatusRow with_count_and_time_left(fakes::FppdStatusRow row) {
  static const std::map<std::string, double> lengths_ms{{"Main Show.fseq", 20000.0}, {"Bravo.fseq", 5000.0}};
  return fakes::with_one_entry_time_left(std::move(row), lengths_ms);
}

struct StopNowPhase {
  const char* name;
  double phase;  // s past each whole second of the capture
};
void PrintTo(const StopNowPhase& c, std::ostream* os) { *os << c.name; }

class ShellStopNowReplay : public ShellCaptureReplay, public ::testing::WithParamInterface<StopNowPhase> {};

TEST_P(ShellStopNowReplay, StopNowInsideAnInsertReleasesNoHeldDirective) {
  constexpr double kMainShowEnd = 38.204;
  const std::vector<fakes::FppdStatusRow> rows = fakes::read_fppd_status_series(fakes::kLwFppdStopInInsert);
  log::ScopedCapture capture;
  std::size_t armed_pool_ends = 0;
  replay(
      GetParam().phase, kMainShowEnd,
      [&](double second) { return with_count_and_time_left(fakes::fppd_series_at(rows, second)); },
      [&](double second) {
        if (second < 1.0) {
          run(shell->handle_action(held_until_end_of("pool-end", "LW Pool")), 0s);
          ASSERT_EQ(state_of("pool-end"), DirectiveState::resident);
        }
      });
  for (const auto& cut : capture.with_message("armed playlists dropped: ended before their last entry's time was up"))
    armed_pool_ends += cut.field("playlists") == R"(["LW Pool"])";
  // The shell saw "LW Pool" on its last entry before several of the Stop
  // Nows: none of them is its natural end, nor is an insert into "Main Show".
  EXPECT_GE(armed_pool_ends, 4u);
  EXPECT_EQ(capture.count("playlists reached a natural end"), 0u);
  EXPECT_TRUE(posted_bodies().empty());
  EXPECT_EQ(state_of("pool-end"), DirectiveState::resident);
}

INSTANTIATE_TEST_SUITE_P(FppdStatus, ShellStopNowReplay,
                         ::testing::Values(StopNowPhase{"OnTheWholeSecond", 0.0}, StopNowPhase{"AQuarterPast", 0.25},
                                           StopNowPhase{"HalfPast", 0.5}, StopNowPhase{"AQuarterTo", 0.75}),
                         [](const auto& info) { return std::string(info.param.name); });

// A Stop Now in the last second and a half of an inserted playlist's one
// entry: the capture of Stop Now inside an insert, its sixth insert ("LW
// Pool", Bravo from 25.772 s: its last answer 2.76 s in at 28.588 s, fppd
// stopping now at 28.638 s), with Bravo's length cut so that the stop leaves
// `left_s` of it (fppd's seconds left and the count filled in as fppd gives
// them; armed from its first answer, its last 3 s). The shell reads fppd
// once a second at `phase` past each whole second, and where it asks to
// near the end: the stop is no natural end, at any phase. (Less than half a
// second before the end, a stop cannot be told from the end.)
struct StopNearTheEndCase {
  std::string name;
  double left_s;
  double phase;
};
void PrintTo(const StopNearTheEndCase& c, std::ostream* os) { *os << c.name; }

class ShellStopNearTheEndReplay : public ShellCaptureReplay,
                                  public ::testing::WithParamInterface<StopNearTheEndCase> {};

TEST_P(ShellStopNearTheEndReplay, IsNoNaturalEnd) {
  const StopNearTheEndCase& c = GetParam();
  constexpr double kStoppedAtMs = 2760.0 + 50.0;  // its last answer and the stop's own answer apart
  const std::map<std::string, double> lengths_ms{{"Main Show.fseq", 20000.0},
                                                 {"Bravo.fseq", kStoppedAtMs + c.left_s * 1000.0}};
  const std::vector<fakes::FppdStatusRow> rows = fakes::read_fppd_status_series(fakes::kLwFppdStopInInsert);
  log::ScopedCapture capture;
  replay(
      25.0 + c.phase, 30.0,
      [&](double second) { return fakes::with_one_entry_time_left(fakes::fppd_series_at(rows, second), lengths_ms); },
      [&](double second) {
        if (second < 26.0) {
          run(shell->handle_action(held_until_end_of("pool-end", "LW Pool")), 0s);
          ASSERT_EQ(state_of("pool-end"), DirectiveState::resident);
        }
      });
  EXPECT_EQ(capture.count("playlists reached a natural end"), 0u);
  const auto cut = capture.with_message("armed playlists dropped: ended before their last entry's time was up");
  ASSERT_EQ(cut.size(), 1u);
  EXPECT_EQ(cut[0].field("playlists"), R"(["LW Pool"])");
  EXPECT_EQ(cut[0].level, log::Level::info);
  EXPECT_TRUE(posted_bodies().empty());
  EXPECT_EQ(state_of("pool-end"), DirectiveState::resident);
}

std::vector<StopNearTheEndCase> stops_near_the_end() {
  std::vector<StopNearTheEndCase> out;
  for (const double left : {1.5, 1.2, 0.9, 0.6}) {
    for (const double phase : {0.0, 0.125, 0.25, 0.375, 0.5, 0.625, 0.75, 0.875}) {
      out.push_back(StopNearTheEndCase{"Left" + std::to_string(int(left * 1000)) + "MsPhase" +
                                           std::to_string(int(phase * 1000)),
                                       left, phase});
    }
  }
  return out;
}

INSTANTIATE_TEST_SUITE_P(FppdStatus, ShellStopNearTheEndReplay, ::testing::ValuesIn(stops_near_the_end()),
                         [](const auto& info) { return info.param.name; });

// The natural end of an inserted playlist's one entry, where fppd gives its
// milliseconds, at every phase of the tick: the first immediate insert of the
// 20 Hz capture of item changes ("LW Pool", Bravo, 5 s: its last answer 4.76 s
// in at 10.098 s, "playing" with no song at 10.201 s, "Main Show" resumed at
// 10.256 s).
class ShellInsertEndReplay : public ShellCaptureReplay, public ::testing::WithParamInterface<double> {};

TEST_P(ShellInsertEndReplay, IsANaturalEndWhateverThePhase) {
  const std::vector<fakes::FppdStatusRow> rows = fakes::read_fppd_status_series(fakes::kLwFppdItemChanges);
  log::ScopedCapture capture;
  std::optional<double> inserted_at;
  replay(
      6.0 + GetParam(), 13.0, [&](double second) { return fakes::fppd_series_at(rows, second); },
      [&](double second) {
        if (second < 7.0) run(shell->handle_action(held_until_end_of("pool-end", "LW Pool")), 0s);
        if (!inserted_at && !posted_bodies().empty()) inserted_at = second;
      });
  const auto ends = capture.with_message("playlists reached a natural end");
  ASSERT_EQ(ends.size(), 1u);
  EXPECT_EQ(ends[0].field("ended"), R"(["LW Pool"])");
  ASSERT_TRUE(inserted_at.has_value());
  EXPECT_GE(*inserted_at, 10.201);
  EXPECT_LT(*inserted_at, 10.201 + 1.0);
  EXPECT_EQ(state_of("pool-end"), DirectiveState::inserted);
  EXPECT_GE(end_reads(), 1u);
}

INSTANTIATE_TEST_SUITE_P(FppdStatus, ShellInsertEndReplay,
                         ::testing::Values(0.0, 0.1, 0.15, 0.2, 0.25, 0.3, 0.4, 0.5, 0.6, 0.7, 0.8, 0.9, 0.95),
                         [](const auto& info) { return "Phase" + std::to_string(int(info.param * 100)); });

// A one-entry playlist followed by FPP's own after-current insert: between
// the two items fppd answers once with the finished item at 0 ms (the 20 Hz
// capture: "Main Show" 19.84 s in at 46.048 s, the same at 0 ms with 20 s left
// at 46.233 s, "LW Pool" from 46.371 s). A tick on that answer does not drop
// the armed playlist: its end is natural, and a directive held for it goes in.
class ShellOneEntryThenAfterCurrentReplay : public ShellCaptureReplay,
                                            public ::testing::WithParamInterface<double> {};

TEST_P(ShellOneEntryThenAfterCurrentReplay, IsANaturalEnd) {
  const std::vector<fakes::FppdStatusRow> rows = fakes::read_fppd_status_series(fakes::kLwFppdItemChanges);
  log::ScopedCapture capture;
  bool on_the_answer_between = false;
  replay(
      41.0 + GetParam(), 49.0,
      [&](double second) {
        fakes::FppdStatusRow row = fakes::fppd_series_at(rows, second);
        if (row.playlist == "Main Show" && row.milliseconds_elapsed == 0.0) on_the_answer_between = true;
        return row;
      },
      [&](double second) {
        if (second < 42.0) run(shell->handle_action(held_until_end_of("show-end", "Main Show")), 0s);
      });
  if (GetParam() == 0.25) {
    EXPECT_TRUE(on_the_answer_between) << "a tick reads the answer between the items";
  }
  EXPECT_EQ(capture.count("armed playlists dropped: they started over"), 0u);
  const auto ends = capture.with_message("playlists reached a natural end");
  ASSERT_EQ(ends.size(), 1u);
  EXPECT_EQ(ends[0].field("ended"), R"(["Main Show"])");
  EXPECT_EQ(state_of("show-end"), DirectiveState::inserted);
}

INSTANTIATE_TEST_SUITE_P(FppdStatus, ShellOneEntryThenAfterCurrentReplay, ::testing::Values(0.0, 0.25, 0.3, 0.5, 0.75),
                         [](const auto& info) { return "Phase" + std::to_string(int(info.param * 100)); });

// An armed one-entry playlist that fppd shows back at its start: a loop on
// a second answer in a row, or at once when its playlist repeats; a single
// such answer and then another playlist is its natural end. A drop says why.
struct ArmedStartCase {
  const char* name;
  std::vector<PlaybackModel> after_armed;  // one answer a second
  std::optional<std::string> drop_cause;
};
void PrintTo(const ArmedStartCase& c, std::ostream* os) { *os << c.name; }

class ShellArmedBackAtItsStart : public ShellHarness, public ::testing::WithParamInterface<ArmedStartCase> {};

TEST_P(ShellArmedBackAtItsStart, IsALoopOnlyWhenFppdSaysSo) {
  const ArmedStartCase& c = GetParam();
  http->script("POST", "/api/command", FakeAnswer::ok(200, "Playlist Inserted"));
  run(shell->handle_action(held_until_end_of("h", "Main")), 1s);
  log::ScopedCapture capture;
  for (const std::uint64_t left : {2, 1}) {
    set_status(main_one_entry(left));
    run(shell->run_directive_tick(), 1s);
  }
  ASSERT_EQ(shell->armed_playlists(), std::set<std::string>{"Main"});
  for (const PlaybackModel& answer : c.after_armed) {
    set_status(answer);
    run(shell->run_directive_tick(), 1s);
  }
  const auto dropped = capture.with_message("armed playlists dropped: they started over");
  if (c.drop_cause) {
    ASSERT_EQ(dropped.size(), 1u);
    EXPECT_EQ(dropped[0].level, log::Level::info);
    EXPECT_EQ(dropped[0].field("playlists"), R"(["Main"])");
    EXPECT_EQ(dropped[0].field("cause"), *c.drop_cause);
    EXPECT_EQ(state_of("h"), DirectiveState::resident);
    EXPECT_TRUE(posted_bodies().empty());
  } else {
    EXPECT_TRUE(dropped.empty());
    EXPECT_EQ(capture.count("playlists reached a natural end"), 1u);
    EXPECT_EQ(state_of("h"), DirectiveState::inserted);
  }
}

PlaybackModel main_repeating(std::uint64_t seconds_remaining) {
  PlaybackModel m = main_one_entry(seconds_remaining);
  m.repeats = true;
  return m;
}

INSTANTIATE_TEST_SUITE_P(
    FppdStatus, ShellArmedBackAtItsStart,
    ::testing::Values(
        ArmedStartCase{"OnceThenAnotherPlaylistIsItsNaturalEnd",
                       {main_one_entry(20), PlaybackModel{"playing", "B.fseq", "Pool", 1, 3, 10}},
                       std::nullopt},
        ArmedStartCase{"OnceThenIdleIsItsNaturalEnd", {main_one_entry(20), kFppdIdle}, std::nullopt},
        ArmedStartCase{"OnTwoAnswersInARowIsALoop", {main_one_entry(20), main_one_entry(19)}, "seen_at_start_twice"},
        ArmedStartCase{"OnceWhileItRepeatsIsALoop", {main_repeating(20)}, "repeats"}),
    [](const auto& info) { return std::string(info.param.name); });

// The task reads fppd beside its once-a-second tick where an armed entry's
// end asks for it (next_end_read), and not before; a bounded number of
// times.
TEST_F(ShellHarness, TheTaskReadsFppdWhereAnArmedEntrysEndAsksFor) {
  // 17.25 s into a 20 s entry (its length bound to [19.25 s, 20.25 s)): the
  // read that halves the bound is due half a second after this reading.
  set_status(PlaybackModel{"playing", "Show.fseq", "Main", 1, 1, 2});
  http->script("GET", "/api/fppd/status",
               FakeAnswer::ok(200, R"({"status_name":"playing","current_sequence":"Show.fseq",)"
                                   R"("current_playlist":{"playlist":"Main","index":"1","count":"1"},)"
                                   R"("seconds_remaining":"2","milliseconds_elapsed":17250})"));
  auto intake = core::Channel<DirectiveAction>::bounded(32);
  auto local = core::Channel<bool>::bounded(4);
  core::CancelToken token;
  auto done = testing::start_virtual(
      io, [](DirectiveShell* s, core::Receiver<DirectiveAction> in, core::Receiver<bool> lc,
             core::CancelToken t) -> boost::asio::awaitable<bool> {
        co_await s->run(std::move(in), std::move(lc), std::move(t));
        co_return true;
      }(shell.get(), std::move(intake.receiver), std::move(local.receiver), token));
  const auto status_reads = [&] {
    std::size_t n = 0;
    for (const auto& r : http->requests()) n += r.url.ends_with("/fppd/status");
    return n;
  };
  for (int i = 0; i < 20 && !shell->next_end_read(); ++i) {
    time.advance(io, 100ms);
    io.poll();
  }
  const std::optional<core::SteadyTime> due = shell->next_end_read();
  ASSERT_TRUE(due.has_value());
  EXPECT_EQ(shell->armed_playlists(), std::set<std::string>{"Main"});
  const std::size_t before = status_reads();
  time.advance(io, *due - time.steady_now() - 1ms);
  io.poll();
  EXPECT_EQ(status_reads(), before);
  time.advance(io, 1ms);
  io.poll();
  EXPECT_EQ(status_reads(), before + 1);
  // fppd shows the entry standing still (paused): its end moves on with
  // every reading, and the reads for it stop at kEndReads.
  for (int i = 0; i < 100; ++i) {
    time.advance(io, 100ms);
    io.poll();
  }
  EXPECT_LE(status_reads(), before + 1 + 10 + DirectiveShell::kEndReads);
  EXPECT_EQ(shell->next_end_read(), std::nullopt);
  token.cancel();
  time.advance(io, 2s);
  io.poll();
  EXPECT_TRUE(done->has_value());
}

// ---- Repairs of a pending insert that no longer addresses the item.

class ShellRepairTest : public ShellHarness {
 protected:
  void SetUp() override {
    ShellHarness::SetUp();
    http->script("POST", "/api/command", FakeAnswer::ok(200, "Playlist Inserted"));
    act(shell_directive("d1", EnactMode::immediate));  // the mirror is unreadable: no check yet
    ASSERT_EQ(state_of("d1"), DirectiveState::inserted);
    events();
  }
  void reorder_pool() { std::swap(pool[0].items[0], pool[0].items[1]); }  // item-b now at index 0
};

TEST_F(ShellRepairTest, RightPendingInsertIsLeftAlone) {
  set_mirror(shell_mirror_json(100, 1, 1));
  tick();
  EXPECT_TRUE(statuses().empty());
  EXPECT_TRUE(shell->repair_attempts().empty());
  EXPECT_EQ(posted_bodies().size(), 1u);
}

TEST_F(ShellRepairTest, ReorderedPoolIsCorrectedThenTheBudgetIsSpent) {
  reorder_pool();
  set_mirror(shell_mirror_json(100, 1, 1));
  http->script("POST", "/api/command", FakeAnswer::ok(200, "Playlist Inserted"));
  http->script("POST", "/api/command", FakeAnswer::ok(200, "Playlist Inserted"));
  log::ScopedCapture capture;
  tick();
  EXPECT_EQ(posted_bodies().back(), R"({"command":"Insert Playlist After Current","args":["Pool","1","1","false"]})");
  EXPECT_EQ(statuses(), (std::vector<DirectiveStatus>{st("d1", DirectiveState::inserted, "insert_corrected")}));
  auto warned = capture.with_message("insert_corrected: fppd holds a coordinate that no longer addresses this item");
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_EQ(warned[0].field("held_position"), "1");
  EXPECT_EQ(warned[0].field("correct_position"), "0");
  tick();  // the mirror still holds position 1: second and last correction
  EXPECT_EQ(posted_bodies().size(), 3u);
  tick();  // third mismatch
  EXPECT_EQ(posted_bodies().size(), 3u);
  auto spent = capture.with_message("repair budget spent");
  ASSERT_EQ(spent.size(), 1u);
  EXPECT_EQ(spent[0].field("attempts"), "2");
  EXPECT_EQ(statuses(), (std::vector<DirectiveStatus>{st("d1", DirectiveState::inserted, "insert_uncorrected")}));
}

TEST_F(ShellRepairTest, RefusedCorrectionCountsAndChangesNothing) {
  reorder_pool();
  set_mirror(shell_mirror_json(100, 1, 1));
  http->script("POST", "/api/command", FakeAnswer::ok(500));
  log::ScopedCapture capture;
  tick();
  EXPECT_EQ(capture.count("insert repair refused"), 1u);
  EXPECT_TRUE(statuses().empty());
  EXPECT_EQ(shell->repair_attempts().at("d1"), 1u);
}

TEST_F(ShellRepairTest, ItemGoneFromThePoolCannotBeCorrected) {
  pool[0].items.erase(pool[0].items.begin() + 1);
  set_mirror(shell_mirror_json(100, 1, 1));
  tick();
  EXPECT_EQ(statuses(),
            (std::vector<DirectiveStatus>{st("d1", DirectiveState::inserted, "sequence_ref_stale_uncancellable")}));
  EXPECT_EQ(posted_bodies().size(), 1u);
}

TEST_F(ShellRepairTest, ImmediatePendingInsertIsCorrectedImmediately) {
  reorder_pool();
  set_mirror(R"({"mirror_version":1,"mirror_epoch_ms":100,"uptime_ms":5,"announcement_seq":1,"state":"pending",)"
             R"("mirror_confidence":"exact","pending":{"playlist":"Pool","position":1,"end_position":1,)"
             R"("immediate":true,"announced_at_ms":1,"seq":1}})");
  http->script("POST", "/api/command", FakeAnswer::ok(200, "Playlist Inserted"));
  tick();
  EXPECT_EQ(posted_bodies().back(), R"({"command":"Insert Playlist Immediate","args":["Pool","1","1","false"]})");
}

struct InexactCase {
  const char* name;
  const char* doc;
  std::optional<std::string> detail;
};

class ShellInexactMirrorTest : public ShellRepairTest, public ::testing::WithParamInterface<InexactCase> {};

TEST_P(ShellInexactMirrorTest, RepairDeclinesAndMarksWhy) {
  reorder_pool();
  set_mirror(GetParam().doc);
  log::ScopedCapture capture;
  tick();
  EXPECT_EQ(capture.count("mirror not exact; repair declines"), 1u);
  std::vector<DirectiveStatus> expected;
  if (GetParam().detail) expected.push_back(st("d1", DirectiveState::inserted, GetParam().detail));
  EXPECT_EQ(statuses(), expected);
  EXPECT_EQ(posted_bodies().size(), 1u);
}

INSTANTIATE_TEST_SUITE_P(
    Readings, ShellInexactMirrorTest,
    ::testing::Values(
        InexactCase{"not_understood",
                    R"({"mirror_version":2,"mirror_epoch_ms":1,"uptime_ms":1,"announcement_seq":1,"state":"pending","mirror_confidence":"exact"})",
                    "mirror_not_understood"},
        InexactCase{"unresolved_pending",
                    R"({"mirror_version":1,"mirror_epoch_ms":1,"uptime_ms":1,"announcement_seq":1,"state":"unresolved_pending","mirror_confidence":"unresolved"})",
                    "insert_state_unresolved"},
        InexactCase{"start_unconfirmed",
                    R"({"mirror_version":1,"mirror_epoch_ms":1,"uptime_ms":1,"announcement_seq":1,"state":"empty","mirror_confidence":"unresolved","last_resolution":{"resolution":"unresolved","resolved_at_ms":2,"announcement":{"playlist":"Pool","position":1,"end_position":1,"immediate":false,"announced_at_ms":1,"seq":1}}})",
                    "insert_start_unconfirmed"},
        InexactCase{"empty_without_resolution",
                    R"({"mirror_version":1,"mirror_epoch_ms":1,"uptime_ms":1,"announcement_seq":1,"state":"empty","mirror_confidence":"unresolved"})",
                    std::nullopt}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(ShellHarness, TransitionReportsOnlyAChangeOfStateOrDetail) {
  act(shell_directive("d1"));
  events();
  run(shell->transition_directive("d1", DirectiveState::resident, std::nullopt));
  EXPECT_TRUE(events().empty());
  const EnactedIdentity identity{"item-b", "B.fseq", "Pool", 4};
  run(shell->transition_directive("d1", DirectiveState::resident, std::nullopt, std::nullopt, identity));
  EXPECT_TRUE(events().empty()) << "an identity alone is stored, not reported";
  EXPECT_EQ(shell->store().find("d1")->enacted_identity, identity);
  run(shell->transition_directive("unknown", DirectiveState::failed, "x"));
  EXPECT_TRUE(events().empty());
  log::ScopedCapture capture;
  run(shell->transition_directive("d1", DirectiveState::failed, "why"));
  EXPECT_EQ(statuses(), (std::vector<DirectiveStatus>{st("d1", DirectiveState::failed, "why")}));
  auto warned = capture.with_message("directive failed");
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_EQ(warned[0].field("detail"), "why");
}

// A service whose directives keep failing gets five lines a minute as they
// are; the rest are counted, one line a minute.
TEST_F(ShellHarness, RepeatedFailuresAreCountedPastFiveAMinute) {
  for (int i = 0; i < 20; ++i) {
    act(shell_directive("d" + std::to_string(i)));
    events();
  }
  log::ScopedCapture capture;
  std::size_t reported = 0;
  for (int i = 0; i < 20; ++i) {
    run(shell->transition_directive("d" + std::to_string(i), DirectiveState::failed, "why"), 0s);
    reported += statuses().size();
  }
  EXPECT_EQ(reported, 20u) << "every failure is still reported to the service";
  auto warned = capture.with_message("directive failed");
  ASSERT_EQ(warned.size(), 5u);
  EXPECT_EQ(warned[4].field("directive_id"), "d4");
  EXPECT_EQ(capture.count(log::kRepeatedMessage), 0u);
  time.advance(io, 60s);
  run(shell->transition_directive("d0", DirectiveState::failed, "why again"), 0s);
  auto repeated = capture.with_message(log::kRepeatedMessage);
  ASSERT_EQ(repeated.size(), 1u);
  EXPECT_EQ(repeated[0].field("message"), "directive failed");
  EXPECT_EQ(repeated[0].field("count"), "15");
}

TEST_F(ShellHarness, SecondDeliveryReportsTheStoredStateWithoutATick) {
  act(shell_directive("d1"));
  events();
  const std::size_t requests = http->request_count();
  act(shell_directive("d1", EnactMode::immediate));
  EXPECT_EQ(statuses(), (std::vector<DirectiveStatus>{st("d1", DirectiveState::resident)}));
  EXPECT_EQ(http->request_count(), requests);
  EXPECT_EQ(shell->store().find("d1")->directive.enact, EnactMode::after_current);
}

TEST_F(ShellHarness, QueuedLocalDisableIsHandledBeforeQueuedDirectives) {
  act(shell_directive("d1"));
  events();
  auto intake = core::Channel<DirectiveAction>::bounded(32);
  auto local = core::Channel<bool>::bounded(4);
  ASSERT_EQ(intake.sender.try_send(shell_directive("d2")), core::SendResult::sent);
  ASSERT_EQ(local.sender.try_send(false), core::SendResult::sent);
  core::CancelToken token;
  auto done = testing::start_virtual(
      io, [](DirectiveShell* s, core::Receiver<DirectiveAction> in, core::Receiver<bool> lc,
             core::CancelToken t) -> boost::asio::awaitable<bool> {
        co_await s->run(std::move(in), std::move(lc), std::move(t));
        co_return true;
      }(shell.get(), std::move(intake.receiver), std::move(local.receiver), token));
  time.advance(io, 100ms);
  io.poll();
  auto s = statuses();
  ASSERT_GE(s.size(), 2u);
  EXPECT_EQ(s[0], st("d1", DirectiveState::cancelled, "locally_disabled"));
  EXPECT_EQ(s[1], st("d2", DirectiveState::accepted));
  EXPECT_EQ(recorded_preserved, (std::vector<std::optional<std::string>>{std::nullopt}));
  token.cancel();
  time.advance(io, 2s);
  io.poll();
  EXPECT_TRUE(done->has_value());
}

TEST_F(ShellHarness, FullReportChannelStallsTheShellUntilThereIsRoom) {
  auto narrow = core::Channel<ShellEvent>::bounded(1);
  open_shell(narrow.sender);
  auto done = testing::start_virtual(io, [](DirectiveShell* s) -> boost::asio::awaitable<bool> {
    co_await s->handle_action(shell_directive("d1"));
    co_return true;
  }(shell.get()));
  time.advance(io, 5s);
  io.poll();
  EXPECT_FALSE(done->has_value()) << "accepted is queued, resident waits for room";
  ASSERT_TRUE(narrow.receiver.try_recv().has_value());
  time.advance(io, 5s);
  io.poll();
  EXPECT_TRUE(done->has_value());
  EXPECT_EQ(std::get<DirectiveStatus>(*narrow.receiver.try_recv()).state, DirectiveState::resident);
}

TEST_F(ShellHarness, ClosedReportChannelDropsTheReportsAndCountsThem) {
  auto gone = core::Channel<ShellEvent>::bounded(4);
  open_shell(gone.sender);
  gone.receiver.close();  // the relay is gone
  log::ScopedCapture capture;
  act(shell_directive("d1"));
  // Accepted and resident were both reported into the closed channel; the
  // shell went on, and the store holds the change.
  EXPECT_EQ(shell->dropped_reports(), 2u);
  EXPECT_EQ(state_of("d1"), DirectiveState::resident);
  for (const auto& r : capture.records()) EXPECT_LT(r.level, log::Level::warn) << r.message;
}

TEST(ShellWindow, InsertWindowFollowsTheRemainingTime) {
  auto window = [](std::uint64_t remaining) {
    FppNowPlaying s;
    s.seconds_remaining = remaining;
    return DirectiveShell::insert_window_ms(s);
  };
  EXPECT_EQ(window(5), 3000u);
  EXPECT_EQ(window(30), 6000u);
  EXPECT_EQ(window(2), 1500u);
  EXPECT_EQ(window(0), 1500u);
  EXPECT_EQ(window(UINT64_MAX), 6000u);
}

}  // namespace
}  // namespace lw::fpp
