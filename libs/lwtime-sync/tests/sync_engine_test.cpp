/*
 * Checks the engine's state handling one function at a time: config envelopes, endpoint ranking
 * and health, connection bookkeeping, publication of model and status, wall-clock steps and single
 * probe rounds. Tests call the free functions on a SyncEngine by hand under virtual time, so
 * results can be compared exactly. A sample goes through feed_sample into the estimators,
 * refit_offset turns the fit's pairs into a smoothed offset, and publish_model hands that to
 * readers; these are separate steps the caller has to run in that order.
 */
#include "lw/timesync/sync/engine.hpp"

#include <cmath>
#include <future>
#include <limits>
#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "lw/core/virtual_time.hpp"
#include "lw/log/capture.hpp"
#include "sync_test_support.hpp"

namespace lw::timesync {
namespace {

using namespace std::chrono_literals;

using test_support::envelope;
using test_support::kHosts;

class StubTransport final : public SyncTransport {
 public:
  TransportKind kind() const noexcept override { return TransportKind::WebSocket; }
};

EnvelopeEndpoint ep(const std::string& id, std::optional<std::uint32_t> group) {
  return test_support::ws_endpoint(id, group);
}


class EngineTest : public ::testing::Test {
 protected:
  // The seed is fixed because a test compares the engine's seed with the first value this
  // generator draws.
  SyncEngine make(EngineConfig config = {}) {
    core::SeededRandom random(7);
    return new_engine_state(std::move(config), time, random, kHosts);
  }
  // An engine connected to endpoint "a" of a list a (group 0), b (group 1).
  SyncEngine connected_to_a() {
    SyncEngine e = make();
    EXPECT_TRUE(apply_envelope_text(e, envelope({{"a", 0}, {"b", 1}})));
    e.active_endpoint = 0;
    set_connection(e, std::make_unique<StubTransport>(), TransportKind::WebSocket, ConnectPath::ws_only_endpoint, 42, "a",
                   "eth");
    // Set by hand, without samples or a published model, so tests built on this see only the
    // bookkeeping.
    e.state = clock::EngineState::Locked;
    return e;
  }

