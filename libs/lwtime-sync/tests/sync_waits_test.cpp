#include "lw/timesync/sync/waits.hpp"

#include <future>
#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "lw/core/virtual_time.hpp"
#include "lw/timesync/envelope.hpp"
#include "sync_test_support.hpp"

namespace lw::timesync {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using std::chrono::milliseconds;

using test_support::envelope;
using test_support::kHosts;


EngineConfig with_envelope(const std::string& text) {
  EngineConfig c;
  EXPECT_TRUE(parse_config_envelope(text, c).value_or(false));
  return c;
}

class WaitsTest : public ::testing::Test {
 protected:
  template <class T>
  std::future<T> start(asio::awaitable<T> body) {
    auto f = asio::co_spawn(io, std::move(body), asio::use_future);
    io.restart();
    io.poll();
    return f;
  }
  template <class T>
  static bool ready(std::future<T>& f) {
    return f.wait_for(0s) == std::future_status::ready;
  }
  // Advances in 10 ms steps until `f` is ready or `max` passed; the time taken.
  template <class T>
  milliseconds advance_until_ready(std::future<T>& f, milliseconds max) {
    milliseconds waited{0};
    while (!ready(f) && waited < max) {
      time.advance(io, 10ms);
      waited += 10ms;
    }
    return waited;
  }

