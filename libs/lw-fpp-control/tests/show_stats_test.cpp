/*
 * Feeds ShowStats hand-made media positions at chosen times and checks what it derives: start
 * records with their kind and residual, playback rates in ppm, and the text figures in its two
 * detail maps. A media run goes through announcement, positions and stop, and the figures are read
 * after that. Song durations and host load come from files that the tests write into two temporary
 * directories standing in for the media folder and /proc. Host load needs successive samples, so
 * those tests rewrite the counter files between calls. The small parsing and formatting helpers
 * are also called directly.
 */
#include "lw/fpp/show_stats.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>

#include "lw/test_support/temp_dir.hpp"

namespace lw::fpp {
namespace {

using namespace std::chrono_literals;
using core::SteadyTime;

const SteadyTime kT0 = SteadyTime(std::chrono::hours(1000));
// Takes fractional milliseconds; the cast cuts them to whole clock ticks. Times are offsets from
// one fixed point, so results do not depend on when the test runs.
SteadyTime at_ms(double ms) { return kT0 + std::chrono::duration_cast<core::SteadyClock::duration>(std::chrono::duration<double, std::milli>(ms)); }

// Replaces an existing file, which the host load tests rely on to move the counters between two
// samples. The temporary stream closes at the end of its statement, so the text is on disk before
// the next call reads it.
void write(const std::filesystem::path& path, const std::string& text) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

class ShowStatsTest : public ::testing::Test {
 protected:
  test_support::TempDir media;
  test_support::TempDir proc;
  // Must stay below the two directories: members are built in declaration order, and this
  // initializer reads their paths.
  ShowStats stats{media.path(), proc.path(), proc.path() / "asound"};

