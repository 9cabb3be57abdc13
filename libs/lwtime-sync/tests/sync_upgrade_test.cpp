/*
 * Runs upgrade_probe on a real SyncEngine against fake endpoints under virtual time, and checks
 * when it races better endpoints, when it gives one up and when it switches. A test fills in
 * config, calls locked_on to build an engine locked on an incumbent peer, sets the plans in World,
 * then calls start and moves the clock forward. The fake connectors look up the plan for the
 * endpoint they are asked to dial, and they and their peers report back into the shared World.
 * EngineFacts, captured before the probe, is compared with the engine afterwards to show that
 * nothing moved before a switch. No real time passes, so the expected instants are exact to the
 * millisecond.
 */
#include "lw/timesync/sync/upgrade.hpp"

#include <algorithm>
#include <chrono>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/system/system_error.hpp>
#include <gtest/gtest.h>

#include "lw/core/notify.hpp"
#include "lw/core/virtual_time.hpp"
#include "lw/log/capture.hpp"
#include "lw/test_support/test_task.hpp"
#include "sync_test_peers.hpp"

namespace lw::timesync {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using std::chrono::milliseconds;

using peers::Answer;
using peers::FakePeer;
using peers::kHosts;
using peers::SilentSession;
using enum Answer;

using Script = std::function<Answer(std::size_t round, std::size_t probe)>;
Answer always_reply(std::size_t, std::size_t) { return reply; }
Answer always_drop(std::size_t, std::size_t) { return drop; }

// What connecting to an endpoint does. Without a plan the attempt hangs.
struct Plan {
  // Unset means a 24 h sleep, far beyond the longest advance in these tests (10 min), so the
  // attempt stays pending until it is cancelled.
  std::optional<milliseconds> after;  // connects (or is refused) this long after it starts
  bool ok = true;
  // Takes precedence over `after`, which is then not read; `ok` still decides the outcome once the
  // gate opens.
  bool at_gate = false;               // connects when the test opens the gate instead
  Script answers = always_reply;      // the peer's answers, by probe round and probe
};

// One call of a connector, recorded before it waits, so attempts that hang or are refused are
// listed too.
struct Attempt {
  std::string id;
  std::string url;
  // Recorded for the tests to check; the fake connector does not enforce it.
  milliseconds limit;
  milliseconds at;
};

struct Send {
  std::string id;
  milliseconds at;
};

// Everything the fake connectors and the peers they hand out report.
// Shared with the connectors and the peers' hooks, so it outlives them all.
struct World {
  // Not owned. The fixture's constructor sets it, and it must be set before since_t0 or peer is
  // used.
  core::VirtualTime* time = nullptr;
  core::SteadyTime t0;
  // Copied into a peer when the peer is made, so a later change does not reach peers that already
  // exist.
  std::uint64_t per_round = 2;
  std::map<std::string, Plan> plans;  // by endpoint id (the first label of its host)
  core::Notify gate;
  std::vector<Attempt> attempts;
  // Counts attempts whose wait ended in an exception. A cancelled attempt has to be resumed by the
  // io_context before it shows up here.
  int released = 0;                   // attempts abandoned while connecting
  std::vector<Send> sends;            // probes every peer received, in order
  std::vector<std::string> closed;    // connections ended (transports destroyed)
  // A peer's own send count dies with it, so the closing hook saves the number here, by endpoint
  // id.
  std::map<std::string, std::size_t> sends_at_close;
  // Starts as a no-op so the peers' hooks can call it without a check. It runs after the send has
  // been recorded, inside the probe's own send, which lets a test inspect the engine in mid-probe.
  std::function<void(const std::string& id)> on_send = [](const std::string&) {};

  milliseconds since_t0() const { return std::chrono::duration_cast<milliseconds>(time->steady_now() - t0); }
  bool is_closed(const std::string& id) const { return std::ranges::find(closed, id) != closed.end(); }
  std::size_t sent_to(const std::string& id) const {
    return std::size_t(std::ranges::count_if(sends, [&](const Send& s) { return s.id == id; }));
  }

  // `self` must be the shared_ptr that owns this World: the hooks keep it, so a peer held by the
  // engine can still report. World stores no peer, so this makes no ownership cycle.
  std::unique_ptr<FakePeer> peer(const std::string& id, Script answers, std::shared_ptr<World> self) {
    auto owned = std::make_unique<FakePeer>(*time);
    FakePeer* p = owned.get();
    p->per_round = per_round;
    p->script = std::move(answers);
    p->on_send = [self, id](std::size_t) {
      self->sends.push_back({id, self->since_t0()});
      self->on_send(id);
    };
    // `p` is a raw pointer because the hook is stored in the very peer it points to; an owning
    // pointer would keep that peer alive for good.
    p->on_close = [self, id, p] {
      self->sends_at_close[id] = p->send_times.size();
      self->closed.push_back(id);
    };
    return owned;
  }

