#include "save_pacing.hpp"

#include <boost/asio/io_context.hpp>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "lw/core/virtual_time.hpp"

namespace lw::media::detail {
namespace {

using namespace std::chrono_literals;

// A scan on virtual time: each result takes `work`, each rewrite `cost`.
struct PacingCase {
  const char* name;
  core::SteadyClock::duration work;
  core::SteadyClock::duration cost;
  std::size_t results;
  std::vector<std::size_t> rewritten_after;  // 1-based result counts
};
void PrintTo(const PacingCase& c, std::ostream* os) { *os << c.name; }

class RewritePacingTest : public ::testing::TestWithParam<PacingCase> {};

TEST_P(RewritePacingTest, RewritesComeWhereTheRuleSays) {
  const PacingCase& c = GetParam();
  core::VirtualTime time;
  boost::asio::io_context io;
  RewritePacer pacer(time.steady_now());
  std::vector<std::size_t> rewritten_after;
  for (std::size_t i = 1; i <= c.results; ++i) {
    time.advance(io, c.work);
    pacer.record();
    if (!pacer.due(time.steady_now())) continue;
    const core::SteadyTime started = time.steady_now();
    time.advance(io, c.cost);
    pacer.rewritten(started, time.steady_now());
    rewritten_after.push_back(i);
  }
  EXPECT_EQ(rewritten_after, c.rewritten_after);
}

INSTANTIATE_TEST_SUITE_P(
    Pacing, RewritePacingTest,
    ::testing::Values(
        // Rewrites that cost nothing: every ten results, as a small library saves.
        PacingCase{"FreeRewritesComeEveryTenResults", 1ms, 0ms, 35, {10, 20, 30}},
        // Slow hashing (large files): the first result once 30 s have passed.
        PacingCase{"SlowResultsRewriteOnce30sHavePassed", 7s, 0ms, 15, {5, 10, 15}},
        PacingCase{"ExactlyThirtySecondsIsEnough", 10s, 0ms, 6, {3, 6}},
        // A large cache: after the first, each rewrite waits for ten times
        // its own cost, so rewriting takes at most a tenth of the time.
        PacingCase{"CostlyRewritesWaitTenTimesTheirCost", 1ms, 100ms, 2500, {10, 1010, 2010}},
        // Even a very slow rewrite comes again within a minute, which bounds
        // what a kill can lose.
        PacingCase{"SlowRewritesStillComeEveryMinute", 1s, 10s, 140, {10, 70, 130}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(RewritePacer, NothingRecordedIsNeverDue) {
  core::VirtualTime time;
  RewritePacer pacer(time.steady_now());
  EXPECT_FALSE(pacer.due(time.steady_now() + 1h));
  pacer.record();
  EXPECT_TRUE(pacer.due(time.steady_now() + 1h));
}

}  // namespace
}  // namespace lw::media::detail