  core::VirtualTime time;
  log::ScopedCapture logs;
};

TEST_F(EngineTest, NewEngineFromDefaults) {
  SyncEngine e = make();
  ASSERT_EQ(e.endpoints.size(), 2u);
  EXPECT_EQ(e.endpoints[0].group, 0u);
  EXPECT_EQ(e.endpoints[1].group, 1u);
  EXPECT_FALSE(e.transport);
  EXPECT_EQ(e.transport_kind, std::nullopt);
  EXPECT_EQ(e.connect_path, std::nullopt);
  EXPECT_EQ(e.state, clock::EngineState::Stopped);
  EXPECT_TRUE(e.endpoint_health.empty());
  EXPECT_FALSE(e.model->model_published());
  EXPECT_FALSE(e.pending_envelope->pending_present());
  EXPECT_EQ(e.drift_skip_rounds, 2u);
  EXPECT_EQ(e.seed, core::SeededRandom(7).next_u64());
  EXPECT_EQ(e.offset_filter.best_k, 5u);
  EXPECT_EQ(e.offset_fit.window, 30u);
  EXPECT_EQ(e.drift.window, 90u);
  EXPECT_EQ(e.min_rtt_window.window_ns, 300'000'000'000);
}

// Lower groups come first, a missing group last. Within group 1 the score of 5 lifts g1c above g1
// and g1b, which tie and keep their list order.
TEST_F(EngineTest, RankingByGroupThenScoreThenPosition) {
  SyncEngine e = make();
  e.endpoints = {ep("g1", 1), ep("none", std::nullopt), ep("g0", 0), ep("g1b", 1), ep("g1c", 1)};
  e.endpoint_health["g1c"].score = 5;
  std::vector<std::string> ids;
  for (const EnvelopeEndpoint& x : rank_endpoints(e)) ids.push_back(x.id);
  EXPECT_EQ(ids, (std::vector<std::string>{"g0", "g1c", "g1", "g1b", "none"}));
}

// Without the bounds the sums would be 600 and then, from 100, -300.
TEST_F(EngineTest, HealthScoreStaysWithinBounds) {
  EndpointHealth h;
  for (int i = 0; i < 200; ++i) h.add_score(3);
  EXPECT_EQ(h.score, 100);
  for (int i = 0; i < 200; ++i) h.add_score(-2);
  EXPECT_EQ(h.score, -100);
}

// The slot holds one text: the second offer replaces the first, and applying empties the slot, so
// another call finds nothing to do.
TEST_F(EngineTest, OnlyTheLatestOfferIsApplied) {
  SyncEngine e = make();
  e.pending_envelope->offer_envelope(envelope({{"first", 0}}));
  e.pending_envelope->offer_envelope(envelope({{"second", 0}}));
  EXPECT_TRUE(apply_pending_envelope(e));
  EXPECT_EQ(e.endpoints[0].id, "second");
  EXPECT_FALSE(e.pending_envelope->pending_present());
  EXPECT_EQ(logs.count("applying pending config envelope (endpoint list + profile rebuilt)"), 1u);
  EXPECT_FALSE(apply_pending_envelope(e));
}

// The comparison protects an offer that arrives while an older text is being handled: clearing
// with the old text must not remove the new one.
TEST_F(EngineTest, ClearIfSameLeavesANewerOffer) {
  PendingEnvelope slot;
  slot.offer_envelope("A");
  slot.offer_envelope("B");
  slot.clear_pending_if_same("A");
  EXPECT_EQ(slot.peek_pending(), "B");
  slot.clear_pending_if_same("B");
  EXPECT_FALSE(slot.pending_present());
}

// Losing the connected endpoint from the list does not end the lock. The index is cleared because
// 0 would now name b, and upgrade_wanted asks for the move to a listed endpoint.
TEST_F(EngineTest, LiveApplyWithoutTheConnectedEndpoint) {
  SyncEngine e = connected_to_a();
  logs.clear();
  e.pending_envelope->offer_envelope(envelope({{"b", 0}}));
  EXPECT_TRUE(live_apply_while_locked(e));
  EXPECT_FALSE(e.active_endpoint.has_value());
  EXPECT_TRUE(e.upgrade_wanted);
  EXPECT_TRUE(e.transport) << "the transport stays up";
  EXPECT_EQ(e.state, clock::EngineState::Locked);
  EXPECT_EQ(logs.count("live config apply: active endpoint 'a' removed from the fresh list; keeping the lock and "
                       "migrating via the upgrade path"),
            1u);
}

// The endpoint is found again by id, so its index moves from 0 to 1. As it sits in the lowest
// group, the flag set beforehand is cleared.
TEST_F(EngineTest, LiveApplyKeepingTheBestGroupLogsOnlyTheApplyLine) {
  SyncEngine e = connected_to_a();
  e.upgrade_wanted = true;
  logs.clear();
  e.pending_envelope->offer_envelope(envelope({{"c", 0}, {"a", 0}}));
  EXPECT_TRUE(live_apply_while_locked(e));
  EXPECT_EQ(e.active_endpoint, 1u);
  EXPECT_FALSE(e.upgrade_wanted);
  for (const log::Record& r : logs.records()) EXPECT_FALSE(r.message.starts_with("live config apply")) << r.message;
  EXPECT_EQ(logs.count("applying pending config envelope (endpoint list + profile rebuilt)"), 1u);
}

// a is still listed and its index follows it, but b now holds a lower group, so an upgrade is
// wanted.
TEST_F(EngineTest, LiveApplyMovingTheEndpointOutOfTheBestGroup) {
  SyncEngine e = connected_to_a();
  e.pending_envelope->offer_envelope(envelope({{"b", 0}, {"a", 1}}));
  EXPECT_TRUE(live_apply_while_locked(e));
  EXPECT_EQ(e.active_endpoint, 1u);
  EXPECT_TRUE(e.upgrade_wanted);
  EXPECT_EQ(logs.count("live config apply: active endpoint 'a' now in group 1 (best group 0); upgrade prober engaged"),
            1u);
}

TEST_F(EngineTest, UnparseablePendingTextIsLoggedAndNotApplied) {
  SyncEngine e = connected_to_a();
  // The number and order of the records are checked, so what the setup logged has to go. The apply
  // message precedes the parse warning and appears for bad text too.
  logs.clear();
  e.pending_envelope->offer_envelope("not json");
  EXPECT_FALSE(live_apply_while_locked(e));
  EXPECT_EQ(e.active_endpoint, 0u);
  const auto records = logs.records();
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].message, "applying pending config envelope (endpoint list + profile rebuilt)");
  EXPECT_TRUE(records[1].message.starts_with("ignoring unparseable config envelope: ")) << records[1].message;
  EXPECT_EQ(records[1].level, log::Level::warn);
  EXPECT_EQ(records[1].target, "lwtime_sync::sync");
}

TEST_F(EngineTest, ConnectionBookkeeping) {
  SyncEngine e = connected_to_a();
  EXPECT_EQ(e.transport_kind, TransportKind::WebSocket);
  EXPECT_EQ(e.connect_path, ConnectPath::ws_only_endpoint);
  EXPECT_EQ(e.connect_ms, 42u);
  EXPECT_EQ(e.endpoint_id, "a");
  EXPECT_EQ(active_endpoint_id(e), "a");
  EXPECT_TRUE(active_in_best_group(e));
  drop_transport(e);
  EXPECT_FALSE(e.transport);
  EXPECT_EQ(e.transport_kind, std::nullopt);
  EXPECT_EQ(e.connect_path, std::nullopt);
  EXPECT_FALSE(e.connect_ms);
  EXPECT_FALSE(e.endpoint_id);
  EXPECT_FALSE(e.network_label);
  EXPECT_EQ(active_endpoint_id(e), std::nullopt);
  EXPECT_FALSE(active_in_best_group(e));
  // An index past the end of the list has to read as no endpoint, not as an access beyond it.
  e.active_endpoint = 99;  // beyond the list
  EXPECT_EQ(active_endpoint_id(e), std::nullopt);
}

// Only groups strictly below the active one's 2 qualify: y2 is equal, and an endpoint without a
// group ranks last. x0 precedes x1 by group although it is listed later.
TEST_F(EngineTest, UpgradeCandidatesAreTheLowerGroupsInRankingOrder) {
  SyncEngine e = make();
  e.endpoints = {ep("x1", 1), ep("active", 2), ep("none", std::nullopt), ep("x0", 0), ep("y2", 2)};
  e.active_endpoint = 1;
  std::vector<std::string> ids;
  for (const EnvelopeEndpoint& x : upgrade_candidates(e)) ids.push_back(x.id);
  EXPECT_EQ(ids, (std::vector<std::string>{"x0", "x1"}));
}

// Publishing without a fit leaves the model unpublished. The first refit takes the single pair's
// offset as it is, so exactly 5 ms goes out; with no drift points the rate stays unknown.
TEST_F(EngineTest, PublishModelNeedsAnEstimate) {
  SyncEngine e = make();
  publish_model(e);
  EXPECT_FALSE(e.model->model_published());
  push_fit_pair(e.offset_fit, 1'000'000, 5'000'000);
  refit_offset(e.offset_fit);
  publish_model(e);
  ASSERT_TRUE(e.model->model_published());
  EXPECT_EQ(e.model->model_offset_ns(), 5'000'000);
  EXPECT_FALSE(e.model->model_rate_known());
}

TEST_F(EngineTest, StatusFromTheEstimators) {
  SyncEngine e = make();
  clock::EngineStatus empty = build_engine_status(e);
  EXPECT_FALSE(empty.min_rtt_ms);
  EXPECT_FALSE(empty.freq_estimate_ppm);
  EXPECT_EQ(empty.last_rtt_ms, 0.0);
  EXPECT_TRUE(std::isinf(empty.freq_uncertainty_ppm));
  EXPECT_FALSE(empty.freq_uncertainty_known);

  // The minimum comes from the fit's pairs, the lower of 3 and 2 ms. The last round trip comes
  // from the sample history: 4,000,000 - 0 with no time spent at the peer, 4 ms.
  push_fit_pair(e.offset_fit, 3'000'000, 0);
  push_fit_pair(e.offset_fit, 2'000'000, 0);
  e.sample_history.push_back({0, ProbeSample{0, 100, 100, 4'000'000, {}}});
  // Offsets grow 2000 ns every 2 s, that is 1000 ns per second or 1 ppm, and the 40 points span 39
  // x 2 = 78 s.
  for (int i = 0; i < 40; ++i) push_drift_point(e.drift, std::int64_t(i) * 2'000'000'000, 100, i * 2000);
  e.state = clock::EngineState::Locked;
  clock::EngineStatus s = build_engine_status(e);
  EXPECT_EQ(s.min_rtt_ms, 2.0);
  EXPECT_EQ(s.last_rtt_ms, 4.0);
  ASSERT_TRUE(s.freq_estimate_ppm);
  EXPECT_NEAR(*s.freq_estimate_ppm, 1.0, 1e-9);  // 1000 ns per s
  EXPECT_TRUE(s.freq_uncertainty_known);  // 40 points over 78 s, exact line
  EXPECT_EQ(s.engine_state, clock::EngineState::Locked);
}

// A slow, lopsided first probe (45 ms round trip, 20 ms more out than back:
// read 10 ms too far ahead) and then probes answered at once, 5 ms ahead,
// two per round, each round refitted and published, until the offset filter
// converges. The smoothed fit, seeded by the first round, still lags the
// filter's estimate by about 2 ms.
TEST_F(EngineTest, TheUncertaintyCoversTheGapBetweenThePublishedOffsetAndTheFilter) {
  SyncEngine e = make();
  e.offset_filter.stable_count = 4;
  const auto fast = [](std::int64_t t) { return ProbeSample{t, t + 5'000'000, t + 5'000'000, t, {}}; };
  // Its offset is ((37.5 - 0) + (37.5 - 45)) / 2 = 15 ms, against 5 ms for the fast probes.
  const ProbeSample slow{0, 37'500'000, 37'500'000, 45'000'000, {}};
  bool converged = false;
  for (std::int64_t round = 0; round <= 4; ++round) {
    const std::int64_t t = round * 100'000'000;
    converged = feed_sample(e, round == 0 ? slow : fast(t), t);
    // feed_sample stands left of the || so that it runs even when the round's first sample has
    // already converged.
    converged = feed_sample(e, fast(t + 50'000'000), t) || converged;
    refit_offset(e.offset_fit);
  }
  ASSERT_TRUE(converged) << "at the tenth push";
  e.state = clock::EngineState::Locked;
  // Here the smoothed fit is published, not the filter's estimate, so the two differ by the gap
  // measured below.
  publish_model(e);
  ASSERT_EQ(e.offset_filter.estimate, 5e6);
  const double gap_ms = std::fabs(double(e.model->model_offset_ns()) - 5e6) / 1e6;
  ASSERT_GT(gap_ms, 2.0);

  clock::SnapshotCell cell;
  publish_status(e, cell);
  const std::optional<clock::ClockSnapshot> snapshot = cell.load();
  ASSERT_TRUE(snapshot && snapshot->lock_anchor);
  const clock::ClockQuality quality =
      clock::quality_from_snapshot(*snapshot, false, e.model->model_offset_ns(), e.model->time_base().stamp());
  EXPECT_EQ(quality.lock_state, clock::LockState::Locked);
  EXPECT_GE(quality.offset_uncertainty_ms, gap_ms) << "round trips of 0 alone would claim 0.5 ms";
  EXPECT_GE(snapshot->lock_anchor->offset_uncertainty_ms, gap_ms) << "the holdover starts from it";
}

// set_wall moves the wall clock apart from the monotonic one, which is what shows up as a step.
// Each check measures from the previous one: after +300 ms, a move back by 250 reads -250, not
// +50.
TEST_F(EngineTest, WallStepDetection) {
  SyncEngine e = make();
  EXPECT_FALSE(check_wall_step(e).stepped);
  time.set_wall(time.wall_now() + 300ms);
  auto [found, delta] = check_wall_step(e);
  EXPECT_TRUE(found);
  EXPECT_EQ(delta, 300'000'000);
  time.set_wall(time.wall_now() - 250ms);
  auto [found2, delta2] = check_wall_step(e);
  EXPECT_FALSE(found2) << "exactly the threshold is no step";
  EXPECT_EQ(delta2, -250'000'000);
}

// A wall clock that jumps forward by 300 ms lowers each stored offset by that much. Round trips
// are differences within one clock and stay as they are.
TEST_F(EngineTest, StepBeforeAnyModelShiftsTheEstimatorsOnly) {
  SyncEngine e = make();
  push_sample(e.offset_filter, 100, 1000);
  push_drift_point(e.drift, 0, 100, 1000);
  rebase_wall_step(e, 300'000'000);
  EXPECT_EQ(e.wall_steps, 1u);
  EXPECT_EQ(e.offset_filter.pairs[0].second, 1000 - 300'000'000);
  EXPECT_EQ(e.offset_filter.pairs[0].first, 100);
  EXPECT_EQ(e.drift.points[0].offset_ns, 1000 - 300'000'000);
  EXPECT_FALSE(e.model->model_published());
  EXPECT_EQ(logs.count("wall-clock step detected (+300.0 ms) before any model was published; nothing to re-base "
                       "(step #1)"),
            1u);
}

// A step back raises the offset: 5,000,000 + 12,345,678 = 17,345,678 ns, logged as 17.346 ms. The
// fit's smoothed value has to move with the model, or later refits would start from the old scale.
TEST_F(EngineTest, StepAfterPublicationRebasesTheModel) {
  SyncEngine e = make();
  push_fit_pair(e.offset_fit, 1'000'000, 5'000'000);
  refit_offset(e.offset_fit);
  publish_model(e);
  rebase_wall_step(e, -12'345'678);
  EXPECT_EQ(*e.offset_fit.smoothed, 5'000'000.0 + 12'345'678.0);
  EXPECT_EQ(e.model->model_offset_ns(), 17'345'678);
  EXPECT_EQ(logs.count("wall-clock step detected (-12.3 ms): published offset re-based to 17.346 ms (step #1)"), 1u);

  // With the fit emptied, only the model's offset moves.
  reset_estimators(e);
  // The model keeps its own offset through the reset: 17,345,678 - 1,000,000 = 16,345,678 ns.
  rebase_wall_step(e, 1'000'000);
  EXPECT_EQ(e.model->model_offset_ns(), 16'345'678);
  EXPECT_EQ(logs.count("wall-clock step detected (+1.0 ms): published offset re-based to 16.346 ms (step #2)"), 1u);
}

// A WebSocket whose peer answers each probe at once: the second reply has t3 < t2.
class InsaneSecondReply final : public MessageTransport {
 public:
  explicit InsaneSecondReply(core::TimeSource& time) : time_(time) {}
  boost::asio::awaitable<bool> send_binary(std::string probe) override {
    const std::int64_t now = clock::wall_ns_since_epoch(time_.wall_now());
    const bool insane = ++sent_ == 2;
    // A reply is the echoed probe, t2, t3 and 4 further bytes: 8 + 8 + 8 + 4 = 28 in all. In the
    // second reply t3 is one nanosecond before t2, the least that breaks their order.
    replies_.push_back(std::string(probe) + encode_probe(now + 10) + encode_probe(insane ? now + 9 : now + 10) +
                       std::string(4, 't'));
    co_return true;
  }
  std::optional<WsIncoming> try_receive() override {
    if (replies_.empty()) return std::nullopt;
    WsIncoming in{WsIncoming::Kind::binary, replies_.front()};
    replies_.erase(replies_.begin());
    return in;
  }
  boost::asio::awaitable<WsIncoming> receive(core::TimeSource& time, core::SteadyTime deadline) override {
    if (std::optional<WsIncoming> in = try_receive()) co_return *in;
    co_await time.sleep_until(deadline);
    co_return WsIncoming{WsIncoming::Kind::timeout, {}};
  }

 private:
  core::TimeSource& time_;
  int sent_ = 0;
  std::vector<std::string> replies_;
};

// Probes that cannot be sent count as failed, not as timed out, and the 1 s timeout is not waited
// for.
TEST_F(EngineTest, ProbeRoundWithoutATransportFailsEveryProbe) {
  SyncEngine e = make();
  boost::asio::io_context io;
  auto f = boost::asio::co_spawn(io, run_probe_round(e, 10, 1s), boost::asio::use_future);
  io.poll();
  ASSERT_EQ(f.wait_for(0s), std::future_status::ready);
  ProbeRound r = f.get();
  EXPECT_EQ(r.failed, 10u);
  EXPECT_EQ(r.timed_out, 0u);
  EXPECT_TRUE(r.samples.empty());
}

// An insane reply is counted under failed, so samples and failures still add up to the 3 probes
// sent.
TEST_F(EngineTest, ProbeRoundDropsAndLogsInsaneSamples) {
  SyncEngine e = make();
  e.transport = std::make_unique<InsaneSecondReply>(time);
  boost::asio::io_context io;
  auto f = boost::asio::co_spawn(io, run_probe_round(e, 3, 1s), boost::asio::use_future);
  io.poll();
  ASSERT_EQ(f.wait_for(0s), std::future_status::ready);
  ProbeRound r = f.get();
  EXPECT_EQ(r.samples.size(), 2u);
  EXPECT_EQ(r.failed, 1u);
  const auto lines = logs.with_message("dropped 1 insane sample(s) (negative RTT / unordered T2,T3)");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].level, log::Level::debug);

