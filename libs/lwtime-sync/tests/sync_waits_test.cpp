/*
 * Tests, on a virtual clock, how the engine waits: a plain sleep, a watch on a slot of offered
 * envelopes, and the check that decides whether a new configuration displaces the active endpoint.
 * The fixture spawns a coroutine on an io_context that runs when the test polls it or advances the
 * clock, so the test decides when anything happens. A future carries the result back, and whether
 * it is ready tells if the wait has ended. The same slot, clock and token are shared between the
 * test and the coroutine, so an offer, a time step or a cancel made by the test is what the wait
 * reacts to.
 */
#include "lw/timesync/sync/waits.hpp"

#include <future>
#include <optional>
#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "lw/core/cancel.hpp"
#include "lw/core/first_of.hpp"
#include "lw/core/select.hpp"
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


// A text that does not parse is recorded as a test failure but still yields a config, because
// gtest's ASSERT macros cannot be used in a function that returns a value.
EngineConfig with_envelope(const std::string& text) {
  EngineConfig c;
  EXPECT_TRUE(parse_config_envelope(text, c).value_or(false));
  return c;
}

// What a wait gives its owner: the wait's own value, or that the owner's
// token stopped it first.
template <class T>
struct Waited {
  // Empty when `stopped` is true, so a test can tell a stop from a wait that ended with a value.
  std::optional<T> value;
  bool stopped = false;
};

// Both outcomes come back as a value: first_of names the branch that ended, and that name is
// mapped to `value` or `stopped`.
template <class T>
asio::awaitable<Waited<T>> until_cancelled(asio::awaitable<T> wait, core::CancelToken token) {
  auto raced = core::first_of<"done", "stop">(std::move(wait), core::on_cancelled(token));
  auto ended = co_await std::move(raced);
  // The `template` keyword is needed here because the type of `ended` depends on T.
  if (ended.template is<"stop">()) co_return Waited<T>{std::nullopt, true};
  co_return Waited<T>{std::move(ended.template get<"done">()), false};
}

// A sleep yields void, which has no value to store, so a finished sleep is reported as true and a
// stopped one as an empty optional.
asio::awaitable<Waited<bool>> slept_until_cancelled(asio::awaitable<void> sleep, core::CancelToken token) {
  auto raced = core::first_of<"done", "stop">(std::move(sleep), core::on_cancelled(token));
  auto ended = co_await std::move(raced);
  co_return Waited<bool>{ended.is<"done">() ? std::optional<bool>(true) : std::nullopt, ended.is<"stop">()};
}

// The waits run as the run loop runs them: raced against their owner's
// token, which is how the engine is stopped.
class WaitsTest : public ::testing::Test {
 protected:
  template <class T>
  std::future<Waited<T>> start(asio::awaitable<T> body) {
    return spawn(until_cancelled(std::move(body), token));
  }
  std::future<Waited<bool>> start_sleep(core::SteadyClock::duration d) {
    return spawn(slept_until_cancelled(platform_sleep(time, d), token));
  }
  template <class T>
  std::future<T> spawn(asio::awaitable<T> body) {
    // The future is taken before anything is polled; run_ready then carries the coroutine to its
    // first suspension. That is why tests may look at the timers or the future directly after a
    // start.
    auto f = asio::co_spawn(io, std::move(body), asio::use_future);
    run_ready();
    return f;
  }
  void run_ready() {
    // An io_context that ran out of work stays stopped, and poll() would then return without
    // running anything until restart() clears that state.
    io.restart();
    io.poll();
  }
  template <class T>
  static bool ready(std::future<T>& f) {
    // A zero wait asks for the state without blocking; blocking here would hang, as this same
    // thread has to poll `io`.
    return f.wait_for(0s) == std::future_status::ready;
  }
  // Advances in 10 ms steps until `f` is ready or `max` passed; the time taken.
  template <class T>
  milliseconds advance_until_ready(std::future<T>& f, milliseconds max) {
    milliseconds waited{0};
    // The result is a multiple of 10 ms: 0 if `f` was ready on entry, and `max` when it never
    // became ready, so callers check ready() again.
    while (!ready(f) && waited < max) {
      time.advance(io, 10ms);
      waited += 10ms;
    }
    return waited;
  }

