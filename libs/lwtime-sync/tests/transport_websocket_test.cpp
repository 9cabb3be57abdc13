/*
 * Drives the WebSocket transport over real loopback sockets and the real clock against a fake
 * server, from the handshake through probe rounds to the release. The client side advances only
 * while the rig runs its io_context, whereas the server makes progress on its own, so tests wait
 * for it by blocking or sleeping on the test thread. Most tests script the server first, connect,
 * and then compare what the client reports with the requests and events the server recorded. The
 * last test puts the same transport behind the endpoint race with the production connectors.
 */
#include "lw/timesync/transport/websocket.hpp"

#include <thread>

#include <gtest/gtest.h>

#include "lw/clock/time_base.hpp"
#include "lw/fakes/certs.hpp"
#include "lw/fakes/server.hpp"
#include "lw/log/capture.hpp"
#include "lw/timesync/sync/connect.hpp"
#include "lw/timesync/sync/probe.hpp"
#include "sync_endpoint_fake.hpp"
#include "transport_test_rig.hpp"

namespace lw::timesync {
namespace {

using namespace std::chrono_literals;
using Result = std::expected<TransportPtr, SyncTransportError>;
using peers::sync_endpoint;

// A sample's offset is the server's shift to within half its exchange: a
// reply that waited on a loaded machine moves the estimate by up to that.
void expect_offset_near(const ProbeSample& sample, double shift_ns) {
  // Times are in nanoseconds, so the fixed part of the tolerance is 100 ms. An exchange of 40 ms
  // adds 20 ms, and the offset may then be off by 120 ms.
  const double half_exchange = double(sample.t4 - sample.t1) / 2.0;
  EXPECT_NEAR(double(offset_ns(sample)), shift_ns, 100e6 + half_exchange)
      << "exchange of " << (sample.t4 - sample.t1) << " ns";
}

class WebSocketTransportTest : public peers::TransportRig {
 protected:
  // Blocks until the connection stands or has failed; a failure comes back in the Result, so tests
  // check it before they dereference the transport.
  Result connect(const std::string& url, std::chrono::nanoseconds limit = 5s, WebSocketOptions options = {}) {
    return run(open_websocket(url, limit, core::real_time(), std::move(options)));
  }