  // The WebTransport counterpart of peer: it takes no script, since the session never answers, and
  // counts its sends in a plain counter.
  std::unique_ptr<SilentSession> session(const std::string& id, std::shared_ptr<World> self) {
    auto owned = std::make_unique<SilentSession>();
    SilentSession* s = owned.get();
    s->on_send = [self, id] {
      self->sends.push_back({id, self->since_t0()});
      self->on_send(id);
    };
    s->on_close = [self, id, s] {
      self->sends_at_close[id] = s->sent;
      self->closed.push_back(id);
    };
    return owned;
  }
};

std::string id_of(const std::string& url) {
  const std::size_t start = url.find("//") + 2;
  return url.substr(start, url.find('.', start) - start);
}

// Stands in for both connectors. The parameters are taken by value because the coroutine is
// suspended long after the connector call that made it has returned.
asio::awaitable<ConnectResult> dial(std::shared_ptr<World> w, std::string url, milliseconds limit,
                                    TransportKind kind) {
  const std::string id = id_of(url);
  w->attempts.push_back({id, url, limit, w->since_t0()});
  const auto it = w->plans.find(id);
  // A copy, so the plan stays valid across the wait even if the test assigns new plans meanwhile.
  const Plan plan = it == w->plans.end() ? Plan{} : it->second;
  try {
    if (plan.at_gate) {
      auto opened = w->gate.notified();
      co_await std::move(opened);
    } else {
      auto connected = w->time->sleep_for(plan.after.value_or(24h));
      co_await std::move(connected);
    }
  } catch (...) {
    // Counted and then rethrown, so the caller still sees the cancellation and does not take it
    // for a refused connection.
    ++w->released;
    throw;
  }
  // Refusal comes after the wait, so a plan can be slow and then fail. The id in the text lets a
  // test tell from the log line whose error the race reported.
  if (!plan.ok) co_return std::unexpected(SyncTransportError::connection_failed("refused " + id));
  // The plan's answers are not used for WebTransport.
  if (kind == TransportKind::WebTransport) co_return TransportPtr(w->session(id, w));
  co_return TransportPtr(w->peer(id, plan.answers, w));
}

// The clock is held by reference and must outlive the task. The gate is passed by value, so the
// test relies on a copy of a Notify waking those who wait on the original.
asio::awaitable<void> open_gate_at(core::VirtualTime& time, core::SteadyTime at, core::Notify gate) {
  auto due = time.sleep_until(at);
  co_await std::move(due);
  gate.notify_one();
}

EnvelopeEndpoint ws_endpoint(std::string id, std::optional<std::uint32_t> group) {
  return EnvelopeEndpoint{id, std::nullopt, "wss://" + id + ".sync.lw.test/ws", 10, group};
}
// The mirror image of ws_endpoint: the WebSocket URL is the empty one here, so such a candidate
// can be reached through the webtransport connector alone.
EnvelopeEndpoint wt_endpoint(std::string id, std::optional<std::uint32_t> group) {
  return EnvelopeEndpoint{id, "https://" + id + ".sync.lw.test/wt", std::nullopt, 10, group};
}

// The incumbent "c2" (group 2) first, then "a0" (group 0) and "b1" (group 1).
std::vector<EnvelopeEndpoint> three_groups() {
  return {ws_endpoint("c2", 2), ws_endpoint("a0", 0), ws_endpoint("b1", 1)};
}

// What the engine held before the probe: none of it may change until a switch.
struct EngineFacts {
  std::uint64_t filter_pushes;
  double filter_estimate;
  std::vector<RttOffset> fit_pairs;
  std::optional<double> fit_smoothed;
  // For the RTT window and the history just the lengths are kept, which is enough to notice a
  // sample that was pushed into the engine.
  std::size_t min_rtt_entries;
  std::size_t history;
  double srtt_ns;
  bool model_published;
  std::int64_t model_offset_ns;
  clock::EngineState state;
  // Compared as an address and not dereferenced, so it may dangle after a switch. It reveals a
  // replaced transport even if the endpoint id were the same.
  const SyncTransport* transport;
  std::optional<std::string> endpoint_id;
  std::optional<std::size_t> active_endpoint;
  bool upgrade_wanted;
  std::optional<std::int64_t> last_upgrade_at;

  // The initialiser is positional: its order must follow the order of the fields above. Swapping
  // two neighbours of the same type, such as the two lengths, would still compile.
  static EngineFacts of(const SyncEngine& e) {
    return {e.offset_filter.pushes, e.offset_filter.estimate, e.offset_fit.pairs, e.offset_fit.smoothed,
            e.min_rtt_window.entries.size(), e.sample_history.size(), e.rtt_stats.srtt_ns,
            e.model->model_published(), e.model->model_offset_ns(), e.state, e.transport.get(),
            e.endpoint_id, e.active_endpoint, e.upgrade_wanted, e.last_upgrade_at};
  }
  // Uses EXPECT throughout, so one run reports every field that moved. The doubles are compared
  // exactly, since an untouched value has no rounding to allow for. endpoint_health is left out
  // because a failed probe may change it; the tests check it on their own.
  void expect_same(const EngineFacts& now) const {
    EXPECT_EQ(now.filter_pushes, filter_pushes);
    EXPECT_EQ(now.filter_estimate, filter_estimate);
    EXPECT_EQ(now.fit_pairs, fit_pairs);
    EXPECT_EQ(now.fit_smoothed, fit_smoothed);
    EXPECT_EQ(now.min_rtt_entries, min_rtt_entries);
    EXPECT_EQ(now.history, history);
    EXPECT_EQ(now.srtt_ns, srtt_ns);
    EXPECT_EQ(now.model_published, model_published);
    EXPECT_EQ(now.model_offset_ns, model_offset_ns);
    EXPECT_EQ(now.state, state);
    EXPECT_EQ(now.transport, transport);
    EXPECT_EQ(now.endpoint_id, endpoint_id);
    EXPECT_EQ(now.active_endpoint, active_endpoint);
    EXPECT_EQ(now.upgrade_wanted, upgrade_wanted);
    EXPECT_EQ(now.last_upgrade_at, last_upgrade_at);
  }
};

class UpgradeTest : public ::testing::Test {
 protected:
  // Runs before the test body, so a test can still override these settings, as long as it does so
  // before locked_on builds the engine from them.
  UpgradeTest() {
    world->time = &time;
    world->t0 = time.steady_now();
    // The two hints come back in the dialled URL as "c=linux&n=wifi", and "wifi" is also the
    // network label expected after a switch.
    config.platform_label_hint = "linux";
    config.network_kind_hint = "wifi";
    // The longest wait for the replies of one round. A round that starts with less of the budget
    // left waits just for the rest.
    config.probe_timeout_cap_ms = 250;
    config.samples_per_round_ws = 2;
    config.samples_per_round_wt = 3;
    // A side lock (and a calibration) on a steady peer converges at its
    // fourth sample: two rounds of two probes, one 10 ms gap apart.
    config.offset_best_k = 2;
    config.offset_stable_count = 2;
    config.connect_race_stagger_ms = 300;
    config.connect_timeout_ms = 2500;
    // The lambda holds its own share of the World, so a connector stays usable for as long as
    // anyone keeps it.
    connectors.websocket = [w = world](std::string url, milliseconds limit) {
      return dial(w, std::move(url), limit, TransportKind::WebSocket);
    };
    connectors.webtransport = [w = world](std::string url, milliseconds limit, bool) {
      return dial(w, std::move(url), limit, TransportKind::WebTransport);
    };
  }