  // Declared before `io` and so destroyed after it, which keeps the clock alive while `io` drops
  // handlers that may still refer to it.
  core::VirtualTime time;
  asio::io_context io;
  core::CancelToken token;
  // Shared with the watches, so an offer made through this pointer reaches a watch that is already
  // running.
  std::shared_ptr<PendingEnvelope> slot = std::make_shared<PendingEnvelope>();
};

// An idle engine wakes once per sleep.
TEST_F(WaitsTest, SleepWakesOnceForTheWholeDuration) {
  auto f = start_sleep(5s);
  ASSERT_EQ(time.sleepers(), 1u);
  ASSERT_TRUE(time.next_deadline().has_value());
  EXPECT_EQ(*time.next_deadline() - time.steady_now(), 5s) << "one timer for the whole duration";
  // 4990 ms is one 10 ms step short of the deadline; the next step reaches exactly 5 s.
  time.advance(io, 4990ms);
  EXPECT_FALSE(ready(f));
  time.advance(io, 10ms);
  ASSERT_TRUE(ready(f));
  EXPECT_FALSE(f.get().stopped);
}

TEST_F(WaitsTest, CancellingTheOwnersTokenEndsASleepAtOnce) {
  auto f = start_sleep(1h);
  time.advance(io, 400ms);
  ASSERT_FALSE(ready(f));
  // The clock does not move between the cancel and the check, so the hour-long timer cannot be
  // what ended the sleep.
  token.cancel();
  run_ready();
  ASSERT_TRUE(ready(f)) << "the token ends the sleep without waiting for its timer";
  EXPECT_TRUE(f.get().stopped);
  EXPECT_EQ(time.sleepers(), 0u) << "the sleep's timer went with it";
}

TEST_F(WaitsTest, WatchWithAnEmptySlotWaitsWithoutATimerUntilItsOwnerStopsIt) {
  auto f = start(watch_config_swap(slot, with_envelope(envelope({{"a", 0}})), "a", kHosts));
  EXPECT_EQ(time.sleepers(), 0u) << "the watch waits for an offer, not on a timer";
  time.advance(io, 5s);
  ASSERT_FALSE(ready(f));
  token.cancel();
  run_ready();
  ASSERT_TRUE(ready(f));
  EXPECT_TRUE(f.get().stopped);
}

TEST_F(WaitsTest, WatchSeesAnEnvelopeOfferedBeforeItStarted) {
  // The offered envelope lacks the active endpoint "a", so the watch ends in its first poll, with
  // no later offer to wake it.
  slot->offer_envelope(envelope({{"b", 0}}));
  auto f = start(watch_config_swap(slot, with_envelope(envelope({{"a", 0}})), "a", kHosts));
  ASSERT_TRUE(ready(f));
  EXPECT_EQ(f.get().value, envelope({{"b", 0}}));
}

TEST_F(WaitsTest, WatchRereadsTheSlotOnEachOffer) {
  auto f = start(watch_config_swap(slot, with_envelope(envelope({{"a", 0}, {"b", 1}})), "a", kHosts));
  // "a" stays in group 0 next to the new "c", so the watch has to go back to waiting instead of
  // ending or losing later offers.
  slot->offer_envelope(envelope({{"a", 0}, {"c", 0}}));
  run_ready();
  ASSERT_FALSE(ready(f)) << "the active endpoint is still in the best group";
  slot->offer_envelope(envelope({{"b", 0}}));
  run_ready();
  ASSERT_TRUE(ready(f));
  EXPECT_EQ(f.get().value, envelope({{"b", 0}}));
}

// As the run loop races a connect or a calibration: the watch, as a source,
// against the work; whichever ends first decides.
asio::awaitable<std::string> work_against_swap(core::TimeSource& time, ConfigSwapSource swap) {
  // The one-second sleep stands in for the work; when the swap wins, the race also has to remove
  // that sleep's timer, which the tests check through sleepers().
  auto raced = core::first_of<"work", "swap">(platform_sleep(time, 1s), std::move(swap));
  auto ended = co_await std::move(raced);
  if (ended.is<"swap">()) co_return "swap: " + ended.get<"swap">();
  co_return "work";
}

