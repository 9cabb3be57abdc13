#include "lw/fpp_adapter/status_follower.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <variant>

#include "lw/fakes/fppd_series.hpp"
#include "lw/test_support/fixtures.hpp"
#include "lw/test_support/outside_numbers.hpp"
#include "lw/wire/parse.hpp"

namespace lw::fpp_adapter {
namespace {

using namespace std::chrono_literals;

const core::SteadyTime kSeriesStart = core::SteadyTime{} + 1000s;

core::SteadyTime series_instant(double t) {
  return kSeriesStart + std::chrono::duration_cast<core::SteadyClock::duration>(std::chrono::duration<double>(t));
}

double series_seconds(core::SteadyTime at) { return std::chrono::duration<double>(at - kSeriesStart).count(); }

FppdStatus status_from_text(const std::string& text) {
  auto parsed = wire::parse(text, wire::ParseLimits{1 << 20, 1 << 12});
  EXPECT_TRUE(parsed.has_value()) << text;
  return parsed ? fppd_status_of(*parsed) : FppdStatus{};
}

// One event with the series' time of its instant, for comparing with a
// written-down list.
struct SeenEvent {
  std::string kind;
  std::string file;
  double at = 0.0;  // seconds since the series' start
  friend bool operator==(const SeenEvent& a, const SeenEvent& b) {
    return a.kind == b.kind && a.file == b.file && std::abs(a.at - b.at) <= 0.001;
  }
};
void PrintTo(const SeenEvent& e, std::ostream* os) { *os << e.kind << " " << e.file << " @" << e.at; }

TEST(FppdStatusOf, ReadsTheRealAnswersOfFppd) {
  const FppdStatus playing =
      status_from_text(test_support::read_fixture("fpp-9.5.3/api/status-playing.body"));
  EXPECT_EQ(playing, (FppdStatus{"playing", "", 3000.0, "test", "1", "test.fseq"}));
  const FppdStatus idle =
      status_from_text(test_support::read_fixture("fpp-9.5.3/api/status-idle.body"));
  EXPECT_EQ(idle, (FppdStatus{"idle", "", std::nullopt, "", "0"}));
}

TEST(FppdStatusOf, WhatCannotBeReadIsNoPlay) {
  EXPECT_EQ(status_from_text("[1,2]"), FppdStatus{});
  EXPECT_EQ(status_from_text(R"({"status_name":1,"current_song":["a"],"milliseconds_elapsed":"12",)"
                             R"("current_playlist":"x"})"),
            FppdStatus{});
  EXPECT_EQ(status_from_text(R"({"milliseconds_elapsed":-5})").milliseconds_elapsed, std::nullopt);
  EXPECT_EQ(status_from_text(R"({"current_song":")" + std::string(5000, 'a') + R"("})").current_song.size(),
            kFppdStatusTextLimit);
}

// The real series of fppd 9.5.3 through the follower: every play and insert
// starts, every end stops, the pause holds, and each sample is fppd's own
// position at the instant of its answer.
TEST(FppdStatusFollower, TheRealSeriesGivesEveryPlayInsertPauseAndStop) {
  const std::vector<fakes::FppdStatusRow> rows = fakes::read_fppd_status_series(fakes::kLwFppdStatusSeries);
  ASSERT_EQ(rows.size(), 1889u);
  FppdStatusFollower follower;
  std::vector<SeenEvent> changes;
  std::optional<adapter::Held> held;
  std::size_t samples = 0;
  std::size_t keep_alive = 0;
  for (const fakes::FppdStatusRow& row : rows) {
    const FppdStatus status = status_from_text(fakes::fppd_status_body(row));
    for (const adapter::AdapterEvent& event : follower.on_status(status, series_instant(row.t))) {
      if (std::holds_alternative<adapter::Stopped>(event)) {
        EXPECT_NE(row.status_name, "playing") << "a stop while fppd plays, at " << row.t;
      }
      if (const auto* sample = std::get_if<adapter::Sample>(&event)) {
        ++samples;
        EXPECT_EQ(sample->observed_at, series_instant(row.t));
        if (row.status_name == "paused") {
          ++keep_alive;
          ASSERT_TRUE(held.has_value());
          EXPECT_EQ(sample->position_ms, held->position_ms) << "a pause keeps its position, not fppd's 0";
        } else {
          ASSERT_TRUE(row.milliseconds_elapsed.has_value());
          EXPECT_EQ(sample->position_ms, *row.milliseconds_elapsed) << "at " << row.t;
          EXPECT_EQ(sample->file, row.current_song);
        }
      } else if (const auto* cued = std::get_if<adapter::Cued>(&event)) {
        changes.push_back({"Cued", cued->file, (series_seconds(cued->observed_at))});
      } else if (const auto* stopped = std::get_if<adapter::Stopped>(&event)) {
        changes.push_back({"Stopped", "", (series_seconds(stopped->observed_at))});
      } else if (const auto* h = std::get_if<adapter::Held>(&event)) {
        held = *h;
        changes.push_back({"Held", h->file, (series_seconds(h->observed_at))});
      } else {
        ADD_FAILURE() << "no other event is expected";
      }
    }
  }
  const std::vector<SeenEvent> want = {
      {"Cued", "Main Show.wav", 4.151},     {"Cued", "Bravo.wav", 24.448},  // after-current insert
      {"Stopped", "", 29.129},              {"Cued", "Main Show.wav", 57.539},
      {"Cued", "Alpha Song.wav", 77.808},   {"Stopped", "", 83.657},
      {"Cued", "Main Show.wav", 101.943},   {"Cued", "Charlie.wav", 105.439},  // immediate insert
      {"Cued", "Main Show.wav", 113.295},   {"Stopped", "", 130.074},
      {"Cued", "Bravo.wav", 141.986},       {"Stopped", "", 146.909},
      {"Cued", "Main Show.wav", 172.57},    {"Stopped", "", 179.194},
      {"Cued", "Main Show.wav", 224.082},   {"Stopped", "", 243.95},
      {"Cued", "Main Show.wav", 282.377},   {"Held", "Main Show.wav", 286.346},
      {"Stopped", "", 295.896},             {"Cued", "Alpha Song.wav", 404.502},
      {"Stopped", "", 410.613},             {"Cued", "Main Show.wav", 443.18},
      {"Cued", "Bravo.wav", 463.017},       {"Stopped", "", 467.956},
  };
  EXPECT_EQ(changes, want);
  // Paused after 3830 ms at 286.179 s and shown without a position from
  // 286.512 s; resumed at 4260 ms at 291.84 s: the pause fell within
  // 4003..4163 ms, and the hold is half a poll from either end.
  ASSERT_TRUE(held.has_value());
  EXPECT_NEAR(held->position_ms, 3996.5, 0.5);
  // The first paused answer waits for the second, which holds the pause.
  EXPECT_EQ(keep_alive, 18u);
  EXPECT_EQ(samples, 600u) << "every answer with a position, and the pause's keep-alive ones";
}

// A real capture without a pause through one follower: every Cued and
// Stopped, with no stop while fppd plays and nothing held, and the answers
// that showed fppd between two items (playing nothing, or stopping now),
// through each of which the follower stays engaged (its poll fast).
struct ReplayedChanges {
  std::vector<SeenEvent> changes;
  std::size_t playing_nothing = 0;
  std::size_t stopping_now = 0;
  bool engaged_at_end = true;
};

ReplayedChanges replay_capture_without_pauses(const std::filesystem::path& capture, std::size_t rows_expected) {
  const std::vector<fakes::FppdStatusRow> rows = fakes::read_fppd_status_series(capture);
  EXPECT_EQ(rows.size(), rows_expected);
  FppdStatusFollower follower;
  ReplayedChanges out;
  for (const fakes::FppdStatusRow& row : rows) {
    const FppdStatus status = status_from_text(fakes::fppd_status_body(row));
    const std::vector<adapter::AdapterEvent> events = follower.on_status(status, series_instant(row.t));
    const bool nothing = row.status_name == "playing" && row.current_song.empty();
    if (nothing) ++out.playing_nothing;
    if (row.status_name == "stopping now") ++out.stopping_now;
    if (nothing || row.status_name == "stopping now") {
      EXPECT_TRUE(follower.engaged()) << "the poll stays fast between items, at " << row.t;
    }
    for (const adapter::AdapterEvent& event : events) {
      if (const auto* cued = std::get_if<adapter::Cued>(&event)) {
        out.changes.push_back({"Cued", cued->file, series_seconds(cued->observed_at)});
      } else if (const auto* stopped = std::get_if<adapter::Stopped>(&event)) {
        EXPECT_NE(row.status_name, "playing") << "a stop while fppd plays, at " << row.t;
        out.changes.push_back({"Stopped", "", series_seconds(stopped->observed_at)});
      } else if (std::holds_alternative<adapter::Held>(event)) {
        ADD_FAILURE() << "nothing was paused, at " << row.t;
      }
    }
  }
  out.engaged_at_end = follower.engaged();
  return out;
}

// The real 20 Hz capture of fppd 9.5.3 through four immediate inserts that
// end and resume the interrupted item, two natural item changes and a Stop
// Now: each answer "playing" with nothing between two items is passed over,
// the item after it continues the show, and the one stop is the Stop Now.
TEST(FppdStatusFollower, TheRealItemChangesGiveNoStopWhileFppdPlays) {
  const ReplayedChanges replayed = replay_capture_without_pauses(fakes::kLwFppdItemChanges, 1271);
  EXPECT_EQ(replayed.playing_nothing, 5u) << "four resumes and the Stop Now";
  const std::vector<SeenEvent> want = {
      {"Cued", "Main Show.wav", 1.048},  {"Cued", "Bravo.wav", 5.318},         // immediate insert
      {"Cued", "Main Show.wav", 10.256}, {"Cued", "Alpha Song.wav", 12.434},  // resumed; insert
      {"Cued", "Main Show.wav", 18.515}, {"Cued", "Bravo.wav", 20.552},
      {"Cued", "Main Show.wav", 25.491}, {"Cued", "Charlie.wav", 27.67},
      {"Cued", "Main Show.wav", 35.748}, {"Cued", "Charlie.wav", 46.371},     // after-current insert
      {"Cued", "Alpha Song.wav", 54.399}, {"Cued", "Bravo.wav", 60.448},      // natural item changes
      {"Stopped", "", 62.608},                                                 // Stop Now
  };
  EXPECT_EQ(replayed.changes, want);
  EXPECT_FALSE(replayed.engaged_at_end);
}

// The real 20 Hz capture of fppd 9.5.3 through eight immediate inserts each
// ended by Stop Now, which ends only the insert: fppd answers "stopping now"
// for 85-160 ms and then plays the interrupted item on. No stop while fppd
// goes on playing, the poll stays fast through every "stopping now", and the
// one stop is the show's natural end, dated at its first answer without a
// song.
TEST(FppdStatusFollower, StopNowInsideAnInsertIsNoStop) {
  const ReplayedChanges replayed = replay_capture_without_pauses(fakes::kLwFppdStopInInsert, 714);
  EXPECT_GE(replayed.stopping_now, 8u) << "every Stop Now inside an insert is in the capture";
  const std::vector<SeenEvent> want = {
      {"Cued", "Main Show.wav", 0.0},                                     // the show
      {"Cued", "Bravo.wav", 2.25},    {"Cued", "Main Show.wav", 3.76},    // insert; Stop Now ends it
      {"Cued", "Bravo.wav", 6.377},   {"Cued", "Main Show.wav", 8.149},
      {"Cued", "Bravo.wav", 10.769},  {"Cued", "Main Show.wav", 12.889},
      {"Cued", "Bravo.wav", 15.457},  {"Cued", "Main Show.wav", 17.884},
      {"Cued", "Bravo.wav", 20.476},  {"Cued", "Main Show.wav", 23.168},
      {"Cued", "Bravo.wav", 25.772},  {"Cued", "Main Show.wav", 28.761},
      {"Cued", "Bravo.wav", 31.352},  {"Cued", "Main Show.wav", 32.944},
      {"Cued", "Bravo.wav", 35.537},  {"Cued", "Main Show.wav", 37.694},
      {"Stopped", "", 38.204},                                            // the show's natural end
  };
  EXPECT_EQ(replayed.changes, want);
  EXPECT_FALSE(replayed.engaged_at_end);
}

// A real Stop Now, with nothing inserted: "stopping now", then idle. The stop
// is dated when fppd first showed "stopping now", and comes within a second
// even when fppd goes on answering "stopping now".
TEST(FppdStatusFollower, ARealStopNowIsAStopDatedAtItsFirstAnswer) {
  const FppdStatus stopping{"stopping now", "", std::nullopt, "", "0"};
  FppdStatusFollower follower;
  (void)follower.on_status(FppdStatus{"playing", "A.wav", 5000.0, "Show", "1", "A.fseq"}, series_instant(0.0));
  EXPECT_TRUE(follower.on_status(stopping, series_instant(0.05)).empty());
  EXPECT_TRUE(follower.engaged()) << "the fast poll goes on until fppd is idle";
  EXPECT_TRUE(follower.on_status(stopping, series_instant(0.1)).empty());
  const auto ended = follower.on_status(FppdStatus{"idle", "", std::nullopt, "", "0"}, series_instant(0.15));
  ASSERT_EQ(ended.size(), 1u);
  EXPECT_EQ(std::get<adapter::Stopped>(ended[0]).observed_at, series_instant(0.05));
  EXPECT_FALSE(follower.engaged());

  (void)follower.on_status(FppdStatus{"playing", "A.wav", 100.0, "Show", "1", "A.fseq"}, series_instant(1.0));
  EXPECT_TRUE(follower.on_status(stopping, series_instant(1.25)).empty());
  EXPECT_TRUE(follower.on_status(stopping, series_instant(2.0)).empty());
  const auto over = follower.on_status(stopping, series_instant(2.25));
  ASSERT_EQ(over.size(), 1u) << "a stop within about a second";
  EXPECT_EQ(std::get<adapter::Stopped>(over[0]).observed_at, series_instant(1.25));
}

// A stop that the answers after "playing nothing" decide is dated at the
// first of them; the poll stays fast until they decide, and for at most
// kBetweenItemsLimit.
TEST(FppdStatusFollower, AStopAfterPlayingNothingIsDatedAtItsFirstAnswer) {
  const FppdStatus nothing{"playing", "", std::nullopt, "", "0"};
  FppdStatusFollower follower;
  (void)follower.on_status(FppdStatus{"playing", "A.wav", 19900.0, "Show", "1", "A.fseq"}, series_instant(0.0));
  EXPECT_TRUE(follower.on_status(nothing, series_instant(0.25)).empty());
  EXPECT_TRUE(follower.engaged());
  const auto ended = follower.on_status(FppdStatus{"idle", "", std::nullopt, "", "0"}, series_instant(0.5));
  ASSERT_EQ(ended.size(), 1u);
  EXPECT_EQ(std::get<adapter::Stopped>(ended[0]).observed_at, series_instant(0.25));
  EXPECT_FALSE(follower.engaged());

  // fppd that goes on playing nothing: a stop once it has lasted the limit,
  // then the idle poll.
  (void)follower.on_status(FppdStatus{"playing", "A.wav", 100.0, "Show", "1", "A.fseq"}, series_instant(1.0));
  EXPECT_TRUE(follower.on_status(nothing, series_instant(1.25)).empty());
  EXPECT_TRUE(follower.on_status(nothing, series_instant(2.0)).empty());
  const auto over = follower.on_status(nothing, series_instant(2.25));
  ASSERT_EQ(over.size(), 1u);
  EXPECT_EQ(std::get<adapter::Stopped>(over[0]).observed_at, series_instant(1.25));
  EXPECT_FALSE(follower.engaged());
  EXPECT_TRUE(follower.on_status(nothing, series_instant(2.5)).empty()) << "one stop";
  EXPECT_FALSE(follower.engaged());
}

struct FollowerCase {
  const char* name;
  std::vector<FppdStatus> answers;  // 250 ms apart
  std::vector<std::string> want;    // the last answer's events
};
void PrintTo(const FollowerCase& c, std::ostream* os) { *os << c.name; }

std::string follower_event_text(const adapter::AdapterEvent& event) {
  return std::visit(
      [](const auto& e) -> std::string {
        using E = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<E, adapter::Sample>) {
          return "Sample " + e.file + " " + std::to_string(std::lround(e.position_ms));
        } else if constexpr (std::is_same_v<E, adapter::Cued>) {
          return "Cued " + e.file;
        } else if constexpr (std::is_same_v<E, adapter::Held>) {
          return "Held " + e.file + " " + std::to_string(std::lround(e.position_ms));
        } else if constexpr (std::is_same_v<E, adapter::Stopped>) {
          return "Stopped";
        } else {
          return "Queued";
        }
      },
      event);
}

class FollowerCaseTest : public ::testing::TestWithParam<FollowerCase> {};

TEST_P(FollowerCaseTest, LastAnswerGives) {
  const FollowerCase& c = GetParam();
  FppdStatusFollower follower;
  std::vector<std::string> last;
  core::SteadyTime at = kSeriesStart;
  for (const FppdStatus& answer : c.answers) {
    last.clear();
    for (const adapter::AdapterEvent& e : follower.on_status(answer, at)) last.push_back(follower_event_text(e));
    at += 250ms;
  }
  EXPECT_EQ(last, c.want);
}

const FppdStatus kIdle{"idle", "", std::nullopt, "", "0"};
// fppd's one answer between two items: playing, with neither file nor sequence.
const FppdStatus kBetweenItems{"playing", "", std::nullopt, "", "0"};
FppdStatus playing_at(std::string song, double ms, std::string index = "1") {
  return FppdStatus{"playing", std::move(song), ms, "Show", std::move(index)};
}

INSTANTIATE_TEST_SUITE_P(
    Follower, FollowerCaseTest,
    ::testing::Values(
        FollowerCase{"TheSameFileInTheNextEntryIsANewPlay",
                     {playing_at("A.wav", 19500), playing_at("A.wav", 120, "2")},
                     {"Stopped", "Cued A.wav", "Sample A.wav 120"}},
        FollowerCase{"AJumpBackOfMoreThanASecondIsANewPlay",
                     {playing_at("A.wav", 19500), playing_at("A.wav", 250)},
                     {"Stopped", "Cued A.wav", "Sample A.wav 250"}},
        FollowerCase{"ASmallStepBackIsASample",
                     {playing_at("A.wav", 5000), playing_at("A.wav", 4990)},
                     {"Sample A.wav 4990"}},
        FollowerCase{"ZeroBetweenStatesIsNoPosition",
                     {playing_at("A.wav", 5000), playing_at("A.wav", 0)},
                     {}},
        FollowerCase{"ASequenceWithoutMediaIsIdle",
                     {playing_at("A.wav", 5000), FppdStatus{"playing", "", 5250.0, "Show", "1", "A.fseq"}},
                     {"Stopped"}},
        FollowerCase{"PlayingNothingBetweenItemsIsNoStop",
                     {playing_at("B.wav", 4760), kBetweenItems},
                     {}},
        FollowerCase{"TheItemAfterPlayingNothingContinuesTheShow",
                     {playing_at("B.wav", 4760), kBetweenItems, playing_at("A.wav", 3980)},
                     {"Cued A.wav", "Sample A.wav 3980"}},
        FollowerCase{"TheSameItemAfterPlayingNothingPlaysOn",
                     {playing_at("A.wav", 4760), kBetweenItems, playing_at("A.wav", 5240)},
                     {"Sample A.wav 5240"}},
        FollowerCase{"IdleAfterPlayingNothingIsTheStop",
                     {playing_at("A.wav", 19900), kBetweenItems, kIdle},
                     {"Stopped"}},
        FollowerCase{"PlayingNothingForASecondIsAStop",
                     {playing_at("A.wav", 5000), kBetweenItems, kBetweenItems, kBetweenItems, kBetweenItems,
                      kBetweenItems},
                     {"Stopped"}},
        FollowerCase{"PlayingNothingJustUnderASecondStillWaits",
                     {playing_at("A.wav", 5000), kBetweenItems, kBetweenItems, kBetweenItems, kBetweenItems},
                     {}},
        FollowerCase{"StoppingNowWaitsForTheNextAnswer",
                     {playing_at("A.wav", 5000), FppdStatus{"stopping now", "", std::nullopt, "", "0"}},
                     {}},
        FollowerCase{"StoppingNowThenIdleIsAStop",
                     {playing_at("A.wav", 5000), FppdStatus{"stopping now", "", std::nullopt, "", "0"}, kIdle},
                     {"Stopped"}},
        FollowerCase{"StoppingNowThenTheInterruptedItemContinuesTheShow",
                     {playing_at("B.wav", 4000, "2"), FppdStatus{"stopping now", "", std::nullopt, "", "0"},
                      playing_at("A.wav", 6430)},
                     {"Cued A.wav", "Sample A.wav 6430"}},
        FollowerCase{"StoppingGracefullyStillPlays",
                     {kIdle, FppdStatus{"stopping gracefully", "A.wav", 700.0, "Show", "1"}},
                     {"Cued A.wav", "Sample A.wav 700"}},
        FollowerCase{"APauseFoundWithoutAPositionHoldsNothing",
                     {kIdle, FppdStatus{"paused", "A.wav", 0.0, "Show", "1"}},
                     {}},
        FollowerCase{"APausedAnswerWaitsForTheNextOne",
                     {playing_at("A.wav", 5000), FppdStatus{"paused", "A.wav", 0.0, "Show", "1"}},
                     {}},
        FollowerCase{"APauseRightAfterAPositionHoldsHalfAPollOn",
                     {playing_at("A.wav", 5000), FppdStatus{"paused", "A.wav", 0.0, "Show", "1"},
                      FppdStatus{"paused", "A.wav", 0.0, "Show", "1"}},
                     {"Held A.wav 5125"}},
        FollowerCase{"OnePausedAnswerBeforeAnInsertedItemIsNoPause",
                     {playing_at("A.wav", 5000), FppdStatus{"paused", "A.wav", 0.0, "Show", "1"},
                      playing_at("A.wav", 0), FppdStatus{"playing", "B.wav", 40.0, "Pool", "1"}},
                     {"Cued B.wav", "Sample B.wav 40"}},
        FollowerCase{"OnePausedAnswerThenPlayingOnIsASample",
                     {playing_at("A.wav", 5000), FppdStatus{"paused", "A.wav", 0.0, "Show", "1"},
                      playing_at("A.wav", 5500)},
                     {"Sample A.wav 5500"}},
        FollowerCase{"AResumeIsASampleAtTheNewPosition",
                     {playing_at("A.wav", 5000), FppdStatus{"paused", "A.wav", 0.0, "Show", "1"},
                      FppdStatus{"paused", "A.wav", 0.0, "Show", "1"}, playing_at("A.wav", 5200)},
                     {"Sample A.wav 5200"}},
        FollowerCase{"ASongInAFolderIsItsBaseName",
                     {kIdle, playing_at("music/A.wav", 40)},
                     {"Cued A.wav", "Sample A.wav 40"}}),
    [](const auto& info) { return std::string(info.param.name); });

// fppd's milliseconds_elapsed at every size its JSON can carry, through the
// real reader and the follower: a position is never negative nor infinite
// (a negative one is no position at all), and the same position again a
// second later plays on, without a restart.
class FppdElapsedNumbers : public ::testing::TestWithParam<test_support::OutsideNumber> {};

TEST_P(FppdElapsedNumbers, PositionsStayInRange) {
  const test_support::OutsideNumber& n = GetParam();
  const std::string answer = R"({"status_name":"playing","current_song":"a.mp3","current_sequence":"a.fseq",)"
                             R"("milliseconds_elapsed":)" + n.text + "}";
  const FppdStatus status = status_from_text(answer);
  FppdStatusFollower follower;
  const auto first = follower.on_status(status, kSeriesStart);
  const auto again = follower.on_status(status, kSeriesStart + 1s);
  if (n.negative) {
    EXPECT_EQ(status.milliseconds_elapsed, std::nullopt);
    for (const auto& events : {first, again}) {
      for (const adapter::AdapterEvent& event : events) EXPECT_FALSE(std::holds_alternative<adapter::Sample>(event));
    }
    return;
  }
  ASSERT_TRUE(status.milliseconds_elapsed.has_value());
  EXPECT_EQ(*status.milliseconds_elapsed, static_cast<double>(n.value));
  ASSERT_EQ(first.size(), 2u);
  EXPECT_TRUE(std::holds_alternative<adapter::Cued>(first[0]));
  ASSERT_EQ(again.size(), 1u) << "the same position again plays on";
  for (const adapter::AdapterEvent* event : {&first[1], &again[0]}) {
    const auto* sample = std::get_if<adapter::Sample>(event);
    ASSERT_NE(sample, nullptr);
    EXPECT_TRUE(std::isfinite(sample->position_ms));
    EXPECT_GE(sample->position_ms, 0.0);
  }
}

INSTANTIATE_TEST_SUITE_P(FppdStatusFollower, FppdElapsedNumbers,
                         ::testing::ValuesIn(test_support::outside_numbers(86'400'000, true)),
                         [](const auto& info) { return test_support::outside_number_name(info); });

}  // namespace
}  // namespace lw::fpp_adapter
