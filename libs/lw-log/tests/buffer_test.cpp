/*
 * Checks the in-memory line buffer and the writer that feeds it. The first group pushes whole
 * lines and reads them back with tail() and text(), covering capacity, order, sharing and threads.
 * The second sends byte pieces through LogLineWriter, which cuts them into lines before they reach
 * the buffer.
 */
#include "lw/log/buffer.hpp"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

namespace lw::log {
namespace {

using Lines = std::vector<std::string>;

TEST(LogBuffer, TwoThousandAndOnePushesDropTheFirstLine) {
  LogBuffer buffer = new_log_buffer();
  EXPECT_EQ(buffer.capacity(), 2000u);
  for (int i = 1; i <= 2001; ++i) buffer.push("line " + std::to_string(i));
  EXPECT_EQ(buffer.size(), 2000u);
  const Lines all = buffer.tail(5000);
  EXPECT_EQ(all.front(), "line 2");
  const Lines last = buffer.tail(200);
  ASSERT_EQ(last.size(), 200u);
  EXPECT_EQ(last.front(), "line 1802");
  EXPECT_EQ(last.back(), "line 2001");
}

// Zero is raised to one, so the newest line can still be read back.
TEST(LogBuffer, CapacityZeroKeepsOneLine) {
  LogBuffer buffer = log_buffer_with_capacity(0);
  EXPECT_EQ(buffer.capacity(), 1u);
  buffer.push("first");
  buffer.push("second");
  EXPECT_EQ(buffer.tail(10), Lines{"second"});
}

// Only the last character is looked at: "b\r\r" keeps one carriage return, a leading one stays,
// and a lone "\r" becomes an empty line that still counts.
TEST(LogBuffer, PushDropsExactlyOneTrailingCarriageReturn) {
  LogBuffer buffer(10);
  buffer.push("a\r");
  buffer.push("b\r\r");
  buffer.push("\rc");
  buffer.push("\r");
  EXPECT_EQ(buffer.tail(10), (Lines{"a", "b\r", "\rc", ""}));
}

TEST(LogBuffer, TailGivesTheLastLinesOldestFirst) {
  LogBuffer buffer(10);
  EXPECT_TRUE(buffer.tail(3).empty());
  for (const char* l : {"1", "2", "3", "4"}) buffer.push(l);
  EXPECT_EQ(buffer.tail(2), (Lines{"3", "4"}));
  EXPECT_EQ(buffer.tail(4), (Lines{"1", "2", "3", "4"}));
  EXPECT_EQ(buffer.tail(99), (Lines{"1", "2", "3", "4"}));
  EXPECT_TRUE(buffer.tail(0).empty());
}

// 11 is not a multiple of 3, so a ring's oldest line would not sit in its first slot; order must
// hold all the same.
TEST(LogBuffer, KeepsTheNewestLinesInOrderAfterWrappingManyTimes) {
  LogBuffer buffer(3);
  for (int i = 1; i <= 11; ++i) buffer.push(std::to_string(i));
  EXPECT_EQ(buffer.size(), 3u);
  EXPECT_EQ(buffer.tail(2), (Lines{"10", "11"}));
  EXPECT_EQ(buffer.tail(3), (Lines{"9", "10", "11"}));
  EXPECT_EQ(buffer.text(), "9\n10\n11");
}

// The empty line in the middle shows as two line feeds in a row, so text() loses no lines.
TEST(LogBuffer, TextJoinsLinesWithoutTrailingNewline) {
  LogBuffer buffer(10);
  EXPECT_EQ(buffer.text(), "");
  buffer.push("only");
  EXPECT_EQ(buffer.text(), "only");
  for (const char* l : {"b", "", "d", "e"}) buffer.push(l);
  EXPECT_EQ(buffer.text(), "only\nb\n\nd\ne");
}

TEST(LogBuffer, CopiesShareTheSameLines) {
  LogBuffer buffer(3);
  LogBuffer copy = buffer;
  copy.push("x");
  EXPECT_EQ(buffer.tail(5), Lines{"x"});
  EXPECT_EQ(copy.capacity(), 3u);
}

// 4 threads times 500 pushes make 2000 lines, twice the capacity, so exactly 1000 must remain.
// Each line repeats one letter 40 times; a line mixed from two threads would differ from its own
// first letter.
TEST(LogBuffer, ConcurrentPushesKeepWholeLinesWithinCapacity) {
  LogBuffer buffer(1000);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&buffer, t] {
      for (int i = 0; i < 500; ++i) buffer.push(std::string(40, char('a' + t)));
    });
  }
  for (auto& th : threads) th.join();
  const Lines lines = buffer.tail(5000);
  ASSERT_EQ(lines.size(), 1000u);
  for (const auto& l : lines) {
    ASSERT_EQ(l.size(), 40u);
    EXPECT_EQ(l, std::string(40, l[0]));
  }
}

// ---- line writer ------------------------------------------------------------

TEST(LogLineWriter, SplitsAtLineFeedAndDropsCarriageReturn) {
  // The result counts the bytes taken, line ending included: 4 here. "b" has no line feed yet, so
  // it stays out of the buffer until finish().
  LogBuffer buffer(10);
  LogLineWriter writer(buffer);
  EXPECT_EQ(writer.write("a\r\nb"), 4u);
  EXPECT_EQ(buffer.tail(10), Lines{"a"});
  writer.finish();
  EXPECT_EQ(buffer.tail(10), (Lines{"a", "b"}));
}

TEST(LogLineWriter, PiecesWithoutLineFeedMakeOneLine) {
  LogBuffer buffer(10);
  {
    LogLineWriter writer(buffer);
    writer.write("hel");
    writer.write("lo\nwo");
    writer.write("rld");
  }  // dropping the writer finishes it
  EXPECT_EQ(buffer.tail(10), (Lines{"hello", "world"}));
}

// A line feed with nothing before it is a real empty line, but finish() with nothing pending adds
// none, even when called twice.
TEST(LogLineWriter, EmptyLinesAreKeptAndNothingPendingAddsNothing) {
  LogBuffer buffer(10);
  LogLineWriter writer(buffer);
  writer.write("\n\nx\n");
  writer.finish();
  writer.finish();
  EXPECT_EQ(buffer.tail(10), (Lines{"", "", "x"}));
}

TEST(LogLineWriter, InvalidUtf8BecomesReplacementCharacters) {
  LogBuffer buffer(10);
  LogLineWriter writer(buffer);
  writer.write("bad \xff\xfe end\n");
  EXPECT_EQ(buffer.tail(10), Lines{"bad \uFFFD\uFFFD end"});
}

// The two bytes of one character arrive in separate writes. Decoding each piece by itself would
// give replacement characters, so bytes must be kept until they can be decoded together.
TEST(LogLineWriter, MultibyteCharacterSplitAcrossWritesStaysWhole) {
  LogBuffer buffer(10);
  LogLineWriter writer(buffer);
  writer.write("caf\xC3");
  writer.write("\xA9\n");
  EXPECT_EQ(buffer.tail(10), Lines{"caf\u00E9"});
}


}  // namespace
}  // namespace lw::log
