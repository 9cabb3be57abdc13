/*
 * Runs connect_endpoint and race_endpoints over scripted connectors on virtual time, and checks
 * which transport or endpoint wins, when attempts start, which error comes back and what is
 * logged. A test fills a shared Script with outcomes keyed by a part of the URL; fake_connect
 * records its start, sleeps on the virtual clock, then succeeds, fails, or is counted as released
 * when its sleep is cut short. run() spawns a coroutine and steps the clock until it ends. Within
 * an endpoint WebTransport gets 500 ms alone before WebSocket joins; between endpoints the starts
 * are 400 ms apart.
 */
#include "lw/timesync/sync/connect.hpp"

#include <future>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "lw/core/virtual_time.hpp"
#include "lw/log/capture.hpp"

namespace lw::timesync {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using std::chrono::milliseconds;

class StubTransport final : public SyncTransport {
 public:
  explicit StubTransport(TransportKind k) : kind_(k) {}
  TransportKind kind() const noexcept override { return kind_; }

 private:
  TransportKind kind_;
};

// What a fake connect does for URLs containing `key`: finish after `after`
// (never, when absent) and succeed or fail.
struct Behaviour {
  std::optional<milliseconds> after;
  bool ok = true;
};

struct Attempt {
  milliseconds at;
  std::string url;
};

// Held through a shared_ptr by the connectors and the fake coroutines too, so an attempt still
// parked when the race ends can update released.
struct Script {
  core::VirtualTime* time = nullptr;
  core::SteadyTime t0;
  std::map<std::string, Behaviour> behaviours;  // key: a part of the URL
  std::vector<Attempt> attempts;
  int released = 0;
};

// The start is recorded before the first wait, so `at` is the moment this coroutine began to run.
// If several keys match the URL, the last one in map order decides.
asio::awaitable<ConnectResult> fake_connect(std::shared_ptr<Script> s, std::string url, TransportKind kind) {
  s->attempts.push_back({std::chrono::duration_cast<milliseconds>(s->time->steady_now() - s->t0), url});
  Behaviour b{std::nullopt, true};
  for (const auto& [key, behaviour] : s->behaviours) {
    if (url.find(key) != std::string::npos) b = behaviour;
  }
  // Dropping an attempt cancels its sleep, which surfaces here as an exception. It is counted and
  // passed on, so the coroutine still unwinds.
  try {
    // 24 hours stands for never: it is far beyond the 60 s that run() waits by default.
    co_await s->time->sleep_for(b.after.value_or(std::chrono::hours(24)));
  } catch (...) {
    ++s->released;  // abandoned by the race
    throw;
  }
  // The query is cut off, so expected error texts hold the plain URL without reason and labels.
  if (!b.ok) co_return std::unexpected(SyncTransportError::connection_failed("refused " + url.substr(0, url.find('?'))));
  co_return TransportPtr(std::make_unique<StubTransport>(kind));
}

Connectors fake_connectors(std::shared_ptr<Script> s) {
  Connectors c;
  c.webtransport = [s](std::string url, milliseconds, bool) {
    return fake_connect(s, std::move(url), TransportKind::WebTransport);
  };
  c.websocket = [s](std::string url, milliseconds) { return fake_connect(s, std::move(url), TransportKind::WebSocket); };
  return c;
}

EnvelopeEndpoint endpoint(std::string id, bool wt, bool ws) {
  EnvelopeEndpoint e;
  e.id = id;
  if (wt) e.wt = "https://" + id + ".example/wt";
  if (ws) e.ws = "wss://" + id + ".example/ws";
  return e;
}

class ConnectTest : public ::testing::Test {
 protected:
  ConnectTest() {
    script->time = &time;
    script->t0 = time.steady_now();
    settings.labels = ClientLabels{"linux", "eth"};
  }

  // The body is polled once before time moves, so an immediate result costs 0 ms. After that the
  // clock goes on in 10 ms steps, and `max` bounds the virtual time a hanging body is given.
  template <class T>
  T run(asio::awaitable<T> body, milliseconds max = 60s) {
    auto f = asio::co_spawn(io, std::move(body), asio::use_future);
    // Needed when a test calls run() twice: a context that ran out of work stays stopped, and
    // poll() would do nothing.
    io.restart();
    io.poll();
    for (milliseconds waited{0}; f.wait_for(0s) != std::future_status::ready && waited < max; waited += 10ms) {
      time.advance(io, 10ms);
    }
    EXPECT_EQ(f.wait_for(0s), std::future_status::ready);
    io.poll();  // let dropped attempts see their cancellation
    return f.get();
  }