  // An engine locked on endpoint `active` of `list` over the incumbent peer,
  // with a converged offset filter, a published model and upgrade_wanted set.
  SyncEngine& locked_on(std::vector<EnvelopeEndpoint> list, std::optional<std::size_t> active,
                        std::string incumbent = "c2") {
    // Remembered for expect_incumbent_kept, which needs the id even when `active` is empty or
    // points past the list.
    incumbent_id = incumbent;
    core::SeededRandom random(7);
    engine.emplace(new_engine_state(config, time, random, kHosts));
    engine->endpoints = std::move(list);
    engine->active_endpoint = active;
    // Has to come before the incumbent is made in the next call, because peer copies the value.
    world->per_round = config.samples_per_round_ws;
    // The label "eth" differs from the "wifi" hint on purpose of the checks: after a switch the
    // engine must show the new connection's label, not a leftover.
    set_connection(*engine, world->peer(incumbent_id, always_reply, world), TransportKind::WebSocket,
                   ConnectPath::ws_only_endpoint, 42, incumbent_id, "eth");
    // Four samples, because the filter converges at the fourth. Each has t2 = t3 = t1 + 7 ms and
    // t4 = t1 + 2 ms, so the offset is (7 + 5) / 2 = 6 ms. The fake peers lead to 5 ms, which
    // makes it visible whose offset the model holds.
    for (std::int64_t i = 1; i <= 4; ++i) {
      const std::int64_t t1 = i * 1'000'000'000;  // 2 ms round trip, 6 ms offset
      feed_sample(*engine, ProbeSample{t1, t1 + 7'000'000, t1 + 7'000'000, t1 + 2'000'000, {}},
                  engine->time_base.mono_ns());
    }
    EXPECT_TRUE(engine->offset_filter.converged);
    // The samples have so far reached the filter and the fit; the fit must be solved before
    // publish_model for the model to carry its result.
    refit_offset(engine->offset_fit);
    publish_model(*engine);
    engine->state = clock::EngineState::Locked;
    engine->upgrade_wanted = true;
    // The clock has not moved since the World took t0, so this is the engine's monotonic reading
    // at test time zero. mono_at depends on that; calling locked_on after an advance would shift
    // its results.
    mono0 = engine->time_base.mono_ns();
    // Taken last, after all the setup. A test that then changes a field covered by EngineFacts has
    // to capture it again.
    before = EngineFacts::of(*engine);
    // Drops whatever the setup logged, so the later checks for one line or for none see the
    // probe's lines alone.
    logs.clear();
    return *engine;
  }

  // The engine, the snapshot cell and the connectors belong to the fixture and outlive the probe.
  // After the poll the probe has either finished without needing time, leaving the future ready,
  // or is parked on a timer or an attempt.
  std::future<bool> start() {
    auto f = asio::co_spawn(io, upgrade_probe(*engine, snapshot, connectors), asio::use_future);
    io.restart();  // an earlier probe may have left the context out of work
    io.poll();
    return f;
  }
  // The attempt of a plan with `at_gate` connects when the clock reaches
  // `at`, ahead of any timer of the probe that ends at that instant.
  void open_gate_at(milliseconds at) {
    // Qualified, because this member function hides the free coroutine of the same name.
    gates.emplace_back(io, lw::timesync::open_gate_at(time, world->t0 + at, world->gate));
    io.restart();
    // Runs the task up to its sleep, so the sleep is parked before the probe sets a timer of its
    // own. Tests therefore call this ahead of start.
    io.poll();
  }
  // Asks without blocking. Tests assert this before get(), because the io_context runs on the
  // test's own thread and get() on an unfinished probe would wait forever.
  static bool ready(std::future<bool>& f) { return f.wait_for(0s) == std::future_status::ready; }
  milliseconds now() const { return world->since_t0(); }
  // Turns test time into the engine's nanosecond clock: mono_at(110ms) is mono0 + 110,000,000.
  std::int64_t mono_at(milliseconds at) const { return mono0 + std::chrono::nanoseconds(at).count(); }

  std::vector<std::string> attempted_ids() const {
    std::vector<std::string> out;
    for (const Attempt& a : world->attempts) out.push_back(a.id);
    return out;
  }
  // A message that was not logged yields the number of records, one past the last index. On the
  // left of EXPECT_LT that fails, but on the right it passes, so the later message must also be
  // checked with expect_line.
  std::size_t index_of(const std::string& message) const {
    const auto records = logs.records();
    for (std::size_t i = 0; i < records.size(); ++i) {
      if (records[i].message == message) return i;
    }
    return records.size();
  }
  // Demands exactly one such record, so a duplicate fails as well. The ASSERT protects found[0]
  // and leaves this helper only; the calling test goes on.
  void expect_line(const std::string& message, log::Level level) const {
    const auto found = logs.with_message(message);
    ASSERT_EQ(found.size(), 1u) << message;
    EXPECT_EQ(found[0].level, level);
    EXPECT_EQ(found[0].target, "lwtime_sync::sync");
  }
  // Nothing the clock readers see changed and the incumbent was left alone.
  void expect_incumbent_kept() const {
    before.expect_same(EngineFacts::of(*engine));
    EXPECT_FALSE(world->is_closed(incumbent_id));
    EXPECT_EQ(world->sent_to(incumbent_id), 0u);
    EXPECT_FALSE(snapshot.load()) << "a probe that does not switch publishes nothing";
  }