  // One continuous stretch at the given rate (ppm), three points over `span_ms`
  // starting at position 3000 (too late for a start record).
  void play_at_rate(const std::string& name, double rate_ppm, double start_ms, double span_ms = 20000) {
    stats.note_playing_media(name, at_ms(start_ms));
    // Media time runs faster than the clock by rate_ppm millionths. At 30 ppm over 20000 ms it
    // gains 0.6 ms, so the last position is 23000.6.
    for (double t : {0.0, span_ms / 2, span_ms})
      stats.note_media_position(name, 3000 + t * (1 + rate_ppm / 1e6), at_ms(start_ms + t));
    stats.note_media_stopped(at_ms(start_ms + span_ms));
  }
  // A start whose first two reports are `first_ms` into the media and 100 ms apart.
  void start_with_resid(const std::string& name, double start_ms, double resid_ms, double first_ms = 100) {
    stats.note_playing_media(name, at_ms(start_ms));
    stats.note_media_position(name, first_ms, at_ms(start_ms + first_ms));
    // The clock moves 100 ms between the reports while the media moves 100 + resid_ms, so the
    // residual is the media's lead over the clock. With resid_ms 30 the positions are 100 and 230.
    stats.note_media_position(name, first_ms + 100 + resid_ms, at_ms(start_ms + first_ms + 100));
    stats.note_media_stopped(at_ms(start_ms + 1000));
  }
  // A missing check falls back to a default PlayerCheck instead of dereferencing an empty
  // optional.
  DetailMap detail() const { return stats.collect_show_stats().value_or(PlayerCheck{}).detail; }
};

TEST_F(ShowStatsTest, NoRecordNoCheck) { EXPECT_FALSE(stats.collect_show_stats().has_value()); }

TEST_F(ShowStatsTest, FirstReportPastTwoSecondsGivesNoRecordButARate) {
  play_at_rate("a.mp3", 0, 0);
  EXPECT_TRUE(stats.start_records().empty());
  ASSERT_EQ(stats.rates().size(), 1u);
  EXPECT_NEAR(stats.rates()[0], 0, 0.01);
}

TEST_F(ShowStatsTest, ShortStretchOrTwoPointsGiveNoRate) {
  // Three points, but 100 ms short of the 20000 ms span that gives a rate in the test above.
  play_at_rate("a.mp3", 0, 0, 19900);
  EXPECT_TRUE(stats.rates().empty());
  // The opposite case: 30 s is long enough, but there are only two points.
  stats.note_playing_media("b.mp3", at_ms(100000));
  stats.note_media_position("b.mp3", 3000, at_ms(100000));
  stats.note_media_position("b.mp3", 33000, at_ms(130000));
  stats.note_media_stopped(at_ms(131000));
  EXPECT_TRUE(stats.rates().empty());
}

TEST_F(ShowStatsTest, ZeroThenFortyOpensTheEarlyPart) {
  stats.note_playing_media("a.mp3", at_ms(0));
  stats.note_media_position("a.mp3", 0, at_ms(10));
  stats.note_media_position("a.mp3", 40, at_ms(50));
  stats.note_media_stopped(at_ms(500));
  ASSERT_EQ(stats.start_records().size(), 1u);
  // The report at position 0 does not count as the first one. The time runs from the announcement
  // to the report of 40, which came at 50 ms.
  EXPECT_DOUBLE_EQ(stats.start_records()[0].first_report_ms, 50);
}

TEST_F(ShowStatsTest, RepeatedAnnouncementBeforeAnyPositionMovesTheStart) {
  stats.note_playing_media("a.mp3", at_ms(0));
  stats.note_playing_media("a.mp3", at_ms(300));
  stats.note_media_position("a.mp3", 100, at_ms(400));
  stats.note_media_stopped(at_ms(500));
  // Counted from the second announcement: 400 - 300 = 100. The first one would have given 400.
  EXPECT_DOUBLE_EQ(stats.start_records().at(0).first_report_ms, 100);
}

TEST_F(ShowStatsTest, RepeatedAnnouncementAfterPositionsRestartsOnAJumpBack) {
  stats.note_playing_media("a.mp3", at_ms(0));
  stats.note_media_position("a.mp3", 100, at_ms(100));
  stats.note_media_position("a.mp3", 600, at_ms(600));
  stats.note_playing_media("a.mp3", at_ms(5000));
  // Position 300 lies behind the 600 already reached, so the repeated name opens a second record.
  // Its first report comes 5200 - 5000 = 200 ms after the new announcement.
  stats.note_media_position("a.mp3", 300, at_ms(5200));
  stats.note_media_stopped(at_ms(6000));
  ASSERT_EQ(stats.start_records().size(), 2u);
  EXPECT_DOUBLE_EQ(stats.start_records()[1].first_report_ms, 200);
  EXPECT_EQ(stats.start_records()[1].kind, StartKind::fresh);  // no durations: the stop class is unknown
}

TEST_F(ShowStatsTest, ResidAndSettles) {
  // 30 and 30.5 sit on either side of the settle limit: a residual of exactly 30 is not counted,
  // 30.5 is.
  start_with_resid("a.mp3", 0, 30);
  start_with_resid("b.mp3", 10000, 30.5);
  // First two reports 1.6 s apart: no resid.
  stats.note_playing_media("c.mp3", at_ms(20000));
  stats.note_media_position("c.mp3", 100, at_ms(20100));
  stats.note_media_position("c.mp3", 1700, at_ms(21700));
  stats.note_media_stopped(at_ms(22000));
  ASSERT_EQ(stats.start_records().size(), 3u);
  EXPECT_DOUBLE_EQ(*stats.start_records()[0].resid_ms, 30);
  EXPECT_FALSE(stats.start_records()[2].resid_ms.has_value());
  const DetailMap d = detail();
  EXPECT_EQ(d.at("starts"), "3");
  EXPECT_EQ(d.at("settles"), "1");
  // Lowest, middle and highest of the two residuals 30 and 30.5. The middle of two is the upper
  // one, and 30.5 is printed as +31.
  EXPECT_EQ(d.at("resid_ms"), "+30/+31/+31");
  EXPECT_EQ(d.at("first_report_ms"), "100/100");
  // Settles over starts within each group; the start without a residual still counts in the 3.
  EXPECT_EQ(d.at("by_kind"), "fresh 1/3");
  EXPECT_EQ(d.at("by_ext"), "mp3 1/3");
}

TEST_F(ShowStatsTest, HeldDropsTheStretchBeforeIt) {
  stats.note_playing_media("a.mp3", at_ms(0));
  // Four points over 30 s at 1.5 times normal speed. If the hold did not discard them, they would
  // distort the rate or add a second one.
  for (double t = 0; t <= 30000; t += 10000) stats.note_media_position("a.mp3", 3000 + t * 1.5, at_ms(t));
  stats.note_media_held();
  for (double t = 0; t <= 30000; t += 10000)
    stats.note_media_position("a.mp3", 50000 + t * 1.001, at_ms(40000 + t));
  stats.note_media_stopped(at_ms(71000));
  ASSERT_EQ(stats.rates().size(), 1u);
  EXPECT_NEAR(stats.rates()[0], 1000, 0.5);
}

// last_ms is both the last position and the time of the stop; next_after_ms is the gap from that
// stop to the next announcement.
struct EndCase {
  const char* name;
  double last_ms;
  double next_after_ms;
  StartKind kind;
};
// GoogleTest finds this by argument-dependent lookup; without it, a failing case would be printed
// as raw bytes.
void PrintTo(const EndCase& c, std::ostream* os) { *os << c.name; }
class ShowStatsStop : public ShowStatsTest, public ::testing::WithParamInterface<EndCase> {};

TEST_P(ShowStatsStop, ClassOfTheStopDecidesTheNextKind) {
  // The duration is text here and counts in seconds. The zero, the negative and the entry that is
  // not an object must not keep song.mp3 from being read.
  write(media.path() / "config" / "media_durations.cache",
        R"({"song.mp3":{"duration":"60"},"zero.mp3":{"duration":0},"neg.mp3":{"duration":-3},"x":5})");
  stats.note_playing_media("song.mp3", at_ms(0));
  stats.note_media_position("song.mp3", GetParam().last_ms, at_ms(GetParam().last_ms));
  stats.note_media_stopped(at_ms(GetParam().last_ms));
  start_with_resid("next.mp3", GetParam().last_ms + GetParam().next_after_ms, 0);
  EXPECT_EQ(stats.start_records().back().kind, GetParam().kind);
}

// The song lasts 60000 ms. Stopping with 1500 ms left counts as its natural end, with 1501 ms left
// as a cut. A start 5000 ms after the stop still takes its kind from it; at 5001 ms it is fresh.
INSTANTIATE_TEST_SUITE_P(Cases, ShowStatsStop,
                         ::testing::Values(EndCase{"AtEnd", 58500, 5000, StartKind::natural},
                                           EndCase{"Early", 58499, 5000, StartKind::cut},
                                           EndCase{"TooLate", 58500, 5001, StartKind::fresh}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(ShowStatsTest, DurationTextAndSkippedValues) {
  write(media.path() / "config" / "media_durations.cache",
        R"({"a.mp3":{"duration":"12.5"},"z.mp3":{"duration":0},"n.mp3":{"duration":-3}})");
  // Returns the kind of the start that comes 1 ms after the named song stops. The position need
  // not fit the elapsed time, since only its distance from the known duration matters here.
  const auto stop_kind = [&](const std::string& name, double last, double start) {
    stats.note_playing_media(name, at_ms(start));
    stats.note_media_position(name, last, at_ms(start + 1));
    stats.note_media_stopped(at_ms(start + 2));
    start_with_resid("next.mp3", start + 3, 0);
    return stats.start_records().back().kind;
  };
  EXPECT_EQ(stop_kind("a.mp3", 11000, 0), StartKind::natural);  // 12.5 s known
  // The end zone begins at 12500 - 1500 = 11000, so 10999 is a cut. The zero and negative
  // durations below act like unknown ones and give a fresh start.
  EXPECT_EQ(stop_kind("a.mp3", 10999, 100000), StartKind::cut);
  EXPECT_EQ(stop_kind("z.mp3", 10999, 200000), StartKind::fresh);
  EXPECT_EQ(stop_kind("n.mp3", 10999, 300000), StartKind::fresh);
}

TEST_F(ShowStatsTest, RingsKeepTheLatest64AndGroupsListFour) {
  const char* exts[] = {"mp3", "wav", "ogg", "flac", "m4a", "fseq"};
  for (int i = 0; i < 65; ++i) start_with_resid("s" + std::to_string(i) + "." + exts[i % 6], i * 10000.0, 0);
  EXPECT_EQ(stats.start_records().size(), 64u);
  const DetailMap d = detail();
  EXPECT_EQ(d.at("starts"), "64");
  // The 65th start pushes out s0.mp3. Of the 64 left, wav, ogg, flac and m4a have 11 each, mp3 and
  // fseq 10 each, so the latter two are left off. Equal counts are listed by name.
  EXPECT_EQ(d.at("by_ext"), "flac 0/11 m4a 0/11 ogg 0/11 wav 0/11");
}

TEST(ShowStatsMaths, PercentileAndSpreadAndExtension) {
  EXPECT_EQ(percentile({1, 2}, 0.5), 2);
  // The input need not be sorted, and the result is a member of the list, not an interpolated
  // value.
  EXPECT_EQ(percentile({6, 5, 4, 3, 2, 1}, 0.1), 2);
  EXPECT_EQ(format_spread({3, 12, -40}), "-40/+3/+12");
  // Extensions are lower-cased. A leading dot, a long or punctuated suffix, or a dot in a
  // directory name does not make one.
  EXPECT_EQ(extension_bucket("dir/Song.MP3"), "mp3");
  EXPECT_EQ(extension_bucket(".hidden"), "other");
  EXPECT_EQ(extension_bucket("a.toolong"), "other");
  EXPECT_EQ(extension_bucket("a.b-c"), "other");
  EXPECT_EQ(extension_bucket("noext"), "other");
  EXPECT_EQ(extension_bucket("x.y/noext"), "other");
}

// ---- Host load on a temp /proc.

std::string stat_text(std::uint64_t user, std::uint64_t idle, int cores = 2) {
  std::string text = "cpu  " + std::to_string(user) + " 0 0 " + std::to_string(idle) + " 0 0 0 0 0 0\n";
  // These lines carry fixed numbers; the cores figure is expected to follow how many there are.
  for (int i = 0; i < cores; ++i) text += "cpu" + std::to_string(i) + " 1 0 0 1 0 0 0 0 0 0\n";
  return text + "intr 1\n";
}

std::string fppd_stat(std::uint64_t user, std::uint64_t system, const std::string& comm = "fppd") {
  // User and system ticks are the 14th and 15th fields of a Linux process stat line. The name is
  // in brackets and may hold a space, so splitting on spaces alone would shift them.
  std::string text = "42 (" + comm + ") S 1 1 1 0 -1 0 0 0 0 0 " + std::to_string(user) + " " + std::to_string(system) + " 0 0 20\n";
  return text;
}

TEST(HostCpuTimes, AllCoresLine) {
  EXPECT_EQ(read_cpu_times("cpu  10 0 0 5\n"), (CpuTimes{10, 15}));  // idle is the fourth alone
  // The x adds nothing and the final 100 is left out: 10 + 5 + 5 + 1 + 1 + 1 = 23 in total. Taking
  // off idle and the column after it, 5 + 5, leaves 13 busy.
  EXPECT_EQ(read_cpu_times("cpu  10 0 0 5 5 x 1 1 1 100\n"), (CpuTimes{13, 23}));
  EXPECT_EQ(read_cpu_times("cpu  10 0 0\n"), std::nullopt);
  EXPECT_EQ(read_cpu_times("cpu0 1 1 1 1\n"), std::nullopt);
}

TEST_F(ShowStatsTest, HostLoadWithFppdFigures) {
  write(proc.path() / "loadavg", "0.50 0.75 1.00 1/100 42\n");
  write(proc.path() / "7" / "comm", "fppd\n");
  write(proc.path() / "7" / "stat", fppd_stat(100, 0));
  write(proc.path() / "3" / "comm", "fppd\n");
  write(proc.path() / "3" / "stat", fppd_stat(100, 0));
  write(proc.path() / "2" / "comm", "other\n");
  write(proc.path() / "stat", stat_text(0, 0));
  stats.note_playing_media("a.mp3", at_ms(0));
  // Only a baseline: a percentage needs the difference between two samples.
  stats.sample_fppd_cpu(at_ms(0));
  // 50 busy ticks out of 100 new ones: 50 %.
  write(proc.path() / "stat", stat_text(50, 50));
  write(proc.path() / "3" / "stat", fppd_stat(150, 50));  // 100 ticks in 10 s: 10 % of a core
  stats.sample_fppd_cpu(at_ms(10000));
  write(proc.path() / "stat", stat_text(50, 150));        // busy unchanged: 0 %
  write(proc.path() / "3" / "stat", fppd_stat(150, 50));
  stats.sample_fppd_cpu(at_ms(20000));
  write(proc.path() / "stat", stat_text(50, 150));        // total unchanged: not counted
  stats.sample_fppd_cpu(at_ms(30000));
  auto check = stats.collect_host_stats(std::nullopt);
  ASSERT_TRUE(check.has_value());
  // The two counted intervals give 50 % and 0 %, so the average is 25. fppd's 10 % and 0 % average
  // to 5. A third interval counted as zero would lower both. loadavg5 is the second number in
  // loadavg.
  EXPECT_EQ(check->detail, (DetailMap{{"cpu_peak_pct", "50"}, {"cpu_avg_pct", "25"}, {"fppd_pct", "5"},
                                      {"cores", "2"}, {"loadavg5", "0.75"}}));
  // No sample since: the same figures again.
  EXPECT_EQ(stats.collect_host_stats(std::nullopt)->detail, check->detail);
}

TEST_F(ShowStatsTest, ProcessOnlyNamedLikeFppdIsNotFppd) {
  write(proc.path() / "5" / "comm", "fppd\n");
  // The comm file says fppd, but the bracketed name in stat differs, so no fppd figure appears
  // while the overall load is still reported.
  write(proc.path() / "5" / "stat", fppd_stat(0, 0, "my fppd"));
  write(proc.path() / "stat", stat_text(0, 0));
  stats.note_playing_media("a.mp3", at_ms(0));
  stats.sample_fppd_cpu(at_ms(0));
  write(proc.path() / "stat", stat_text(10, 10));
  stats.sample_fppd_cpu(at_ms(10000));
  auto check = stats.collect_host_stats(std::nullopt);
  ASSERT_TRUE(check.has_value());
  EXPECT_FALSE(check->detail.contains("fppd_pct"));
  EXPECT_EQ(check->detail.at("cpu_avg_pct"), "50");
}

TEST_F(ShowStatsTest, NoSamplesNoFiguresNoRatesNoCheck) {
  write(proc.path() / "stat", stat_text(0, 0));
  // The core count is readable here, yet neither it nor a clock correction makes a check by
  // itself.
  EXPECT_FALSE(stats.collect_host_stats(12.0).has_value());
}

TEST_F(ShowStatsTest, RatesOnlyWithClockCorrection) {
  write(proc.path() / "stat", stat_text(0, 0, 4));
  write(proc.path() / "loadavg", "1 2 3\n");
  play_at_rate("a.mp3", -5, 0);
  play_at_rate("b.mp3", 30, 100000);
  auto lw = stats.collect_host_stats(12.4);
  ASSERT_TRUE(lw.has_value());
  // The correction is added to each rate: -5 + 12.4 = 7.4 and 30 + 12.4 = 42.4. The first number
  // is the middle rate, the upper one of two, and the second is the rate of largest magnitude.
  EXPECT_EQ(lw->detail, (DetailMap{{"cores", "4"}, {"loadavg5", "2"}, {"media_ppm", "+42/+42"}, {"media_songs", "2"},
                                   {"media_slow", "0"}, {"media_vs", "lw"}}));
  // A correction that is not finite is not applied: the rates stay -5 and 30 and are labelled as
  // measured against the host clock.
  auto host = stats.collect_host_stats(INFINITY);
  EXPECT_EQ(host->detail.at("media_ppm"), "+30/+30");
  EXPECT_EQ(host->detail.at("media_vs"), "host");
}

TEST_F(ShowStatsTest, EqualMagnitudesKeepTheOlder) {
  play_at_rate("a.mp3", 50, 0);
  play_at_rate("b.mp3", -50, 100000);
  play_at_rate("c.mp3", -2500, 200000);
  auto check = stats.collect_host_stats(std::nullopt);
  // Sorted, the rates are -2500, -50 and 50: the middle is -50 and the largest magnitude is -2500,
  // which is also the one counted as slow.
  EXPECT_EQ(check->detail.at("media_ppm"), "-50/-2500");
  EXPECT_EQ(check->detail.at("media_slow"), "1");
  // A separate history without the -2500 rate, so that +50 and -50 tie for the largest magnitude
  // and the older +50 is kept.
  ShowStats two{media.path(), proc.path(), proc.path()};
  two.note_playing_media("a", at_ms(0));
  for (double t : {0.0, 10000.0, 20000.0}) two.note_media_position("a", 3000 + t * (1 + 50e-6), at_ms(t));
  two.note_media_stopped(at_ms(20000));
  two.note_playing_media("b", at_ms(100000));
  for (double t : {0.0, 10000.0, 20000.0}) two.note_media_position("b", 3000 + t * (1 - 50e-6), at_ms(100000 + t));
  two.note_media_stopped(at_ms(120000));
  EXPECT_EQ(two.collect_host_stats(std::nullopt)->detail.at("media_ppm"), "+50/+50");
}

}  // namespace
}  // namespace lw::fpp
