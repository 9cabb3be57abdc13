/*
 * Checks the level words, the text form of field values, and that a capture alone is enough to
 * enable events.
 */
#include "lw/log/log.hpp"

#include <gtest/gtest.h>

#include <limits>

#include "lw/log/capture.hpp"

namespace lw::log {
namespace {

TEST(Log, LevelWords) {
  EXPECT_EQ(level_word(Level::trace), "TRACE");
  EXPECT_EQ(level_word(Level::debug), "DEBUG");
  EXPECT_EQ(level_word(Level::info), "INFO");
  EXPECT_EQ(level_word(Level::warn), "WARN");
  EXPECT_EQ(level_word(Level::error), "ERROR");
}

TEST(Log, ValuesAsText) {
  EXPECT_EQ(Value(true).to_string(), "true");
  // The smallest 64-bit value has no positive counterpart, so formatting it by negating first
  // would overflow.
  EXPECT_EQ(Value(std::numeric_limits<std::int64_t>::min()).to_string(), "-9223372036854775808");
  EXPECT_EQ(Value(std::uint16_t(65535)).to_string(), "65535");
  EXPECT_EQ(Value(0.1).to_string(), "0.1");
  EXPECT_EQ(Value(std::optional<int>()).to_string(), "none");
  EXPECT_EQ(Value(std::optional<int>(7)).to_string(), "7");
  EXPECT_EQ(Value("a b").to_string(), "a b");
}

// Needs a process in which logging is not installed: even error is then disabled, until the
// capture enables everything down to trace.
TEST(Log, BeforeInstallationOnlyCapturesSeeEvents) {
  EXPECT_FALSE(enabled(Level::error, "lw_test"));
  ScopedCapture capture;
  EXPECT_TRUE(enabled(Level::trace, "lw_test"));
  trace("lw_test", "seen by the capture");
  EXPECT_EQ(capture.count("seen by the capture"), 1u);
}

}  // namespace
}  // namespace lw::log