TEST_F(WaitsTest, RacedAgainstWorkTheWatchEndsItOnlyForADisplacingOffer) {
  {
    auto f = spawn(work_against_swap(time, ConfigSwapSource(slot, with_envelope(envelope({{"a", 0}})), "a", kHosts)));
    time.advance(io, 300ms);
    slot->offer_envelope(envelope({{"a", 0}, {"c", 0}}));
    run_ready();
    ASSERT_FALSE(ready(f)) << "an offer that keeps the active endpoint leaves the work running";
    // 300 ms have passed, so the sleep has 700 ms left, within the 1 s allowed here.
    advance_until_ready(f, 1s);
    ASSERT_TRUE(ready(f));
    EXPECT_EQ(f.get(), "work");
  }
  // Offered after that race, with nobody watching: it stays pending for
  // the next watch.
  slot->offer_envelope(envelope({{"b", 0}}));
  {
    auto f = spawn(work_against_swap(time, ConfigSwapSource(slot, with_envelope(envelope({{"a", 0}, {"b", 1}})), "a",
                                                            kHosts)));
    ASSERT_TRUE(ready(f)) << "an envelope pending before the race displaces at once";
    EXPECT_EQ(f.get(), "swap: " + envelope({{"b", 0}}));
    EXPECT_EQ(time.sleepers(), 0u) << "the work's sleep went with it";
  }
  {
    // The last offer named "b", which is the active endpoint here, so it does not displace even if
    // the watch reads it first.
    auto f = spawn(work_against_swap(time, ConfigSwapSource(slot, with_envelope(envelope({{"b", 0}})), "b", kHosts)));
    time.advance(io, 500ms);
    ASSERT_FALSE(ready(f));
    slot->offer_envelope(envelope({{"c", 0}}));
    run_ready();
    ASSERT_TRUE(ready(f)) << "a displacing offer ends the work at once";
    EXPECT_EQ(f.get(), "swap: " + envelope({{"c", 0}}));
    EXPECT_EQ(time.sleepers(), 0u);
  }
}

struct WatchCase {
  const char* name;
  // Raw text rather than a parsed config, so that cases can offer something that does not parse.
  std::string pending;
  bool swaps;
};
// gtest finds this by argument-dependent lookup and prints the case's name instead of its raw
// bytes.
void PrintTo(const WatchCase& c, std::ostream* os) { *os << c.name; }
class WatchTest : public WaitsTest, public ::testing::WithParamInterface<WatchCase> {};

TEST_P(WatchTest, SwapOnlyWhenTheActiveEndpointIsDisplaced) {
  const WatchCase& c = GetParam();
  auto f = start(watch_config_swap(slot, with_envelope(envelope({{"a", 0}, {"b", 1}})), "a", kHosts));
  time.advance(io, 1s);
  slot->offer_envelope(c.pending);
  // Counted in virtual time, so the 150 ms bound below means fifteen steps and does not depend on
  // how busy the machine is.
  const milliseconds took = advance_until_ready(f, 2s);
  if (c.swaps) {
    ASSERT_TRUE(ready(f));
    EXPECT_LE(took, 150ms);
    EXPECT_EQ(f.get().value, c.pending);
    EXPECT_EQ(slot->peek_pending(), c.pending) << "the slot keeps its text";
  } else {
    EXPECT_FALSE(ready(f));
    // Stopping the watch shows it was still waiting after the offer, and had not ended in some
    // other way.
    token.cancel();
    run_ready();
    ASSERT_TRUE(ready(f));
    EXPECT_TRUE(f.get().stopped);
  }
}

// The lowest group number present is the best one. In LowerGroupAppears that is 1, holding just
// "c", so "a" in group 2 is displaced although it is still listed. Text that is not JSON or has an
// unsupported version leaves the watch waiting.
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
  // Empty when no endpoint is active; there is then nothing to displace.
  std::optional<std::string> id;
  std::string fresh;
  bool want;
};
void PrintTo(const DiffersCase& c, std::ostream* os) { *os << c.name; }
class MateriallyDiffersTest : public ::testing::TestWithParam<DiffersCase> {};

// Calls the decision directly on a parsed config, without slot or coroutine, so `fresh` must be a
// valid envelope.
TEST_P(MateriallyDiffersTest, Table) {
  const DiffersCase& c = GetParam();
  EXPECT_EQ(materially_differs(with_envelope(c.fresh), c.id, kHosts), c.want);
}

// With "a" active, {a: 2, b: 1} has best group 1 without "a", hence true; {b: 0, a: 0} has "a" in
// best group 0, hence false whatever the order.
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
