// WebSocket behaviour of the fake, seen from the connector's WebSocket client.
#include "lw/fakes/server.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

#include "lw/fakes/certs.hpp"
#include "ws_client.hpp"

namespace lw::fakes {
namespace {

using namespace lw::fakes::testing;

// Copies out the events of one kind and keeps their recorded order, so a test can count and index
// that kind while others, such as the client's texts, are mixed in between.
std::vector<WsEvent> events_of(const Server& server, WsEvent::Kind kind) {
  std::vector<WsEvent> out;
  for (auto& event : server.ws_events())
    if (event.kind == kind) out.push_back(event);
  return out;
}

TEST(WsFake, EchoesTextAndBinaryAndRecordsThem) {
  Server server;
  server.ws_script("/echo", {.on_message = ws_echo()});
  // The script is found by path alone: the query does not stop "/echo" from matching. It is left
  // out of the recorded path and read back through query_param below.
  WsClient client(server.port(), "/echo?session=7");
  ASSERT_FALSE(client.handshake_error()) << client.handshake_error()->text;

  ASSERT_TRUE(client.send(false, "hello"));
  WsReceived text = client.read();
  ASSERT_EQ(text.kind, WsReceived::Kind::message) << text.data;
  EXPECT_FALSE(text.binary);
  EXPECT_EQ(text.data, "hello");

  // The explicit length keeps the leading zero byte, which would otherwise end the string at once.
  // 0xff is never valid in UTF-8, so these bytes also need a binary message.
  const std::string bytes("\x00\x01\xff", 3);
  ASSERT_TRUE(client.send(true, bytes));
  WsReceived binary = client.read();
  EXPECT_TRUE(binary.binary);
  EXPECT_EQ(binary.data, bytes);

  // No wait is needed: both echoes have been read, so the server has already taken in both
  // messages.
  std::vector<WsEvent> events = server.ws_events();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].kind, WsEvent::Kind::text);
  EXPECT_EQ(events[0].data, "hello");
  EXPECT_EQ(events[0].path, "/echo");
  EXPECT_EQ(events[1].kind, WsEvent::Kind::binary);
  EXPECT_EQ(events[1].data, bytes);
  EXPECT_EQ(events[0].connection, events[1].connection);

  // The upgrade request is recorded like any request.
  ASSERT_EQ(server.request_count(), 1u);
  Request upgrade = server.requests()[0];
  EXPECT_EQ(upgrade.path, "/echo");
  EXPECT_EQ(upgrade.query_param("session"), "7");
  EXPECT_EQ(upgrade.header("upgrade"), "websocket");
  // The shared connection number ties the HTTP upgrade to the messages that followed it.
  EXPECT_EQ(upgrade.connection, events[0].connection);
}

TEST(WsFake, StepsRunInOrderThenCloseWithTheirCode) {
  Server server;
  // Steps run one after another, and Receive holds back the rest until a client message arrives.
  server.ws_script("/s", {.steps = {ws::Text{"welcome"}, ws::Receive{}, ws::Binary{"\x01\x02"},
                                    ws::Close{4001, "done"}}});
  WsClient client(server.port(), "/s");
  ASSERT_FALSE(client.handshake_error());
  WsReceived welcome = client.read();
  EXPECT_EQ(welcome.data, "welcome");
  EXPECT_FALSE(welcome.binary);
  // The binary step waits for the client's message.
  ASSERT_TRUE(client.send(false, "hi"));
  WsReceived binary = client.read();
  EXPECT_TRUE(binary.binary);
  EXPECT_EQ(binary.data, "\x01\x02");
  WsReceived end = client.read();
  EXPECT_EQ(end.kind, WsReceived::Kind::closed);
  EXPECT_EQ(end.close_code, 4001);
  ASSERT_FALSE(client.controls().empty());
  // The control log also carries the reason text, which the checks on the read result do not
  // cover.
  EXPECT_EQ(client.controls().back(), (net::WebSocketEvent{net::WebSocketEvent::Kind::close, "done", 4001}));

  // The client's answer to the close may still be on its way when read returns, so wait for both
  // events: the text "hi" and that close.
  ASSERT_TRUE(server.wait_for_ws_events(2, 5s));
  EXPECT_EQ(server.ws_events()[0].data, "hi");
  std::vector<WsEvent> closes = events_of(server, WsEvent::Kind::close);
  ASSERT_EQ(closes.size(), 1u);  // the client's answer to the close
  EXPECT_EQ(closes[0].close_code, 4001);
}

