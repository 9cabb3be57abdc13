/*
 * Checks the conversion to service time with a table of cases, then the comparison of adapter
 * labels and the shape of the adapter events. The table fixes the steady clock at one base instant
 * and varies only the elapsed time, so no test reads a real clock.
 */
#include "lw/adapter/events.hpp"

#include <chrono>
#include <limits>
#include <string>

#include <gtest/gtest.h>

namespace lw::adapter {
namespace {

using namespace std::chrono_literals;

// Well above the clock's zero, so that adding a negative elapsed time still gives an ordinary
// instant.
const core::SteadyTime kBase = core::SteadyTime(std::chrono::hours(1000));

struct ServiceTimeCase {
  const char* name;
  std::int64_t now_ms;
  // Negative when the observation lies after steady_now.
  core::SteadyClock::duration elapsed;  // steady_now - observed_at
  std::int64_t want;
};
// GoogleTest finds this by argument-dependent lookup and prints the case's name in a failure
// instead of its raw bytes.
void PrintTo(const ServiceTimeCase& c, std::ostream* os) { *os << c.name; }

class ServiceTimeTest : public ::testing::TestWithParam<ServiceTimeCase> {};

TEST_P(ServiceTimeTest, StampsObservationOnServiceTime) {
  const auto& c = GetParam();
  EXPECT_EQ(to_service_time(c.now_ms, kBase, kBase + c.elapsed), c.want);
}

// SecondsAndNanoseconds traced: 3 s + 7.5 ms is 3007.5 ms, cut to 3007, and 1'000'000 - 3007 =
// 996'993. In the last case the minimum + 5 less 10 would overflow, so it stops at the minimum.
INSTANTIATE_TEST_SUITE_P(
    Adapter, ServiceTimeTest,
    ::testing::Values(
        ServiceTimeCase{"HandledAtOnce", 1'700'000'000'000, 0ns, 1'700'000'000'000},
        ServiceTimeCase{"HandledAfter250ms", 1'700'000'000'000, 250ms, 1'699'999'999'750},
        // Whole milliseconds only: 250.999 ms counts as 250.
        ServiceTimeCase{"PartMillisecondIsTruncated", 1'000'000, 250'999'999ns, 999'750},
        ServiceTimeCase{"UnderOneMillisecondIsNothing", 1'000'000, 999'999ns, 1'000'000},
        ServiceTimeCase{"SecondsAndNanoseconds", 1'000'000, 3s + 7'500'000ns, 996'993},
        // An instant after "now" (it cannot be, but must not add time).
        ServiceTimeCase{"FutureInstantCountsAsNoTime", 5'000, -40ms, 5'000},
        ServiceTimeCase{"SaturatesAtTheLowestTime", std::numeric_limits<std::int64_t>::min() + 5, 10ms,
                        std::numeric_limits<std::int64_t>::min()}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(AdapterLabel, CopiesCompareByNameAndKind) {
  const AdapterLabel lor{"lor", config::PlayerKind::Lor};
  AdapterLabel copy = lor;
  EXPECT_EQ(copy, lor);
  // The name stays equal, so the inequality below rests on the kind alone.
  copy.kind = config::PlayerKind::Fpp;
  EXPECT_NE(copy, lor);
}

TEST(AdapterEvent, VariantsInDeclaredOrder) {
  // The order is part of the contract: the driver and the status page index it.
  EXPECT_EQ(AdapterEvent(Sample{"a.mp3", kBase, 1.0}).index(), 0u);
  EXPECT_EQ(AdapterEvent(Cued{"a.mp3", kBase}).index(), 1u);
  EXPECT_EQ(AdapterEvent(Stopped{kBase}).index(), 2u);
  EXPECT_EQ(AdapterEvent(Held{"a.mp3", kBase, 1.0}).index(), 3u);
  EXPECT_EQ(AdapterEvent(Queued{{"Jingle Bells.fseq"}, std::nullopt, std::nullopt}).index(), 4u);
}

TEST(AdapterEvent, QueuedFromTheTailerCarriesOneNameAndNoOptionalParts) {
  const Queued q{{"Jingle Bells.fseq"}, {}, {}};
  EXPECT_EQ(q.sequences.size(), 1u);
  EXPECT_FALSE(q.note.has_value());
  EXPECT_FALSE(q.position.has_value());
  const Queued with_position{{}, {}, PlaylistPosition{"Main", "mainPlaylist", 2}};
  EXPECT_NE(q, with_position);
}

}  // namespace
}  // namespace lw::adapter
