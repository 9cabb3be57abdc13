/*
 * Exercises the WebTransport transport against a QUIC fake on real loopback sockets and the real
 * clock: connecting, probe rounds under server faults, the loss of a session, certificate checks
 * and the fallback to WebSocket. Client and fake share the rig's io_context, so both move only
 * while a coroutine is being run on it, and the fake needs no thread of its own. Tables of server
 * options drive the fault cases, each paired with the counts or the state the client must report.
 * The race tests add a WebSocket server and check which path won and which reason the URL carried.
 */
#include "lw/timesync/transport/native_wt.hpp"

#include <gtest/gtest.h>

#include "lw/fakes/certs.hpp"
#include "lw/fakes/quic_webtransport_server.hpp"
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

// The WebTransport fake runs on the rig's io_context beside the transport.
class WebTransportTransportTest : public peers::TransportRig {
 protected:
  static WebTransportOptions trusting_test_ca() { return {test_ca_pem()}; }

  // Trusts the test CA in both modes, so `skip_cert_validation` is the one thing that differs
  // between two calls for the same URL.
  Result connect(const std::string& url, bool skip_cert_validation = false) {
    return run(open_webtransport(url, 5s, core::real_time(), skip_cert_validation, trusting_test_ca()));
  }
};

TEST_F(WebTransportTransportTest, LiveProbeRoundOverLoopback) {
  fakes::WebTransportServer server(io.get_executor(), {.clock_offset = 5s});
  Result t = connect(server.url("/sync?c=linux&n=eth"));
  ASSERT_TRUE(t) << t.error().display();
  EXPECT_EQ((*t)->kind(), TransportKind::WebTransport);
  ProbeRound round = run(probe_round(**t, 3, 2s, core::real_time()));
  peers::expect_live_round(round, 3, 5s, ServerTag{'w', 't', 'f'});
  EXPECT_EQ(server.probes(), 3u);
  // The path arrives with its query unchanged, and a single entry shows that one session was
  // opened.
  EXPECT_EQ(server.paths(), std::vector<std::string>{"/sync?c=linux&n=eth"});
}

struct KnobCase {
  std::string name;
  fakes::WebTransportServerOptions server;
  // What a round of three probes must give; in the table each probe ends up in exactly one of
  // these three counts.
  std::size_t samples;
  std::uint64_t failed;
  std::uint64_t timed_out;
  friend void PrintTo(const KnobCase& c, std::ostream* os) { *os << c.name; }
};

class WebTransportKnobTest : public WebTransportTransportTest, public testing::WithParamInterface<KnobCase> {};

TEST_P(WebTransportKnobTest, RoundCountsWhatTheServerDid) {
  fakes::WebTransportServer server(io.get_executor(), GetParam().server);
  Result t = connect(server.url("/sync"));
  ASSERT_TRUE(t) << t.error().display();
  // A reply slower than the round's limit counts as timed out: the limit
  // leaves a loaded machine room for a loopback round trip, and still ends
  // the dropped case within a second.
  ProbeRound round = run(probe_round(**t, 3, 1s, core::real_time()));
  EXPECT_EQ(round.samples.size(), GetParam().samples);
  EXPECT_EQ(round.failed, GetParam().failed);
  EXPECT_EQ(round.timed_out, GetParam().timed_out);
}

// Dropped replies leave all three probes to time out. Short replies arrive but cannot be used, so
// they fail at once. With duplicates the second copy is neither a sample nor a failure, and the
// round still counts 3, 0, 0.
INSTANTIATE_TEST_SUITE_P(Cases, WebTransportKnobTest,
                         testing::Values(KnobCase{"Drop", {.drop = true}, 0, 0, 3},
                                         KnobCase{"ShortReplies", {.short_replies = true}, 0, 3, 0},
                                         KnobCase{"Duplicates", {.duplicates = true}, 3, 0, 0}),
                         [](const auto& info) { return info.param.name; });

struct SessionEndCase {
  std::string name;
  fakes::WebTransportServerOptions server;
  friend void PrintTo(const SessionEndCase& c, std::ostream* os) { *os << c.name; }
};

class WebTransportSessionEndTest : public WebTransportTransportTest,
                                   public testing::WithParamInterface<SessionEndCase> {};

TEST_P(WebTransportSessionEndTest, ServerEndingTheSessionLosesTheTransport) {
  fakes::WebTransportServer server(io.get_executor(), GetParam().server);
  Result t = connect(server.url("/sync"));
  ASSERT_TRUE(t) << t.error().display();
  // An unchecked cast, valid because open_webtransport gives a transport that sends datagrams.
  auto& wt = static_cast<DatagramTransport&>(**t);
  // Kept in a named variable because the span passed below points into its bytes and does not own
  // them.
  const std::string probe = encode_probe(1);
  // This one probe is what makes the fake end the session, as both cases set their limit to 1.
  ASSERT_TRUE(wt.try_send_datagram({reinterpret_cast<const std::uint8_t*>(probe.data()), probe.size()}));
  DatagramTransport::Received got = run(wt.receive_datagram(core::real_time(), core::real_time().steady_now() + 5s));
  // The reply to the probe may arrive before the end of the session or be lost with it, so one
  // datagram is let through and the next receive must report the loss.
  if (got.status == DatagramTransport::Received::Status::datagram) {
    got = run(wt.receive_datagram(core::real_time(), core::real_time().steady_now() + 5s));
  }
  EXPECT_EQ(got.status, DatagramTransport::Received::Status::lost);
}

