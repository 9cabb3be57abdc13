/*
 * Checks RepeatGate, which writes the first lines of a repeated event and counts the rest into one
 * summary per interval. Tests send events through a gate on virtual time, move the clock with
 * advance(), and read both the lines and the summaries back from a capture. A summary is written
 * when an event or flush() comes after the interval's end, or when the gate is destroyed; moving
 * the clock alone writes nothing.
 */
#include "lw/log/repeat.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include <string>

#include "lw/core/virtual_time.hpp"
#include "lw/log/capture.hpp"

namespace lw::log {
namespace {

using namespace std::chrono_literals;

constexpr std::string_view kRepeatTarget = "lw_test";
constexpr std::string_view kRefused = "refused a frame";
constexpr std::string_view kOther = "refused another frame";

// Each test makes its gate as a local, so the gate is gone before the clock and the capture it
// uses. Its destructor may still write a summary, which needs both.
class RepeatGateTest : public ::testing::Test {
 protected:
  void advance(core::SteadyClock::duration d) { time.advance(io, d); }
  std::vector<Record> summaries() const { return capture.with_message(kRepeatedMessage); }

  boost::asio::io_context io;
  core::VirtualTime time;
  ScopedCapture capture;
};

// Of 10,000 events the first is written and 9,999 are held back. The event at 60 s brings out the
// summary for those, and is then held back itself as part of the next interval, so held_back()
// ends at 10,000 while the summary says 9,999.
TEST_F(RepeatGateTest, FirstLineAsItIsThenOneSummaryPerInterval) {
  RepeatGate gate(time, {.interval = 60s});
  for (int i = 0; i < 10'000; ++i) gate.warn(kRepeatTarget, kRefused, "", {{"n", i}});
  ASSERT_EQ(capture.count(kRefused), 1u);
  EXPECT_EQ(capture.with_message(kRefused)[0].field("n"), "0");
  EXPECT_EQ(capture.with_message(kRefused)[0].level, Level::warn);
  EXPECT_TRUE(summaries().empty());

  advance(60s);
  gate.warn(kRepeatTarget, kRefused, "", {{"n", 10'000}});
  ASSERT_EQ(summaries().size(), 1u);
  const Record summary = summaries()[0];
  EXPECT_EQ(summary.level, Level::warn);
  EXPECT_EQ(summary.target, kRepeatTarget);
  EXPECT_EQ(summary.field("message"), std::string(kRefused));
  EXPECT_EQ(summary.field("count"), "9999");
  EXPECT_EQ(summary.field("interval_s"), "60");
  EXPECT_EQ(summary.field("source"), std::nullopt);
  // The flood goes on: no second first line.
  EXPECT_EQ(capture.count(kRefused), 1u);
  EXPECT_EQ(gate.held_back(), 10'000u);
}

// The first flush reports the one event held back. The second interval stays empty, which ends the
// episode without a summary of zero, so the next event is written as a first line again.
TEST_F(RepeatGateTest, AQuietIntervalEndsTheEpisode) {
  RepeatGate gate(time, {.interval = 10s});
  gate.warn(kRepeatTarget, kRefused, "");
  gate.warn(kRepeatTarget, kRefused, "");
  advance(10s);
  gate.flush();
  ASSERT_EQ(summaries().size(), 1u);
  EXPECT_EQ(summaries()[0].field("count"), "1");
  advance(10s);  // nothing in this one
  gate.flush();
  gate.warn(kRepeatTarget, kRefused, "");
  EXPECT_EQ(capture.count(kRefused), 2u);
  EXPECT_EQ(summaries().size(), 1u);
}

// The only event was written as it is; with nothing held back there is nothing to sum up.
TEST_F(RepeatGateTest, ALoneEventGivesNoSummary) {
  RepeatGate gate(time, {.interval = 10s});
  gate.warn(kRepeatTarget, kRefused, "");
  advance(30s);
  gate.flush();
  gate.warn(kRepeatTarget, kRefused, "");
  EXPECT_EQ(capture.count(kRefused), 2u);
  EXPECT_TRUE(summaries().empty());
}

// The end counts as inside the limit: nothing at 9 s, the summary at exactly 10 s.
TEST_F(RepeatGateTest, FlushWritesOnlyEndedIntervals) {
  RepeatGate gate(time, {.interval = 10s});
  gate.warn(kRepeatTarget, kRefused, "");
  gate.warn(kRepeatTarget, kRefused, "");
  advance(9s);
  gate.flush();
  EXPECT_TRUE(summaries().empty());
  advance(1s);
  gate.flush();
  EXPECT_EQ(summaries().size(), 1u);
}

// Without this the events held back since the last summary would be lost. Five events leave four
// held back, and the summary gives the time that really ran, 2.5 s rounded up to 3, rather than
// the full 60.
TEST_F(RepeatGateTest, DestructionSumsUpTheRunningInterval) {
  {
    RepeatGate gate(time, {.interval = 60s});
    for (int i = 0; i < 5; ++i) gate.error(kRepeatTarget, kRefused, "");
    advance(2500ms);
  }
  ASSERT_EQ(summaries().size(), 1u);
  EXPECT_EQ(summaries()[0].level, Level::error);
  EXPECT_EQ(summaries()[0].field("count"), "4");
  EXPECT_EQ(summaries()[0].field("interval_s"), "3");  // rounded up
}

// Target, message and source together make the key. The loop feeds four keys three times each, so
// each writes one line and holds back two. kRefused is written three times: for two sources, and
// once more under the other target.
TEST_F(RepeatGateTest, KindsAndSourcesAreCountedApart) {
  RepeatGate gate(time, {.interval = 60s});
  for (int i = 0; i < 3; ++i) {
    gate.warn(kRepeatTarget, kRefused, "10.0.0.1");
    gate.warn(kRepeatTarget, kRefused, "10.0.0.2");
    gate.warn(kRepeatTarget, kOther, "10.0.0.1");
    gate.warn("lw_test::other", kRefused, "10.0.0.1");
  }
  EXPECT_EQ(capture.count(kRefused), 3u);
  EXPECT_EQ(capture.count(kOther), 1u);
  advance(60s);
  gate.flush();
  const std::vector<Record> sums = summaries();
  ASSERT_EQ(sums.size(), 4u);
  for (const Record& s : sums) EXPECT_EQ(s.field("count"), "2");
  EXPECT_EQ(sums[0].field("source"), "10.0.0.1");
  EXPECT_EQ(sums[1].field("source"), "10.0.0.2");
}

// Three of the ten lines pass and seven are held back. The eleventh event falls after the interval
// and brings out their summary.
TEST_F(RepeatGateTest, SeveralLinesPerIntervalWhenAsked) {
  RepeatGate gate(time, {.interval = 60s, .lines = 3});
  for (int i = 0; i < 10; ++i) gate.info(kRepeatTarget, kRefused, "");
  EXPECT_EQ(capture.count(kRefused), 3u);
  advance(60s);
  gate.info(kRepeatTarget, kRefused, "");
  ASSERT_EQ(summaries().size(), 1u);
  EXPECT_EQ(summaries()[0].field("count"), "7");
  EXPECT_EQ(summaries()[0].level, Level::info);
}

// Messages that carry a number of their own are counted by their kind; the
// summary names the kind and shows the last message held back.
TEST_F(RepeatGateTest, MessagesWithValuesAreCountedByKind) {
  constexpr std::string_view kKind = "race failed (refused)";
  const auto text = [](int attempt) { return "race failed (refused); attempt " + std::to_string(attempt); };
  RepeatGate gate(time, {.interval = 60s, .lines = 2});
  for (int attempt = 1; attempt <= 9; ++attempt) gate.event_of_kind(Level::warn, kRepeatTarget, kKind, text(attempt), "");
  // A different kind has its own allowance, so this line is written although the first kind has
  // used up its two. Nothing of it is held back, which is why only one summary follows.
  gate.event_of_kind(Level::warn, kRepeatTarget, "race failed (timeout)", "race failed (timeout); attempt 10", "");
  EXPECT_EQ(capture.count(text(1)), 1u);
  EXPECT_EQ(capture.count(text(2)), 1u);
  EXPECT_EQ(capture.count(text(3)), 0u);
  EXPECT_EQ(capture.count("race failed (timeout); attempt 10"), 1u) << "another kind is its own";
  advance(60s);
  gate.flush();
  ASSERT_EQ(summaries().size(), 1u);
  const Record summary = summaries()[0];
  EXPECT_EQ(summary.level, Level::warn);
  EXPECT_EQ(summary.field("message"), std::string(kKind));
  EXPECT_EQ(summary.field("last"), text(9));
  EXPECT_EQ(summary.field("count"), "7");
  EXPECT_EQ(summary.field("interval_s"), "60");
}

// The first four sources fill the table and are written once each. The other 996 share one
// catch-all entry: its first line is written and 995 are held back. The four lone sources give no
// summary, so every summary must name the catch-all.
TEST_F(RepeatGateTest, ForgedSourcesCannotGrowTheTable) {
  RepeatGate gate(time, {.interval = 60s, .max_keys = 4});
  for (int i = 0; i < 1000; ++i) gate.warn(kRepeatTarget, kRefused, "10.0.0." + std::to_string(i));
  // Four sources logged as they are, then the catch-all's first line.
  EXPECT_EQ(capture.count(kRefused), 5u);
  advance(60s);
  gate.flush();
  std::uint64_t counted = 0;
  for (const Record& s : summaries()) {
    EXPECT_EQ(s.field("source"), std::string(kOtherSources));
    counted += std::stoull(*s.field("count"));
  }
  EXPECT_EQ(counted, 995u);
  EXPECT_EQ(gate.held_back(), 995u);
}

// Uses no fixture, since its capture would enable the events. If something else in the process has
// enabled them, they would be counted, so the test is skipped.
TEST(RepeatGateFilter, EventsNoWriterTakesAreNotCounted) {
  boost::asio::io_context io;
  core::VirtualTime time;
  if (enabled(Level::warn, kRepeatTarget)) GTEST_SKIP() << "a writer or capture is installed in this process";
  RepeatGate gate(time, {.interval = 60s});
  for (int i = 0; i < 10; ++i) gate.warn(kRepeatTarget, kRefused, "");
  EXPECT_EQ(gate.held_back(), 0u);
}

}  // namespace
}  // namespace lw::log
