/*
 * Drives calibrate() against a scripted peer on virtual time and checks when it locks, how long it
 * pauses between rounds and what it leaves in the engine. connect() builds the engine from the
 * config, so config changes must come before it; start() then polls once, which already sends the
 * first round. After that nothing moves until a test advances the clock. Replies take no virtual
 * time unless a path or a dropped probe says so, which makes elapsed time the sum of the pauses
 * plus 250 ms for each round that loses a probe.
 */
#include "lw/timesync/sync/calibration.hpp"

#include <chrono>
#include <deque>
#include <functional>
#include <future>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "lw/core/cancel.hpp"
#include "lw/core/first_of.hpp"
#include "lw/core/select.hpp"
#include "lw/core/virtual_time.hpp"
#include "lw/log/capture.hpp"
#include "sync_test_peers.hpp"

namespace lw::timesync {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

using peers::Answer;
using peers::FakePeer;
using peers::kHosts;
using peers::SilentSession;

class CalibrationTest : public ::testing::Test {
 protected:
  // Two probes per round make push counts easy to map to rounds: push n falls in round (n - 1) /
  // 2, counting rounds from 0. The 250 ms cap is the reply timeout the timing checks build on.
  CalibrationTest() {
    config.probe_timeout_cap_ms = 250;
    config.samples_per_round_ws = 2;
  }