TEST(WsFake, HandlerAnswersBinaryProbesOnly) {
  Server server;
  // The returned list is what gets sent, in order. An empty list sends nothing; "abc" gives a
  // binary "cba" and then a text "len=3".
  server.ws_script("/probe", {.on_message = [](const WsMessage& m) {
                                if (!m.binary) return std::vector<WsMessage>{};
                                return std::vector<WsMessage>{{true, std::string(m.data.rbegin(), m.data.rend())},
                                                              {false, "len=" + std::to_string(m.data.size())}};
                              }});
  WsClient client(server.port(), "/probe");
  ASSERT_TRUE(client.send(false, "not a probe"));
  ASSERT_TRUE(client.send(true, "abc"));
  WsReceived reply = client.read();  // the text got no answer: the probe's reply comes first
  EXPECT_TRUE(reply.binary);
  EXPECT_EQ(reply.data, "cba");
  EXPECT_EQ(client.read().data, "len=3");
  // Both incoming messages are recorded, the unanswered one included; the handler's two replies
  // are not.
  EXPECT_EQ(server.ws_events().size(), 2u);
}

// How a connection ends, as the client sees it.
struct EndCase {
  const char* name;
  WsStep step;
  // Limits the read that waits for the end. The stall row is meant to run into it, so it uses 200
  // ms where the others allow 5 s.
  std::chrono::milliseconds client_timeout;
  WsReceived::Kind want_kind;
  std::uint16_t want_code;  // close code the client received (0: none)
};
// Lets GoogleTest print the row's name in a failure; it must share EndCase's namespace to be
// found.
void PrintTo(const EndCase& c, std::ostream* os) { *os << c.name; }

class WsEndTest : public ::testing::TestWithParam<EndCase> {};

TEST_P(WsEndTest, ClientSeesTheEnd) {
  const EndCase& c = GetParam();
  Server server;
  // The text in front proves the connection was being served, so the next read shows the effect of
  // the row's step alone.
  server.ws_script("/end", {.steps = {ws::Text{"first"}, c.step}});
  WsClient client(server.port(), "/end");
  ASSERT_FALSE(client.handshake_error());
  EXPECT_EQ(client.read().data, "first");
  WsReceived end = client.read(c.client_timeout);
  EXPECT_EQ(end.kind, c.want_kind) << end.data;
  EXPECT_EQ(end.close_code, c.want_code);
}

