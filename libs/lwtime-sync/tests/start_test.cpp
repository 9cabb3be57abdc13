#include "lw/timesync/start.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <expected>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "lw/clock/time_base.hpp"
#include "lw/core/virtual_time.hpp"
#include "lw/fakes/certs.hpp"
#include "lw/fakes/quic_webtransport_server.hpp"
#include "lw/fakes/server.hpp"
#include "lw/log/capture.hpp"
#include "lw/timesync/sync/waits.hpp"
#include "sync_endpoint_fake.hpp"
#include "sync_test_peers.hpp"
#include "sync_test_support.hpp"

namespace lw::timesync {
namespace {

using test_support::TempDir;

namespace asio = boost::asio;
using namespace std::chrono_literals;

constexpr const char* kEngineExited = "lwtime-sync engine exited";
constexpr const char* kEndpointsLine = "lwtime endpoints";


void write_file(const std::filesystem::path& path, std::string_view text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

// A cache file as the refresh task writes it.
std::string cache_file(std::string_view envelope) {
  return R"({"fetched_at_unix_ms":1767225600000,"envelope":)" + std::string(envelope) + "}";
}

// Polls `pred` until it holds or `limit` passed; `step` runs between polls.
template <class Pred, class Step>
bool poll_until(Pred pred, std::chrono::milliseconds limit, Step step) {
  const auto until = std::chrono::steady_clock::now() + limit;
  for (;;) {
    step();
    if (pred()) return true;
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(1ms);
  }
}

std::vector<log::Record> warnings(const log::ScopedCapture& logs) {
  std::vector<log::Record> out;
  for (log::Record& r : logs.records()) {
    if (r.level == log::Level::warn) out.push_back(std::move(r));
  }
  return out;
}

std::size_t count_starting_with(const log::ScopedCapture& logs, std::string_view prefix) {
  std::size_t n = 0;
  for (const log::Record& r : logs.records()) n += r.message.starts_with(prefix) ? 1 : 0;
  return n;
}

std::string first_starting_with(const log::ScopedCapture& logs, std::string_view prefix) {
  for (const log::Record& r : logs.records()) {
    if (r.message.starts_with(prefix)) return r.message;
  }
  return "";
}

// ---------------------------------------------------------------- virtual time

// Start-up on virtual time. The engine connects through scripted connectors
// (no socket, no name lookup: the hosts are test names that never resolve);
// the refresh task fetches from the fake service on loopback. The test
// thread pumps the io_context; fetches run on the HTTP client's threads.
class StartTest : public ::testing::Test {
 protected:
  ~StartTest() override {
    token.cancel();
    EXPECT_TRUE(settle()) << "the tasks did not end after the token was cancelled";
  }

  RealClockStart start() {
    StartOptions options;
    options.time = &time;
    options.random = &random;
    options.hosts = peers::kHosts;
    Connectors c;
    c.webtransport = [this](std::string url, std::chrono::milliseconds, bool) { return connect("wt " + url, false); };
    c.websocket = [this](std::string url, std::chrono::milliseconds) { return connect("ws " + url, true); };
    options.connectors = std::move(c);
    options.refresh.build_client = [](net::HttpClientBuilder& builder) { return builder.no_proxy().build(); };
    RealClockStart s = start_real_clock(io.get_executor(), source, token, std::move(options));
    engine_task = s.engine_task;
    return s;
  }

  // The fake service answers every fetch with `answer`.
  void serve(fakes::Answer answer) {
    service.script("GET", "/v1/client-config", std::move(answer));
    service.when_empty("GET", "/v1/client-config", fakes::WhenEmpty::repeat_last);
  }

  asio::awaitable<ConnectResult> connect(std::string call, bool websocket) {
    {
      std::lock_guard guard(calls_lock);
      calls_.push_back(std::move(call));
    }
    if (websocket && make_peer) co_return make_peer();
    co_return std::unexpected(SyncTransportError::connection_failed("refused"));
  }

  std::vector<std::string> calls() {
    std::lock_guard guard(calls_lock);
    return calls_;
  }

  template <class Pred>
  bool pump_until(Pred pred, std::chrono::milliseconds limit = 5000ms) {
    return poll_until(pred, limit, [&] {
      io.restart();
      io.poll();
    });
  }

  // Both tasks over: the engine task finished, nothing sleeps on the virtual
  // clock and nothing (no fetch, no timer) holds the io_context.
  bool settle() {
    return pump_until([&] {
      return (!engine_task.valid() || engine_task.is_finished()) && time.sleepers() == 0 && io.stopped();
    });
  }

  // The engine's first race failed (both compiled endpoints, each over
  // WebTransport then WebSocket) and the first fetch was answered.
  bool first_race_and_fetch_done() {
    return pump_until([&] {
      return calls().size() >= 4 && service.request_count() >= 1 && std::filesystem::exists(source.cache_path) &&
             time.sleepers() == 2;
    });
  }

  const std::string envelope =
      R"({"v":1,"ttl_s":60,"sync":{"endpoints":[{"id":"east","ws":"wss://east.sync.lw.test/ws"}]}})";
  fakes::Server service;
  TempDir dir;
  ClientConfigSource source{service.url("/v1/client-config"), dir.path() / "client-config.json"};
  asio::io_context io;
  core::VirtualTime time;
  core::SeededRandom random{11};
  core::CancelToken token;
  core::Task<void> engine_task;
  std::function<TransportPtr()> make_peer;  // unset: every connect is refused
  bool fault_armed = false;
  std::mutex calls_lock;
  std::vector<std::string> calls_;  // "wt <url>" / "ws <url>", in call order
};

// -------- the start-up line, per cache file

struct LogCase {
  const char* name;
  std::optional<std::string> cache;  // the cache file's text; nullopt: no file
  const char* source;
  const char* endpoints;
  const char* warning;         // the prefix of every warning start-up logs; "": none
  const char* warning_target;  // its target
  const char* first_connect;   // the engine's first connect attempt
};
void PrintTo(const LogCase& c, std::ostream* os) { *os << c.name; }

class StartLogTest : public StartTest, public ::testing::WithParamInterface<LogCase> {};

TEST_P(StartLogTest, StartUpLineAndTheEnginesFirstConnect) {
  const LogCase& c = GetParam();
  if (c.cache) write_file(source.cache_path, *c.cache);
  serve({.status = 503});  // only the cache file matters here
  log::ScopedCapture logs;
  start();

  // Written synchronously by start-up, before either task ran.
  const std::vector<log::Record> lines = logs.with_message(kEndpointsLine);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].level, log::Level::info);
  EXPECT_EQ(lines[0].target, "lw_clock::real");
  EXPECT_EQ(lines[0].field("source"), c.source);
  EXPECT_EQ(lines[0].field("endpoints"), c.endpoints);
  const std::vector<log::Record> warned = warnings(logs);
  if (*c.warning == '\0') {
    EXPECT_TRUE(warned.empty()) << warned.front().message;
  } else {
    ASSERT_FALSE(warned.empty());
    for (const log::Record& w : warned) {
      EXPECT_TRUE(w.message.starts_with(c.warning)) << w.message;
      EXPECT_EQ(w.target, c.warning_target) << w.message;
    }
  }
  EXPECT_EQ(service.request_count(), 0u) << "start-up itself does no network work";

