/*
 * Drives the sync engine's run loop through races, calibration, monitoring, swaps, upgrades and
 * shutdown on virtual time, against a scripted network in place of sockets. A test sets the
 * configuration and the per-endpoint rules, starts the loop as a coroutine, then moves the clock
 * to exact milliseconds and compares engine fields, the published snapshot, the captured log and
 * the network's own record. The connectors turn each connect into a fake peer whose callbacks
 * write into the shared network record, so rules and answers can change while the loop runs.
 * Configuration is read when the engine is made, so it has to be set before that. The draw tests
 * call the jitter functions directly and check them against a second implementation kept here.
 */
#include "lw/timesync/sync/run_loop.hpp"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/system/system_error.hpp>
#include <gtest/gtest.h>

#include "lw/core/cancel.hpp"
#include "lw/core/virtual_time.hpp"
#include "lw/log/capture.hpp"
#include "lw/timesync/start.hpp"
#include "sync_test_peers.hpp"

namespace lw::timesync {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using std::chrono::duration_cast;
using std::chrono::milliseconds;

using peers::Answer;
using peers::FakePeer;
using peers::kHosts;
using test_support::envelope;
using test_support::ws_endpoint;

// --- a scripted network ------------------------------------------------------------

// What one connect attempt does: connect, fail or hang (until dropped),
// finishing `after` its start.
struct Behaviour {
  enum class Outcome { connect, fail, hang };
  // A default Behaviour is a refusal with no delay, the same as kFails.
  Outcome outcome = Outcome::fail;
  milliseconds after{0};
};
constexpr Behaviour kConnects{Behaviour::Outcome::connect, milliseconds(0)};
constexpr Behaviour kFails{Behaviour::Outcome::fail, milliseconds(0)};
constexpr Behaviour kHangs{Behaviour::Outcome::hang, milliseconds(0)};
constexpr Behaviour connects_after(milliseconds d) { return {Behaviour::Outcome::connect, d}; }

// An endpoint's behaviour by attempt number (0-based).
using Rule = std::function<Behaviour(std::size_t attempt)>;
// One behaviour per attempt, the last one repeating.
Rule in_turn(std::vector<Behaviour> turns) {
  // The index is clamped to the last turn: with two turns, attempts 0, 1, 2 and 3 get turns 0, 1,
  // 1 and 1. The list must hold at least one turn, because size() - 1 wraps around on an empty
  // one.
  return [turns](std::size_t n) { return turns[std::min(n, turns.size() - 1)]; };
}

// A connect attempt, stamped when it starts and not when it ends, so a hanging attempt is listed
// as soon as it is made.
struct Attempt {
  milliseconds at;
  std::string id;
};

// Every connect goes to the endpoint named by the first label of its URL's
// host and does what that endpoint's rule says; endpoints without a rule,
// and every WebTransport attempt, fail at once. Connected endpoints are
// FakePeers that all answer as `answer` says.
struct Net {
  // Must be set, together with t0, before now() or any connect runs.
  core::VirtualTime* time = nullptr;
  // The origin of every time the tests compare; now() is measured from here.
  core::SteadyTime t0;
  std::map<std::string, Rule> rules;
  // The peers' scripts read this field through a pointer to the Net whenever they run, so changing
  // it also changes what connected peers do with later probes.
  Answer answer = Answer::reply;

  std::vector<Attempt> attempts;
  // Counts attempts of both transports. The count before the increment is the turn number handed
  // to the rule.
  std::map<std::string, std::size_t> tries;
  std::map<std::string, std::vector<milliseconds>> sends;  // probe send times by endpoint id
  std::map<std::string, FakePeer*> peers;                  // live peers by endpoint id
  // Runs on each new peer after the standard callbacks are in place and before the peer is listed.
  std::function<void(FakePeer&)> shape = [](FakePeer&) {}; // the clock and paths of each connected peer
  int connected = 0;
  int closed = 0;    // peers destroyed: connections ended
  int released = 0;  // attempts dropped while connecting

  // Truncates to whole milliseconds, so events less than a millisecond apart can carry the same
  // time.
  milliseconds now() const { return duration_cast<milliseconds>(time->steady_now() - t0); }
  std::vector<milliseconds> attempts_of(std::string_view id) const {
    std::vector<milliseconds> out;
    for (const Attempt& a : attempts) {
      if (a.id == id) out.push_back(a.at);
    }
    return out;
  }
  // Counts sends stamped with exactly this millisecond. An endpoint that has sent nothing gives 0,
  // and find() leaves the map without a new entry.
  std::size_t sends_at(const std::string& id, milliseconds at) const {
    auto it = sends.find(id);
    return it == sends.end() ? 0 : std::size_t(std::count(it->second.begin(), it->second.end(), at));
  }
  std::size_t sends_of(const std::string& id) const {
    auto it = sends.find(id);
    return it == sends.end() ? 0 : it->second.size();
  }
};

// A URL without a usable host gives an empty id, for which the tests set no rule, so it is
// refused. A host without a dot is kept whole, since find() then returns npos and substr() takes
// everything.
std::string endpoint_of(const std::string& url) {
  const std::string host = endpoint_host(url).value_or("");
  return host.substr(0, host.find('.'));
}

// The coroutine takes its arguments by value because they must live in its frame across the wait;
// references to the caller's strings could dangle by then. It notes the attempt, asks the rule,
// waits out the behaviour on virtual time, then either refuses or builds a peer wired to the Net.
asio::awaitable<ConnectResult> fake_connect(std::shared_ptr<Net> net, std::string url, bool webtransport) {
  const std::string id = endpoint_of(url);
  net->attempts.push_back({net->now(), id});
  const std::size_t nth = net->tries[id]++;
  const auto rule = net->rules.find(id);
  // A WebTransport attempt fails without its rule being asked, but it has already used up a turn
  // number on the line above.
  const Behaviour b = webtransport || rule == net->rules.end() ? kFails : rule->second(nth);
  // A hang is a 24 h sleep. It would end as a refusal, so a test has to stay within 24 h of the
  // attempt for it to count as hanging.
  const milliseconds wait = b.outcome == Behaviour::Outcome::hang ? milliseconds(24h) : b.after;
  // Dropping the attempt surfaces as an exception out of the sleep. It is counted and thrown on,
  // so the cancellation still reaches whoever awaits the connect.
  try {
    auto sleep = net->time->sleep_for(wait);
    co_await std::move(sleep);
  } catch (...) {
    ++net->released;
    throw;
  }
  if (b.outcome != Behaviour::Outcome::connect) {
    co_return std::unexpected(SyncTransportError::connection_failed("refused " + id));
  }
  auto peer = std::make_unique<FakePeer>(*net->time);
  // Ownership moves to the caller at the end, so the callbacks and the peers map keep this plain
  // pointer. It stays valid until on_close reports the end of the peer.
  FakePeer* raw = peer.get();
  Net* n = net.get();  // the engine, and with it every peer, dies before the net
  raw->script = [n](std::size_t, std::size_t) { return n->answer; };
  raw->on_send = [n, id](std::size_t) { n->sends[id].push_back(n->now()); };
  raw->on_close = [n, id, raw] {
    // The map entry is erased only while it still points at this peer. If a second connection to
    // the same id has replaced it, the older peer's end must leave the newer entry alone.
    ++n->closed;
    if (auto it = n->peers.find(id); it != n->peers.end() && it->second == raw) n->peers.erase(it);
  };
  n->shape(*raw);
  n->peers[id] = raw;
  ++n->connected;
  co_return TransportPtr(std::move(peer));
}



// One output of SplitMix64 for state x: add the increment, then mix, all modulo 2^64. The function
// keeps no state, so a caller that wants a sequence feeds in a new value each time.
std::uint64_t splitmix64_step(std::uint64_t x) {
  std::uint64_t z = x + 0x9E3779B97F4A7C15ULL;
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
  return z ^ (z >> 31);
}

// The jitter drawn at monotonic reading `mono_ns` with `seed`, up to `max_ms`.
milliseconds expected_jitter(std::int64_t mono_ns, std::uint64_t seed, std::uint64_t max_ms) {
  // The modulus is max_ms + 1, so the maximum itself can be drawn: with max_ms 3 the results are 0
  // to 3. The reading is converted to unsigned before the XOR, which makes a negative one wrap.
  if (max_ms == 0) return 0ms;
  return milliseconds(splitmix64_step(std::uint64_t(mono_ns) ^ seed) % (max_ms + 1));
}

std::string ms_text(milliseconds d) { return std::to_string(d.count()); }

// A connect at once, then calibration on a peer answering at once: the
// offset filter converges at its 15th sample, the first of the eighth round,
// after seven 10 ms pauses. Monitoring starts then.
constexpr milliseconds kLock{70};
// 70 + 2000 = 2070 ms after a connect that succeeds at once.
constexpr milliseconds kRound1 = kLock + 2000ms;  // the first monitor round, one default interval later
// A dead monitor round lasts the 400 ms reply-timeout floor (the round trips so far are 0).
constexpr milliseconds kDeadRound{400};

// The two swap messages are checked for presence in some tests and for absence in others. If the
// engine's wording changed and only a copy were updated, the absence checks would pass without
// testing anything, so all of them share these constants.
const std::string kConnectSwap =
    "mid-connect config swap: fresh config materially differs; cancelling in-flight connect and re-racing "
    "immediately";
const std::string kCalibrationSwap =
    "mid-calibration config swap: fresh config materially differs; abandoning calibration and re-racing "
    "immediately";
const std::string kLost = "Transport lost (connection closed); re-racing all endpoints";
const std::string kApplying = "applying pending config envelope (endpoint list + profile rebuilt)";

// Holds a whole engine environment. The usual order is to set config and net->rules, call start(),
// then alternate advance_to() with expectations; a test that has to alter the engine before the
// loop runs calls make() first.
class RunLoopTest : public ::testing::Test {
 protected:
  RunLoopTest() {
    net->time = &time;
    net->t0 = time.steady_now();
    // The second argument is the endpoint's group, lower being better. When b wins the race, the
    // engine therefore still wants an upgrade to a.
    config.endpoints = {ws_endpoint("a", 0), ws_endpoint("b", 1)};
  }