  std::expected<ConnectedTransport, SyncTransportError> connect(EnvelopeEndpoint e) {
    return run(connect_endpoint(std::move(e), 0, settings, fake_connectors(script), time));
  }
  milliseconds now() const { return std::chrono::duration_cast<milliseconds>(time.steady_now() - script->t0); }

  core::VirtualTime time;  // outlives the io_context and the sleeps parked in it
  asio::io_context io;
  std::shared_ptr<Script> script = std::make_shared<Script>();
  RaceSettings settings;
  log::ScopedCapture logs;
};

// --- one endpoint ------------------------------------------------------------

struct PathCase {
  const char* name;
  bool wt, ws, prefer;
  // A transport left out of this map hangs; it does not fail.
  std::map<std::string, Behaviour> behaviours;
  ConnectPath want_path;
  TransportKind want_kind;
  std::vector<Attempt> want_attempts;  // in start order
  milliseconds want_connect_ms;
};
// googletest finds this by argument-dependent lookup and prints the case name in place of the
// struct's raw bytes.
void PrintTo(const PathCase& c, std::ostream* os) { *os << c.name; }
class ConnectPathTest : public ConnectTest, public ::testing::WithParamInterface<PathCase> {};

constexpr const char* kWt = "https://a.example/wt?c=linux&n=eth";
// The r parameter carries the reason for using WebSocket: wtfail, wtslow, off or wsonly in these
// tests.
std::string ws_url(const char* reason) { return std::string("wss://a.example/ws?r=") + reason + "&c=linux&n=eth"; }

TEST_P(ConnectPathTest, PathUrlsAndTiming) {
  const PathCase& c = GetParam();
  script->behaviours = c.behaviours;
  settings.prefer_webtransport = c.prefer;
  auto r = connect(endpoint("a", c.wt, c.ws));
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_EQ(r->path, c.want_path);
  EXPECT_EQ(r->kind, c.want_kind);
  EXPECT_EQ(r->transport->kind(), c.want_kind);
  EXPECT_EQ(r->connect_ms, std::uint32_t(c.want_connect_ms.count()));
  ASSERT_EQ(script->attempts.size(), c.want_attempts.size());
  for (std::size_t i = 0; i < c.want_attempts.size(); ++i) {
    EXPECT_EQ(script->attempts[i].url, c.want_attempts[i].url) << i;
    EXPECT_EQ(script->attempts[i].at, c.want_attempts[i].at) << i;
  }
}

// The times follow from WebTransport's 500 ms head start. A refusal at 100 ms starts WebSocket at
// once: 100 + 50 = 150 ms. A hanging WebTransport loses at 500 + 100 = 600 ms, but one that needs
// 550 ms still wins. If one side fails while both run, the other is left to finish: WebSocket at
// 500 + 300 = 800 ms, or WebTransport at 900 ms. With a single usable transport there is no race,
// so 700 ms passes with one attempt.
INSTANTIATE_TEST_SUITE_P(
    Connect, ConnectPathTest,
    ::testing::Values(
        PathCase{"WebTransportWithinThreshold", true, true, true, {{"/wt", {200ms, true}}},
                 ConnectPath::webtransport, TransportKind::WebTransport, {{0ms, kWt}}, 200ms},
        PathCase{"RefusedWebTransportFallsBack", true, true, true, {{"/wt", {100ms, false}}, {"/ws", {50ms, true}}},
                 ConnectPath::ws_after_wt_failure, TransportKind::WebSocket, {{0ms, kWt}, {100ms, ws_url("wtfail")}},
                 150ms},
        PathCase{"SlowWebTransportLosesToWebSocket", true, true, true, {{"/ws", {100ms, true}}},
                 ConnectPath::ws_won_race, TransportKind::WebSocket, {{0ms, kWt}, {500ms, ws_url("wtslow")}}, 600ms},
        PathCase{"SlowWebTransportStillWins", true, true, true, {{"/wt", {550ms, true}}, {"/ws", {100ms, true}}},
                 ConnectPath::webtransport, TransportKind::WebTransport, {{0ms, kWt}, {500ms, ws_url("wtslow")}},
                 550ms},
        PathCase{"WebTransportFailsWhileBothRun", true, true, true, {{"/wt", {600ms, false}}, {"/ws", {300ms, true}}},
                 ConnectPath::ws_after_wt_failed_in_race, TransportKind::WebSocket,
                 {{0ms, kWt}, {500ms, ws_url("wtslow")}}, 800ms},
        PathCase{"WebSocketFailsWhileBothRun", true, true, true, {{"/wt", {900ms, true}}, {"/ws", {100ms, false}}},
                 ConnectPath::wt_after_ws_failed_in_race, TransportKind::WebTransport,
                 {{0ms, kWt}, {500ms, ws_url("wtslow")}}, 900ms},
        PathCase{"PreferenceOff", true, true, false, {{"/ws", {10ms, true}}}, ConnectPath::ws_webtransport_off,
                 TransportKind::WebSocket, {{0ms, ws_url("off")}}, 10ms},
        PathCase{"WebSocketOnlyEndpoint", false, true, true, {{"/ws", {10ms, true}}}, ConnectPath::ws_only_endpoint,
                 TransportKind::WebSocket, {{0ms, ws_url("wsonly")}}, 10ms},
        PathCase{"WebTransportOnlyEndpoint", true, false, true, {{"/wt", {700ms, true}}}, ConnectPath::webtransport,
                 TransportKind::WebTransport, {{0ms, kWt}}, 700ms}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(ConnectTest, FallbackAndRaceLogLines) {
  script->behaviours = {{"/wt", {100ms, false}}, {"/ws", {50ms, true}}};
  ASSERT_TRUE(connect(endpoint("a", true, true)));
  EXPECT_EQ(logs.count("WebTransport failed: connection failed: refused https://a.example/wt, falling back to "
                       "WebSocket"),
            1u);
  logs.clear();
  // Without an entry for /wt that attempt hangs until the race drops it. In the first part it
  // failed by itself, which is why released ends at 1.
  script->behaviours = {{"/ws", {100ms, true}}};
  ASSERT_TRUE(connect(endpoint("a", true, true)));
  EXPECT_EQ(logs.count("WebTransport slow to connect; racing WebSocket fallback"), 1u);
  EXPECT_EQ(script->released, 1) << "the losing WebTransport attempt is dropped";
}

// With WebTransport switched off, an endpoint without a WebSocket URL leaves nothing to try, and
// no connector is called.
TEST_F(ConnectTest, NoUsableTransport) {
  settings.prefer_webtransport = false;
  auto r = connect(endpoint("a", true, false));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(), "connection failed: endpoint has no usable transport");
  EXPECT_TRUE(script->attempts.empty());
}

// WebSocket starts at 500 ms and fails at 550, WebTransport fails at 600; the error returned is
// the one that came last in time.
TEST_F(ConnectTest, BothFailGivesTheLaterError) {
  script->behaviours = {{"/wt", {600ms, false}}, {"/ws", {50ms, false}}};
  auto r = connect(endpoint("a", true, true));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(), "connection failed: refused https://a.example/wt");
  EXPECT_EQ(logs.count("WebSocket failed: connection failed: refused wss://a.example/ws, waiting on WebTransport"), 1u);
}

TEST_F(ConnectTest, WebTransportUrlWithoutHttpsFailsAtOnceAndFallsBack) {
  Connectors c = fake_connectors(script);
  // Goes through the real connect_webtransport, which rejects the scheme before any wait. It
  // records no attempt, so the WebSocket fallback is the one entry in the script.
  c.webtransport = [this](std::string url, milliseconds limit, bool skip) {
    return connect_webtransport(std::move(url), limit, skip, time);
  };
  script->behaviours = {{"/ws", {20ms, true}}};
  EnvelopeEndpoint e = endpoint("a", true, true);
  e.wt = "wss://a.example/wt";
  auto r = run(connect_endpoint(e, 0, settings, c, time));
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_EQ(r->path, ConnectPath::ws_after_wt_failure);
  ASSERT_EQ(script->attempts.size(), 1u);
  EXPECT_EQ(script->attempts[0].url, ws_url("wtfail"));
  EXPECT_EQ(script->attempts[0].at, 0ms);
  EXPECT_EQ(logs.count("Connecting WebTransport to wss://a.example/wt?c=linux&n=eth"), 1u);
  EXPECT_EQ(logs.count("WebTransport failed: connection failed: unsupported URL scheme \"wss\" (WebTransport needs "
                       "https), falling back to WebSocket"),
            1u);
}

// --- the race ------------------------------------------------------------------

std::vector<EnvelopeEndpoint> ws_endpoints(std::initializer_list<const char*> ids) {
  std::vector<EnvelopeEndpoint> out;
  for (const char* id : ids) out.push_back(endpoint(id, false, true));
  return out;
}

std::vector<milliseconds> starts(const Script& s) {
  std::vector<milliseconds> out;
  for (const Attempt& a : s.attempts) out.push_back(a.at);
  return out;
}

// With nothing failing, another endpoint joins every 400 ms while the earlier ones keep running.
// After the third, the race just goes on waiting.
TEST_F(ConnectTest, StaggeredStartsWhileAllHang) {
  auto f = asio::co_spawn(io, race_endpoints(ws_endpoints({"a", "b", "c"}), settings, fake_connectors(script), time),
                          asio::use_future);
  io.poll();
  time.advance(io, 2s);
  EXPECT_EQ(starts(*script), (std::vector<milliseconds>{0ms, 400ms, 800ms}));
  EXPECT_NE(f.wait_for(0s), std::future_status::ready);
}

// a hangs from 0, and b, started at 400, fails at 700 ms. Since a is still running, c waits a
// fresh 400 ms from that failure and starts at 1100. connect_ms counts from the winner's own
// start, so it is 100 and not 1200.
TEST_F(ConnectTest, StaggerCountsFromTheLastFailure) {
  script->behaviours = {{"//b.", {300ms, false}}, {"//c.", {100ms, true}}};
  auto r = run(race_endpoints(ws_endpoints({"a", "b", "c"}), settings, fake_connectors(script), time));
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_EQ(r->index, 2u);
  EXPECT_EQ(starts(*script), (std::vector<milliseconds>{0ms, 400ms, 1100ms}));
  EXPECT_EQ(r->connected.connect_ms, 100u);
  EXPECT_EQ(script->released, 1) << "the hanging first endpoint is dropped";
  EXPECT_EQ(logs.count("connect race: endpoint[1] 'b' failed: connection failed: refused wss://b.example/ws"), 1u);
  EXPECT_EQ(logs.count("connect race: endpoint[2] 'c' won via WebSocket"), 1u);
}

// Once a fails at 100 ms no attempt is left to wait for, so b starts then and not at the 400 ms
// mark.
TEST_F(ConnectTest, FailureWithNothingRunningStartsTheNextAtOnce) {
  script->behaviours = {{"//a.", {100ms, false}}, {"//b.", {100ms, true}}};
  auto r = run(race_endpoints(ws_endpoints({"a", "b"}), settings, fake_connectors(script), time));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->index, 1u);
  EXPECT_EQ(starts(*script), (std::vector<milliseconds>{0ms, 100ms}));
}

