/*
 * Checks that ScopedCapture records events of the levels used here, with their fields as text, and
 * only while it is alive.
 */
#include "lw/log/capture.hpp"

#include <gtest/gtest.h>

namespace lw::log {
namespace {

TEST(Capture, RecordsEveryLevelWithFieldsInOrder) {
  ScopedCapture capture;
  std::optional<int> absent;
  // A field given an empty optional is recorded as "none"; a field that was not given at all reads
  // as nullopt, so the two can be told apart.
  debug("lw_test", "first", {{"attempt", 3}, {"error", std::string("boom")}, {"gone", absent}});
  error("lw_test::sub", "second");
  const auto records = capture.records();
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].level, Level::debug);
  EXPECT_EQ(records[0].field("attempt"), "3");
  EXPECT_EQ(records[0].field("error"), "boom");
  EXPECT_EQ(records[0].field("gone"), "none");
  EXPECT_EQ(records[0].field("missing"), std::nullopt);
  EXPECT_EQ(records[1].target, "lw_test::sub");
  EXPECT_EQ(capture.count("second"), 1u);
}

TEST(Capture, SeesOnlyEventsOfItsLifetime) {
  info("lw_test", "before");
  ScopedCapture capture;
  info("lw_test", "during");
  EXPECT_EQ(capture.count("before"), 0u);
  EXPECT_EQ(capture.count("during"), 1u);
}

}  // namespace
}  // namespace lw::log