  // The engine was built from the same settings: its first attempt goes to
  // the best ranked endpoint of that list.
  ASSERT_TRUE(pump_until([&] { return !calls().empty(); }));
  EXPECT_EQ(calls().front(), c.first_connect);
}

const char* const kCompiledFirst = "wt https://fly.lw.test?c=linux&n=unk";

INSTANTIATE_TEST_SUITE_P(
    Start, StartLogTest,
    ::testing::Values(
        LogCase{"NoCacheFile", std::nullopt, "compiled", "fly > anycast", "", "", kCompiledFirst},
        LogCase{"CachedEndpointsComeFirstThenTheDefaults",
                cache_file(R"({"v":1,"sync":{"endpoints":[{"id":"east","ws":"wss://east.sync.lw.test/ws"},)"
                           R"({"id":"west","wt":"https://west.sync.lw.test"}]}})"),
                "cache", "east > west > fly > anycast", "", "",
                "ws wss://east.sync.lw.test/ws?r=wsonly&c=linux&n=unk"},
        // The line keeps the envelope's order; the engine ranks by group.
        LogCase{"LineIsNotRanked",
                cache_file(R"({"v":1,"sync":{"endpoints":[{"id":"late","group":5,"ws":"wss://late.sync.lw.test/ws"},)"
                           R"({"id":"early","group":1,"ws":"wss://early.sync.lw.test/ws"}]}})"),
                "cache", "late > early > fly > anycast", "", "",
                "ws wss://early.sync.lw.test/ws?r=wsonly&c=linux&n=unk"},
        LogCase{"EndpointOnTheSyncHostStandsInForAnycast",
                cache_file(R"({"v":1,"sync":{"endpoints":[{"id":"main","ws":"wss://SYNC.lw.test:8443/ws"}]}})"),
                "cache", "main > fly", "", "", "ws wss://SYNC.lw.test:8443/ws?r=wsonly&c=linux&n=unk"},
        LogCase{"EndpointsWithoutIdShownByUrl",
                cache_file(R"({"v":1,"sync":{"endpoints":[{"ws":"wss://a.sync.lw.test/ws"},)"
                           R"({"wt":"https://b.sync.lw.test","ws":"wss://b.sync.lw.test/ws"}]}})"),
                "cache", "wss://a.sync.lw.test/ws > https://b.sync.lw.test > fly > anycast", "", "",
                "ws wss://a.sync.lw.test/ws?r=wsonly&c=linux&n=unk"},
        // Accepted, so "cache", although its only endpoint is filtered out.
        LogCase{"OutOfNamespaceEndpointIsDropped",
                cache_file(R"({"v":1,"sync":{"endpoints":[{"id":"far","ws":"wss://fly.lw.test/ws"}]}})"), "cache",
                "fly > anycast", "endpoint 'far' WS url out of namespace (wss://fly.lw.test/ws); skipping",
                "lwtime_sync::endpoints", kCompiledFirst},
        LogCase{"UnparseableEnvelope",
                cache_file(R"({"v":"1","sync":{"endpoints":[{"id":"east","ws":"wss://east.sync.lw.test/ws"}]}})"),
                "compiled", "fly > anycast", "ignoring unparseable client-config envelope: ", "lw_clock::real",
                kCompiledFirst},
        LogCase{"UnsupportedVersion",
                cache_file(R"({"v":2,"sync":{"endpoints":[{"id":"east","ws":"wss://east.sync.lw.test/ws"}]}})"),
                "compiled", "fly > anycast",
                "ignoring client-config envelope: unsupported version 2 (engine supports 1)", "lwtime_sync::envelope",
                kCompiledFirst},
        LogCase{"CacheRecordWithoutFetchTimeIsIgnoredSilently",
                std::string(R"({"envelope":{"v":1,"sync":{"endpoints":[{"id":"east",)"
                            R"("ws":"wss://east.sync.lw.test/ws"}]}}})"),
                "compiled", "fly > anycast", "", "", kCompiledFirst},
        LogCase{"OversizedCacheFile", cache_file(R"({"v":1,"pad":")" + std::string(65537, 'x') + R"("})"), "compiled",
                "fly > anycast", "cached config envelope at ", "lw_clock::config_plane", kCompiledFirst}),
    [](const auto& info) { return std::string(info.param.name); });

// -------- cancellation and the engine's end

TEST_F(StartTest, CancelledBeforeItsTasksRunStartsNothing) {
  log::ScopedCapture logs;
  start();
  token.cancel();
  ASSERT_TRUE(settle());
  const std::expected<void, core::TaskFailure> joined = engine_task.take_result();
  EXPECT_TRUE(joined.has_value()) << joined.error().to_string();
  EXPECT_TRUE(calls().empty()) << calls().front();
  EXPECT_EQ(service.request_count(), 0u);

  time.advance(io, 2h);
  EXPECT_TRUE(calls().empty());
  EXPECT_EQ(service.request_count(), 0u);
  EXPECT_EQ(logs.count(kEngineExited), 0u);
}

TEST_F(StartTest, CancellingARunningStartEndsBothTasksSilently) {
  serve({.body = envelope});
  log::ScopedCapture logs;
  start();
  ASSERT_TRUE(first_race_and_fetch_done()) << calls().size() << " connects, " << service.request_count()
                                           << " fetches, " << time.sleepers() << " sleepers";
  const std::size_t connects = calls().size();

  token.cancel();
  ASSERT_TRUE(settle());
  const std::expected<void, core::TaskFailure> joined = engine_task.take_result();
  EXPECT_TRUE(joined.has_value()) << joined.error().to_string();

  // Without the cancellation the engine would re-race within a second and
  // the refresh task fetch again after the envelope's 60 s.
  time.advance(io, 2h);
  EXPECT_EQ(calls().size(), connects);
  EXPECT_EQ(service.request_count(), 1u);
  EXPECT_EQ(logs.count(kEngineExited), 0u);
}

TEST_F(StartTest, AbortingTheEngineTaskIsNoExitOfTheEngine) {
  serve({.body = envelope});
  log::ScopedCapture logs;
  start();
  ASSERT_TRUE(first_race_and_fetch_done());

  engine_task.abort();
  ASSERT_TRUE(pump_until([&] { return engine_task.is_finished(); }));
  const std::expected<void, core::TaskFailure> joined = engine_task.take_result();
  ASSERT_FALSE(joined.has_value());
  EXPECT_TRUE(joined.error().is_cancelled()) << joined.error().to_string();
  EXPECT_EQ(logs.count(kEngineExited), 0u);
}

// The engine locks over a scripted peer 5 ms ahead; a fault escaping its run
// loop afterwards ends the engine task at once and reaches the join, while
// the clock keeps answering from what was last published.
TEST_F(StartTest, FaultEscapingTheRunLoopEndsTheTaskAndReachesItsJoin) {
  make_peer = [this]() -> TransportPtr {
    auto peer = std::make_unique<peers::FakePeer>(time);
    peer->on_send = [this](std::size_t) {
      if (fault_armed) throw std::runtime_error("probe socket exploded");
    };
    return peer;
  };
  log::ScopedCapture logs;
  RealClockStart s = start();
  // "fly" over WebSocket after its WebTransport failed; calibration rounds
  // are 10 ms apart.
  time.advance(io, 1s);
  ASSERT_EQ(s.clock->quality().lock_state, clock::LockState::Locked) << logs.records().size() << " log records";
  EXPECT_NEAR(double(s.clock->now_ms()), double(clock::wall_ms_since_epoch(time.wall_now()) + 5), 1.0);

  fault_armed = true;
  time.advance(io, 5s);  // the first monitoring round
  ASSERT_TRUE(pump_until([&] { return engine_task.is_finished(); }, 1000ms))
      << "the fault stays hidden in the task until the token is cancelled";
  const std::expected<void, core::TaskFailure> joined = engine_task.take_result();
  ASSERT_FALSE(joined.has_value());
  EXPECT_EQ(joined.error().to_string(), "task threw \"probe socket exploded\"");
  const std::vector<log::Record> exited = logs.with_message(kEngineExited);
  ASSERT_EQ(exited.size(), 1u);
  EXPECT_EQ(exited[0].level, log::Level::warn);
  EXPECT_EQ(exited[0].field("error"), "probe socket exploded");
  const std::size_t connects = calls().size();

  time.advance(io, 1min);
  EXPECT_NEAR(double(s.clock->now_ms()), double(clock::wall_ms_since_epoch(time.wall_now()) + 5), 1.0);
  time.advance(io, 10min);
  EXPECT_EQ(calls().size(), connects) << "nothing restarts the engine";
}

// ---------------------------------------------------------------- real time

// Hosts that keep everything on loopback: the compiled "fly" and "anycast"
// endpoints become wss://127.0.0.2/ws and wss://127.0.0.1/ws (port 443,
// where nothing listens), and an endpoint on 127.0.0.1 lies in the namespace.
const ServiceHosts kLoopbackHosts{"127.0.0.1", "127.0.0.3", "127.0.0.2"};

constexpr std::chrono::milliseconds kTrueOffset{250};

// An io_context run by a thread of its own, kept busy until finish().
class Runtime {
 public:
  Runtime() : work_(asio::make_work_guard(io)) {
    thread_ = std::thread([this] {
      io.run();
      ran_out_ = true;
    });
  }
  ~Runtime() {
    if (thread_.joinable()) {
      io.stop();
      thread_.join();
    }
  }
  // Lets go of the runtime; true when run() then ran out of work (no timer,
  // socket or request left) within `limit`.
  bool finish(std::chrono::milliseconds limit) {
    work_.reset();
    const bool ended = poll_until([&] { return ran_out_.load(); }, limit, [] {});
    if (!ended) io.stop();
    thread_.join();
    return ended;
  }

  asio::io_context io;

 private:
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  std::atomic<bool> ran_out_{false};
  std::thread thread_;
};

StartOptions loopback_options() {
  StartOptions options;
  options.hosts = kLoopbackHosts;
  // WebTransport verifies the loopback endpoint against the test CA.
  options.connectors =
      default_connectors(core::real_time(), {}, WebTransportOptions{.roots_pem = fakes::pem_text(fakes::test_ca_file())});
  options.refresh.build_client = [](net::HttpClientBuilder& builder) {
    return builder.no_proxy().timeout(2s).build();
  };
  return options;
}

std::int64_t real_wall_ms() { return clock::wall_ms_since_epoch(core::real_time().wall_now()); }

// A WebTransport sync endpoint on loopback whose clock runs `offset` ahead,
// served by a thread of its own (the server lives on one strand).
class WebTransportEndpoint {
 public:
  explicit WebTransportEndpoint(std::chrono::nanoseconds offset)
      : server_(io_.get_executor(), {.clock_offset = offset}), thread_([this] { io_.run(); }) {}
  ~WebTransportEndpoint() {
    io_.stop();
    thread_.join();
  }
  std::string url(const std::string& path) const { return server_.url(path); }

 private:
  asio::io_context io_;
  fakes::WebTransportServer server_;
  std::thread thread_;
};

struct EndToEndCase {
  const char* name;
  bool webtransport;  // the endpoint also offers WebTransport, which then wins the race
  const char* via;
};
void PrintTo(const EndToEndCase& c, std::ostream* os) { *os << c.name; }
class StartEndToEndTest : public ::testing::TestWithParam<EndToEndCase> {};

// The whole chain in real time: the compiled endpoints refuse, the refresh
// task fetches an envelope naming a sync endpoint whose clock runs 250 ms
// ahead, and the engine locks on it after its first back-off, over
// WebSocket, or over WebTransport when the endpoint offers both. The next
// start begins from the cache file the first one wrote.
TEST_P(StartEndToEndTest, LocksOnTheFetchedEndpointAndTheNextStartBeginsFromTheCache) {
  const EndToEndCase& c = GetParam();
  fakes::Server sync({.tls = fakes::Tls::none, .when_empty = fakes::WhenEmpty::repeat_last});
  sync.ws_script("/sync", {.steps = {}, .on_message = peers::sync_endpoint(kTrueOffset)});
  std::optional<WebTransportEndpoint> wt;
  std::string wt_field;
  if (c.webtransport) {
    wt.emplace(kTrueOffset);
    wt_field = R"(,"wt":")" + wt->url("/sync") + "\"";
  }
  fakes::Server service({.tls = fakes::Tls::none, .when_empty = fakes::WhenEmpty::repeat_last});
  service.script("GET", "/v1/client-config",
                 {.body = R"({"v":1,"ttl_s":3600,"sync":{"endpoints":[{"id":"loop","ws":")" + sync.ws_url("/sync") +
                          "\"" + wt_field + "}]}}"});
  TempDir dir;
  const ClientConfigSource source{service.url("/v1/client-config"), dir.path() / "state" / "client-config.json"};
  log::ScopedCapture logs;
  const std::string connected_line = "Connected: endpoint 'loop' via " + std::string(c.via);

  {
    Runtime runtime;
    core::CancelToken token;
    RealClockStart s = start_real_clock(runtime.io.get_executor(), source, token, loopback_options());
    const std::vector<log::Record> start_line = logs.with_message(kEndpointsLine);
    ASSERT_EQ(start_line.size(), 1u);
    EXPECT_EQ(start_line[0].field("source"), "compiled");
    EXPECT_EQ(start_line[0].field("endpoints"), "fly > anycast");

    ASSERT_TRUE(poll_until([&] { return s.clock->quality().lock_state == clock::LockState::Locked; }, 15s, [] {}))
        << "quality " << int(s.clock->quality().lock_state);
    // At the lock instant the reading is already the true service time,
    // within the uncertainty the clock claims (half the best loopback round
    // trip, a few ms at most even on a loaded two-core machine) and the
    // millisecond rounding of the reading.
    const clock::ClockQuality quality = s.clock->quality();
    EXPECT_GE(quality.offset_uncertainty_ms, 0.5);
    EXPECT_LE(quality.offset_uncertainty_ms, 10.0);
    const auto tolerance = static_cast<std::int64_t>(std::ceil(std::max(2.0, quality.offset_uncertainty_ms + 1.0)));
    const std::int64_t before = real_wall_ms();
    const std::int64_t now = s.clock->now_ms();
    const std::int64_t after = real_wall_ms();
    const auto claimed = [&] {
      return " (claimed " + std::to_string(quality.offset_uncertainty_ms) + " ms, frequency to " +
             std::to_string(quality.freq_uncertainty_ppm) + " ppm, " + std::to_string(quality.last_sync_age_ms) +
             " ms since the sync)";
    };
    EXPECT_GE(now, before + kTrueOffset.count() - tolerance) << "clock " << now << " vs wall " << before << claimed();
    EXPECT_LE(now, after + kTrueOffset.count() + tolerance) << "clock " << now << " vs wall " << after << claimed();

    // The engine began on the compiled endpoints; the fetched envelope took
    // over after that race failed and backed off, or, when it arrived in
    // time, interrupted the race. (A fetch slower than the first back-off,
    // on a loaded machine, costs one more failed race.)
    EXPECT_EQ(first_starting_with(logs, "Connecting "), "Connecting WebTransport to https://127.0.0.2?c=linux&n=unk");
    EXPECT_GE(count_starting_with(logs, "All endpoints failed to connect") +
                  count_starting_with(logs, "mid-connect config swap"),
              1u);
    const std::vector<log::Record> lines = logs.with_message(kEndpointsLine);
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[1].field("source"), "fetched");
    EXPECT_EQ(lines[1].field("endpoints"), "loop > fly");
    EXPECT_EQ(count_starting_with(logs, connected_line), 1u) << connected_line;
    EXPECT_TRUE(std::filesystem::exists(source.cache_path));

    token.cancel();
    ASSERT_TRUE(poll_until([&] { return s.engine_task.is_finished(); }, 5s, [] {}));
    const std::expected<void, core::TaskFailure> joined = s.engine_task.take_result();
    EXPECT_TRUE(joined.has_value()) << joined.error().to_string();
    EXPECT_TRUE(runtime.finish(5s)) << "a task still holds the runtime after the cancellation";
    EXPECT_EQ(logs.count(kEngineExited), 0u);
    EXPECT_EQ(service.request_count(), 1u);
  }

  logs.clear();
  {
    Runtime runtime;
    core::CancelToken token;
    RealClockStart s = start_real_clock(runtime.io.get_executor(), source, token, loopback_options());
    const std::vector<log::Record> start_line = logs.with_message(kEndpointsLine);
    ASSERT_EQ(start_line.size(), 1u);
    EXPECT_EQ(start_line[0].field("source"), "cache");
    EXPECT_EQ(start_line[0].field("endpoints"), "loop > fly");

    ASSERT_TRUE(poll_until([&] { return s.clock->quality().lock_state == clock::LockState::Locked; }, 15s, [] {}));
    EXPECT_EQ(count_starting_with(logs, "All endpoints failed to connect"), 0u) << "the cached endpoint ranks first";
    EXPECT_EQ(count_starting_with(logs, connected_line), 1u) << connected_line;
    // The same envelope fetched again leaves the list as start-up logged it.
    ASSERT_TRUE(poll_until([&] { return logs.count("lwtime endpoints unchanged") == 1; }, 5s, [] {}));
    EXPECT_EQ(logs.with_message("lwtime endpoints unchanged")[0].field("source"), "fetched");
    EXPECT_EQ(logs.count(kEndpointsLine), 1u);

    token.cancel();
    ASSERT_TRUE(poll_until([&] { return s.engine_task.is_finished(); }, 5s, [] {}));
    EXPECT_TRUE(runtime.finish(5s));
    EXPECT_EQ(logs.count(kEngineExited), 0u);
  }
}

INSTANTIATE_TEST_SUITE_P(Paths, StartEndToEndTest,
                         ::testing::Values(EndToEndCase{"WebSocket", false, "WebSocket"},
                                           EndToEndCase{"WebTransport", true, "WebTransport"}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace lw::timesync