  core::VirtualTime time;
  asio::io_context io;
  std::shared_ptr<StopFlag> stop = std::make_shared<StopFlag>();
  std::shared_ptr<PendingEnvelope> slot = std::make_shared<PendingEnvelope>();
};

TEST_F(WaitsTest, SleepUnlessStoppedEndsWhenTheFlagIsSet) {
  auto f = start(sleep_unless_stopped(stop, 1s, time));
  time.advance(io, 400ms);
  ASSERT_FALSE(ready(f));
  stop->store(true);
  io.restart();
  io.poll();
  ASSERT_TRUE(ready(f)) << "the stop ends the sleep without waiting for a timer";
  EXPECT_TRUE(f.get());
  EXPECT_EQ(time.sleepers(), 0u) << "the sleep's timer went with it";
}

TEST_F(WaitsTest, ClearingTheFlagWakesNoSleep) {
  auto f = start(sleep_unless_stopped(stop, 1s, time));
  stop->store(false);
  io.restart();
  io.poll();
  EXPECT_FALSE(ready(f));
  time.advance(io, 1s);
  ASSERT_TRUE(ready(f));
  EXPECT_FALSE(f.get());
}

// An idle engine wakes once per sleep, not once per look at the flag.
TEST_F(WaitsTest, SleepUnlessStoppedWakesOnceForTheWholeDuration) {
  auto f = start(sleep_unless_stopped(stop, 5s, time));
  ASSERT_EQ(time.sleepers(), 1u);
  ASSERT_TRUE(time.next_deadline().has_value());
  EXPECT_EQ(*time.next_deadline() - time.steady_now(), 5s) << "one timer for the whole duration";
  time.advance(io, 4990ms);
  EXPECT_FALSE(ready(f));
  time.advance(io, 10ms);
  ASSERT_TRUE(ready(f));
  EXPECT_FALSE(f.get());
}

TEST_F(WaitsTest, SetFlagReturnsWithoutSleeping) {
  stop->store(true);
  auto f = start(sleep_unless_stopped(stop, 1h, time));
  ASSERT_TRUE(ready(f));
  EXPECT_TRUE(f.get());
  auto zero = start(sleep_unless_stopped(std::make_shared<StopFlag>(), 0s, time));
  ASSERT_TRUE(ready(zero));
  EXPECT_FALSE(zero.get());
}

TEST_F(WaitsTest, WatchWithAnEmptySlotEndsOnStop) {
  auto f = start(watch_config_swap(stop, slot, with_envelope(envelope({{"a", 0}})), "a", kHosts));
  EXPECT_EQ(time.sleepers(), 0u) << "the watch waits for an offer, not on a timer";
  time.advance(io, 5s);
  ASSERT_FALSE(ready(f));
  stop->store(true);
  io.restart();
  io.poll();
  ASSERT_TRUE(ready(f));
  EXPECT_EQ(f.get(), std::nullopt);
}

TEST_F(WaitsTest, WatchSeesAnEnvelopeOfferedBeforeItStarted) {
  slot->offer_envelope(envelope({{"b", 0}}));
  auto f = start(watch_config_swap(stop, slot, with_envelope(envelope({{"a", 0}})), "a", kHosts));
  ASSERT_TRUE(ready(f));
  EXPECT_EQ(f.get(), envelope({{"b", 0}}));
}

TEST_F(WaitsTest, WatchRereadsTheSlotOnEachOffer) {
  auto f = start(watch_config_swap(stop, slot, with_envelope(envelope({{"a", 0}, {"b", 1}})), "a", kHosts));
  slot->offer_envelope(envelope({{"a", 0}, {"c", 0}}));
  io.restart();
  io.poll();
  ASSERT_FALSE(ready(f)) << "the active endpoint is still in the best group";
  slot->offer_envelope(envelope({{"b", 0}}));
  io.restart();
  io.poll();
  ASSERT_TRUE(ready(f));
  EXPECT_EQ(f.get(), envelope({{"b", 0}}));
}

struct WatchCase {
  const char* name;
  std::string pending;
  bool swaps;
};
void PrintTo(const WatchCase& c, std::ostream* os) { *os << c.name; }
class WatchTest : public WaitsTest, public ::testing::WithParamInterface<WatchCase> {};

TEST_P(WatchTest, SwapOnlyWhenTheActiveEndpointIsDisplaced) {
  const WatchCase& c = GetParam();
  auto f = start(watch_config_swap(stop, slot, with_envelope(envelope({{"a", 0}, {"b", 1}})), "a", kHosts));
  time.advance(io, 1s);
  slot->offer_envelope(c.pending);
  const milliseconds took = advance_until_ready(f, 2s);
  if (c.swaps) {
    ASSERT_TRUE(ready(f));
    EXPECT_LE(took, 150ms);
    EXPECT_EQ(f.get(), c.pending);
    EXPECT_EQ(slot->peek_pending(), c.pending) << "the slot keeps its text";
  } else {
    EXPECT_FALSE(ready(f));
    stop->store(true);
    advance_until_ready(f, 1s);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Waits, WatchTest,
    ::testing::Values(WatchCase{"ActiveStillInTheBestGroup", envelope({{"a", 0}, {"c", 0}}), false},
                      WatchCase{"ActiveMissing", envelope({{"b", 0}}), true},
                      WatchCase{"LowerGroupAppears", envelope({{"c", 1}, {"a", 2}}), true},
                      WatchCase{"NotJson", "{nope", false},
                      WatchCase{"UnsupportedVersion", R"({"v":2,"sync":{"endpoints":[]}})", false}),
    [](const auto& info) { return std::string(info.param.name); });

struct DiffersCase {
  const char* name;
  std::optional<std::string> id;
  std::string fresh;
  bool want;
};
void PrintTo(const DiffersCase& c, std::ostream* os) { *os << c.name; }
class MateriallyDiffersTest : public ::testing::TestWithParam<DiffersCase> {};

TEST_P(MateriallyDiffersTest, Table) {
  const DiffersCase& c = GetParam();
  EXPECT_EQ(materially_differs(with_envelope(c.fresh), c.id, kHosts), c.want);
}

INSTANTIATE_TEST_SUITE_P(
    Waits, MateriallyDiffersTest,
    ::testing::Values(DiffersCase{"ActiveInGroupTwoOtherInOne", "a", envelope({{"a", 2}, {"b", 1}}), true},
                      DiffersCase{"ActiveAloneInLowestGroup", "a", envelope({{"a", 0}, {"b", 1}}), false},
                      DiffersCase{"ActiveBesideOthersInLowestGroup", "a", envelope({{"b", 0}, {"a", 0}}), false},
                      DiffersCase{"OnlyWeightsOrOrderChanged", "a", envelope({{"b", 0}, {"a", 0}, {"c", 3}}), false},
                      DiffersCase{"ActiveMissing", "a", envelope({{"b", 0}}), true},
                      DiffersCase{"NoIdNeverDiffers", std::nullopt, envelope({{"b", 0}}), false}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace lw::timesync