// One case ends the session in an orderly way with a capsule, the other cuts the request stream;
// the client must report the same `lost` for both.
INSTANTIATE_TEST_SUITE_P(Cases, WebTransportSessionEndTest,
                         testing::Values(SessionEndCase{"CloseCapsule", {.close_after = 1}},
                                         SessionEndCase{"RequestStreamReset", {.reset_after = 1}}),
                         [](const auto& info) { return info.param.name; });

TEST_F(WebTransportTransportTest, ConnectLogsAndReportsTheClientsError) {
  log::ScopedCapture logs;
  fakes::WebTransportServer ok(io.get_executor(), {});
  // Uses connect_webtransport, the layer that writes the log lines, where the other tests here
  // open the transport directly.
  auto good = run(connect_webtransport(ok.url("/sync?c=a&n=b"), 5000ms, false, core::real_time(), trusting_test_ca()));
  ASSERT_TRUE(good) << good.error().display();
  EXPECT_EQ(logs.count("Connecting WebTransport to " + ok.url("/sync?c=a&n=b")), 1u);
  EXPECT_EQ(logs.count("WebTransport connected"), 1u);

  // A second fake refuses the session with a status, which must show up in the error text.
  fakes::WebTransportServer refusing(io.get_executor(), {.status = 404});
  auto bad = run(connect_webtransport(refusing.url("/sync"), 5000ms, false, core::real_time(), trusting_test_ca()));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().display(), "connection failed: WebTransport session refused: status 404");
  // The capture spans both attempts, so a count that stays at 1 means the refused one logged no
  // success.
  EXPECT_EQ(logs.count("WebTransport connected"), 1u);
}

TEST_F(WebTransportTransportTest, SkippingCertificateValidationAcceptsAnUntrustedServer) {
  fakes::WebTransportServer server(io.get_executor(), {.quic = {.certificate = fakes::untrusted_server_files()}});
  // The refusal comes first to prove that this certificate really is rejected; without it, the
  // success below would say nothing about the flag.
  Result refused = connect(server.url("/sync"));
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().display().find("certificate verification failed"), std::string::npos)
      << refused.error().display();
  Result accepted = connect(server.url("/sync"), true);
  EXPECT_TRUE(accepted) << accepted.error().display();
}

// The race on real sockets with the production connectors: a WebTransport
// server that answers the session request late makes the race start the
// WebSocket ("wtslow"), which wins; a port where nothing listens fails the
// WebTransport attempt at once ("wtfail").
struct RacePathCase {
  std::string name;
  bool slow_server;  // else: nothing listens at the WebTransport port
  // The value expected after "r=" in the WebSocket URL, telling the server why the client fell
  // back.
  std::string reason;
  ConnectPath path;
  friend void PrintTo(const RacePathCase& c, std::ostream* os) { *os << c.name; }
};

class WebTransportRaceTest : public WebTransportTransportTest, public testing::WithParamInterface<RacePathCase> {};

TEST_P(WebTransportRaceTest, WebSocketTakesOver) {
  log::ScopedCapture logs;
  fakes::Server ws_server;
  ws_server.ws_script("/sync", {.steps = {}, .on_message = peers::sync_endpoint(1s)});
  // The answer comes after 3 s: later than the 1.5 s threshold that starts the WebSocket, yet
  // before the 5 s connect timeout. The WebTransport attempt is therefore slow and not failed when
  // the WebSocket is started.
  fakes::WebTransportServer wt_server(io.get_executor(), {.answer_delay = 3s});
  std::string wt_url = GetParam().slow_server ? wt_server.url("/wt") : "https://127.0.0.1:9/wt";
  EnvelopeEndpoint a{"a", wt_url, ws_server.ws_url("/sync"), 10, 0};
  RaceSettings settings;
  settings.labels = ClientLabels{"linux", "eth"};
  settings.connect_timeout = 5000ms;
  // Well below the slow server's answer, well above what a refused attempt
  // needs on a loaded machine.
  settings.wt_slow_threshold = 1500ms;
  WebSocketOptions ws_options{fakes::pem_text(fakes::test_ca_file())};
  // The WebTransport options carry the test CA, since otherwise the slow case would fail on the
  // certificate and take the "wtfail" path instead.
  auto connectors = default_connectors(core::real_time(), ws_options, trusting_test_ca());
  // With a single endpoint in the race, the winner can only be one of its two transports.
  auto win = run(race_endpoints({a}, settings, connectors, core::real_time()));
  ASSERT_TRUE(win) << win.error().display();
  EXPECT_EQ(win->connected.kind, TransportKind::WebSocket);
  EXPECT_EQ(win->connected.path, GetParam().path);
  EXPECT_EQ(logs.count("Connecting WebSocket to " + ws_server.ws_url("/sync") + "?r=" + GetParam().reason +
                       "&c=linux&n=eth"),
            1u);
}

// WebSocket wins both times, so the path and the reason are what tell the cases apart: still
// racing a pending WebTransport attempt, or started after one that failed.
INSTANTIATE_TEST_SUITE_P(
    Cases, WebTransportRaceTest,
    testing::Values(RacePathCase{"SlowSessionAnswer", true, "wtslow", ConnectPath::ws_won_race},
                    RacePathCase{"NothingListens", false, "wtfail", ConnectPath::ws_after_wt_failure}),
    [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace lw::timesync