  // Builds the engine from config as it stands now; later changes to config do not pass through
  // here again. The fixed random seed keeps every run the same. A second call replaces the engine.
  SyncEngine& make() {
    core::SeededRandom random(7);
    engine.emplace(new_engine_state(config, time, random, kHosts));
    return *engine;
  }
  // Each connector holds its own share of the Net that is current at this call. A test that
  // replaces net has to ask for new connectors afterwards.
  Connectors connectors() const {
    Connectors c;
    c.webtransport = [n = net](std::string url, milliseconds, bool) { return fake_connect(n, std::move(url), true); };
    c.websocket = [n = net](std::string url, milliseconds) { return fake_connect(n, std::move(url), false); };
    return c;
  }
  void start() {
    // An engine that the test has already made and altered is kept.
    if (!engine) make();
    // With use_future, an exception that ends the loop is stored in done instead of escaping from
    // io.poll().
    done = asio::co_spawn(io, run_loop(*engine, snapshot, connectors()), asio::use_future);
    // Runs everything that is ready at time 0 without moving the clock, so the first race has
    // begun when start() returns.
    io.poll();
  }
  // False before start() and after done.get(), since the future is not valid then. The zero wait
  // only polls.
  bool finished() const { return done.valid() && done.wait_for(0s) == std::future_status::ready; }

  milliseconds now() const { return net->now(); }
  // Moving to the current time is allowed and useful: it advances by zero, which lets handlers
  // that are already ready run. A failed ASSERT leaves only this helper, not the test that called
  // it.
  void advance_to(milliseconds at) {
    ASSERT_GE(at, now());
    time.advance(io, at - now());
  }
  // Converts a test time to the engine's own nanosecond reading, for comparison with stamps such
  // as last_success. Needs an engine.
  std::int64_t mono_at(milliseconds at) const { return engine->time_base.mono_ns_at(net->t0 + at); }

  // Empty until the first snapshot is stored, which tells "nothing published yet" apart from any
  // published state.
  std::optional<clock::EngineState> published_state() const {
    std::optional<clock::ClockSnapshot> s = snapshot->load();
    if (!s) return std::nullopt;
    return s->engine_state;
  }
  std::optional<milliseconds> published_at() const {
    std::optional<clock::ClockSnapshot> s = snapshot->load();
    if (!s) return std::nullopt;
    return duration_cast<milliseconds>(s->published_at.mono - net->t0);
  }

  // Matches by prefix, for messages whose tail the test does not fix, such as the figures after
  // "Lock achieved (initial connect): ". Records come back in log order, so back() is the latest.
  std::vector<log::Record> starting(std::string_view prefix) const {
    std::vector<log::Record> out;
    for (log::Record& r : logs.records()) {
      if (r.message.starts_with(prefix)) out.push_back(std::move(r));
    }
    return out;
  }
  // The count is an ASSERT because the checks below index the first record.
  void expect_once(log::Level level, const std::string& message) const {
    const std::vector<log::Record> found = logs.with_message(message);
    ASSERT_EQ(found.size(), 1u) << message;
    EXPECT_EQ(found[0].level, level) << message;
    EXPECT_EQ(found[0].target, "lwtime_sync::sync") << message;
    EXPECT_TRUE(found[0].fields.empty()) << message;
  }