  core::VirtualTime time;  // outlives the io_context and the sleeps parked in it
  std::shared_ptr<World> world = std::make_shared<World>();
  asio::io_context io;
  log::ScopedCapture logs;
  EngineConfig config;
  Connectors connectors;
  // locked_on does not write to it, so any value found here was published by the probe.
  clock::SnapshotCell snapshot;
  // Empty until locked_on, which lets a test adjust config first. Declared after time and world,
  // so the engine and the transport it owns are destroyed before them.
  std::optional<SyncEngine> engine;
  std::string incumbent_id;
  std::int64_t mono0 = 0;
  EngineFacts before{};
  std::vector<lw::test_support::TestTask> gates;  // owned; go before the io_context
};

// --- the cooldown gate ------------------------------------------------------------

struct CooldownCase {
  const char* name;
  std::uint64_t cooldown_ms;
  milliseconds since_switch;
  // Whether the probe gets as far as dialling a candidate.
  bool races;
};
class UpgradeCooldownTest : public UpgradeTest, public ::testing::WithParamInterface<CooldownCase> {};

// The cooldown is measured on the engine's monotonic clock from last_upgrade_at, and its end is
// inclusive: a switch 119,999 ms ago still blocks a 120,000 ms cooldown, one 120,000 ms ago does
// not.
TEST_P(UpgradeCooldownTest, NoProbeWhileTheLastSwitchIsYoungerThanTheCooldown) {
  const CooldownCase& c = GetParam();
  config.upgrade_cooldown_ms = c.cooldown_ms;
  locked_on(three_groups(), 0);
  engine->last_upgrade_at = mono0 - std::chrono::nanoseconds(c.since_switch).count();
  // last_upgrade_at is one of the compared facts, so the copy made by locked_on is out of date by
  // now.
  before = EngineFacts::of(*engine);
  auto f = start();
  if (!c.races) {
    ASSERT_TRUE(ready(f)) << "returns at once";
    EXPECT_FALSE(f.get());
    EXPECT_TRUE(world->attempts.empty());
    EXPECT_TRUE(logs.records().empty());
    // No timer may be left behind by a probe that returned at once.
    EXPECT_EQ(time.sleepers(), 0u);
  } else {
    // "b1" is a candidate too, but its turn comes 300 ms later, and no time has passed yet.
    EXPECT_EQ(attempted_ids(), (std::vector<std::string>{"a0"}));
    // Without plans both attempts hang, so the probe ends when the default budget of 2 s runs out.
    time.advance(io, 2s);
    ASSERT_TRUE(ready(f));
    EXPECT_FALSE(f.get());
  }
  EXPECT_TRUE(engine->endpoint_health.empty());
  expect_incumbent_kept();
}

// In the last case both values are 0: a switch 0 ms ago is not younger than a cooldown of 0 ms, so
// the probe races.
INSTANTIATE_TEST_SUITE_P(Cases, UpgradeCooldownTest,
                         ::testing::Values(CooldownCase{"switch_119s_ago", 120000, 119s, false},
                                           CooldownCase{"switch_1ms_short_of_the_cooldown", 120000, 119999ms, false},
                                           CooldownCase{"switch_exactly_a_cooldown_ago", 120000, 120s, true},
                                           CooldownCase{"shorter_cooldown_passed", 30000, 31s, true},
                                           CooldownCase{"no_cooldown", 0, 0ms, true}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(UpgradeTest, ASecondProbeWithinTheCooldownAfterASwitchDoesNothing) {
  locked_on(three_groups(), 0);
  // The refusal of "a0" starts "b1" at once rather than after the 300 ms stagger. So "b1" connects
  // at 100 ms, proves its lock at 110 ms and has its re-baseline done at 120 ms.
  world->plans = {{"a0", Plan{.after = 0ms, .ok = false}}, {"b1", Plan{.after = 100ms}}};
  auto first = start();
  time.advance(io, 120ms);
  ASSERT_TRUE(ready(first));
  ASSERT_TRUE(first.get());
  ASSERT_EQ(engine->endpoint_id, "b1");
  EXPECT_TRUE(engine->upgrade_wanted) << "group 1 is not the best group";
  ASSERT_EQ(upgrade_candidates(*engine).size(), 1u) << "a0 would still be raced";
  EXPECT_FALSE(engine->endpoint_health.contains("a0")) << "a race that was won penalises nobody";

  logs.clear();
  const std::size_t attempts = world->attempts.size();
  // The clock now stands at 30.12 s, well before the cooldown's end at 120.11 s. upgrade_wanted is
  // still set and a candidate exists, so the cooldown is the one thing that can hold the probe
  // back.
  time.advance(io, 30s);
  auto second = start();
  ASSERT_TRUE(ready(second));
  EXPECT_FALSE(second.get());
  EXPECT_EQ(world->attempts.size(), attempts);
  EXPECT_TRUE(logs.records().empty());

  // The switch was at 110 ms; its cooldown ends 120 s later.
  time.advance(io, 110ms + 120s - now());
  auto third = start();
  // One attempt more, not two: with "b1" active, "a0" is the only endpoint in a better group.
  EXPECT_EQ(world->attempts.size(), attempts + 1);
  time.advance(io, 10ms);
  ASSERT_TRUE(ready(third));
  EXPECT_FALSE(third.get());
  expect_line("Upgrade probe: preferred endpoints still unreachable: connection failed: refused a0", log::Level::debug);
}

// --- candidates ---------------------------------------------------------------------

struct CandidateCase {
  const char* name;
  std::optional<std::size_t> active;
  std::vector<std::string> raced;  // in the order the race starts them
};
class UpgradeCandidateTest : public UpgradeTest, public ::testing::WithParamInterface<CandidateCase> {};

// A candidate needs a group number below that of the active endpoint. Within a group the higher
// health score goes first, and equal scores keep the order of the list.
TEST_P(UpgradeCandidateTest, OnlyBetterGroupsAreRacedInRankingOrder) {
  const CandidateCase& c = GetParam();
  locked_on({ws_endpoint("x1", 1), ws_endpoint("a0", 0), ws_endpoint("n", std::nullopt), ws_endpoint("b0", 0),
             ws_endpoint("y1", 1)},
            c.active, "x1");
  engine->endpoint_health["b0"].score = 5;  // ranks b0 before a0 in their group
  before = EngineFacts::of(*engine);
  auto f = start();
  if (c.raced.empty()) {
    ASSERT_TRUE(ready(f)) << "returns at once";
    EXPECT_FALSE(f.get());
    EXPECT_TRUE(world->attempts.empty());
    EXPECT_TRUE(logs.records().empty()) << "no candidate is not worth a log line";
    return;
  }
  // At most four attempts start, at 0, 300, 600 and 900 ms. They all hang, so each is on record
  // before the 2 s budget ends the probe.
  time.advance(io, 2s);
  ASSERT_TRUE(ready(f));
  EXPECT_FALSE(f.get());
  EXPECT_EQ(attempted_ids(), c.raced);
  for (std::size_t i = 0; i < world->attempts.size(); ++i) {
    EXPECT_EQ(world->attempts[i].at, milliseconds(300 * i)) << "staggered by connect_race_stagger_ms";
    EXPECT_EQ(world->attempts[i].limit, 2500ms) << "each attempt limited by connect_timeout_ms";
  }
  // Checks the query the probe appends to the listed URL; the r value matches an endpoint that
  // lists a WebSocket URL and nothing else.
  EXPECT_EQ(world->attempts.at(0).url, "wss://" + c.raced[0] + ".sync.lw.test/ws?r=wsonly&c=linux&n=wifi");
}

// Index 0 is "x1" in group 1, which leaves group 0. When the index is missing, past the end or on
// "n", which has no group, every endpoint with a group counts as better. That includes "x1"
// although the engine is connected to it: the index decides, not the endpoint id.
INSTANTIATE_TEST_SUITE_P(
    Cases, UpgradeCandidateTest,
    ::testing::Values(CandidateCase{"active_in_group_1", 0, {"b0", "a0"}},
                      CandidateCase{"no_active_endpoint", std::nullopt, {"b0", "a0", "x1", "y1"}},
                      CandidateCase{"active_index_beyond_the_list", 99, {"b0", "a0", "x1", "y1"}},
                      CandidateCase{"active_endpoint_without_a_group", 2, {"b0", "a0", "x1", "y1"}},
                      CandidateCase{"active_in_the_best_group", 1, {}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(UpgradeTest, EndpointsWithoutAGroupAreNeverCandidates) {
  locked_on({ws_endpoint("n", std::nullopt), ws_endpoint("m", std::nullopt)}, std::nullopt, "n");
  auto f = start();
  ASSERT_TRUE(ready(f));
  EXPECT_FALSE(f.get());
  EXPECT_TRUE(world->attempts.empty());
  EXPECT_TRUE(logs.records().empty());
  expect_incumbent_kept();
}

// --- the race ------------------------------------------------------------------------

struct BudgetCase {
  const char* name;
  std::uint64_t interval_ms;
  const char* line;
};
class UpgradeBudgetTest : public UpgradeTest, public ::testing::WithParamInterface<BudgetCase> {};

// The budget is monitoring_interval_ms and covers the whole race, not one attempt. "a0" would
// connect 1 ms too late; "b0" needs exactly the budget but starts 300 ms after it, so it is late
// as well.
TEST_P(UpgradeBudgetTest, CandidatesSlowerThanTheBudgetCostNothing) {
  const BudgetCase& c = GetParam();
  config.monitoring_interval_ms = c.interval_ms;
  locked_on({ws_endpoint("c2", 2), ws_endpoint("a0", 0), ws_endpoint("b0", 0)}, 0);
  const milliseconds budget(c.interval_ms);
  world->plans = {{"a0", Plan{.after = budget + 1ms}}, {"b0", Plan{.after = budget}}};
  auto f = start();
  time.advance(io, budget - 1ms);
  EXPECT_FALSE(ready(f));
  time.advance(io, 1ms);
  ASSERT_TRUE(ready(f));
  EXPECT_FALSE(f.get());
  // Gives the cancelled attempts a chance to resume and run their catch blocks; `released` is
  // counted there.
  io.poll();
  EXPECT_EQ(attempted_ids(), (std::vector<std::string>{"a0", "b0"}));
  EXPECT_EQ(world->released, 2) << "the race and its attempts are dropped";
  EXPECT_TRUE(world->closed.empty());
  expect_line(c.line, log::Level::debug);
  EXPECT_TRUE(engine->endpoint_health.empty()) << "no penalty";
  expect_incumbent_kept();
}

INSTANTIATE_TEST_SUITE_P(
    Cases, UpgradeBudgetTest,
    ::testing::Values(BudgetCase{"default_interval", 2000,
                                 "Upgrade probe: no candidate connected within the 2000ms budget"},
                      BudgetCase{"one_second_interval", 1000,
                                 "Upgrade probe: no candidate connected within the 1000ms budget"}),
    [](const auto& info) { return std::string(info.param.name); });

struct RefusedCase {
  const char* name;
  // Unset leaves the endpoint without a health record, which is not the same as a record with
  // score 0: the test also checks that none is created for the second candidate.
  std::optional<std::int32_t> a0_score, b0_score;
  const char* first;   // in ranking order: raced first, penalised
  const char* second;  // raced second; its refusal is the race's error
  std::int32_t first_score_after;
};
class UpgradeRefusedTest : public UpgradeTest, public ::testing::WithParamInterface<RefusedCase> {};

// The first candidate is refused at 100 ms, which starts the second at once; that one is refused
// at 200 ms and ends the race long before the budget. The error in the log is the last one, while
// the penalty goes to the candidate ranked first.
TEST_P(UpgradeRefusedTest, OnlyTheFirstRankedCandidateIsPenalised) {
  const RefusedCase& c = GetParam();
  locked_on({ws_endpoint("c2", 2), ws_endpoint("a0", 0), ws_endpoint("b0", 0)}, 0);
  if (c.a0_score) engine->endpoint_health["a0"].score = *c.a0_score;
  if (c.b0_score) engine->endpoint_health["b0"].score = *c.b0_score;
  const auto health_before = engine->endpoint_health;
  before = EngineFacts::of(*engine);
  world->plans = {{"a0", Plan{.after = 100ms, .ok = false}}, {"b0", Plan{.after = 100ms, .ok = false}}};
  auto f = start();
  time.advance(io, 199ms);
  EXPECT_FALSE(ready(f));
  time.advance(io, 1ms);
  ASSERT_TRUE(ready(f));
  EXPECT_FALSE(f.get());
  EXPECT_EQ(attempted_ids(), (std::vector<std::string>{c.first, c.second}));
  expect_line(std::string("Upgrade probe: preferred endpoints still unreachable: connection failed: refused ") +
                  c.second,
              log::Level::debug);

  const EndpointHealth& first = engine->endpoint_health.at(c.first);
  EXPECT_EQ(first.failures, 1u);
  EXPECT_EQ(first.score, c.first_score_after);
  EXPECT_EQ(first.connects, 0u);
  // Tested with contains and read with at, since operator[] would create the very record whose
  // absence is checked.
  if (health_before.contains(c.second)) {
    EXPECT_EQ(engine->endpoint_health.at(c.second).failures, 0u);
    EXPECT_EQ(engine->endpoint_health.at(c.second).score, health_before.at(c.second).score);
  } else {
    EXPECT_FALSE(engine->endpoint_health.contains(c.second));
  }
  expect_incumbent_kept();
}

// A failure costs 2 points with a floor of -100: 0 becomes -2, 10 becomes 8, and -99 would be -101
// but stops at -100. With both at -100 the tie falls back to list order, so "a0" is still first.
INSTANTIATE_TEST_SUITE_P(
    Cases, UpgradeRefusedTest,
    ::testing::Values(RefusedCase{"fresh_records", std::nullopt, std::nullopt, "a0", "b0", -2},
                      RefusedCase{"score_minus_99_floors_at_minus_100", -99, -100, "a0", "b0", -100},
                      RefusedCase{"score_minus_100_stays", -100, -100, "a0", "b0", -100},
                      RefusedCase{"ranking_not_list_order_decides", -50, 10, "b0", "a0", 8}),
    [](const auto& info) { return std::string(info.param.name); });

// --- the side lock --------------------------------------------------------------------

struct SideLockCase {
  const char* name;
  Plan plan;               // of candidate "a0", the only one
  bool webtransport;       // a WebTransport-only endpoint (its session never answers)
  double threshold_ns;     // of the offset filter: 0 never converges
  std::size_t probes;      // the side lock sent to the candidate
  const char* line;
  // Test time at which the probe must return; 1 ms earlier it must still be running.
  milliseconds ends_at;
  std::uint64_t gap_ms = 10;
};
class UpgradeSideLockTest : public UpgradeTest, public ::testing::WithParamInterface<SideLockCase> {};

// The candidate connects but does not reach a converged filter, either because the budget or the
// rounds run out. It then costs the candidate the same 2 points as a refused connection, and the
// engine stays on the incumbent.
TEST_P(UpgradeSideLockTest, ACandidateWithoutALockIsPenalisedAndClosed) {
  const SideLockCase& c = GetParam();
  locked_on({ws_endpoint("c2", 2), c.webtransport ? wt_endpoint("a0", 0) : ws_endpoint("a0", 0)}, 0);
  // Written to the engine's settings directly, because the engine has already been built from
  // config.
  engine->settings.offset_converge_threshold_ns = c.threshold_ns;
  engine->settings.calibration_round_gap_ms = c.gap_ms;  // 0 only where set directly
  world->plans = {{"a0", c.plan}};
  // The connection and the end of the budget fall on the same instant here. The gate's sleep is
  // parked first, so the candidate wins the race with 0 ms left and gets no probe.
  if (c.plan.at_gate) open_gate_at(2000ms);
  auto f = start();
  time.advance(io, c.ends_at - 1ms);
  EXPECT_FALSE(ready(f));
  time.advance(io, 1ms);
  ASSERT_TRUE(ready(f));
  EXPECT_FALSE(f.get());

  expect_line(c.line, log::Level::debug);
  EXPECT_EQ(logs.count("side-lock dropped 1 insane sample(s)"), 0u);
  EXPECT_TRUE(world->is_closed("a0")) << "the candidate's connection is closed";
  EXPECT_EQ(world->sends_at_close["a0"], c.probes);
  const EndpointHealth& health = engine->endpoint_health.at("a0");
  EXPECT_EQ(health.failures, 1u);
  EXPECT_EQ(health.score, -2);
  EXPECT_EQ(health.connects, 0u);
  expect_incumbent_kept();
}

// The last two cases end by the number of rounds, not by the budget. Replies take no time, so 30
// rounds with a 10 ms gap after each end at 300 ms; a gap of 0 is raised to 1 ms and gives 30 ms.
INSTANTIATE_TEST_SUITE_P(
    Cases, UpgradeSideLockTest,
    ::testing::Values(
        // 200 ms are left: one round whose replies are awaited those 200 ms,
        // not the 250 ms cap.
        SideLockCase{"connects_1800ms_into_the_budget", Plan{.after = 1800ms, .answers = always_drop}, false, 500000.0,
                     2,
                     "Upgrade probe: candidate 'a0' connected via WebSocket but failed to prove a lock within 200ms; "
                     "keeping incumbent",
                     2000ms},
        SideLockCase{"wins_as_the_budget_runs_out", Plan{.at_gate = true}, false, 500000.0, 0,
                     "Upgrade probe: candidate 'a0' connected via WebSocket but failed to prove a lock within 0ms; "
                     "keeping incumbent",
                     2000ms},
        // Rounds of samples_per_round_wt probes, 250 ms each plus the 10 ms
        // gap; the eighth gets the last 180 ms.
        SideLockCase{"silent_webtransport_session", Plan{.after = 0ms}, true, 500000.0, 8 * 3,
                     "Upgrade probe: candidate 'a0' connected via WebTransport but failed to prove a lock within "
                     "2000ms; keeping incumbent",
                     2000ms},
        SideLockCase{"thirty_rounds_without_convergence", Plan{.after = 0ms}, false, 0.0, 30 * 2,
                     "Upgrade probe: candidate 'a0' connected via WebSocket but failed to prove a lock within 2000ms; "
                     "keeping incumbent",
                     300ms},
        SideLockCase{"gap_zero_is_one_millisecond", Plan{.after = 0ms}, false, 0.0, 30 * 2,
                     "Upgrade probe: candidate 'a0' connected via WebSocket but failed to prove a lock within 2000ms; "
                     "keeping incumbent",
                     30ms, 0}),
    [](const auto& info) { return std::string(info.param.name); });

// Both probes of the round leave together at 1800 ms, with no wait between the connection and the
// first round; what remains of the budget is spent waiting for replies.
TEST_F(UpgradeTest, TheShortSideLockRoundStartsWhenTheCandidateConnects) {
  locked_on({ws_endpoint("c2", 2), ws_endpoint("a0", 0)}, 0);
  world->plans = {{"a0", Plan{.after = 1800ms, .answers = always_drop}}};
  auto f = start();
  time.advance(io, 2s);
  ASSERT_TRUE(ready(f));
  EXPECT_FALSE(f.get());
  ASSERT_EQ(world->sends.size(), 2u);
  EXPECT_EQ(world->sends[0].at, 1800ms);
  EXPECT_EQ(world->sends[1].at, 1800ms);
}

TEST_F(UpgradeTest, AnInsaneSideLockSampleIsDroppedNotPushed) {
  locked_on(three_groups(), 0);
  // The first probe's reply has t3 < t2. Pushed, it would make the lock in
  // the second round (the fourth sample); dropped, the lock needs a third.
  world->plans = {{"a0", Plan{.after = 100ms, .answers = [](std::size_t round, std::size_t probe) {
                                return round == 0 && probe == 0 ? insane : reply;
                              }}}};
  std::size_t side_lock_probes = 0;
  // The endpoint id changes at the switch, so it separates the side lock's probes from those of
  // the re-baseline that follows on the same connection.
  world->on_send = [&](const std::string& id) {
    if (id == "a0" && engine->endpoint_id == "c2") ++side_lock_probes;
  };
  auto f = start();
  // Rounds at 100, 110 and 120 ms bring 1, 2 and 2 usable samples, so the fourth arrives in the
  // third round. The switch is at 120 ms, and the re-baseline needs another 10 ms for its two
  // rounds.
  time.advance(io, 130ms);
  ASSERT_TRUE(ready(f));
  EXPECT_TRUE(f.get());
  EXPECT_EQ(side_lock_probes, 6u);
  EXPECT_EQ(engine->last_upgrade_at, mono_at(120ms));
  expect_line("side-lock dropped 1 insane sample(s)", log::Level::debug);
  EXPECT_EQ(logs.count("dropped 1 insane sample(s) (negative RTT / unordered T2,T3)"), 0u)
      << "the side lock is not the engine's own round";
}

TEST_F(UpgradeTest, AbandonedBeforeTheSwitchClosesTheCandidateAndLeavesTheEngine) {
  locked_on(three_groups(), 0);
  world->plans = {{"a0", Plan{.after = 100ms, .answers = always_drop}}};
  asio::cancellation_signal cancel;
  // Spawned here rather than through start, because the completion token has to carry the
  // cancellation slot.
  auto f = asio::co_spawn(io, upgrade_probe(*engine, snapshot, connectors),
                          asio::bind_cancellation_slot(cancel.slot(), asio::use_future));
  io.poll();
  time.advance(io, 150ms);
  ASSERT_EQ(world->sent_to("a0"), 2u) << "in the side lock's first round";
  // Terminal is the kind of cancellation a coroutine started by co_spawn responds to by default.
  // The poll that follows lets the probe unwind.
  cancel.emit(asio::cancellation_type::terminal);
  io.poll();
  ASSERT_TRUE(ready(f));
  try {
    f.get();
    ADD_FAILURE() << "an abandoned probe ends with operation_aborted";
  } catch (const boost::system::system_error& e) {
    EXPECT_EQ(e.code(), asio::error::operation_aborted);
  }
  EXPECT_TRUE(world->is_closed("a0"));
  // Being abandoned is not the candidate's failure, so it leaves no health record.
  EXPECT_TRUE(engine->endpoint_health.empty());
  expect_incumbent_kept();
}

// --- the switch ----------------------------------------------------------------------------

struct SwitchCase {
  const char* name;
  std::map<std::string, Plan> plans;
  std::string winner;
  // Index into three_groups(): "a0" is 1 and "b1" is 2.
  std::size_t active_after;
  bool upgrade_wanted_after;
  std::optional<std::int32_t> score_before;
  std::int32_t score_at_switch;  // connects + 1, score + 1 at most 100
  std::int32_t score_after;      // the re-baseline's lock adds 3, at most 100
};
class UpgradeSwitchTest : public UpgradeTest, public ::testing::WithParamInterface<SwitchCase> {};

// Follows a switch from both sides: the send hook looks at the engine during the side lock and at
// the first probe after the switch, and the rest checks the final state.
TEST_P(UpgradeSwitchTest, ALockedCandidateReplacesTheIncumbent) {
  const SwitchCase& c = GetParam();
  locked_on(three_groups(), 0);
  if (c.score_before) engine->endpoint_health[c.winner].score = *c.score_before;
  before = EngineFacts::of(*engine);
  world->plans = c.plans;

  std::size_t side_lock_probes = 0, rebaseline_probes = 0;
  // Runs inside the probe while it sends, which is the only point where the states between two
  // rounds can be seen; after an advance just the end result is left.
  world->on_send = [&](const std::string& id) {
    if (id != c.winner) return;
    if (engine->endpoint_id == "c2") {
      // The side lock: nothing of the engine moves.
      ++side_lock_probes;
      before.expect_same(EngineFacts::of(*engine));
      EXPECT_FALSE(snapshot.load());
      return;
    }
    // Later probes are counted but not checked.
    if (rebaseline_probes++ > 0) return;
    // The re-baseline's first probe: the switch is made, nothing published yet.
    EXPECT_EQ(engine->state, clock::EngineState::Calibrating);
    EXPECT_TRUE(world->is_closed("c2")) << "the old transport is closed at the switch";
    const EndpointHealth& h = engine->endpoint_health[c.winner];
    EXPECT_EQ(h.connects, 1u);
    EXPECT_EQ(h.score, c.score_at_switch);
    EXPECT_EQ(h.locks, 0u);
    EXPECT_FALSE(snapshot.load()) << "the status is published after the re-baseline";
  };

  auto f = start();
  time.advance(io, 119ms);
  EXPECT_FALSE(ready(f));
  time.advance(io, 1ms);
  ASSERT_TRUE(ready(f));
  EXPECT_TRUE(f.get());

  // Connected at 100 ms; locked at the fourth side-lock sample (110 ms); the
  // re-baseline locked the same way (120 ms).
  EXPECT_EQ(side_lock_probes, 4u);
  EXPECT_EQ(rebaseline_probes, 4u);
  EXPECT_EQ(world->sent_to("c2"), 0u) << "the incumbent gets no probes meanwhile";
  EXPECT_EQ(world->sends_at_close["c2"], 0u);

  const std::string switching = "Upgrade: endpoint '" + c.winner + "' proved a lock via WebSocket; switching";
  // The lock time counts from the switch, not from the connection: 120 - 110 = 10 ms. The 5 ms
  // offset is the new peer's, and the samples of the side lock are not included in the 4.
  const std::string locked = "Lock achieved (upgrade re-baseline): 5.000ms offset, 10.0ms lock time, 4 samples";
  expect_line(switching, log::Level::info);
  expect_line(locked, log::Level::info);
  EXPECT_LT(index_of(switching), index_of("calib round 0: 2 samples, 0 failed, 0 timeouts, 0ms"));
  EXPECT_LT(index_of("calib round 0: 2 samples, 0 failed, 0 timeouts, 0ms"), index_of(locked));

  EXPECT_EQ(engine->active_endpoint, c.active_after);
  EXPECT_EQ(engine->endpoints.at(c.active_after).id, c.winner);
  EXPECT_EQ(engine->upgrade_wanted, c.upgrade_wanted_after);
  // The cooldown starts at the switch (110 ms), not at the end of the re-baseline, which sets
  // locked_at 10 ms later.
  EXPECT_EQ(engine->last_upgrade_at, mono_at(110ms));
  EXPECT_EQ(engine->endpoint_id, c.winner);
  EXPECT_EQ(engine->transport_kind, TransportKind::WebSocket);
  EXPECT_EQ(engine->connect_path, ConnectPath::ws_only_endpoint);
  EXPECT_EQ(engine->connect_ms, 100u);
  EXPECT_EQ(engine->network_label, "wifi");
  EXPECT_FALSE(world->is_closed(c.winner));
  const EndpointHealth& h = engine->endpoint_health.at(c.winner);
  EXPECT_EQ(h.connects, 1u);
  EXPECT_EQ(h.locks, 1u);
  EXPECT_EQ(h.failures, 0u);
  EXPECT_EQ(h.score, c.score_after);

  EXPECT_EQ(engine->state, clock::EngineState::Locked);
  EXPECT_EQ(engine->locked_at, mono_at(120ms));
  // A tolerance of 1 ns, because the offset goes through floating-point arithmetic.
  EXPECT_NEAR(double(engine->model->model_offset_ns()), 5e6, 1.0) << "the new endpoint's offset";
  const std::optional<clock::ClockSnapshot> published = snapshot.load();
  ASSERT_TRUE(published);
  EXPECT_EQ(published->engine_state, clock::EngineState::Locked);
  EXPECT_TRUE(published->converged);
  EXPECT_EQ(published->published_at.mono, world->t0 + 120ms);
  EXPECT_EQ(published->published_offset_ns, engine->model->model_offset_ns());
}

// A fresh record goes from 0 to 1 at the switch and to 4 with the lock. From 99 the connection
// alone reaches the cap of 100, and the 3 points for the lock add nothing. After a switch to "b1"
// an upgrade is still wanted, because group 0 remains better.
INSTANTIATE_TEST_SUITE_P(
    Cases, UpgradeSwitchTest,
    ::testing::Values(
        SwitchCase{"into_the_best_group", {{"a0", Plan{.after = 100ms}}}, "a0", 1, false, std::nullopt, 1, 4},
        SwitchCase{"into_a_better_group_that_is_not_the_best",
                   {{"a0", Plan{.after = 0ms, .ok = false}}, {"b1", Plan{.after = 100ms}}}, "b1", 2, true,
                   std::nullopt, 1, 4},
        SwitchCase{"score_99_reaches_100", {{"a0", Plan{.after = 100ms}}}, "a0", 1, false, 99, 100, 100},
        SwitchCase{"score_100_stays", {{"a0", Plan{.after = 100ms}}}, "a0", 1, false, 100, 100, 100}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(UpgradeTest, TheSwitchHoldsEvenWhenTheReBaselineFindsNoLock) {
  locked_on(three_groups(), 0);
  // Two side-lock rounds answered, then silence.
  world->plans = {{"a0", Plan{.after = 100ms, .answers = [](std::size_t round, std::size_t) {
                                // The peer keeps counting rounds across the switch, so rounds 0
                                // and 1 are the side lock and the re-baseline begins with round 2.
                                return round < 2 ? reply : drop;
                              }}}};
  auto f = start();
  // Far longer than the calibration needs to give up, so the test does not depend on how long that
  // takes.
  time.advance(io, 10min);
  ASSERT_TRUE(ready(f));
  // The result reports that the switch was made, not that the new endpoint is locked.
  EXPECT_TRUE(f.get());
  EXPECT_EQ(engine->endpoint_id, "a0");
  EXPECT_EQ(engine->state, clock::EngineState::Reconnecting);
  expect_line("Calibration produced zero samples; staying unsynced (Reconnecting)", log::Level::warn);
  const std::optional<clock::ClockSnapshot> published = snapshot.load();
  ASSERT_TRUE(published);
  EXPECT_EQ(published->engine_state, clock::EngineState::Reconnecting);
  EXPECT_FALSE(published->lock_anchor) << "nothing was published while the incumbent was locked";
  // The point for the connection stays; there are no points for a lock and no penalty for the
  // failed re-baseline.
  EXPECT_EQ(engine->endpoint_health.at("a0").score, 1);
  EXPECT_EQ(engine->endpoint_health.at("a0").locks, 0u);
}

}  // namespace
}  // namespace lw::timesync