  // An engine connected over `peer` to endpoint "a"; the offset filter
  // converges after `stable` stable pushes beyond its first five.
  SyncEngine& connect(std::uint64_t stable = 1000) {
    core::SeededRandom random(7);
    engine.emplace(new_engine_state(config, time, random, kHosts));
    EXPECT_TRUE(apply_envelope_text(
        *engine, R"({"v":1,"sync":{"endpoints":[{"id":"a","ws":"wss://a.sync.lw.test/ws","group":0}]}})"));
    engine->offset_filter.stable_count = stable;
    auto owned = std::make_unique<FakePeer>(time);
    // Ownership moves into the engine below; the raw pointer lets tests script and inspect the
    // peer while the engine keeps that transport.
    peer = owned.get();
    // Scripts are keyed by round, so the peer has to use the same number of probes per round as
    // calibration does.
    peer->per_round = config.samples_per_round_ws;
    engine->active_endpoint = 0;
    set_connection(*engine, std::move(owned), TransportKind::WebSocket, ConnectPath::webtransport, 12, "a",
                   std::nullopt);
    return *engine;
  }

  // Calibrates as the run loop does: raced against the owner's token,
  // whose cancellation is the one way calibration is stopped.
  std::future<std::optional<double>> start(const char* reason = "initial connect") {
    auto f = asio::co_spawn(io, owned_calibration(reason), asio::use_future);
    // Runs the coroutine up to its first wait, so the first round's probes are out when the future
    // is returned.
    io.poll();
    return f;
  }
  asio::awaitable<std::optional<double>> owned_calibration(std::string reason) {
    auto raced = core::first_of<"calibrated", "stop">(calibrate(*engine, std::move(reason)), core::on_cancelled(owner));
    auto ended = co_await std::move(raced);
    // Kept apart from the result because a calibration that ends without a lock also returns
    // nullopt; this flag tells the two apart.
    stopped = ended.is<"stop">();
    if (stopped) co_return std::nullopt;
    co_return ended.get<"calibrated">();
  }
  static bool ready(std::future<std::optional<double>>& f) { return f.wait_for(0s) == std::future_status::ready; }

  // Runs the calibration to its end on virtual time.
  std::optional<double> finish(std::future<std::optional<double>>& f) {
    time.advance(io, 10min);
    EXPECT_TRUE(ready(f));
    return f.get();
  }

  EngineConfig config;
  core::VirtualTime time;
  asio::io_context io;
  core::CancelToken owner;
  bool stopped = false;  // the owner's token ended the calibration
  log::ScopedCapture logs;
  std::optional<SyncEngine> engine;
  FakePeer* peer = nullptr;
};

// Each estimator is filled by hand first, so the empty checks show that calibration resets them
// even when it has no transport to probe over.
TEST_F(CalibrationTest, WithoutATransportEndsAtOnceWithEmptyEstimators) {
  core::SeededRandom random(7);
  engine.emplace(new_engine_state(config, time, random, kHosts));
  push_sample(engine->offset_filter, 100, 1000);
  push_fit_pair(engine->offset_fit, 100, 1000);
  push_min_rtt(engine->min_rtt_window, 0, 100);
  push_drift_point(engine->drift, 0, 100, 1000);
  engine->sample_history.push_back({0, ProbeSample{}});
  auto f = start();
  ASSERT_TRUE(ready(f));
  EXPECT_EQ(f.get(), std::nullopt);
  EXPECT_EQ(engine->state, clock::EngineState::Calibrating);
  EXPECT_TRUE(engine->offset_filter.pairs.empty());
  EXPECT_EQ(engine->offset_filter.pushes, 0u);
  EXPECT_TRUE(engine->offset_fit.pairs.empty());
  EXPECT_EQ(min_rtt_at(engine->min_rtt_window, 0), std::nullopt);
  EXPECT_TRUE(engine->drift.points.empty());
  EXPECT_TRUE(engine->sample_history.empty());
  EXPECT_TRUE(engine->calibration_started_at);
  EXPECT_TRUE(logs.records().empty());
}

// Stopped by its owner in the pause after a round: it ends at once, keeps
// what that round fed, and sends nothing more.
TEST_F(CalibrationTest, StoppedByItsOwnerKeepsWhatItFedAndSendsNoMore) {
  // Replies take no time, so at 50 ms round 0 is done and half of its 100 ms pause is left.
  config.calibration_round_gap_ms = 100;
  connect();
  auto f = start();
  time.advance(io, 50ms);
  ASSERT_EQ(peer->send_times.size(), 2u) << "round 0 answered, its pause under way";
  owner.cancel();
  // Lets poll() run handlers again if the context had stopped for lack of work.
  io.restart();
  io.poll();
  ASSERT_TRUE(ready(f)) << "the token ends it without waiting for the pause";
  EXPECT_EQ(f.get(), std::nullopt);
  EXPECT_TRUE(stopped);
  EXPECT_EQ(engine->state, clock::EngineState::Calibrating);
  EXPECT_EQ(engine->offset_filter.pushes, 2u);
  EXPECT_EQ(engine->sample_history.size(), 2u);
  time.advance(io, 10min);
  EXPECT_EQ(peer->send_times.size(), 2u);
}

// The transport kind selects the round size: 7 for WebTransport here, not the fixture's 2 for
// WebSocket. The silent peer shows that all 7 probes go out without waiting for replies.
TEST_F(CalibrationTest, WebTransportRoundsCarryTheirOwnProbeCount) {
  config.samples_per_round_wt = 7;
  core::SeededRandom random(7);
  engine.emplace(new_engine_state(config, time, random, kHosts));
  auto owned = std::make_unique<SilentSession>();
  SilentSession* session = owned.get();
  set_connection(*engine, std::move(owned), TransportKind::WebTransport, ConnectPath::webtransport, 12, "a", std::nullopt);
  auto f = start();
  EXPECT_EQ(session->sent, 7u);
  time.advance(io, 259ms);
  EXPECT_EQ(session->sent, 7u) << "a 250 ms reply timeout, then the pause backed off to its 10 ms ceiling";
  time.advance(io, 1ms);
  EXPECT_EQ(session->sent, 14u) << "the second round";
  EXPECT_EQ(logs.count("calib round 0: 0 samples, 0 failed, 7 timeouts, 250ms"), 1u);
  owner.cancel();
  EXPECT_EQ(finish(f), std::nullopt);
}

// Round 0 feeds pushes 1 to 10. Round 1 sends all ten probes, and its third sample is push 13,
// which locks; so 20 probes are sent but 13 samples are stored.
TEST_F(CalibrationTest, LockAtTheThirdSampleOfARoundDropsTheRest) {
  config.samples_per_round_ws = 10;
  connect(8);  // the 13th push converges: the third sample of round 1
  // Start values that differ from those expected after the lock, to show that the lock itself sets
  // them.
  engine->dead_rounds = 3;
  engine->drift_skip_rounds = 0;
  auto f = start();
  EXPECT_FALSE(ready(f)) << "round 1 waits for the 10 ms gap";
  time.advance(io, 9ms);
  EXPECT_FALSE(ready(f));
  time.advance(io, 1ms);
  ASSERT_TRUE(ready(f));
  // The result is the lock time in milliseconds: just the one 10 ms gap, as replies take no time.
  EXPECT_EQ(f.get(), 10.0);
  EXPECT_EQ(peer->send_times.size(), 20u);
  EXPECT_EQ(engine->offset_filter.pushes, 13u);
  EXPECT_EQ(engine->offset_fit.pairs.size(), 13u);
  EXPECT_EQ(engine->sample_history.size(), 13u);
  EXPECT_EQ(engine->state, clock::EngineState::Locked);
  EXPECT_EQ(engine->locked_at, engine->time_base.mono_ns());
  EXPECT_EQ(engine->last_success, engine->time_base.mono_ns());
  EXPECT_EQ(engine->dead_rounds, 0u);
  EXPECT_EQ(engine->drift_skip_rounds, 2u);
  EXPECT_EQ(engine->endpoint_health["a"].locks, 1u);
  EXPECT_EQ(engine->endpoint_health["a"].score, 3);
  ASSERT_TRUE(engine->model->model_published());
  EXPECT_NEAR(double(engine->model->model_offset_ns()), 5e6, 1.0);
  EXPECT_FALSE(engine->model->model_rate_known()) << "calibration learns no frequency";
  EXPECT_EQ(logs.count("calib round 0: 10 samples, 0 failed, 0 timeouts, 0ms"), 1u);
  EXPECT_EQ(logs.count("calib round 1: 10 samples, 0 failed, 0 timeouts, 0ms"), 1u);
  const auto lock = logs.with_message("Lock achieved (initial connect): 5.000ms offset, 10.0ms lock time, 13 samples");
  ASSERT_EQ(lock.size(), 1u);
  EXPECT_EQ(lock[0].level, log::Level::info);
  EXPECT_EQ(lock[0].target, "lwtime_sync::sync");
}

// The first probe of a connection is often the slowest and the most lopsided
// (a cold path): 32.5 ms out and 12.5 ms back reads 10 ms too far ahead.
// Every later probe is answered at once.
peers::Path slow_first_probe(std::size_t send) {
  // Half the path difference shifts the reading: (32.5 - 12.5) / 2 = 10 ms on top of the peer's 5
  // ms, so this probe reads 15 ms over a 45 ms round trip.
  return send == 0 ? peers::Path{32500us, 12500us} : peers::Path{};
}

// The slow probe counts among the five fastest until the sixth push replaces it, so the estimate
// settles only then and the four stable pushes are 7 to 10. Lock time is 45 ms for the slow probe
// plus four 10 ms pauses, 85 ms.
TEST_F(CalibrationTest, TheLockPublishesTheEstimateThatDecidedIt) {
  connect(4);  // the 10th push converges: the second sample of round 4
  peer->path = slow_first_probe;
  auto f = start();
  ASSERT_TRUE(finish(f));
  EXPECT_EQ(engine->offset_filter.pushes, 10u);
  EXPECT_EQ(engine->offset_filter.estimate, 5e6) << "the five fastest probes";
  // The smoothed fit, seeded at 10 ms by the first round, is still about
  // 2 ms off after four refits; the lock publishes the filter's estimate.
  EXPECT_NEAR(double(engine->model->model_offset_ns()), 5e6, 1.0);
  EXPECT_EQ(logs.count("Lock achieved (initial connect): 5.000ms offset, 85.0ms lock time, 10 samples"), 1u);
}

struct HealthCase {
  const char* name;
  bool active;
  std::optional<std::int32_t> score_before;
  std::optional<std::int32_t> score_after;  // nullopt: no health record
};

class LockHealthTest : public CalibrationTest, public ::testing::WithParamInterface<HealthCase> {};

// The lock does not depend on an active endpoint: with none set, calibration locks just the same
// and creates no health record. With one, the endpoint gains 3 points, up to 100, and one lock.
TEST_P(LockHealthTest, ALockRaisesTheActiveEndpoint) {
  const HealthCase& c = GetParam();
  // Convergence at push 6, the second sample of round 2, puts two 10 ms pauses before the lock: 20
  // ms.
  connect(1);
  if (!c.active) engine->active_endpoint.reset();
  if (c.score_before) engine->endpoint_health["a"].score = *c.score_before;
  auto f = start("re-race");
  ASSERT_TRUE(finish(f));
  if (c.score_after) {
    // Checked before the lookups below, as operator[] would create a missing record.
    ASSERT_TRUE(engine->endpoint_health.contains("a"));
    EXPECT_EQ(engine->endpoint_health["a"].score, *c.score_after);
    EXPECT_EQ(engine->endpoint_health["a"].locks, 1u);
  } else {
    EXPECT_TRUE(engine->endpoint_health.empty());
  }
  EXPECT_EQ(logs.count("Lock achieved (re-race): 5.000ms offset, 20.0ms lock time, 6 samples"), 1u);
}

INSTANTIATE_TEST_SUITE_P(Cases, LockHealthTest,
                         ::testing::Values(HealthCase{"new_record", true, std::nullopt, 3},
                                           HealthCase{"score_99", true, 99, 100},
                                           HealthCase{"score_100", true, 100, 100},
                                           HealthCase{"no_active_endpoint", false, std::nullopt, std::nullopt}),
                         [](const auto& info) { return std::string(info.param.name); });

struct PauseCase {
  const char* name;
  std::uint64_t gap_ms;
  std::uint64_t backoff_max_ms;
  std::vector<Answer> second_probe;  // by round; the first probe is always answered
  std::vector<std::int64_t> pauses_ms;  // after each of those rounds but the last
};

class PauseTest : public CalibrationTest, public ::testing::WithParamInterface<PauseCase> {};

TEST_P(PauseTest, PausesBackOffWhileProbesFail) {
  const PauseCase& c = GetParam();
  connect();
  // Beyond the ranges the settings enforce, to show calibration's own rules.
  engine->settings.calibration_round_gap_ms = c.gap_ms;
  engine->settings.calibration_backoff_max_ms = c.backoff_max_ms;
  // With probe 0 always answered, each round still yields a sample, so these cases show that one
  // failed probe is enough to back off. Rounds past the table are fully answered.
  peer->script = [&](std::size_t round, std::size_t probe) {
    return probe == 0 || round >= c.second_probe.size() ? Answer::reply : c.second_probe[round];
  };
  auto f = start();
  time.advance(io, 30s);
  ASSERT_GE(peer->send_times.size(), c.second_probe.size() * 2);
  for (std::size_t i = 0; i + 1 < c.second_probe.size(); ++i) {
    // A dropped probe holds its round open for the full 250 ms timeout; a refused send or an
    // insane reply adds no time. Subtracting this leaves the pause alone.
    const auto round_time = c.second_probe[i] == Answer::drop ? 250ms : 0ms;
    const auto pause = peer->round_start(i + 1) - peer->round_start(i) - round_time;
    EXPECT_EQ(std::chrono::duration_cast<std::chrono::milliseconds>(pause).count(), c.pauses_ms[i]) << "after round " << i;
  }
  owner.cancel();
  finish(f);
}

using enum Answer;
// The pause doubles after each round with a failure, up to the ceiling: from a gap of 10 it goes
// to 20, 40, 80, then 100 in place of 160. A round without failures brings it back to the gap. The
// ceiling in force is the larger of gap and maximum, so gap 50 with maximum 10 stays at 50.
INSTANTIATE_TEST_SUITE_P(
    Cases, PauseTest,
    ::testing::Values(
        PauseCase{"lost_probes_double_to_the_ceiling", 10, 100,
                  {drop, drop, drop, drop, drop, drop, reply, reply}, {20, 40, 80, 100, 100, 100, 10}},
        PauseCase{"insane_sample_backs_off", 10, 100, {insane, reply, reply}, {20, 10}},
        PauseCase{"refused_send_backs_off", 10, 100, {refuse, refuse, reply}, {20, 40}},
        PauseCase{"ceiling_never_below_the_gap", 50, 10, {drop, drop, reply}, {50, 50}},
        PauseCase{"gap_zero_is_one_millisecond", 0, 10, {reply, reply, reply}, {1, 1}}),
    [](const auto& info) { return std::string(info.param.name); });

// A hundred rounds have 99 pauses between them, so the last round starts at 99 x 10 = 990 ms and
// calibration ends in that same instant.
TEST_F(CalibrationTest, TheLastRoundHasNoPause) {
  connect();
  // Preset to show that settling for the best estimate leaves both fields alone, even though the
  // state becomes Locked.
  engine->dead_rounds = 4;
  engine->locked_at = 123;
  auto f = start();
  time.advance(io, 989ms);  // 99 pauses of 10 ms before round index 99
  EXPECT_FALSE(ready(f));
  EXPECT_EQ(peer->send_times.size(), 198u);
  time.advance(io, 1ms);
  ASSERT_TRUE(ready(f));
  EXPECT_EQ(f.get(), std::nullopt);
  EXPECT_EQ(peer->send_times.size(), 200u);
  EXPECT_EQ(time.sleepers(), 0u);
  EXPECT_EQ(engine->state, clock::EngineState::Locked);
  EXPECT_EQ(engine->dead_rounds, 4u);
  EXPECT_EQ(engine->locked_at, 123);
  EXPECT_TRUE(engine->endpoint_health.empty());
  EXPECT_EQ(logs.count("calib round 99: 2 samples, 0 failed, 0 timeouts, 0ms"), 1u);
}

struct BudgetCase {
  const char* name;
  std::function<Answer(std::size_t round)> answer;
  clock::EngineState state;
  const char* warning;
};

class BudgetTest : public CalibrationTest, public ::testing::WithParamInterface<BudgetCase> {};

// The final state turns on whether any sample was fed: with at least one the engine goes to Locked
// on its best estimate, with none to Reconnecting. Refused sends still use up rounds, so the peer
// counts 200 in each case. Neither outcome sets locked_at or credits the endpoint.
TEST_P(BudgetTest, NoLockAfterAHundredRounds) {
  const BudgetCase& c = GetParam();
  connect();
  peer->script = [&](std::size_t round, std::size_t) { return c.answer(round); };
  auto f = start();
  EXPECT_EQ(finish(f), std::nullopt);
  EXPECT_EQ(peer->send_times.size(), 200u);
  EXPECT_EQ(engine->state, c.state);
  const auto warnings = logs.with_message(c.warning);
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0].level, log::Level::warn);
  EXPECT_FALSE(engine->locked_at);
  EXPECT_TRUE(engine->endpoint_health.empty());
}

INSTANTIATE_TEST_SUITE_P(
    Cases, BudgetTest,
    ::testing::Values(
        BudgetCase{"every_probe_times_out", [](std::size_t) { return drop; }, clock::EngineState::Reconnecting,
                   "Calibration produced zero samples; staying unsynced (Reconnecting)"},
        BudgetCase{"samples_without_convergence", [](std::size_t) { return reply; }, clock::EngineState::Locked,
                   "Calibration did not converge after 200 samples, using best estimate: 5.000ms"},
        BudgetCase{"transport_dies_after_samples", [](std::size_t r) { return r < 3 ? reply : refuse; },
                   clock::EngineState::Locked,
                   "Calibration did not converge after 6 samples, using best estimate: 5.000ms"},
        BudgetCase{"transport_dies_before_a_sample", [](std::size_t) { return refuse; },
                   clock::EngineState::Reconnecting,
                   "Calibration produced zero samples; staying unsynced (Reconnecting)"}),
    [](const auto& info) { return std::string(info.param.name); });

// Rounds 4 to 6 each lose their second probe, so the back-off is climbing when the wall clock
// steps at send 10, the first probe of round 5. That round's one sample is dropped, and the next
// round starts without a pause.
TEST_F(CalibrationTest, WallStepDuringARoundDiscardsItsSamples) {
  config.calibration_round_gap_ms = 10;
  config.calibration_backoff_max_ms = 100;
  connect();
  peer->script = [](std::size_t round, std::size_t probe) {
    return probe == 1 && round >= 4 && round <= 6 ? drop : reply;
  };
  peer->on_send = [&](std::size_t n) {
    if (n == 5 * 2) time.set_wall(time.wall_now() + 1s);
  };
  auto f = start();
  // The owner stops it in the pause after round 7.
  for (int step = 0; step < 10'000 && peer->send_times.size() < 16; ++step) time.advance(io, 1ms);
  owner.cancel();
  EXPECT_EQ(finish(f), std::nullopt);
  EXPECT_TRUE(stopped);
  ASSERT_EQ(peer->send_times.size(), 16u);
  EXPECT_EQ(peer->round_start(5) - peer->round_start(4), 250ms + 20ms);
  EXPECT_EQ(peer->round_start(6) - peer->round_start(5), 250ms) << "no pause after the stepped round";
  // Had the stepped round counted as a failure this pause would be 80 ms; had it reset the
  // back-off, 20 ms.
  EXPECT_EQ(peer->round_start(7) - peer->round_start(6), 250ms + 40ms) << "the stepped round left the back-off alone";
  EXPECT_EQ(logs.count("calib round 5: 1 samples, 0 failed, 1 timeouts, 250ms"), 1u);
  // Rounds 0 to 3 give 8, rounds 4 and 6 one each and round 7 two: 12, with nothing from round 5.
  EXPECT_EQ(engine->offset_filter.pushes, 4u * 2 + 1 + 1 + 2);
  EXPECT_EQ(engine->sample_history.size(), 12u);
  EXPECT_EQ(engine->wall_steps, 1u);
  // Every stored offset, re-based or measured after the step, is on the new scale.
  for (const RttOffset& p : engine->offset_filter.pairs) EXPECT_EQ(p.second, 5'000'000 - 1'000'000'000);
  EXPECT_NEAR(double(engine->model->model_offset_ns()), -995e6, 1.0);
  EXPECT_EQ(engine->state, clock::EngineState::Calibrating);
}

}  // namespace
}  // namespace lw::timesync