  core::VirtualTime time;  // outlives everything parked on it
  // Declared before engine and so destroyed after it: a peer that dies with the engine still
  // reports its end to this Net.
  std::shared_ptr<Net> net = std::make_shared<Net>();
  EngineConfig config;
  // Optional so that tests can settle config first, and so that it can be dropped and rebuilt
  // within one test.
  std::optional<SyncEngine> engine;
  std::shared_ptr<clock::SnapshotCell> snapshot = std::make_shared<clock::SnapshotCell>();
  // Declared after engine, hence destroyed first. Coroutines still parked here hold references to
  // the engine and must go while it exists.
  asio::io_context io;
  log::ScopedCapture logs;
  std::future<void> done;
};

// --- learning the rate ---------------------------------------------------------------

// A peer whose clock runs 20 ppm fast and whose round trips jitter as on a
// loaded machine: each way takes 100 us plus up to 20 us, and a share of the
// probes is held up by a further 0.2 to 3 ms (a thread not scheduled in time).
// The drift tracker takes a round's best point only while its round trip is
// within 1.5 times the smallest one it has seen, so that share decides how
// soon the frequency is known. Which probes are held up is drawn from a
// fixed seed: how many rounds get through is a matter of chance (with 90 %
// held up, about one seed in 300 lets 30 through within three minutes), so a
// seed that changed from run to run would fail now and then.
// LW_RATE_SEED=<n> runs another.
struct RateCase {
  const char* name;
  // Compared with a draw in [0, 1), so 0.0 holds up no probe at all.
  double held_up_share;
  bool known_within_3_minutes;
};
// GoogleTest finds this overload by argument lookup and prints the case's name instead of its raw
// bytes. The other parameter structs have one for the same purpose.
void PrintTo(const RateCase& c, std::ostream* os) { *os << c.name; }
class RateLearningTest : public RunLoopTest, public ::testing::WithParamInterface<RateCase> {};

// Runs three minutes of monitoring against a drifting, jittery peer, then checks whether the
// published frequency is known and, if it should be, whether both the estimate and the running
// model match the peer's true rate.
TEST_P(RateLearningTest, FrequencyUncertaintyAfterThreeMinutes) {
  const RateCase& c = GetParam();
  const char* given = std::getenv("LW_RATE_SEED");
  // strtoull gives 0 for text that is not a number, so such a value runs seed 0 rather than the
  // default 1.
  const std::uint64_t seed = given != nullptr ? std::strtoull(given, nullptr, 10) : 1;
  SCOPED_TRACE("LW_RATE_SEED=" + std::to_string(seed));
  constexpr double kFastPpm = 20.0;
  net->rules["a"] = in_turn({kConnects});
  core::VirtualTime* t = &time;
  const core::SteadyTime t0 = time.steady_now();
  net->shape = [t, t0, seed, share = c.held_up_share](FakePeer& peer) {
    peer.offset_ns = [t, t0](std::size_t) {
      // The true offset at this moment: 5 ms plus 20 ppm of the elapsed time. After 180 s that is
      // 5 ms + 180 s * 20e-6 = 8.6 ms.
      return std::int64_t(5e6 + kFastPpm * 1e-6 * double((t->steady_now() - t0).count()));
    };
    peer.path = [seed, share](std::size_t send) {
      // The draws for a probe depend only on the seed and its send number, so a given seed replays
      // the same delays.
      std::uint64_t x = splitmix64_step(seed ^ (send * 0x9E3779B97F4A7C15ULL));
      // Dropping 11 bits leaves 53, and the divisor is 2^53, so the result is a double in [0, 1).
      // Each call also advances x.
      auto draw = [&x] { return double((x = splitmix64_step(x)) >> 11) / 9007199254740992.0; };
      const auto way = [&] { return std::chrono::nanoseconds(100'000 + std::int64_t(20'000 * draw())); };
      // Elements in braces are evaluated from left to right, so the outward delay always takes the
      // first draw and the return delay the second.
      peers::Path p{way(), way()};
      // The hold-up is added to the return way alone. An unhindered round trip is 200 to 240 us,
      // so once one has been seen the limit is at most 1.5 * 240 = 360 us, while a held-up probe
      // takes at least 400 us and is turned away.
      if (draw() < share) p.back += std::chrono::nanoseconds(200'000 + std::int64_t(2'800'000 * draw()));
      return p;
    };
  };
  start();
  // Round trips here take time, so the lock comes later than kLock; a second of slack covers that.
  advance_to(kLock + 1000ms);
  ASSERT_EQ(published_state(), clock::EngineState::Locked);

  // About 89 rounds of 2 s fit in between. With a tenth held up, 99 % of them have at least one
  // quiet probe; with nine tenths, 19 %, or about 17 rounds, which is short of the 30 points
  // needed.
  advance_to(180s);
  const std::optional<clock::ClockSnapshot> s = snapshot->load();
  ASSERT_TRUE(s);
  EXPECT_EQ(s->freq_uncertainty_known, c.known_within_3_minutes)
      << engine->drift.points.size() << " drift points, slope_se " << engine->drift.slope_se << " ns/s";
  if (c.known_within_3_minutes) {
    EXPECT_LT(s->freq_uncertainty_ppm, 5.0);
    ASSERT_TRUE(s->freq_estimate_ppm);
    EXPECT_NEAR(*s->freq_estimate_ppm, kFastPpm, 0.5);
    EXPECT_NEAR(engine->model->model_freq_ppm(), kFastPpm, 0.5) << "the model runs at the learned rate";
  }
}

// GoogleTest accepts only letters, digits and underscores in generated case names, which binds the
// name field of every table here.
INSTANTIATE_TEST_SUITE_P(
    Cases, RateLearningTest,
    ::testing::Values(RateCase{"QuietLoopbackLearnsWithinThreeMinutes", 0.0, true},
                      RateCase{"ATenthHeldUpStillLearnsWithinThreeMinutes", 0.1, true},
                      // Best of two probes: 81 % of the rounds are held up, so
                      // 30 points take some 5 minutes of 2 s rounds.
                      RateCase{"MostRoundsHeldUpAreNotKnownAfterThreeMinutes", 0.9, false}),
    [](const auto& info) { return std::string(info.param.name); });

// --- failed races and back-off -------------------------------------------------------

struct BackOffCase {
  const char* name;
  std::uint64_t backoff_max_ms;
  // The expected pause after each failed race in turn, starting with the first.
  std::vector<milliseconds> delays;
};
void PrintTo(const BackOffCase& c, std::ostream* os) { *os << c.name; }
class BackOffTest : public RunLoopTest, public ::testing::WithParamInterface<BackOffCase> {};

// Walks through consecutive failed races, checking after each one the warning, the failure count
// and the published state, and then that the next race starts neither early nor late.
TEST_P(BackOffTest, AnEmptyListFailsEveryRaceAndTheDelayDoublesToItsCap) {
  const BackOffCase& c = GetParam();
  config.reconnect_backoff_max_ms = c.backoff_max_ms;
  // The list is cleared on the finished engine because the engine also adds compiled default
  // endpoints; an empty config.endpoints would still leave those to race.
  make().endpoints.clear();
  start();
  std::uint32_t attempt = 1;
  for (milliseconds delay : c.delays) {
    const std::vector<log::Record> warnings = starting("All endpoints failed to connect");
    // One warning per race so far. With the default cap the races fall at 0, 1, 3, 7, 12 and 17 s.
    ASSERT_EQ(warnings.size(), attempt) << "at " << now().count() << "ms";
    EXPECT_EQ(warnings.back().message, "All endpoints failed to connect (connection failed: no endpoints to race); "
                                       "re-racing in " + ms_text(delay) + "ms (attempt " + std::to_string(attempt) +
                                           ")");
    EXPECT_EQ(warnings.back().level, log::Level::warn);
    EXPECT_EQ(warnings.back().target, "lwtime_sync::sync");
    EXPECT_EQ(engine->failed_races, attempt);
    EXPECT_EQ(engine->state, clock::EngineState::Reconnecting);
    EXPECT_EQ(published_state(), clock::EngineState::Reconnecting);
    EXPECT_EQ(published_at(), now());

    // Stops 1 ms short of the delay to catch an early race, then takes the last millisecond, after
    // which the next pass expects one more warning.
    time.advance(io, delay - 1ms);
    EXPECT_EQ(starting("All endpoints failed to connect").size(), attempt) << "the next race waits the whole delay";
    time.advance(io, 1ms);
    ++attempt;
  }
  // With no endpoint in the list there is no first-ranked one to penalise, and nothing was
  // dialled.
  EXPECT_TRUE(engine->endpoint_health.empty());
  EXPECT_TRUE(net->attempts.empty());
  EXPECT_FALSE(finished());
}

// Doubling from 1000 gives 1000, 2000, 4000, 8000. A cap of 5000 cuts the fourth step, and a cap
// of 3000 cuts the third to 3000. Caps of 200 and 0 are lifted to 1000, so the pause stays there.
INSTANTIATE_TEST_SUITE_P(
    Cases, BackOffTest,
    ::testing::Values(BackOffCase{"default_cap", 5000, {1000ms, 2000ms, 4000ms, 5000ms, 5000ms, 5000ms}},
                      BackOffCase{"cap_between_steps", 3000, {1000ms, 2000ms, 3000ms, 3000ms}},
                      BackOffCase{"cap_below_one_second_is_one_second", 200, {1000ms, 1000ms, 1000ms}},
                      BackOffCase{"cap_zero_is_one_second", 0, {1000ms, 1000ms}}),
    [](const auto& info) { return std::string(info.param.name); });

// A box that cannot reach the service fails a race every five seconds for
// as long as it stays cut off: the first failures of the outage are logged
// as they are, the rest counted, one summary every five minutes.
TEST_F(RunLoopTest, AnOutageShowsItsFirstFailedRacesThenCountsThem) {
  make().endpoints.clear();
  start();
  // Races at 0, 1, 3 and 7 s, then every 5 s: 62 of them before 300 s.
  advance_to(297s);
  const std::string kind = "All endpoints failed to connect (connection failed: no endpoints to race)";
  // Four races by 7 s, then one every 5 s up to 297 s: 4 + (297 - 7) / 5 = 62.
  EXPECT_EQ(engine->failed_races, 62u);
  EXPECT_EQ(starting(kind).size(), 6u);
  EXPECT_EQ(starting(kind).back().message, kind + "; re-racing in 5000ms (attempt 6)");
  EXPECT_TRUE(logs.with_message("repeated").empty());

  // The summary comes out with the first failure after the 300 s interval. That race, the 63rd, is
  // not part of it, which is why the last message counted is attempt 62.
  advance_to(302s);  // the 63rd race, after the interval's end
  const std::vector<log::Record> counted = logs.with_message("repeated");
  ASSERT_EQ(counted.size(), 1u);
  EXPECT_EQ(counted[0].level, log::Level::warn);
  EXPECT_EQ(counted[0].target, "lwtime_sync::sync");
  EXPECT_EQ(counted[0].field("message"), kind);
  EXPECT_EQ(counted[0].field("last"), kind + "; re-racing in 5000ms (attempt 62)");
  // 62 races in the interval less the 6 logged in full.
  EXPECT_EQ(counted[0].field("count"), "56");
  EXPECT_EQ(counted[0].field("interval_s"), "300");
  EXPECT_EQ(starting(kind).size(), 6u) << "the outage goes on: no first line again";
}

TEST_F(RunLoopTest, AFailedRacePenalisesItsFirstRankedEndpoint) {
  // Both endpoints are put in one group so that their health scores decide the order between them.
  config.endpoints = {ws_endpoint("a", 0), ws_endpoint("b", 0)};
  start();  // every endpoint refuses
  // Lists a and b in the order they were tried at one instant. Refusals take no time, so a whole
  // race shares one timestamp, and the compiled defaults that race too are filtered out.
  const auto order_at = [&](milliseconds at) {
    std::vector<std::string> ids;
    for (const Attempt& a : net->attempts) {
      if (a.at == at && (a.id == "a" || a.id == "b")) ids.push_back(a.id);
    }
    return ids;
  };
  EXPECT_EQ(order_at(0ms), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(engine->endpoint_health["a"].failures, 1u);
  EXPECT_EQ(engine->endpoint_health["a"].score, -2);
  // Asked with contains() because operator[] would create an entry for b and make this check
  // meaningless.
  EXPECT_FALSE(engine->endpoint_health.contains("b")) << "only the first ranked endpoint pays";

  // The back-off puts the second race at 1000 ms and the third 2000 ms later, at 3000 ms.
  advance_to(1000ms);
  EXPECT_EQ(order_at(1000ms), (std::vector<std::string>{"b", "a"})) << "a's penalty ranks it behind b";
  EXPECT_EQ(engine->endpoint_health["b"].failures, 1u);
  EXPECT_EQ(engine->endpoint_health["b"].score, -2);
  EXPECT_EQ(engine->endpoint_health["a"].failures, 1u);

  advance_to(3000ms);
  // Both scores are -2 after one failure each, so the tie falls back to the list order and a pays
  // again.
  EXPECT_EQ(order_at(3000ms), (std::vector<std::string>{"a", "b"})) << "equal scores keep the list order";
  EXPECT_EQ(engine->endpoint_health["a"].failures, 2u);
  EXPECT_EQ(engine->endpoint_health["a"].score, -4);
  EXPECT_EQ(engine->endpoint_health.size(), 2u) << "the compiled defaults raced last and were never first";
  EXPECT_EQ(engine->failed_races, 3u);
  EXPECT_EQ(starting("All endpoints failed to connect (connection failed: refused ").size(), 3u);
}

// --- a won race ----------------------------------------------------------------------

TEST_F(RunLoopTest, AWonRaceCalibratesLocksAndResetsTheBackOff) {
  net->rules["a"] = in_turn({kFails});
  // One turn per race: refused at 0 and 1000 ms, connected at 3000 ms, refused in the re-race at
  // 5070 ms, connected at 6070 ms.
  net->rules["b"] = in_turn({kFails, kFails, kConnects, kFails, kConnects});
  start();
  advance_to(3000ms);  // races at 0 and 1000 failed; the third, after 2000 ms, is won by b
  expect_once(log::Level::info, "Connected: endpoint 'b' via WebSocket (rank 1)");
  EXPECT_EQ(engine->failed_races, 0u);
  EXPECT_EQ(engine->active_endpoint, endpoint_position(*engine, "b"));
  EXPECT_EQ(engine->endpoint_id, "b");
  EXPECT_EQ(engine->transport_kind, TransportKind::WebSocket);
  EXPECT_EQ(engine->connect_path, ConnectPath::ws_only_endpoint);
  EXPECT_TRUE(engine->upgrade_wanted) << "b is not in the best group";
  EXPECT_EQ(engine->endpoint_health["b"].connects, 1u);
  EXPECT_EQ(engine->endpoint_health["b"].failures, 0u);
  // A won connect is worth 1 point. The lock below adds 3, which makes 4.
  EXPECT_EQ(engine->endpoint_health["b"].score, 1);
  EXPECT_EQ(engine->endpoint_health["a"].failures, 2u) << "penalised by the two failed races, not by the won one";
  EXPECT_EQ(engine->state, clock::EngineState::Calibrating);
  EXPECT_EQ(published_state(), clock::EngineState::Reconnecting) << "nothing published between the race and the lock";

  advance_to(3000ms + kLock);
  EXPECT_EQ(engine->state, clock::EngineState::Locked);
  EXPECT_EQ(published_state(), clock::EngineState::Locked);
  EXPECT_EQ(published_at(), 3000ms + kLock);
  EXPECT_EQ(starting("Lock achieved (initial connect): ").size(), 1u);
  EXPECT_EQ(engine->endpoint_health["b"].score, 4) << "won and locked";

  // The peer goes away; the re-race fails and backs off from the start again.
  net->answer = Answer::refuse;
  // Refused probes count as a lost transport, so the re-race starts in this very round, at 5070
  // ms.
  advance_to(3000ms + kRound1);
  const std::vector<log::Record> warnings = starting("All endpoints failed to connect");
  // Two warnings come from before the win and one from the re-race. The latest shows attempt 1 and
  // the 1000 ms delay because winning had reset the count.
  ASSERT_EQ(warnings.size(), 3u);
  EXPECT_EQ(warnings.back().message,
            "All endpoints failed to connect (connection failed: refused sync); re-racing in 1000ms (attempt 1)");

  // The next win calibrates for a re-race.
  net->answer = Answer::reply;
  // The re-race failed at 5070 ms, so the next one starts 1000 ms later, connects at once and
  // locks after another 70 ms.
  advance_to(3000ms + kRound1 + 1000ms + kLock);
  EXPECT_EQ(starting("Lock achieved (re-race): ").size(), 1u);
  EXPECT_EQ(published_state(), clock::EngineState::Locked);
  EXPECT_EQ(logs.count("Connected: endpoint 'b' via WebSocket (rank 1)"), 2u);
}

// --- monitoring ----------------------------------------------------------------------

TEST_F(RunLoopTest, MonitorRoundsFeedTheEstimatorsAndPublish) {
  net->rules["a"] = in_turn({kConnects});
  start();
  advance_to(kLock);
  ASSERT_EQ(published_state(), clock::EngineState::Locked);
  EXPECT_FALSE(engine->upgrade_wanted);
  EXPECT_EQ(engine->sample_history.size(), 15u);
  EXPECT_EQ(engine->drift_skip_rounds, 2u);
  const std::size_t calibration_sends = net->sends_of("a");
  // Eight rounds of two probes. The filter converges on the 15th sample, so the 16th probe was
  // sent although only 15 samples are kept.
  EXPECT_EQ(calibration_sends, 16u);

  advance_to(kRound1 - 1ms);
  EXPECT_EQ(net->sends_of("a"), calibration_sends) << "the first round waits one monitoring interval";
  advance_to(kRound1);
  EXPECT_EQ(net->sends_at("a", kRound1), 2u);
  // 15 samples from calibration plus the two of this round.
  EXPECT_EQ(engine->offset_filter.pushes, 17u);
  EXPECT_EQ(engine->sample_history.size(), 17u);
  EXPECT_EQ(engine->sample_history.back().round_mono_ns, mono_at(kRound1));
  EXPECT_EQ(engine->last_success, mono_at(kRound1));
  EXPECT_EQ(engine->drift_skip_rounds, 1u) << "converged rounds right after calibration skip the drift tracker";
  EXPECT_TRUE(engine->drift.points.empty());
  EXPECT_EQ(published_at(), kRound1);
  EXPECT_EQ(published_state(), clock::EngineState::Locked);
  EXPECT_NEAR(double(engine->model->model_offset_ns()), 5e6, 1.0);

  advance_to(kRound1 + 2000ms);
  EXPECT_EQ(engine->drift_skip_rounds, 0u);
  EXPECT_TRUE(engine->drift.points.empty());
  advance_to(kRound1 + 4000ms);
  ASSERT_EQ(engine->drift.points.size(), 1u) << "the third round feeds the drift tracker";
  EXPECT_EQ(engine->drift.points[0].time_ns, mono_at(kRound1 + 4000ms));
  EXPECT_EQ(engine->drift.points[0].offset_ns, 5'000'000);

  // 15 samples after calibration, 2 per round: more than 30 after the eighth round.
  advance_to(kRound1 + 12000ms);
  // The seventh monitor round: 15 + 7 * 2 = 29, still under the limit. The eighth would bring it
  // to 31 and sets off the trim.
  EXPECT_EQ(engine->sample_history.size(), 29u);
  advance_to(kRound1 + 14000ms);
  EXPECT_EQ(engine->sample_history.size(), 15u) << "trimmed to the newest sample_history_len";
  EXPECT_EQ(engine->sample_history.back().round_mono_ns, mono_at(kRound1 + 14000ms));

  // A dead round: counted, not published; the next cycle pauses a whole interval after it.
  net->answer = Answer::drop;
  // The ninth monitor round. Its probes go unanswered, so the round ends only after the reply
  // timeout.
  const milliseconds dead = kRound1 + 16000ms;
  advance_to(dead + kDeadRound);
  expect_once(log::Level::debug, "Monitor ping timeout (dead_rounds=1)");
  EXPECT_EQ(engine->dead_rounds, 1u);
  EXPECT_EQ(engine->endpoint_health["a"].dead_rounds, 1u);
  // 1 for the connect and 3 for the lock, less 1 for the dead round.
  EXPECT_EQ(engine->endpoint_health["a"].score, 1 + 3 - 1);
  EXPECT_EQ(published_at(), kRound1 + 14000ms);
  net->answer = Answer::reply;
  // The pause runs from the end of the dead round, not from its start, so the next probes go out
  // 2400 ms after the previous ones.
  advance_to(dead + kDeadRound + 2000ms - 1ms);
  EXPECT_EQ(net->sends_at("a", dead), 2u);
  // The nine monitor rounds so far, the dead one included, sent two probes each.
  EXPECT_EQ(net->sends_of("a"), calibration_sends + 9 * 2);
  advance_to(dead + kDeadRound + 2000ms);
  EXPECT_EQ(net->sends_at("a", dead + kDeadRound + 2000ms), 2u);
  EXPECT_EQ(engine->dead_rounds, 0u);
  EXPECT_EQ(net->attempts_of("a").size(), 1u) << "no re-race, no upgrade probe";
  EXPECT_FALSE(finished());
}

struct ReRaceCase {
  const char* name;
  std::uint32_t dead_rounds_max;
  std::uint64_t silence_s;
  std::uint32_t dead_rounds;  // the round that triggers
  const char* warning;
};
void PrintTo(const ReRaceCase& c, std::ostream* os) { *os << c.name; }
class ReRaceTest : public RunLoopTest, public ::testing::WithParamInterface<ReRaceCase> {};

TEST_P(ReRaceTest, DeadRoundsReRaceAllEndpoints) {
  const ReRaceCase& c = GetParam();
  config.dead_rounds_max = c.dead_rounds_max;
  config.re_race_silence_s = c.silence_s;
  // The second connect hangs, which keeps the engine in the re-race so that its state and the
  // reset counters can be examined there.
  net->rules["a"] = in_turn({kConnects, kHangs});
  start();
  advance_to(kLock);
  net->answer = Answer::drop;
  // Dead round k ends 2000 + 400 ms after the previous cycle ended.
  const auto round_end = [](std::uint32_t k) { return kLock + k * (2000ms + kDeadRound); };
  // Each round before the triggering one must be logged as dead without starting a re-race. Round
  // 1 ends at 70 + 2400 = 2470 ms, round 3 at 7270 ms.
  for (std::uint32_t k = 1; k < c.dead_rounds; ++k) {
    advance_to(round_end(k));
    EXPECT_EQ(logs.count("Monitor ping timeout (dead_rounds=" + std::to_string(k) + ")"), 1u);
    EXPECT_TRUE(starting("Re-race trigger").empty()) << "after round " << k;
    EXPECT_EQ(net->attempts_of("a").size(), 1u);
  }
  advance_to(round_end(c.dead_rounds));
  expect_once(log::Level::debug, "Monitor ping timeout (dead_rounds=" + std::to_string(c.dead_rounds) + ")");
  expect_once(log::Level::warn, c.warning);
  EXPECT_EQ(published_state(), clock::EngineState::Reconnecting);
  EXPECT_EQ(published_at(), round_end(c.dead_rounds));
  EXPECT_EQ(net->attempts_of("a"), (std::vector<milliseconds>{0ms, round_end(c.dead_rounds)}))
      << "a young lock re-races at once";
  EXPECT_EQ(net->closed, 1);
  // The engine's own count starts over with the re-race, while the endpoint's health record below
  // keeps its dead rounds.
  EXPECT_EQ(engine->dead_rounds, 0u);
  EXPECT_FALSE(engine->locked_at);
  EXPECT_EQ(engine->endpoint_health["a"].dead_rounds, c.dead_rounds);
  EXPECT_EQ(engine->state, clock::EngineState::Connecting);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ReRaceTest,
    ::testing::Values(
        ReRaceCase{"three_dead_rounds", 3, 30, 3,
                   "Re-race trigger: dead_rounds=3 last_success=Some(7)s ago; re-racing all endpoints"},
        ReRaceCase{"five_dead_rounds", 5, 30, 5,
                   "Re-race trigger: dead_rounds=5 last_success=Some(12)s ago; re-racing all endpoints"},
        ReRaceCase{"silence_alone", 0, 9, 4,
                   "Re-race trigger: dead_rounds=4 last_success=Some(9)s ago; re-racing all endpoints"},
        ReRaceCase{"silence_before_the_count", 10, 5, 3,
                   "Re-race trigger: dead_rounds=3 last_success=Some(7)s ago; re-racing all endpoints"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(RunLoopTest, WithoutAnySampleTheFirstDeadRoundReRaces) {
  // Lowers the reply timeout so that each unanswered calibration round lasts 250 ms, and sets the
  // length of the dead monitor round below as well.
  config.probe_timeout_cap_ms = 250;
  net->rules["a"] = in_turn({kConnects, kHangs});
  net->answer = Answer::drop;
  start();
  // 100 calibration rounds of 250 ms, with 10 ms pauses between them.
  const milliseconds calibrated = 100 * 250ms + 99 * 10ms;
  // 25000 + 990 = 25990 ms. Calibration gives up after its 100 rounds, yet the transport is kept
  // and monitoring follows.
  advance_to(calibrated);
  EXPECT_EQ(logs.count("Calibration produced zero samples; staying unsynced (Reconnecting)"), 1u);
  EXPECT_EQ(published_state(), clock::EngineState::Reconnecting);
  EXPECT_EQ(published_at(), calibrated);
  EXPECT_FALSE(engine->last_success);

  // One monitoring interval plus a single timed-out round: 28240 ms. One dead round is enough here
  // because an engine that has had no sample counts as silent for too long.
  const milliseconds round_end = calibrated + 2000ms + 250ms;
  advance_to(round_end - 1ms);
  EXPECT_TRUE(starting("Re-race trigger").empty());
  advance_to(round_end);
  expect_once(log::Level::debug, "Monitor ping timeout (dead_rounds=1)");
  // The message puts the unit straight after the value, so an absent last success reads "Nones".
  expect_once(log::Level::warn, "Re-race trigger: dead_rounds=1 last_success=Nones ago; re-racing all endpoints");
  EXPECT_EQ(published_state(), clock::EngineState::Reconnecting);
  EXPECT_EQ(published_at(), round_end);
  EXPECT_EQ(net->attempts_of("a"), (std::vector<milliseconds>{0ms, round_end}));
  EXPECT_EQ(net->closed, 1);
}

TEST_F(RunLoopTest, ARoundOfRefusedProbesIsALostTransport) {
  net->rules["a"] = in_turn({kConnects, kHangs});
  start();
  advance_to(kLock);
  // A refused probe is an error from the transport and not a missing answer, so the loop re-races
  // at once, without waiting for the timeout or for the dead-round limit.
  net->answer = Answer::refuse;
  advance_to(kRound1);
  expect_once(log::Level::warn, kLost);
  EXPECT_TRUE(starting("Monitor ping timeout").empty()) << "not a dead round";
  EXPECT_TRUE(starting("Re-race trigger").empty());
  EXPECT_EQ(published_state(), clock::EngineState::Reconnecting);
  EXPECT_EQ(published_at(), kRound1);
  EXPECT_EQ(engine->endpoint_health["a"].dead_rounds, 1u) << "still a round without samples for the endpoint";
  EXPECT_EQ(engine->dead_rounds, 0u) << "the sweep starts the count afresh";
  EXPECT_EQ(net->closed, 1);
  EXPECT_EQ(net->attempts_of("a"), (std::vector<milliseconds>{0ms, kRound1}));
}

TEST_F(RunLoopTest, AWallClockStepDropsTheRoundsSamples) {
  net->rules["a"] = in_turn({kConnects});
  start();
  advance_to(kRound1);
  ASSERT_EQ(engine->offset_filter.pushes, 17u);

  // A dead round first, so that the count is 1 and the last success lies further back. The round
  // with the clock step can then be seen to reset the one and move the other.
  net->answer = Answer::drop;
  advance_to(kRound1 + 2000ms + kDeadRound);
  ASSERT_EQ(engine->dead_rounds, 1u);
  const std::uint64_t pushes = engine->offset_filter.pushes;
  const std::size_t history = engine->sample_history.size();
  const std::size_t fit_pairs = engine->offset_fit.pairs.size();
  const std::uint32_t skip = engine->drift_skip_rounds;
  const std::optional<std::int64_t> last_success = engine->last_success;
  const std::optional<milliseconds> last_published = published_at();

  net->answer = Answer::reply;
  // Steps only the wall clock; the monotonic clock that drives timers and stamps runs on evenly.
  time.set_wall(time.wall_now() + 1s);
  const milliseconds stepped = kRound1 + 4000ms + kDeadRound;
  advance_to(stepped);
  ASSERT_EQ(net->sends_at("a", stepped), 2u);
  EXPECT_EQ(engine->wall_steps, 1u);
  // The peer was 5 ms ahead of the local wall clock. With that clock moved 1000 ms forward, the
  // offset becomes 5 - 1000 = -995 ms.
  EXPECT_EQ(logs.count("wall-clock step detected (+1000.0 ms): published offset re-based to -995.000 ms (step #1)"),
            1u);
  EXPECT_EQ(engine->offset_filter.pushes, pushes) << "the round's samples are dropped";
  EXPECT_EQ(engine->sample_history.size(), history);
  EXPECT_EQ(engine->offset_fit.pairs.size(), fit_pairs);
  EXPECT_EQ(engine->drift_skip_rounds, skip);
  EXPECT_EQ(engine->dead_rounds, 0u);
  EXPECT_NE(engine->last_success, last_success);
  // The peer did answer, so the round counts as a success and is published, even though its
  // samples were not used.
  EXPECT_EQ(engine->last_success, mono_at(stepped));
  EXPECT_NE(published_at(), last_published);
  EXPECT_EQ(published_at(), stepped);
  EXPECT_EQ(published_state(), clock::EngineState::Locked);

  advance_to(stepped + 2000ms);
  EXPECT_EQ(engine->offset_filter.pushes, pushes + 2) << "the next round counts again";
  EXPECT_NEAR(double(engine->model->model_offset_ns()), -995e6, 1.0);
}

// --- re-race sweep jitter --------------------------------------------------------------

struct JitterCase {
  const char* name;
  // Set by the test just before the sweep, so that old locks need no long run.
  std::optional<milliseconds> lock_age;  // at the sweep; nullopt: no lock recorded
  std::uint64_t lock_age_ms;              // re_race_jitter_lock_age_ms
  std::uint64_t jitter_max_ms;
  bool jittered;
};
void PrintTo(const JitterCase& c, std::ostream* os) { *os << c.name; }
class SweepJitterTest : public RunLoopTest, public ::testing::WithParamInterface<JitterCase> {};

TEST_P(SweepJitterTest, OnlyAnOldLockDelaysTheSweep) {
  const JitterCase& c = GetParam();
  config.re_race_jitter_lock_age_ms = c.lock_age_ms;
  config.re_race_jitter_max_ms = c.jitter_max_ms;
  net->rules["a"] = in_turn({kConnects, kHangs});
  start();
  // The last millisecond before the round that loses the transport, so the lock age can be
  // overwritten ahead of the sweep.
  advance_to(kRound1 - 1ms);
  if (c.lock_age) {
    // Measured back from kRound1, not from now, so the lock has exactly this age when the sweep
    // looks at it. That matters for the 59999 and 60000 ms cases.
    engine->locked_at = mono_at(kRound1) - std::chrono::nanoseconds(*c.lock_age).count();
  } else {
    engine->locked_at.reset();
  }
  net->answer = Answer::refuse;  // the round at kRound1 loses the transport
  advance_to(kRound1);
  ASSERT_EQ(logs.count(kLost), 1u);

  const std::vector<log::Record> debug = starting("re-race jitter: ");
  if (!c.jittered) {
    EXPECT_TRUE(debug.empty());
    EXPECT_EQ(net->attempts_of("a"), (std::vector<milliseconds>{0ms, kRound1}));
    EXPECT_EQ(net->closed, 1);
    return;
  }
  // The jitter is drawn at the moment the transport is lost, so the reading at kRound1 goes into
  // the expectation.
  const milliseconds j = expected_jitter(mono_at(kRound1), engine->seed, c.jitter_max_ms);
  ASSERT_LE(j.count(), std::int64_t(c.jitter_max_ms));
  expect_once(log::Level::debug, "re-race jitter: sleeping " + ms_text(j) + "ms before sweep");
  // A draw of 0 is possible, above all with a maximum of 3, and then there is no waiting period to
  // look at.
  if (j > 0ms) {
    advance_to(kRound1 + j - 1ms);
    EXPECT_EQ(net->attempts_of("a").size(), 1u);
    EXPECT_EQ(net->closed, 0) << "the transport is kept while the sweep waits";
    EXPECT_TRUE(engine->locked_at.has_value() == c.lock_age.has_value());
  }
  advance_to(kRound1 + j);
  EXPECT_EQ(net->attempts_of("a"), (std::vector<milliseconds>{0ms, kRound1 + j}));
  EXPECT_EQ(net->closed, 1);
  EXPECT_FALSE(engine->locked_at);
}

// The age limit is inclusive: 59999 ms does not jitter and 60000 ms does. A maximum of 0 skips the
// sleep and its log line. A missing lock counts as age 0, which passes only a threshold of 0.
INSTANTIATE_TEST_SUITE_P(
    Cases, SweepJitterTest,
    ::testing::Values(JitterCase{"lock_59999ms_old", 59999ms, 60000, 10000, false},
                      JitterCase{"lock_60000ms_old", 60000ms, 60000, 10000, true},
                      JitterCase{"small_jitter_max", 90000ms, 60000, 3, true},
                      JitterCase{"jitter_max_zero", 600000ms, 60000, 0, false},
                      JitterCase{"no_lock_is_age_zero", std::nullopt, 60000, 10000, false},
                      JitterCase{"no_lock_with_age_threshold_zero", std::nullopt, 0, 10000, true}),
    [](const auto& info) { return std::string(info.param.name); });

// --- the draws -------------------------------------------------------------------------

class DrawTest : public RunLoopTest {
 protected:
  // An engine whose monotonic reading is `mono_ns` now.
  SyncEngine& at_reading(std::int64_t mono_ns, std::uint64_t seed) {
    if (!engine) make();
    // Moves the time base's origin back by mono_ns, so that the current steady time reads as
    // exactly that. A negative value puts the origin in the future.
    engine->time_base = clock::TimeBase(time, time.steady_now() - std::chrono::nanoseconds(mono_ns));
    engine->seed = seed;
    return *engine;
  }
};

TEST_F(DrawTest, OneSplitMix64StepOverTheReadingAndTheSeed) {
  // The first two outputs of SplitMix64 seeded with 0.
  EXPECT_EQ(jitter_delay(at_reading(0, 0), 999), 535ms);
  // Same reading and seed as above, so the same 64-bit output reduced by another modulus: 10001 in
  // place of 1000. Drawing does not advance the seed.
  EXPECT_EQ(jitter_delay(*engine, 10000), 3262ms);
  // SplitMix64 seeded with 0 holds this increment as its state after one step, so drawing from it
  // gives the second output.
  EXPECT_EQ(jitter_delay(at_reading(0, 0x9E3779B97F4A7C15ULL), 999), 700ms);
  // The reading and the seed are mixed by XOR; a negative reading wraps.
  EXPECT_EQ(jitter_delay(at_reading(0x1234, 0x1234), 999), 535ms);
  // The reading -1 becomes all ones, and XOR with an all-ones seed gives 0, the same input as in
  // the first check.
  EXPECT_EQ(jitter_delay(at_reading(-1, ~std::uint64_t(0)), 999), 535ms);
}

TEST_F(DrawTest, FollowsTheMonotonicReading) {
  make();
  for (int step = 0; step < 50; ++step) {
    const std::int64_t mono = engine->time_base.mono_ns();
    EXPECT_EQ(jitter_delay(*engine, 10000), expected_jitter(mono, engine->seed, 10000)) << "step " << step;
    // Any change of the reading changes the input of the draw; the step is not a whole number of
    // milliseconds, so the finer digits are covered too.
    time.advance(io, 7919us);
  }
}

TEST_F(DrawTest, ZeroMaximumIsNoDelay) {
  for (std::uint64_t seed : {0ULL, 1ULL, 0x9E3779B97F4A7C15ULL, ~0ULL}) {
    EXPECT_EQ(jitter_delay(at_reading(0, seed), 0), 0ms);
  }
}

TEST_F(DrawTest, CoversZeroToTheMaximumInclusive) {
  std::map<std::int64_t, int> seen;
  // 400 draws over four values average 100 each; the bounds 60 and 140 leave wide room around
  // that, and the seeds are fixed, so the result does not vary between runs.
  for (std::uint64_t seed = 0; seed < 400; ++seed) seen[jitter_delay(at_reading(0, seed), 3).count()]++;
  ASSERT_EQ(seen.size(), 4u) << "0, 1, 2 and 3 all drawn";
  EXPECT_EQ(seen.begin()->first, 0);
  EXPECT_EQ(seen.rbegin()->first, 3);
  for (auto [value, n] : seen) {
    EXPECT_GT(n, 60) << value;
    EXPECT_LT(n, 140) << value;
  }

  std::int64_t low = 10000, high = 0, sum = 0;
  constexpr int draws = 20000;
  // Here the seed stays fixed and the reading moves. 20000 draws over 10001 values hit each about
  // twice, so the extremes should come within 20 of both ends, and the mean close to 5000.
  for (int i = 0; i < draws; ++i) {
    const std::int64_t d = jitter_delay(at_reading(std::int64_t(i) * 1'000'003, 0xA5A5), 10000).count();
    low = std::min(low, d);
    high = std::max(high, d);
    sum += d;
  }
  EXPECT_GE(low, 0);
  EXPECT_LE(high, 10000);
  EXPECT_LT(low, 20);
  EXPECT_GT(high, 9980);
  EXPECT_NEAR(double(sum) / draws, 5000.0, 150.0);
}

TEST_F(DrawTest, EachJitterTakesItsOwnMaximum) {
  // Two different maxima, so that a function reading the wrong setting gives the other one's
  // number. Both must be set before at_reading() makes the engine.
  config.re_race_jitter_max_ms = 999;
  config.upgrade_probe_interval_ms = 10000;
  at_reading(0, 0);
  EXPECT_EQ(re_race_jitter(*engine), 535ms);
  EXPECT_EQ(first_upgrade_jitter(*engine), 3262ms);
  // Changed on the engine itself, since config has already been read.
  engine->settings.re_race_jitter_max_ms = 0;
  engine->settings.upgrade_probe_interval_ms = 0;
  EXPECT_EQ(re_race_jitter(*engine), 0ms);
  EXPECT_EQ(first_upgrade_jitter(*engine), 0ms);
}

struct DueCase {
  const char* name;
  std::uint32_t dead_rounds_max;
  std::uint32_t dead_rounds;
  std::uint64_t silence_s;
  std::optional<milliseconds> since_success;  // nullopt: never a sample
  bool due;
};
void PrintTo(const DueCase& c, std::ostream* os) { *os << c.name; }
class ReRaceDueTest : public RunLoopTest, public ::testing::WithParamInterface<DueCase> {};

TEST_P(ReRaceDueTest, Table) {
  const DueCase& c = GetParam();
  config.dead_rounds_max = c.dead_rounds_max;
  config.re_race_silence_s = c.silence_s;
  make();
  // The state is written straight into the engine, so the decision is tested without running any
  // rounds.
  engine->dead_rounds = c.dead_rounds;
  if (c.since_success) {
    engine->last_success = engine->time_base.mono_ns() - std::chrono::nanoseconds(*c.since_success).count();
  }
  EXPECT_EQ(re_race_due(*engine), c.due);
}

// Either rule is enough by itself, and 0 switches a rule off. Both limits are inclusive: 3 of 3
// dead rounds and 30000 ms of 30 s are due, 29999 ms is not. An engine without a sample is due
// through the silence rule, unless that rule is off.
INSTANTIATE_TEST_SUITE_P(
    Cases, ReRaceDueTest,
    ::testing::Values(DueCase{"dead_rounds_reach_the_limit", 3, 3, 30, 1s, true},
                      DueCase{"dead_rounds_below_the_limit", 3, 2, 30, 1s, false},
                      DueCase{"dead_round_limit_off", 0, 50, 30, 1s, false},
                      DueCase{"count_wins_while_silence_is_off", 3, 3, 0, std::nullopt, true},
                      DueCase{"silence_off_never_without_the_count", 3, 0, 0, std::nullopt, false},
                      DueCase{"never_a_sample", 3, 0, 30, std::nullopt, true},
                      DueCase{"silence_just_short", 3, 0, 30, 29999ms, false},
                      DueCase{"silence_reached", 3, 0, 30, 30000ms, true}),
    [](const auto& info) { return std::string(info.param.name); });

// --- configuration swaps ------------------------------------------------------------------

TEST_F(RunLoopTest, ASwapDuringTheRaceReRacesOverTheNewList) {
  // Both known endpoints hang, so the race is still open when the new list arrives.
  net->rules["a"] = in_turn({kHangs});
  net->rules["b"] = in_turn({kHangs});
  net->rules["c"] = in_turn({connects_after(100ms)});
  start();
  advance_to(1000ms);
  // The race starts b 400 ms after a, which has neither connected nor failed by then.
  EXPECT_EQ(net->attempts_of("b"), (std::vector<milliseconds>{400ms}));
  EXPECT_FALSE(published_state()) << "nothing is published while a race runs";
  const std::string text = envelope({{"c", 0}});
  engine->pending_envelope->offer_envelope(text);

  advance_to(1000ms);  // the offer wakes the watch at once, with no timer
  expect_once(log::Level::info, kConnectSwap);
  EXPECT_EQ(net->released, 2) << "both hanging attempts are dropped";
  EXPECT_FALSE(engine->pending_envelope->pending_present());
  EXPECT_EQ(logs.count(kApplying), 0u) << "applied as the swapping text, not again from the slot";
  EXPECT_EQ(engine->endpoints.front().id, "c");
  EXPECT_EQ(published_state(), clock::EngineState::Reconnecting);
  EXPECT_EQ(published_at(), 1000ms);
  EXPECT_EQ(engine->state, clock::EngineState::Connecting) << "the next race is under way";
  EXPECT_EQ(net->attempts_of("c"), (std::vector<milliseconds>{1000ms}));
  EXPECT_EQ(engine->failed_races, 0u);

  // c connects at 1100 ms, 100 ms after its race began, so this point and the one a lock time
  // later both lie safely past the event they check.
  advance_to(1150ms);
  expect_once(log::Level::info, "Connected: endpoint 'c' via WebSocket (rank 0)");
  advance_to(1150ms + kLock);
  EXPECT_EQ(published_state(), clock::EngineState::Locked);
}

TEST_F(RunLoopTest, ASwapDuringCalibrationDropsTheTransport) {
  net->rules["a"] = in_turn({kConnects});
  net->rules["c"] = in_turn({kHangs});
  net->answer = Answer::drop;  // calibration rounds of 5000 ms each
  start();
  advance_to(1000ms);
  ASSERT_EQ(engine->state, clock::EngineState::Calibrating);
  engine->pending_envelope->offer_envelope(envelope({{"c", 0}}));
  advance_to(1000ms);  // the offer wakes the watch at once
  expect_once(log::Level::info, kCalibrationSwap);
  EXPECT_EQ(net->closed, 1);
  // The engine must let go of the connection entirely: transport, kind and active endpoint are all
  // cleared before the next race.
  EXPECT_FALSE(engine->transport);
  EXPECT_EQ(engine->transport_kind, std::nullopt);
  EXPECT_FALSE(engine->active_endpoint);
  EXPECT_FALSE(engine->pending_envelope->pending_present());
  EXPECT_EQ(logs.count(kApplying), 0u);
  EXPECT_EQ(published_state(), clock::EngineState::Reconnecting);
  EXPECT_EQ(published_at(), 1000ms);
  EXPECT_EQ(net->attempts_of("c"), (std::vector<milliseconds>{1000ms}));
  EXPECT_TRUE(starting("Calibration produced").empty());

  // Well past the 5000 ms at which the first calibration round would have timed out, so a
  // calibration still running would have sent a second one.
  advance_to(10s);
  EXPECT_EQ(net->sends_of("a"), 2u) << "the abandoned calibration sent its first round only";
}

struct ProfileCase {
  const char* name;
  milliseconds offer_at;
};
void PrintTo(const ProfileCase& c, std::ostream* os) { *os << c.name; }
class ProfileSwapTest : public RunLoopTest, public ::testing::WithParamInterface<ProfileCase> {};

TEST_P(ProfileSwapTest, AProfileChangeWaitsForTheNextCycle) {
  const ProfileCase& c = GetParam();
  // Seven pauses of 200 ms between eight rounds. The longer calibration gives the second case a
  // window to make its offer in.
  config.calibration_round_gap_ms = 200;  // calibration lasts 1400 ms
  net->rules["a"] = in_turn({connects_after(1000ms)});
  start();
  advance_to(c.offer_at);
  // The endpoints and their groups are the same as in the configuration and only the profile
  // differs, so the change is not material enough to break off a race or a calibration.
  engine->pending_envelope->offer_envelope(envelope({{"a", 0}, {"b", 1}}, R"({"monitoring_interval_ms":5000})"));

  const milliseconds locked = 1000ms + 1400ms;
  advance_to(locked);
  EXPECT_EQ(published_state(), clock::EngineState::Locked);
  EXPECT_TRUE(logs.with_message(kConnectSwap).empty());
  EXPECT_TRUE(logs.with_message(kCalibrationSwap).empty());
  EXPECT_EQ(net->attempts_of("a"), (std::vector<milliseconds>{0ms}));
  // The offer stays in its slot, unapplied, until a monitoring cycle picks it up.
  EXPECT_TRUE(engine->pending_envelope->pending_present());
  EXPECT_EQ(engine->settings.monitoring_interval_ms, 2000u);

  const milliseconds first = locked + 2000ms;  // the interval in force when monitoring began
  advance_to(first);
  expect_once(log::Level::info, kApplying);
  EXPECT_EQ(net->sends_at("a", first), 2u);
  EXPECT_EQ(engine->settings.monitoring_interval_ms, 5000u);
  EXPECT_FALSE(engine->pending_envelope->pending_present());
  EXPECT_FALSE(engine->upgrade_wanted);
  EXPECT_EQ(engine->active_endpoint, 0u);
  EXPECT_TRUE(starting("live config apply").empty());

  // The first cycle applied the new profile after its own 2000 ms pause, so 5000 ms holds from the
  // next pause on.
  advance_to(first + 5000ms - 1ms);
  EXPECT_EQ(net->sends_of("a"), 16u + 2u) << "the new interval is the pause after the first cycle";
  advance_to(first + 5000ms);
  EXPECT_EQ(net->sends_at("a", first + 5000ms), 2u);
  EXPECT_EQ(net->connected, 1);
}

INSTANTIATE_TEST_SUITE_P(Cases, ProfileSwapTest,
                         ::testing::Values(ProfileCase{"offered_during_the_race", 500ms},
                                           ProfileCase{"offered_during_calibration", 1500ms}),
                         [](const auto& info) { return std::string(info.param.name); });

// --- upgrade probes -------------------------------------------------------------------------

struct UpgradeCase {
  const char* name;
  std::uint64_t monitoring_interval_ms;
  std::uint64_t upgrade_interval_ms;
  std::vector<milliseconds> probes;  // after monitoring began
};
void PrintTo(const UpgradeCase& c, std::ostream* os) { *os << c.name; }
class UpgradeScheduleTest : public RunLoopTest, public ::testing::WithParamInterface<UpgradeCase> {};

TEST_P(UpgradeScheduleTest, ProbesTheBetterEndpointOnSchedule) {
  const UpgradeCase& c = GetParam();
  config.monitoring_interval_ms = c.monitoring_interval_ms;
  config.upgrade_probe_interval_ms = c.upgrade_interval_ms;
  net->rules["b"] = in_turn({kConnects});  // a, the better endpoint, refuses every connect
  start();
  advance_to(kLock);
  ASSERT_EQ(engine->endpoint_id, "b");
  ASSERT_TRUE(engine->upgrade_wanted);

  // One millisecond past the last expected probe, so that it is surely recorded.
  advance_to(kLock + c.probes.back() + 1ms);
  std::vector<milliseconds> probes;
  for (milliseconds at : net->attempts_of("a")) {
    // Leaves out the attempt of the opening race at time 0 and makes the rest relative to the
    // start of monitoring.
    if (at > 0ms) probes.push_back(at - kLock);
  }
  EXPECT_EQ(probes, c.probes);
  EXPECT_EQ(starting("Upgrade probe: preferred endpoints still unreachable: ").size(), c.probes.size());
  EXPECT_EQ(engine->endpoint_health["a"].failures, c.probes.size()) << "each failed probe; the won race cost nothing";
  EXPECT_EQ(engine->endpoint_id, "b");
}

// Probes happen only at monitoring cycles, at the first one on or after the due time. All first
// probes fit a due time of 2.5 s: the 2000 ms cycle gives 4000, the 1000 ms cycle 3000. In the
// last case 4000 + 5000 = 9000 falls between cycles and moves to 10000, and the next goes from
// 15000 to 16000.
INSTANTIATE_TEST_SUITE_P(
    Cases, UpgradeScheduleTest,
    ::testing::Values(UpgradeCase{"default_interval_second_cycle", 2000, 30000, {4000ms, 34000ms, 64000ms}},
                      UpgradeCase{"short_interval_third_cycle", 1000, 30000, {3000ms, 33000ms, 63000ms}},
                      UpgradeCase{"long_interval_first_cycle", 3000, 30000, {3000ms, 33000ms, 63000ms}},
                      UpgradeCase{"upgrade_interval_between_cycles", 2000, 5000, {4000ms, 10000ms, 16000ms}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(RunLoopTest, ALiveChangeJittersTheFirstUpgradeProbe) {
  net->rules["b"] = in_turn({kConnects});
  start();
  advance_to(kLock + 4000ms);
  ASSERT_EQ(net->attempts_of("a").size(), 2u) << "the first probe";

  engine->pending_envelope->offer_envelope(envelope({{"a", 0}, {"b", 1}}));
  const milliseconds applied = kLock + 6000ms;
  advance_to(applied - 1ms);
  // Worked out from the reading at which the change will be applied, as the draw depends on it.
  const milliseconds j = expected_jitter(mono_at(applied), engine->seed, 30000);
  advance_to(applied);
  expect_once(log::Level::debug, "live config apply: first upgrade probe jittered +" + ms_text(j) + "ms");
  EXPECT_EQ(logs.count("live config apply: active endpoint 'b' now in group 1 (best group 0); upgrade prober engaged"),
            1u);

  // The first cycle at least the jitter plus 2.5 s after the change.
  const std::int64_t cycles = (j.count() + 2500 + 1999) / 2000;
  // The division above rounds up to whole 2000 ms cycles. A jitter of 1500 ms gives 4000 / 2000 =
  // 2 cycles, one of 1501 ms gives 3.
  const milliseconds probe = applied + cycles * 2000ms;
  advance_to(probe - 1ms);
  EXPECT_EQ(net->attempts_of("a").size(), 2u);
  advance_to(probe);
  EXPECT_EQ(net->attempts_of("a").back(), probe);
  advance_to(probe + 30000ms);
  EXPECT_EQ(net->attempts_of("a"), (std::vector<milliseconds>{0ms, kLock + 4000ms, probe, probe + 30000ms}));
}

TEST_F(RunLoopTest, ASwitchingProbeSkipsThatCyclesRound) {
  // a refuses the opening race, so that b wins it, and accepts the upgrade probe.
  net->rules["a"] = in_turn({kFails, kConnects});
  net->rules["b"] = in_turn({kConnects});
  start();
  const milliseconds probe = kLock + 4000ms;
  advance_to(probe - 1ms);
  EXPECT_EQ(net->sends_at("b", kLock + 2000ms), 2u);

  // A side lock on a in 15 samples, then a fresh calibration on it.
  const milliseconds switched = probe + kLock + kLock;
  // Two lock times after the probe: 70 ms for the side lock and 70 ms for the calibration after
  // the switch.
  advance_to(switched);
  expect_once(log::Level::info, "Upgrade: endpoint 'a' proved a lock via WebSocket; switching");
  EXPECT_EQ(net->sends_at("b", probe), 0u) << "no monitor round on b in the probe's cycle";
  EXPECT_FALSE(net->peers.contains("b"));
  EXPECT_EQ(engine->endpoint_id, "a");
  EXPECT_FALSE(engine->upgrade_wanted);
  EXPECT_EQ(published_state(), clock::EngineState::Locked);
  EXPECT_EQ(net->sends_at("a", switched), 2u) << "the re-baseline's last round only";

  advance_to(switched + 2000ms - 1ms);
  EXPECT_EQ(net->sends_at("a", switched), 2u);
  // 16 probes for the side lock and 16 for the calibration after it, with no monitor round yet.
  EXPECT_EQ(net->sends_of("a"), 32u);
  advance_to(switched + 2000ms);
  EXPECT_EQ(net->sends_at("a", switched + 2000ms), 2u) << "monitoring resumes one interval after the switch";
  // Two upgrade intervals' worth of time, enough for a further probe to show if one were still
  // scheduled.
  advance_to(switched + 60s);
  EXPECT_EQ(net->attempts_of("a").size(), 2u) << "no probe from the best group";
}

// --- ending ---------------------------------------------------------------------------------

struct StopCase {
  const char* name;
  // Copied into the Net as it stands; an endpoint missing here refuses every connect, so an empty
  // map leads straight to back-off.
  std::map<std::string, Rule> rules;
  Answer answer;
  milliseconds stop_at;  // the engine task's token cancelled then; 0: before the task first runs
};
void PrintTo(const StopCase& c, std::ostream* os) { *os << c.name; }
class StopTest : public RunLoopTest, public ::testing::WithParamInterface<StopCase> {};

// The engine task's token is the one way to stop the engine: whatever the
// loop waits for, the task ends at once, silently, and the engine with its
// transport and every attempt in flight goes; the last status published
// stays as it was.
TEST_P(StopTest, CancellingTheEngineTaskEndsItWhereverTheLoopWaits) {
  const StopCase& c = GetParam();
  net->rules = c.rules;
  net->answer = c.answer;
  core::SeededRandom random(7);
  // The task owns this engine, unlike the fixture's, so the end of the task must also destroy its
  // transport.
  auto owned = std::make_unique<SyncEngine>(new_engine_state(config, time, random, kHosts));
  core::CancelToken token;
  if (c.stop_at == 0ms) token.cancel();
  auto task = asio::co_spawn(io, run_sync_engine_task(std::move(owned), snapshot, connectors(), token),
                             asio::use_future);
  io.poll();
  std::optional<clock::EngineState> state_before;
  std::optional<milliseconds> published_before;
  // Taken again right before the cancellation in the later cases; this first value serves the case
  // where the token is cancelled before the task runs.
  std::size_t records_before = logs.records().size();
  if (c.stop_at > 0ms) {
    advance_to(c.stop_at);
    ASSERT_NE(task.wait_for(0s), std::future_status::ready);
    state_before = published_state();
    published_before = published_at();
    records_before = logs.records().size();
    token.cancel();
    io.poll();  // runs what is ready; no time passes
  }
  ASSERT_EQ(task.wait_for(0s), std::future_status::ready);
  // Rethrows whatever ended the task, so cancellation has to come out as a normal return here.
  task.get();
  EXPECT_EQ(logs.records().size(), records_before) << "nothing logged";
  EXPECT_EQ(published_state(), state_before) << "nothing published";
  EXPECT_EQ(published_at(), published_before);
  EXPECT_EQ(net->closed, net->connected) << "every connection ended with the engine";
  // Every endpoint that hangs on its first turn must have been dialled and then dropped. In the
  // race case that is both, since b has started by 500 ms.
  EXPECT_EQ(net->released, std::count_if(c.rules.begin(), c.rules.end(), [](const auto& r) {
              return r.second(0).outcome == Behaviour::Outcome::hang;
            }));
  EXPECT_EQ(time.sleepers(), 0u) << "nothing left waiting";
  if (c.stop_at == 0ms) {
    EXPECT_TRUE(net->attempts.empty()) << "no loop started";
  }
}

// Each stop time falls inside one wait: 500 ms is before b or a connects, within the first 1000 ms
// pause, or within the first 5000 ms calibration round; 3000 ms lies between the monitor rounds at
// 2070 and 4070 ms.
INSTANTIATE_TEST_SUITE_P(
    Cases, StopTest,
    ::testing::Values(
        StopCase{"before_the_task_runs", {}, Answer::reply, 0ms},
        StopCase{"during_the_race", {{"a", in_turn({kHangs})}, {"b", in_turn({kHangs})}}, Answer::reply, 500ms},
        StopCase{"during_the_back_off", {}, Answer::reply, 500ms},
        StopCase{"during_calibration", {{"a", in_turn({kConnects})}}, Answer::drop, 500ms},
        StopCase{"during_monitoring", {{"a", in_turn({kConnects})}}, Answer::reply, 3000ms}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(RunLoopTest, CancellingTheLoopIsSilent) {
  net->rules["a"] = in_turn({kConnects});
  // start() is not used, because the loop is spawned here with a cancellation slot, so the engine
  // has to be made by hand.
  make();
  asio::cancellation_signal cancel;
  std::exception_ptr error;
  bool ended = false;
  asio::co_spawn(io, run_loop(*engine, snapshot, connectors()),
                 asio::bind_cancellation_slot(cancel.slot(), [&](std::exception_ptr e) {
                   ended = true;
                   error = e;
                 }));
  io.poll();
  // Halfway between two monitor rounds, with the loop asleep in its interval.
  advance_to(kRound1 + 1000ms);
  ASSERT_EQ(published_state(), clock::EngineState::Locked);
  const std::size_t records = logs.records().size();

  cancel.emit(asio::cancellation_type::terminal);
  io.poll();
  ASSERT_TRUE(ended);
  // The bare loop reports its cancellation as an operation_aborted error, whereas the engine task
  // in the test above ends without an exception. Any other exception type would escape the catch
  // below and fail the test.
  ASSERT_TRUE(error);
  try {
    std::rethrow_exception(error);
  } catch (const boost::system::system_error& e) {
    EXPECT_EQ(e.code(), asio::error::operation_aborted);
  }
  EXPECT_EQ(logs.records().size(), records) << "nothing logged";
  EXPECT_EQ(published_state(), clock::EngineState::Locked) << "the last snapshot stays";
  EXPECT_EQ(published_at(), kRound1);
  EXPECT_EQ(time.sleepers(), 0u);
  advance_to(kRound1 + 10s);
  EXPECT_EQ(net->sends_of("a"), 16u + 2u) << "no round after the cancellation";
}

// A fault (an exception, not a connect error) in the race or in calibration
// ends the loop at once: it must not sit behind the configuration watch,
// which never ends by itself.
TEST_F(RunLoopTest, AFaultInTheRaceOrCalibrationEndsTheLoopAtOnce) {
  for (const bool in_calibration : {false, true}) {
    SCOPED_TRACE(in_calibration ? "calibration" : "race");
    // The old engine goes before its Net is replaced, because its peers write to that Net when
    // they are destroyed.
    engine.reset();
    net = std::make_shared<Net>();
    net->time = &time;
    // The clock is not reset between the passes, so the second Net takes a new origin.
    net->t0 = time.steady_now();
    net->rules["a"] = in_turn({connects_after(5ms)});
    make();
    // Asked for after the Net was replaced, so that the connectors hold the new one.
    Connectors c = connectors();
    if (!in_calibration) {
      // Throws where a refused connect would return an error value; only the exception counts as a
      // fault. The captures live in the lambda object, which the connectors passed to the loop
      // keep alive while the coroutine runs.
      c.websocket = [n = net](std::string url, milliseconds) -> asio::awaitable<ConnectResult> {
        co_await n->time->sleep_for(5ms);
        throw std::logic_error("connector fault " + url);
      };
    }
    if (in_calibration) {
      auto inner = c.websocket;
      c.websocket = [inner, n = net](std::string url, milliseconds limit) -> asio::awaitable<ConnectResult> {
        auto connecting = inner(std::move(url), limit);
        ConnectResult r = co_await std::move(connecting);
        // Set after the inner connect has installed its own on_send, so this replaces it and the
        // first calibration probe throws.
        if (r) static_cast<FakePeer&>(**r).on_send = [](std::size_t) { throw std::logic_error("probe fault"); };
        co_return r;
      };
    }
    done = asio::co_spawn(io, run_loop(*engine, snapshot, std::move(c)), asio::use_future);
    io.poll();
    // Exactly the delay of the connect. The calibration fault follows in the same instant, so no
    // further time may be needed for the loop to end.
    time.advance(io, 5ms);
    ASSERT_TRUE(finished()) << "the fault waited for the watch";
    // get() also releases the future's state, so finished() cannot report this pass's result in
    // the next one.
    EXPECT_THROW(done.get(), std::logic_error);
    EXPECT_EQ(time.sleepers(), 0u) << "the watch was cancelled with the loop";
  }
}

}  // namespace
}  // namespace lw::timesync
