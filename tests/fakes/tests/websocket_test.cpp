// WebSocket behaviour of the fake, seen from a plain Beast client.
#include "lw/fakes/server.hpp"

#include <gtest/gtest.h>

#include "client.hpp"
#include "lw/fakes/certs.hpp"

namespace lw::fakes {
namespace {

using namespace lw::fakes::testing;

std::vector<WsEvent> events_of(const Server& server, WsEvent::Kind kind) {
  std::vector<WsEvent> out;
  for (auto& event : server.ws_events())
    if (event.kind == kind) out.push_back(event);
  return out;
}

TEST(WsFake, EchoesTextAndBinaryAndRecordsThem) {
  Server server;
  server.ws_script("/echo", {.on_message = ws_echo()});
  WsClient client(server.port(), "/echo?session=7");
  ASSERT_FALSE(client.handshake_error()) << client.handshake_error().message();

  ASSERT_FALSE(client.send(false, "hello"));
  WsReceived text = client.read();
  ASSERT_FALSE(text.error) << text.error.message();
  EXPECT_FALSE(text.binary);
  EXPECT_EQ(text.data, "hello");

  const std::string bytes("\x00\x01\xff", 3);
  ASSERT_FALSE(client.send(true, bytes));
  WsReceived binary = client.read();
  EXPECT_TRUE(binary.binary);
  EXPECT_EQ(binary.data, bytes);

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
  EXPECT_EQ(upgrade.connection, events[0].connection);
}

TEST(WsFake, StepsRunInOrderThenCloseWithTheirCode) {
  Server server;
  server.ws_script("/s", {.steps = {ws::Text{"welcome"}, ws::Receive{}, ws::Binary{"\x01\x02"},
                                    ws::Close{4001, "done"}}});
  WsClient client(server.port(), "/s");
  ASSERT_FALSE(client.handshake_error());
  WsReceived welcome = client.read();
  EXPECT_EQ(welcome.data, "welcome");
  EXPECT_FALSE(welcome.binary);
  // The binary step waits for the client's message.
  ASSERT_FALSE(client.send(false, "hi"));
  WsReceived binary = client.read();
  EXPECT_TRUE(binary.binary);
  EXPECT_EQ(binary.data, "\x01\x02");
  WsReceived end = client.read();
  EXPECT_EQ(end.error, websocket::error::closed);
  EXPECT_EQ(client.reason().code, 4001);
  EXPECT_EQ(std::string(client.reason().reason.c_str()), "done");

  ASSERT_TRUE(server.wait_for_ws_events(2, 5s));
  EXPECT_EQ(server.ws_events()[0].data, "hi");
  std::vector<WsEvent> closes = events_of(server, WsEvent::Kind::close);
  ASSERT_EQ(closes.size(), 1u);  // the client's answer to the close
  EXPECT_EQ(closes[0].close_code, 4001);
}

TEST(WsFake, HandlerAnswersBinaryProbesOnly) {
  Server server;
  server.ws_script("/probe", {.on_message = [](const WsMessage& m) {
                                if (!m.binary) return std::vector<WsMessage>{};
                                return std::vector<WsMessage>{{true, std::string(m.data.rbegin(), m.data.rend())},
                                                              {false, "len=" + std::to_string(m.data.size())}};
                              }});
  WsClient client(server.port(), "/probe");
  ASSERT_FALSE(client.send(false, "not a probe"));
  ASSERT_FALSE(client.send(true, "abc"));
  WsReceived reply = client.read();  // the text got no answer: the probe's reply comes first
  EXPECT_TRUE(reply.binary);
  EXPECT_EQ(reply.data, "cba");
  EXPECT_EQ(client.read().data, "len=3");
  EXPECT_EQ(server.ws_events().size(), 2u);
}

// How a connection ends, as the client sees it.
struct EndCase {
  const char* name;
  WsStep step;
  std::chrono::milliseconds client_timeout;
  error_code want_error;
  std::uint16_t want_code;  // close code the client received (0: none)
};
void PrintTo(const EndCase& c, std::ostream* os) { *os << c.name; }

class WsEndTest : public ::testing::TestWithParam<EndCase> {};

TEST_P(WsEndTest, ClientSeesTheEnd) {
  const EndCase& c = GetParam();
  Server server;
  server.ws_script("/end", {.steps = {ws::Text{"first"}, c.step}});
  WsClient client(server.port(), "/end");
  ASSERT_FALSE(client.handshake_error());
  EXPECT_EQ(client.read().data, "first");
  WsReceived end = client.read(c.client_timeout);
  EXPECT_EQ(end.error, c.want_error) << end.error.message();
  EXPECT_EQ(client.reason().code, c.want_code);
}

INSTANTIATE_TEST_SUITE_P(
    WsFake, WsEndTest,
    ::testing::Values(EndCase{"NormalClose", ws::Close{}, 5s, websocket::error::closed, 1000},
                      EndCase{"GoingAway", ws::Close{1001}, 5s, websocket::error::closed, 1001},
                      EndCase{"ApplicationCode", ws::Close{4999, "x"}, 5s, websocket::error::closed, 4999},
                      // No close frame: the TCP connection just ends.
                      EndCase{"Drop", ws::Drop{}, 5s, asio::error::eof, 0},
                      EndCase{"StallForever", ws::Stall{}, 200ms, beast::error::timeout, 0}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(WsFake, ServerPingIsAnsweredByTheClientAndRecorded) {
  Server server;
  server.ws_script("/ping", {.steps = {ws::Ping{"p1"}, ws::Receive{}, ws::Text{"after"}}});
  WsClient client(server.port(), "/ping");
  ASSERT_FALSE(client.send(false, "m"));
  EXPECT_EQ(client.read().data, "after");
  ASSERT_EQ(client.controls().size(), 1u);
  EXPECT_EQ(client.controls()[0].kind, websocket::frame_type::ping);
  EXPECT_EQ(client.controls()[0].payload, "p1");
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
  ASSERT_FALSE(client.ping("c1"));
  ASSERT_FALSE(client.send(false, "m"));
  WsReceived awake = client.read();
  EXPECT_EQ(awake.data, "awake");
  EXPECT_GE(std::chrono::steady_clock::now() - started, 150ms);
  ASSERT_EQ(client.controls().size(), 1u);
  EXPECT_EQ(client.controls()[0].kind, websocket::frame_type::pong);
  EXPECT_EQ(client.controls()[0].payload, "c1");
  std::vector<WsEvent> pings = events_of(server, WsEvent::Kind::ping);
  ASSERT_EQ(pings.size(), 1u);
  EXPECT_EQ(pings[0].data, "c1");
}

TEST(WsFake, PushReachesEveryServingConnectionOfThePath) {
  Server server({.when_empty = WhenEmpty::repeat_last});
  server.ws_script("/feed", {});
  server.ws_script("/other", {});
  WsClient a(server.port(), "/feed");
  WsClient b(server.port(), "/feed");
  WsClient other(server.port(), "/other");
  ASSERT_TRUE(server.wait_for_ws_serving("/feed", 2, 5s));
  ASSERT_TRUE(server.wait_for_ws_serving("/other", 1, 5s));

  server.ws_push("/feed", ws::Text{"news"});
  server.ws_push("/feed", ws::Close{1012});
  for (WsClient* client : {&a, &b}) {
    EXPECT_EQ(client->read().data, "news");
    EXPECT_EQ(client->read().error, websocket::error::closed);
    EXPECT_EQ(client->reason().code, 1012);
  }
  server.ws_push("/other", ws::Binary{"b"});
  WsReceived got = other.read();
  EXPECT_TRUE(got.binary);
  EXPECT_EQ(got.data, "b");
  server.ws_push("/other", ws::Drop{});
  EXPECT_EQ(other.read().error, asio::error::eof);
}

TEST(WsFake, ServingCountFollowsConnections) {
  Server server;
  server.ws_script("/n", {});
  EXPECT_EQ(server.ws_serving("/n"), 0u);
  {
    WsClient client(server.port(), "/n");
    ASSERT_TRUE(server.wait_for_ws_serving("/n", 1, 5s));
    EXPECT_EQ(server.ws_serving("/n"), 1u);
    ASSERT_FALSE(client.close(4002));
  }
  ASSERT_TRUE(server.wait_for_ws_events(1, 5s));
  WsEvent close = server.ws_events()[0];
  EXPECT_EQ(close.kind, WsEvent::Kind::close);
  EXPECT_EQ(close.close_code, 4002);
  // The connection leaves the serving set once the close completes.
  auto deadline = std::chrono::steady_clock::now() + 5s;
  while (server.ws_serving("/n") != 0 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(5ms);
  EXPECT_EQ(server.ws_serving("/n"), 0u);
}

TEST(WsFake, EachConnectionTakesTheNextScriptThenUpgradesAreRefused) {
  Server server;
  server.ws_script("/q", {.steps = {ws::Drop{}}});
  server.ws_script("/q", {.on_message = ws_echo()});

  WsClient dropped(server.port(), "/q");
  ASSERT_FALSE(dropped.handshake_error());
  EXPECT_EQ(dropped.read().error, asio::error::eof);

  WsClient echoed(server.port(), "/q");
  ASSERT_FALSE(echoed.send(false, "x"));
  EXPECT_EQ(echoed.read().data, "x");

  WsClient refused(server.port(), "/q");
  EXPECT_EQ(refused.handshake_error(), websocket::error::upgrade_declined);
  EXPECT_EQ(refused.handshake_response().result_int(), 404u);
}

TEST(WsFake, ThePathsOwnPolicyRepeatsItsLastScript) {
  Server server;  // the server-wide policy refuses once the queue is empty
  server.ws_script("/r", {.on_message = ws_echo()});
  server.when_empty("GET", "/r", WhenEmpty::repeat_last);
  for (const char* text : {"first", "second"}) {
    WsClient client(server.port(), "/r");
    ASSERT_FALSE(client.handshake_error()) << text;
    ASSERT_FALSE(client.send(false, text));
    EXPECT_EQ(client.read().data, text);
  }
  server.ws_script("/s", {.on_message = ws_echo()});
  WsClient first(server.port(), "/s");
  ASSERT_FALSE(first.handshake_error());
  WsClient refused(server.port(), "/s");
  EXPECT_EQ(refused.handshake_error(), websocket::error::upgrade_declined) << "other paths keep the server's policy";
}

TEST(WsFake, UpgradeWithoutScriptIsAnsweredByTheHttpRoute) {
  Server server;
  server.script("GET", "/ws", {.status = 401, .headers = {{"WWW-Authenticate", "Bearer"}}});
  WsClient client(server.port(), "/ws");
  EXPECT_EQ(client.handshake_error(), websocket::error::upgrade_declined);
  EXPECT_EQ(client.handshake_response().result_int(), 401u);
  EXPECT_EQ(client.handshake_response()["WWW-Authenticate"], "Bearer");
}

TEST(WsFake, WssEchoWithTheTestCa) {
  Server server({.tls = Tls::trusted});
  server.ws_script("/secure", {.on_message = ws_echo()});
  WsClient client(server.port(), "/secure", TlsClient{test_ca_file()});
  ASSERT_FALSE(client.handshake_error()) << client.handshake_error().message();
  ASSERT_FALSE(client.send(false, "over wss"));
  EXPECT_EQ(client.read().data, "over wss");
  EXPECT_TRUE(server.requests().at(0).tls);

  WsClient distrustful(server.port(), "/secure", TlsClient{untrusted_ca_file()});
  EXPECT_TRUE(distrustful.handshake_error());
}

TEST(WsFake, StopEndsOpenConnections) {
  auto server = std::make_unique<Server>();
  server->ws_script("/live", {});
  WsClient client(server->port(), "/live");
  ASSERT_TRUE(server->wait_for_ws_serving("/live", 1, 5s));
  server.reset();
  WsReceived end = client.read(5s);
  EXPECT_TRUE(end.error);
  EXPECT_NE(end.error, beast::error::timeout);
}

}  // namespace
}  // namespace lw::fakes