  logs.clear();
  // A new transport starts its count of sent probes at 0, so its single reply is well-formed.
  e.transport = std::make_unique<InsaneSecondReply>(time);
  auto g = boost::asio::co_spawn(io, run_probe_round(e, 1, 1s), boost::asio::use_future);
  // A context that ran out of work in the first round stays stopped; the new coroutine needs the
  // restart to run.
  io.restart();
  io.poll();
  EXPECT_EQ(g.get().samples.size(), 1u);
  EXPECT_TRUE(logs.records().empty()) << "a round without insane samples logs nothing";
}

// The round trip is (1400 - 1000) - (2100 - 2000) = 300 and the offset ((2000 - 1000) + (2100 -
// 1400)) / 2 = 850. The first sample sets the smoothed round trip directly. 77 is the round's
// monotonic time, stored with the history entry.
TEST_F(EngineTest, FeedingASampleReachesEveryEstimator) {
  SyncEngine e = make();
  const ProbeSample s{1000, 2000, 2100, 1400, {'x', 'y', 'z'}};  // rtt 300, offset 850
  EXPECT_FALSE(feed_sample(e, s, 77));
  EXPECT_TRUE(e.rtt_stats.initialised);
  EXPECT_EQ(e.rtt_stats.srtt_ns, 300.0);
  EXPECT_EQ(e.offset_filter.pairs, (std::vector<RttOffset>{{300, 850}}));
  EXPECT_EQ(e.offset_fit.pairs, (std::vector<RttOffset>{{300, 850}}));
  EXPECT_EQ(min_rtt_at(e.min_rtt_window, 77), 300);
  ASSERT_EQ(e.sample_history.size(), 1u);
  EXPECT_EQ(e.sample_history[0].round_mono_ns, 77);
  EXPECT_EQ(e.sample_history[0].sample, s);
  EXPECT_FALSE(e.offset_fit.smoothed) << "refitting is the caller's";
}

}  // namespace
}  // namespace lw::timesync