// A close without arguments arrives as 1000. The two rows without a close frame differ in kind: a
// drop ends the connection, while a stall leaves it open until the client gives up.
INSTANTIATE_TEST_SUITE_P(
    WsFake, WsEndTest,
    ::testing::Values(EndCase{"NormalClose", ws::Close{}, 5s, WsReceived::Kind::closed, 1000},
                      EndCase{"GoingAway", ws::Close{1001}, 5s, WsReceived::Kind::closed, 1001},
                      EndCase{"ApplicationCode", ws::Close{4999, "x"}, 5s, WsReceived::Kind::closed, 4999},
                      // No close frame: the TCP connection just ends.
                      EndCase{"Drop", ws::Drop{}, 5s, WsReceived::Kind::ended, 0},
                      EndCase{"StallForever", ws::Stall{}, 200ms, WsReceived::Kind::timeout, 0}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(WsFake, ServerPingIsAnsweredByTheClientAndRecorded) {
  Server server;
  server.ws_script("/ping", {.steps = {ws::Ping{"p1"}, ws::Receive{}, ws::Text{"after"}}});
  WsClient client(server.port(), "/ping");
  ASSERT_TRUE(client.send(false, "m"));
  // read returns data messages only; the ping that came before this text goes to controls().
  EXPECT_EQ(client.read().data, "after");
  ASSERT_EQ(client.controls().size(), 1u);
  EXPECT_EQ(client.controls()[0], (net::WebSocketEvent{net::WebSocketEvent::Kind::ping, "p1", 0}));
  // The client sent its text before reading, so the pong can reach the server after that text was
  // handled. Wait for both, then pick the pong by kind rather than by position.
  ASSERT_TRUE(server.wait_for_ws_events(2, 5s));
  std::vector<WsEvent> pongs = events_of(server, WsEvent::Kind::pong);
  ASSERT_EQ(pongs.size(), 1u);
  EXPECT_EQ(pongs[0].data, "p1");
}

TEST(WsFake, StallLeavesTheClientsPingUnansweredUntilItEnds) {
  Server server;
  server.ws_script("/stall", {.steps = {ws::Stall{150ms}, ws::Receive{}, ws::Text{"awake"}}});
  // The stall starts on the server once the upgrade is done, so the clock
  // must start before the client connects.
  auto started = std::chrono::steady_clock::now();
  WsClient client(server.port(), "/stall");
  // Both frames are sent without waiting for the server to wake. It handles them in order
  // afterwards, so the ping is answered before the text releases "awake".
  ASSERT_TRUE(client.ping("c1"));
  ASSERT_TRUE(client.send(false, "m"));
  WsReceived awake = client.read();
  EXPECT_EQ(awake.data, "awake");
  // Only a lower bound is checked: a slow machine can lengthen the wait but never shorten it.
  EXPECT_GE(std::chrono::steady_clock::now() - started, 150ms);
  ASSERT_EQ(client.controls().size(), 1u);
  EXPECT_EQ(client.controls()[0], (net::WebSocketEvent{net::WebSocketEvent::Kind::pong, "c1", 0}));
  // The ping was sent ahead of the text that led to "awake", so it is already recorded here.
  std::vector<WsEvent> pings = events_of(server, WsEvent::Kind::ping);
  ASSERT_EQ(pings.size(), 1u);
  EXPECT_EQ(pings[0].data, "c1");
}

TEST(WsFake, PushReachesEveryServingConnectionOfThePath) {
  // Each path gets one script, and "/feed" has two clients: repeating the last script lets the
  // second one connect.
  Server server({.when_empty = WhenEmpty::repeat_last});
  // A script with no steps and no handler keeps the connection open, ready for pushes.
  server.ws_script("/feed", {});
  server.ws_script("/other", {});
  WsClient a(server.port(), "/feed");
  WsClient b(server.port(), "/feed");
  WsClient other(server.port(), "/other");
  // A client's constructor returning does not prove that the server is already serving that
  // connection. Without this wait a push could come too early for one of them.
  ASSERT_TRUE(server.wait_for_ws_serving("/feed", 2, 5s));
  ASSERT_TRUE(server.wait_for_ws_serving("/other", 1, 5s));

  server.ws_push("/feed", ws::Text{"news"});
  // Pushes to a path keep their order, so each client reads the text before the close.
  server.ws_push("/feed", ws::Close{1012});
  for (WsClient* client : {&a, &b}) {
    EXPECT_EQ(client->read().data, "news");
    WsReceived end = client->read();
    EXPECT_EQ(end.kind, WsReceived::Kind::closed);
    EXPECT_EQ(end.close_code, 1012);
  }
  server.ws_push("/other", ws::Binary{"b"});
  // The first thing this client reads is "b", so neither push to "/feed" reached it, and the close
  // there left it open.
  WsReceived got = other.read();
  EXPECT_TRUE(got.binary);
  EXPECT_EQ(got.data, "b");
  server.ws_push("/other", ws::Drop{});
  EXPECT_EQ(other.read().kind, WsReceived::Kind::ended);
}

TEST(WsFake, ServingCountFollowsConnections) {
  Server server;
  server.ws_script("/n", {});
  // Queuing a script does not count as serving; only a connection does.
  EXPECT_EQ(server.ws_serving("/n"), 0u);
  {
    WsClient client(server.port(), "/n");
    ASSERT_TRUE(server.wait_for_ws_serving("/n", 1, 5s));
    EXPECT_EQ(server.ws_serving("/n"), 1u);
    ASSERT_TRUE(client.close(4002));
  }
  ASSERT_TRUE(server.wait_for_ws_events(1, 5s));
  WsEvent close = server.ws_events()[0];
  EXPECT_EQ(close.kind, WsEvent::Kind::close);
  EXPECT_EQ(close.close_code, 4002);
  // The connection leaves the serving set once the close completes.
  auto deadline = std::chrono::steady_clock::now() + 5s;
  // The time limit turns a connection that never leaves into a failed check below instead of a
  // hanging test.
  while (server.ws_serving("/n") != 0 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(5ms);
  EXPECT_EQ(server.ws_serving("/n"), 0u);
}

TEST(WsFake, EachConnectionTakesTheNextScriptThenUpgradesAreRefused) {
  Server server;
  // Two scripts wait on one path. The first connection takes the drop, the second the echo, and
  // the third finds the queue empty.
  server.ws_script("/q", {.steps = {ws::Drop{}}});
  server.ws_script("/q", {.on_message = ws_echo()});

  WsClient dropped(server.port(), "/q");
  // The steps run after the upgrade, so even a script that only drops must let the handshake
  // succeed.
  ASSERT_FALSE(dropped.handshake_error());
  EXPECT_EQ(dropped.read().kind, WsReceived::Kind::ended);

  WsClient echoed(server.port(), "/q");
  ASSERT_TRUE(echoed.send(false, "x"));
  EXPECT_EQ(echoed.read().data, "x");

  WsClient refused(server.port(), "/q");
  ASSERT_TRUE(refused.handshake_error());
  EXPECT_EQ(refused.handshake_error()->kind, net::WebSocketError::Kind::declined);
  // The refusal is a plain HTTP answer to the upgrade, so its status is available and no WebSocket
  // was opened.
  EXPECT_EQ(refused.handshake_error()->http_status, 404u);
}

TEST(WsFake, ThePathsOwnPolicyRepeatsItsLastScript) {
  Server server;  // the server-wide policy refuses once the queue is empty
  server.ws_script("/r", {.on_message = ws_echo()});
  // The policy is set by method and path, and a WebSocket upgrade is a GET request.
  server.when_empty("GET", "/r", WhenEmpty::repeat_last);
  // Each pass opens a new connection. The first uses up the only script, so the second can succeed
  // only by repeating it.
  for (const char* text : {"first", "second"}) {
    WsClient client(server.port(), "/r");
    ASSERT_FALSE(client.handshake_error()) << text;
    ASSERT_TRUE(client.send(false, text));
    EXPECT_EQ(client.read().data, text);
  }
  server.ws_script("/s", {.on_message = ws_echo()});
  WsClient first(server.port(), "/s");
  ASSERT_FALSE(first.handshake_error());
  WsClient refused(server.port(), "/s");
  ASSERT_TRUE(refused.handshake_error()) << "other paths keep the server's policy";
  EXPECT_EQ(refused.handshake_error()->kind, net::WebSocketError::Kind::declined);
}

TEST(WsFake, UpgradeWithoutScriptIsAnsweredByTheHttpRoute) {
  Server server;
  // With no WebSocket script on this path, the HTTP script answers the upgrade, and its status and
  // headers reach the client in the handshake error.
  server.script("GET", "/ws", {.status = 401, .headers = {{"WWW-Authenticate", "Bearer"}}});
  WsClient client(server.port(), "/ws");
  ASSERT_TRUE(client.handshake_error());
  EXPECT_EQ(client.handshake_error()->kind, net::WebSocketError::Kind::declined);
  EXPECT_EQ(client.handshake_error()->http_status, 401u);
  const auto& headers = client.handshake_error()->headers;
  // The pair is compared exactly, so the header name must also keep its upper and lower case.
  EXPECT_NE(std::find(headers.begin(), headers.end(), std::pair<std::string, std::string>{"WWW-Authenticate", "Bearer"}),
            headers.end());
}

TEST(WsFake, WssEchoWithTheTestCa) {
  Server server({.tls = Tls::trusted});
  server.ws_script("/secure", {.on_message = ws_echo()});
  WsClient client(server.port(), "/secure", WsTls{test_ca_file()});
  ASSERT_FALSE(client.handshake_error()) << client.handshake_error()->text;
  ASSERT_TRUE(client.send(false, "over wss"));
  EXPECT_EQ(client.read().data, "over wss");
  EXPECT_TRUE(server.requests().at(0).tls);

  WsClient distrustful(server.port(), "/secure", WsTls{untrusted_ca_file()});
  EXPECT_TRUE(distrustful.handshake_error());
}

TEST(WsFake, StopEndsOpenConnections) {
  // Held by pointer so that the server can be destroyed while the client is still alive.
  auto server = std::make_unique<Server>();
  server->ws_script("/live", {});
  WsClient client(server->port(), "/live");
  // The server must be serving the connection before it stops, or the test would catch a half-made
  // one.
  ASSERT_TRUE(server->wait_for_ws_serving("/live", 1, 5s));
  server.reset();
  WsReceived end = client.read(5s);
  // The stop looks like a drop to the client: the connection ends with no close frame, so the kind
  // is ended, not closed.
  EXPECT_EQ(end.kind, WsReceived::Kind::ended) << end.data;
}

}  // namespace
}  // namespace lw::fakes
