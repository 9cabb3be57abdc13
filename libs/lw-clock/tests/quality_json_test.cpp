/*
 * Compares the produced JSON as exact text, so key order and number format are part of what is
 * checked, both for a string of its own and for an object nested in a larger one.
 */
#include "lw/clock/quality_json.hpp"

#include <gtest/gtest.h>

#include "lw/wire/write.hpp"

namespace lw::clock {
namespace {

TEST(QualityJson, DefaultQualityInFixedKeyOrder) {
  EXPECT_EQ(quality_to_json(default_quality()),
            R"({"offset_uncertainty_ms":1000.0,"freq_uncertainty_ppm":50.0,)"
            R"("last_sync_age_ms":4503599627370495,"lock_state":"acquiring"})");
}

TEST(QualityJson, LockedQualityAsAMember) {
  wire::Writer writer;
  writer.begin_object();
  writer.key("source_clock");
  // write_quality opens and closes its own object, so the caller supplies just the key before it.
  write_quality(writer, ClockQuality{1.5, 0.25, 1000, LockState::Locked});
  writer.end_object();
  EXPECT_EQ(writer.text(),
            R"({"source_clock":{"offset_uncertainty_ms":1.5,"freq_uncertainty_ppm":0.25,)"
            R"("last_sync_age_ms":1000,"lock_state":"locked"}})");
}

TEST(QualityJson, EveryLockStateAndNonFiniteUncertainty) {
  // JSON has no literal for infinity, and the writer puts null in its place.
  const double inf = std::numeric_limits<double>::infinity();
  EXPECT_EQ(quality_to_json({inf, 50.0, 0, LockState::Degraded}),
            R"({"offset_uncertainty_ms":null,"freq_uncertainty_ppm":50.0,"last_sync_age_ms":0,"lock_state":"degraded"})");
  EXPECT_NE(quality_to_json({1.0, 1.0, 0, LockState::Lost}).find(R"("lock_state":"lost")"), std::string::npos);
}

}  // namespace
}  // namespace lw::clock