  // Without these roots the default options apply, and they do not accept the fakes' certificates,
  // as the TestCaIsNotABuiltInRoot case shows.
  static WebSocketOptions trusting_test_ca() { return {test_ca_pem()}; }
};

TEST_F(WebSocketTransportTest, PlainProbeRoundOverLoopback) {
  fakes::Server server;
  server.ws_script("/sync", {.steps = {}, .on_message = sync_endpoint(5s)});
  Result t = connect(server.ws_url("/sync?r=wsonly&c=linux&n=eth"));
  ASSERT_TRUE(t) << t.error().display();
  EXPECT_EQ((*t)->kind(), TransportKind::WebSocket);
  ProbeRound round = run(probe_round(**t, 3, 2s, core::real_time()));
  peers::expect_live_round(round, 3, 5s, ServerTag{'l', 'w', '1'});
  const std::vector<fakes::Request> requests = server.requests();
  ASSERT_FALSE(requests.empty());
  EXPECT_EQ(requests[0].query_param("r"), "wsonly");
  // The server's event list can hold other kinds too, so just the binary messages are counted as
  // probes: three, of 8 bytes each.
  std::size_t probes = 0;
  for (const fakes::WsEvent& e : server.ws_events()) {
    if (e.kind == fakes::WsEvent::Kind::binary) {
      ++probes;
      EXPECT_EQ(e.data.size(), 8u);
    }
  }
  EXPECT_EQ(probes, 3u);
}

TEST_F(WebSocketTransportTest, TlsProbeRoundOverLoopback) {
  fakes::Server server({.tls = fakes::Tls::trusted});
  // With `true` the endpoint also sends text messages. They add to `failed` without costing a
  // sample, so two probes give two samples and two failures.
  server.ws_script("/sync", {.steps = {}, .on_message = sync_endpoint(-2s, true)});
  Result t = connect(server.ws_url("/sync"), 5s, trusting_test_ca());
  ASSERT_TRUE(t) << t.error().display();
  ProbeRound round = run(probe_round(**t, 2, 2s, core::real_time()));
  ASSERT_EQ(round.samples.size(), 2u);
  EXPECT_EQ(round.failed, 2u);  // the two text messages
  expect_offset_near(round.samples[0], -2e9);
}

struct RefusalCase {
  const char* name;
  fakes::Tls tls;
  bool trust_test_ca;
  // Matched as a part of the error text, so the wording around it may differ.
  const char* text_part;
};
void PrintTo(const RefusalCase& c, std::ostream* os) { *os << c.name; }
class WebSocketTlsRefusalTest : public WebSocketTransportTest, public ::testing::WithParamInterface<RefusalCase> {};

TEST_P(WebSocketTlsRefusalTest, FailsWithTheClientsText) {
  const RefusalCase& c = GetParam();
  fakes::Server server({.tls = c.tls});
  // The path is scripted although the handshake should fail, so a refusal cannot come from a
  // missing path, and the zero ws_serving count at the end means something.
  server.ws_script("/sync", {.steps = {}, .on_message = sync_endpoint(0s)});
  Result t = connect(server.ws_url("/sync"), 5s, c.trust_test_ca ? trusting_test_ca() : WebSocketOptions{});
  ASSERT_FALSE(t);
  EXPECT_EQ(t.error().kind, SyncTransportError::Kind::ConnectionFailed);
  const std::string shown = t.error().display();
  EXPECT_TRUE(shown.starts_with("connection failed: ")) << shown;
  EXPECT_NE(shown.find(c.text_part), std::string::npos) << shown;
  EXPECT_EQ(server.ws_serving("/sync"), 0u);
}

// The first two cases trust the test CA, so the certificate itself is what fails. The third takes
// the certificate the TLS round above accepts and withholds the CA.
INSTANTIATE_TEST_SUITE_P(
    Transport, WebSocketTlsRefusalTest,
    ::testing::Values(RefusalCase{"UntrustedCertificate", fakes::Tls::untrusted, true, "certificate verify failed"},
                      RefusalCase{"WrongHostName", fakes::Tls::wrong_host, true, "certificate verify failed"},
                      RefusalCase{"TestCaIsNotABuiltInRoot", fakes::Tls::trusted, false, "certificate verify failed"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(WebSocketTransportTest, HungHandshakeFailsWithConnectTimeout) {
  fakes::Server server;
  // The server takes the request and never answers it, so the connect limit is the one thing that
  // can end the attempt.
  server.script("GET", "/sync", {.hang = true});
  const auto start = std::chrono::steady_clock::now();
  Result t = connect(server.ws_url("/sync"), 300ms);
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(t);
  EXPECT_EQ(t.error().display(), "connection failed: connect timeout");
  EXPECT_GE(took, 300ms);
  // The upper bound is loose for slow machines; the lower one shows that the limit was really
  // waited for.
  EXPECT_LT(took, 10s);
}

TEST_F(WebSocketTransportTest, DeclinedUpgradeAndBadUrls) {
  fakes::Server server;  // no script: the upgrade is answered 404
  Result t = connect(server.ws_url("/sync"));
  ASSERT_FALSE(t);
  EXPECT_TRUE(t.error().display().starts_with("connection failed: ")) << t.error().display();
  // The refusal has to come from the server's answer; running into the 5 s limit would also start
  // with "connection failed: ".
  EXPECT_NE(t.error().display(), "connection failed: connect timeout");

  // A scheme other than WebSocket's is refused with its own text, which repeats the URL.
  Result bad = connect("https://127.0.0.1/sync");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().display(), "connection failed: invalid WebSocket URL: https://127.0.0.1/sync");
}

TEST_F(WebSocketTransportTest, CredentialsInTheUrlAreNeitherUsedNorLogged) {
  log::ScopedCapture logs;
  // Goes through connect_websocket, which writes the log line checked below. The user and password
  // are gone from both the error and the log, while the error, unlike the log, also drops the
  // query.
  Result t = run(connect_websocket("ws://user:secret@127.0.0.1:9/sync?r=wsonly", 1s, core::real_time()));
  ASSERT_FALSE(t);
  EXPECT_EQ(t.error().display(), "connection failed: invalid WebSocket URL: ws://127.0.0.1:9/sync");
  EXPECT_EQ(logs.count("Connecting WebSocket to ws://127.0.0.1:9/sync"), 1u);
}

TEST_F(WebSocketTransportTest, PingIsReportedThroughTheControlCallback) {
  fakes::Server server;
  server.ws_script("/sync", {.steps = {}, .on_message = sync_endpoint(0s)});
  Result t = connect(server.ws_url("/sync"));
  ASSERT_TRUE(t) << t.error().display();
  // The client may finish its handshake before the server counts the connection as serving, so the
  // push waits for that.
  ASSERT_TRUE(server.wait_for_ws_serving("/sync", 1, 10s));
  server.ws_push("/sync", fakes::ws::Ping{"p"});
  // The cast is to a reference, so a transport of another type throws std::bad_cast instead of
  // giving a null pointer.
  auto& ws = dynamic_cast<MessageTransport&>(**t);
  WsIncoming in = run(ws.receive(core::real_time(), core::real_time().steady_now() + 10s));
  EXPECT_EQ(in.kind, WsIncoming::Kind::ping);
  EXPECT_EQ(in.data, "p");
  // Beast answered it by itself.
  ASSERT_TRUE(server.wait_for_ws_events(1, 10s));
  bool pong = false;
  // The event waited for above may be of another kind, so the list is searched again for up to 100
  // times 10 ms, about one second.
  for (int i = 0; i < 100 && !pong; ++i) {
    for (const fakes::WsEvent& e : server.ws_events()) pong = pong || e.kind == fakes::WsEvent::Kind::pong;
    if (!pong) std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(pong);
}

TEST_F(WebSocketTransportTest, StreamDroppedDuringARoundFailsTheOutstandingProbes) {
  fakes::Server server;
  // The server reads one message and then drops the stream, with no close handshake, while the
  // round still has probes outstanding.
  server.ws_script("/sync", {.steps = {fakes::ws::Receive{1}, fakes::ws::Drop{}}, .on_message = {}});
  Result t = connect(server.ws_url("/sync"));
  ASSERT_TRUE(t) << t.error().display();
  const auto start = std::chrono::steady_clock::now();
  // Far shorter than the probes' own time-out: the drop ends them.
  ProbeRound round = run(probe_round(**t, 2, 30s, core::real_time()));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
  EXPECT_TRUE(round.samples.empty());
  EXPECT_EQ(round.failed, 2u);
  // Both probes count as failed and none as timed out: a lost stream is told apart from a reply
  // that did not come in time.
  EXPECT_EQ(round.timed_out, 0u);
}

TEST_F(WebSocketTransportTest, ReleaseSendsNoCloseFrame) {
  fakes::Server server;
  server.ws_script("/sync", {.steps = {}, .on_message = sync_endpoint(0s)});
  Result t = connect(server.ws_url("/sync"));
  ASSERT_TRUE(t) << t.error().display();
  ASSERT_TRUE(server.wait_for_ws_serving("/sync", 1, 10s));
  // Destroys the transport, but its close is merely queued; `io` has to run afterwards or the
  // server would never see the connection end.
  t->reset();
  io.restart();
  io.run_for(200ms);  // the close runs on the stream's strand
  // Polls for up to 200 times 10 ms, about two seconds, for the server to notice.
  for (int i = 0; i < 200 && server.ws_serving("/sync") != 0; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(server.ws_serving("/sync"), 0u);
  for (const fakes::WsEvent& e : server.ws_events()) EXPECT_NE(e.kind, fakes::WsEvent::Kind::close);
}

// The whole chain on loopback with the production connect functions: the
// first endpoint's WebTransport is unavailable and its WebSocket fallback is
// refused, so the second endpoint starts at once and wins; each URL carries
// the labels and the reason.
TEST_F(WebSocketTransportTest, RaceOverLoopbackWithTheDefaultConnectors) {
  log::ScopedCapture logs;
  fakes::Server server;
  server.script("GET", "/refused", {.status = 404});
  server.ws_script("/sync", {.steps = {}, .on_message = sync_endpoint(1s)});
  // Nothing is expected to listen on port 9, so the WebTransport attempt fails, and the 404 on
  // /refused then fails the fallback.
  EnvelopeEndpoint a{"a", "https://127.0.0.1:9/wt", server.ws_url("/refused"), 10, 0};
  // No WebTransport URL, so this endpoint goes straight to WebSocket and its URL carries "wsonly"
  // rather than "wtfail".
  EnvelopeEndpoint b{"b", std::nullopt, server.ws_url("/sync"), 10, 1};
  RaceSettings settings;
  settings.labels = ClientLabels{"linux", "eth"};
  // Far beyond what the refused WebTransport attempt takes, even where its
  // first set-up (the TLS roots, under a sanitizer, on a loaded machine)
  // takes seconds: it must count as a failure, not a slow start, and the
  // second endpoint must start because the first failed, not by the stagger.
  settings.wt_slow_threshold = std::chrono::seconds(20);
  settings.stagger = std::chrono::seconds(30);
  auto win = run(race_endpoints({a, b}, settings, default_connectors(core::real_time()), core::real_time()));
  ASSERT_TRUE(win) << win.error().display();
  EXPECT_EQ(win->index, 1u);
  EXPECT_EQ(win->connected.path, ConnectPath::ws_only_endpoint);
  EXPECT_EQ(win->connected.kind, TransportKind::WebSocket);

  std::optional<fakes::Request> upgrade;
  // Requests for /refused are recorded as well, so the upgrade is picked by its path.
  for (const fakes::Request& r : server.requests()) {
    if (r.path == "/sync") upgrade = r;
  }
  ASSERT_TRUE(upgrade);
  EXPECT_EQ(upgrade->query, "r=wsonly&c=linux&n=eth");
  EXPECT_EQ(logs.count("Connecting WebSocket to " + server.ws_url("/refused") + "?r=wtfail&c=linux&n=eth"), 1u);
  EXPECT_EQ(logs.count("Connecting WebSocket to " + server.ws_url("/sync") + "?r=wsonly&c=linux&n=eth"), 1u);
  // One line for two attempts: the refused fallback must not be logged as connected.
  EXPECT_EQ(logs.count("WebSocket connected"), 1u);

  // The winner hands over its transport still open, and a round on it proves that the race did not
  // close it with the losers.
  ProbeRound round = run(probe_round(*win->connected.transport, 2, 2s, core::real_time()));
  ASSERT_EQ(round.samples.size(), 2u);
  expect_offset_near(round.samples[0], 1e9);
}

}  // namespace
}  // namespace lw::timesync