// b starts at 400 and fails at 500 ms, a fails at 1000. Last is meant by time, not by list
// position, so a's error is returned.
TEST_F(ConnectTest, AllFailedReturnsTheLastFailure) {
  script->behaviours = {{"//a.", {1000ms, false}}, {"//b.", {100ms, false}}};
  auto r = run(race_endpoints(ws_endpoints({"a", "b"}), settings, fake_connectors(script), time));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(), "connection failed: refused wss://a.example/ws");
}

TEST_F(ConnectTest, EmptyListFailsAtOnce) {
  auto r = run(race_endpoints({}, settings, fake_connectors(script), time));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(), "connection failed: no endpoints to race");
  EXPECT_EQ(now(), 0ms);
}

// Two results are nested: the outer one is empty when the time limit struck, the inner one tells
// whether the race had a winner. Hitting the limit also drops the attempt in flight.
TEST_F(ConnectTest, TimeLimitedRace) {
  auto late = run(race_endpoints_within(1s, ws_endpoints({"a"}), settings, fake_connectors(script), time));
  EXPECT_FALSE(late.has_value());
  EXPECT_EQ(now(), 1000ms);
  EXPECT_EQ(script->released, 1);

  script->behaviours = {{"//a.", {300ms, true}}};
  auto won = run(race_endpoints_within(1s, ws_endpoints({"a"}), settings, fake_connectors(script), time));
  ASSERT_TRUE(won.has_value());
  ASSERT_TRUE(*won);
  EXPECT_EQ((*won)->index, 0u);
}

// The co_return after the throw is not reached but makes this a coroutine, so the exception comes
// out when it is awaited and not at the call.
asio::awaitable<ConnectResult> faulty_connect(std::string, milliseconds) {
  throw std::logic_error("connector fault");
  co_return std::unexpected(SyncTransportError::connection_failed("unreachable"));
}

TEST_F(ConnectTest, AFaultInAnAttemptReachesTheRacesCaller) {
  Connectors c = fake_connectors(script);
  c.websocket = [](std::string url, milliseconds limit) { return faulty_connect(std::move(url), limit); };
  auto f = asio::co_spawn(io, race_endpoints(ws_endpoints({"a"}), settings, c, time), asio::use_future);
  io.poll();
  ASSERT_EQ(f.wait_for(0s), std::future_status::ready) << "a fault must not leave the race waiting";
  EXPECT_THROW(f.get(), std::logic_error);
}

}  // namespace
}  // namespace lw::timesync
