// The fake link service seen from plain clients: the exchange's scripted
// answers and the session's bearer check, plans, keepalive answers, recorded
// frames and injected messages.
#include "lw/fakes/link_service.hpp"

#include <gtest/gtest.h>

#include "client.hpp"
#include "ws_client.hpp"

namespace lw::fakes {
namespace {

using namespace lw::fakes::testing;

Fetched link_exchange(const LinkService& service, std::string device_token) {
  return fetch(service.server_port(), Call{.method = "POST",
                                           .target = "/device/authority-token",
                                           .headers = {{"Content-Type", "application/json"}},
                                           .body = R"({"device_token":")" + device_token + "\"}"});
}

TEST(LinkServiceFake, ExchangeAnswersInOrderThenRepeatsTheLast) {
  LinkService service;
  service.exchange({.token = "s-1", .expires_in = 600, .display_name = "Yard"});
  service.exchange({.kind = ExchangeAnswer::Kind::status, .status = 410});
  service.exchange({.kind = ExchangeAnswer::Kind::bad_body});
  service.exchange({.kind = ExchangeAnswer::Kind::status, .status = 500});

  Fetched bundle = link_exchange(service, "dev-a");
  EXPECT_EQ(bundle.status, 200u);
  EXPECT_EQ(bundle.body, R"({"token":"s-1","authority_url":")" + service.session_url() +
                             R"(","display_id":"d1","connector_id":"c1","display_name":"Yard","expires_in":600})");
  EXPECT_EQ(link_exchange(service, "dev-b").status, 410u);
  Fetched bad = link_exchange(service, "dev-c");
  EXPECT_EQ(bad.status, 200u);
  EXPECT_EQ(bad.body, "{\"token\":");
  EXPECT_EQ(link_exchange(service, "dev-d").status, 500u);
  EXPECT_EQ(link_exchange(service, "dev-e").status, 500u);
  EXPECT_EQ(service.exchange_calls(), 5u);
  EXPECT_EQ(service.exchanged_device_tokens(), (std::vector<std::string>{"dev-a", "dev-b", "dev-c", "dev-d", "dev-e"}));
}

TEST(LinkServiceFake, SessionChecksTheBearerAndFollowsItsPlans) {
  LinkService service;
  service.allow_token("t");
  const std::string path = service.session_path();
  WsClient stranger(service.server_port(), path, std::nullopt, {{"Authorization", "Bearer nope"}});
  ASSERT_TRUE(stranger.handshake_error());
  EXPECT_EQ(stranger.handshake_error()->http_status, 401u);

  service.refuse(403);
  service.refuse(500);
  for (unsigned status : {403u, 500u}) {
    WsClient refused(service.server_port(), path, std::nullopt, {{"Authorization", "Bearer t"}});
    ASSERT_TRUE(refused.handshake_error());
    EXPECT_EQ(refused.handshake_error()->http_status, status);
  }
  EXPECT_EQ(service.sessions_accepted(), 0u);
  EXPECT_EQ(service.upgrade_calls(), 3u);
}

struct LinkKeepaliveCase {
  std::string name;
  KeepaliveMode mode;
  WsReceived::Kind kind;
  bool binary;
  std::string data;
};
class LinkServiceKeepalive : public ::testing::TestWithParam<LinkKeepaliveCase> {};

TEST_P(LinkServiceKeepalive, AnswersTheLinkKeepaliveAndRecordsFrames) {
  const LinkKeepaliveCase& c = GetParam();
  LinkService service;
  service.allow_token("t");
  service.accept(c.mode);
  WsClient client(service.server_port(), service.session_path(), std::nullopt, {{"Authorization", "Bearer t"}});
  ASSERT_FALSE(client.handshake_error());
  ASSERT_TRUE(service.wait_for_open_sessions(1, 5s));
  ASSERT_TRUE(client.send(false, R"({"type":"ping","schema":1})"));
  WsReceived answer = client.read(c.mode == KeepaliveMode::text_pong || c.mode == KeepaliveMode::binary ? 5s : 300ms);
  EXPECT_EQ(answer.kind, c.kind);
  EXPECT_EQ(answer.binary, c.binary);
  EXPECT_EQ(answer.data, c.data);
  if (c.mode == KeepaliveMode::control_pong) {
    ASSERT_EQ(client.controls().size(), 1u);
    EXPECT_EQ(client.controls()[0].kind, net::WebSocketEvent::Kind::pong);
  } else {
    EXPECT_TRUE(client.controls().empty());
  }
  ASSERT_TRUE(service.wait_for_frames([](const auto& f) { return f.size() == 1; }, 5s));
  EXPECT_EQ(service.frames()[0].type, "ping");
  EXPECT_EQ(service.frames()[0].session, 1u);
}

INSTANTIATE_TEST_SUITE_P(
    Modes, LinkServiceKeepalive,
    ::testing::Values(LinkKeepaliveCase{"TextPong", KeepaliveMode::text_pong, WsReceived::Kind::message, false,
                                        R"({"type":"pong","schema":1})"},
                      LinkKeepaliveCase{"Binary", KeepaliveMode::binary, WsReceived::Kind::message, true, "pong"},
                      LinkKeepaliveCase{"ControlPong", KeepaliveMode::control_pong, WsReceived::Kind::timeout, false, ""},
                      LinkKeepaliveCase{"Silent", KeepaliveMode::silent, WsReceived::Kind::timeout, false, ""}),
    [](const auto& info) { return info.param.name; });

TEST(LinkServiceFake, DisconnectSendsTheNoticeThenCloses) {
  LinkService service;
  service.allow_token("t");
  WsClient client(service.server_port(), service.session_path(), std::nullopt, {{"Authorization", "Bearer t"}});
  ASSERT_FALSE(client.handshake_error());
  ASSERT_TRUE(service.wait_for_open_sessions(1, 5s));
  service.disconnect(4000, "maintenance");
  WsReceived notice = client.read();
  EXPECT_EQ(notice.data,
            R"({"type":"source_disconnect","schema":1,"display_id":"d1","reason":"maintenance","retry_after_ms":4000})");
  WsReceived closed = client.read();
  EXPECT_EQ(closed.kind, WsReceived::Kind::closed);
  EXPECT_EQ(closed.close_code, 1000u);
}

}  // namespace
}  // namespace lw::fakes
