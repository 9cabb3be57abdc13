#include "lw/fakes/server.hpp"

#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "client.hpp"

namespace lw::fakes {
namespace {

using namespace lw::fakes::testing;

TEST(HttpFake, ScriptedAnswersComeInOrderThenNotFound) {
  Server server;
  server.script("GET", "/a", {.status = 200, .headers = {{"X-Tag", "first"}}, .body = "one"});
  server.script("GET", "/a", {.status = 503, .body = "two"});
  EXPECT_EQ(server.unserved("GET", "/a"), 2u);

  Fetched first = fetch(server.port(), {.target = "/a"});
  ASSERT_FALSE(first.error) << first.error.message();
  EXPECT_EQ(first.status, 200u);
  EXPECT_EQ(first.headers["X-Tag"], "first");
  EXPECT_EQ(first.body, "one");
  EXPECT_EQ(server.unserved("GET", "/a"), 1u);

  Fetched second = fetch(server.port(), {.target = "/a?ignored=1"});
  EXPECT_EQ(second.status, 503u);
  EXPECT_EQ(second.body, "two");

  Fetched third = fetch(server.port(), {.target = "/a"});
  EXPECT_FALSE(third.error) << third.error.message();
  EXPECT_EQ(third.status, 404u);
  EXPECT_EQ(third.body, "");
}

TEST(HttpFake, OtherMethodsAndPathsAreNotFound) {
  Server server;
  server.when_empty("GET", "/a", WhenEmpty::repeat_last);
  server.script("GET", "/a", {.body = "a"});
  EXPECT_EQ(fetch(server.port(), {.method = "POST", .target = "/a"}).status, 404u);
  EXPECT_EQ(fetch(server.port(), {.target = "/a/"}).status, 404u);
  EXPECT_EQ(fetch(server.port(), {.target = "/b"}).status, 404u);
  EXPECT_EQ(server.unserved("GET", "/a"), 1u);  // none of them took the answer
  EXPECT_EQ(server.request_count(), 3u);        // but all were recorded
}

TEST(HttpFake, RepeatLastServesTheLastAnswerAgain) {
  Server server({.when_empty = WhenEmpty::repeat_last});
  server.script_all("GET", "/a", {{.status = 500}, {.status = 200, .body = "steady"}});
  EXPECT_EQ(fetch(server.port(), {.target = "/a"}).status, 500u);
  for (int i = 0; i < 3; ++i) {
    Fetched again = fetch(server.port(), {.target = "/a"});
    EXPECT_EQ(again.status, 200u);
    EXPECT_EQ(again.body, "steady");
  }
  // A route never scripted has no last answer.
  EXPECT_EQ(fetch(server.port(), {.target = "/never"}).status, 404u);
}

TEST(HttpFake, RoutePolicyOverridesTheServerDefault) {
  Server server;  // not_found by default
  server.when_empty("GET", "/sticky", WhenEmpty::repeat_last);
  server.script("GET", "/sticky", {.status = 204});
  server.script("GET", "/once", {.status = 204});
  for (int i = 0; i < 2; ++i) EXPECT_EQ(fetch(server.port(), {.target = "/sticky"}).status, 204u);
  EXPECT_EQ(fetch(server.port(), {.target = "/once"}).status, 204u);
  EXPECT_EQ(fetch(server.port(), {.target = "/once"}).status, 404u);
}

TEST(HttpFake, RecordsMethodTargetHeadersBodyAndQuery) {
  Server server;
  Fetched answer = fetch(server.port(), {.method = "POST",
                                         .target = "/up/load?name=a%20b&flag&sum=1+2&name=second",
                                         .headers = {{"X-Token", "secret"}},
                                         .body = "payload bytes"});
  ASSERT_FALSE(answer.error) << answer.error.message();
  ASSERT_TRUE(server.wait_for_requests(1, 2s));
  std::vector<Request> requests = server.requests();
  ASSERT_EQ(requests.size(), 1u);
  const Request& r = requests[0];
  EXPECT_EQ(r.method, "POST");
  EXPECT_EQ(r.target, "/up/load?name=a%20b&flag&sum=1+2&name=second");
  EXPECT_EQ(r.path, "/up/load");
  EXPECT_EQ(r.query, "name=a%20b&flag&sum=1+2&name=second");
  EXPECT_EQ(r.query_param("name"), "a b");  // the first of two
  EXPECT_EQ(r.query_param("flag"), "");
  EXPECT_EQ(r.query_param("sum"), "1 2");
  EXPECT_EQ(r.query_param("missing"), std::nullopt);
  EXPECT_EQ(r.header("x-token"), "secret");
  EXPECT_EQ(r.header("Content-Length"), "13");
  EXPECT_EQ(r.header("X-Absent"), std::nullopt);
  EXPECT_EQ(r.body, "payload bytes");
  EXPECT_FALSE(r.tls);
  EXPECT_EQ(r.connection, 1u);
}

TEST(HttpFake, AbsoluteFormTargetIsSplitIntoPathAndQuery) {
  Server server;
  server.script("GET", "/x/y", {.body = "proxied"});
  Fetched answer = fetch(server.port(), {.target = "http://example.invalid:8080/x/y?q=1"});
  EXPECT_EQ(answer.body, "proxied");
  Request r = server.requests().at(0);
  EXPECT_EQ(r.target, "http://example.invalid:8080/x/y?q=1");
  EXPECT_EQ(r.path, "/x/y");
  EXPECT_EQ(r.query_param("q"), "1");
}

TEST(HttpFake, WaitForRequestsGivesUpAfterItsTimeout) {
  Server server;
  auto started = std::chrono::steady_clock::now();
  EXPECT_FALSE(server.wait_for_requests(1, 50ms));
  EXPECT_GE(std::chrono::steady_clock::now() - started, 50ms);

  auto later = std::async(std::launch::async, [&] { return fetch(server.port(), {.target = "/late"}); });
  EXPECT_TRUE(server.wait_for_requests(1, 5s));
  EXPECT_FALSE(server.wait_for_requests(2, 10ms));
  EXPECT_EQ(later.get().status, 404u);
}

TEST(HttpFake, HandlerAnswersFromTheRequest) {
  Server server;
  server.handle("POST", "/echo", [](const Request& r) {
    return Answer{.status = 201, .headers = {{"X-Seen", r.query}}, .body = "got " + r.body};
  });
  for (std::string body : {"a", "bc"}) {
    Fetched answer = fetch(server.port(), {.method = "POST", .target = "/echo?n=1", .body = body});
    EXPECT_EQ(answer.status, 201u);
    EXPECT_EQ(answer.body, "got " + body);
    EXPECT_EQ(answer.headers["X-Seen"], "n=1");
  }
  EXPECT_EQ(server.unserved("POST", "/echo"), 0u);
}

TEST(HttpFake, KeepAliveReusesOneConnectionUntilAnAnswerClosesIt) {
  Server server;
  server.script_all("GET", "/k", {{.body = "1"}, {.body = "2", .keep_alive = false}, {.body = "3"}});
  HttpClient client(server.port());
  ASSERT_FALSE(client.connect_error());
  EXPECT_EQ(client.fetch({.target = "/k"}).body, "1");
  Fetched second = client.fetch({.target = "/k"});
  EXPECT_EQ(second.body, "2");
  EXPECT_EQ(second.headers["Connection"], "close");
  Fetched third = client.fetch({.target = "/k", .timeout = 2s});
  EXPECT_TRUE(third.error);  // the server closed the connection after the second
  EXPECT_FALSE(third.header_done);

  std::vector<Request> requests = server.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].connection, requests[1].connection);
  EXPECT_EQ(server.connection_count(), 1u);
  EXPECT_EQ(server.unserved("GET", "/k"), 1u);
}

TEST(HttpFake, ChunkedBodyIsReassembledByTheClient) {
  Server server;
  server.script("GET", "/c", {.body = "chunked body", .chunked = true});
  Fetched answer = fetch(server.port(), {.target = "/c"});
  ASSERT_FALSE(answer.error) << answer.error.message();
  EXPECT_EQ(answer.headers["Transfer-Encoding"], "chunked");
  EXPECT_EQ(answer.headers.count("Content-Length"), 0u);
  EXPECT_EQ(answer.body, "chunked body");
}

TEST(HttpFake, GivenLengthHeaderIsSentAsIs) {
  Server server;
  // A length longer than the body: the client waits for bytes that never come.
  server.script("GET", "/short", {.headers = {{"Content-Length", "10"}}, .body = "abc"});
  Fetched answer = fetch(server.port(), {.target = "/short", .timeout = 200ms});
  EXPECT_EQ(answer.error, beast::error::timeout);
  EXPECT_EQ(answer.headers["Content-Length"], "10");
  EXPECT_EQ(answer.body, "abc");
}

TEST(HttpFake, HeadAnswerHasLengthButNoBody) {
  Server server;
  server.script("HEAD", "/h", {.body = "12345"});
  server.script("GET", "/h", {.body = "after"});
  HttpClient client(server.port());
  Fetched head = client.fetch({.method = "HEAD", .target = "/h"});
  ASSERT_FALSE(head.error) << head.error.message();
  EXPECT_EQ(head.headers["Content-Length"], "5");
  // No stray body bytes: the next answer on the connection parses cleanly.
  EXPECT_EQ(client.fetch({.target = "/h"}).body, "after");
}

TEST(HttpFake, DelayHoldsBackTheStatusLine) {
  Server server;
  server.script("GET", "/slow", {.body = "late", .delay = 150ms});
  server.script("GET", "/slow", {.body = "late", .delay = 5000ms});
  Fetched answer = fetch(server.port(), {.target = "/slow"});
  ASSERT_FALSE(answer.error) << answer.error.message();
  EXPECT_EQ(answer.body, "late");
  EXPECT_GE(answer.elapsed, 150ms);

  Fetched impatient = fetch(server.port(), {.target = "/slow", .timeout = 100ms});
  EXPECT_EQ(impatient.error, beast::error::timeout);
  EXPECT_FALSE(impatient.header_done);
}

// Answers that stop part-way through the body: what the client has when its
// read ends, and how it ends.
struct CutCase {
  const char* name;
  Answer answer;
  std::chrono::milliseconds client_timeout;
  error_code want_error;
  std::string want_body;
};
void PrintTo(const CutCase& c, std::ostream* os) { *os << c.name; }

class BodyCutTest : public ::testing::TestWithParam<CutCase> {};

TEST_P(BodyCutTest, ClientSeesThePartialBody) {
  const CutCase& c = GetParam();
  Server server;
  server.script("GET", "/cut", c.answer);
  Fetched answer = fetch(server.port(), {.target = "/cut", .timeout = c.client_timeout});
  EXPECT_TRUE(answer.header_done);
  EXPECT_EQ(answer.status, 200u);
  EXPECT_EQ(answer.error, c.want_error) << answer.error.message();
  EXPECT_EQ(answer.body, c.want_body);
}

const std::string digits = "0123456789";

INSTANTIATE_TEST_SUITE_P(
    HttpFake, BodyCutTest,
    ::testing::Values(
        CutCase{"StallForever", {.body = digits, .stall_after_bytes = 4}, 200ms, beast::error::timeout, "0123"},
        CutCase{"StallForeverChunked", {.body = digits, .chunked = true, .stall_after_bytes = 4}, 200ms,
                beast::error::timeout, "0123"},
        CutCase{"StallThenResume", {.body = digits, .stall_after_bytes = 4, .stall_for = 50ms}, 5s, {}, digits},
        CutCase{"StallBeforeAnyByte", {.body = digits, .stall_after_bytes = 0}, 200ms, beast::error::timeout, ""},
        CutCase{"CloseMidBody", {.body = digits, .close_after_bytes = 3}, 5s, http::error::partial_message, "012"},
        CutCase{"CloseMidChunkedBody", {.body = digits, .chunked = true, .close_after_bytes = 3}, 5s,
                http::error::partial_message, "012"},
        CutCase{"StallThenClose",
                {.body = digits, .stall_after_bytes = 2, .stall_for = 20ms, .close_after_bytes = 6}, 5s,
                http::error::partial_message, "012345"},
        CutCase{"CloseBeyondTheBodyIsAWholeBody", {.body = digits, .close_after_bytes = 99}, 5s, {}, digits}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(HttpFake, HangingAnswerEndsWhenTheServerStops) {
  Server server;
  server.script("GET", "/hang", {.hang = true});
  auto pending = std::async(std::launch::async, [&] { return fetch(server.port(), {.target = "/hang", .timeout = 60s}); });
  ASSERT_TRUE(server.wait_for_requests(1, 5s));
  EXPECT_EQ(pending.wait_for(100ms), std::future_status::timeout);  // still no answer
  auto stopping = std::chrono::steady_clock::now();
  server.stop();
  Fetched answer = pending.get();
  EXPECT_LT(std::chrono::steady_clock::now() - stopping, 10s);
  EXPECT_TRUE(answer.error);
  EXPECT_FALSE(answer.header_done);
  server.stop();  // idempotent
}

TEST(HttpFake, ExpectContinueIsAnsweredBeforeTheBody) {
  Server server;
  server.script("PUT", "/big", {.status = 201});
  asio::io_context ioc;
  tcp::socket socket(ioc);
  socket.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), server.port()));
  std::string head = "PUT /big HTTP/1.1\r\nHost: x\r\nContent-Length: 4\r\nExpect: 100-continue\r\n\r\n";
  asio::write(socket, asio::buffer(head));
  std::string got;
  asio::read_until(socket, asio::dynamic_buffer(got), "\r\n\r\n");
  EXPECT_EQ(got.substr(0, got.find("\r\n\r\n") + 4), "HTTP/1.1 100 Continue\r\n\r\n");
  EXPECT_EQ(server.request_count(), 0u);  // not recorded before the body
  asio::write(socket, asio::buffer(std::string("data")));
  ASSERT_TRUE(server.wait_for_requests(1, 5s));
  EXPECT_EQ(server.requests()[0].body, "data");
}

TEST(HttpFake, StopWithOpenIdleConnectionsIsClean) {
  auto server = std::make_unique<Server>();
  server->script("GET", "/", {.body = "x"});
  HttpClient idle(server->port());
  EXPECT_EQ(idle.fetch({}).body, "x");
  std::uint16_t port = server->port();
  server.reset();
  Fetched after = idle.fetch({.timeout = 2s});
  EXPECT_TRUE(after.error);
  EXPECT_TRUE(fetch(port, {.timeout = 2s}).error);  // nothing listens any more
}

TEST(HttpFake, UrlsNameTheLoopbackPort) {
  Server plain;
  EXPECT_EQ(plain.url("/a?b"), "http://127.0.0.1:" + std::to_string(plain.port()) + "/a?b");
  EXPECT_EQ(plain.ws_url("/w"), "ws://127.0.0.1:" + std::to_string(plain.port()) + "/w");
  EXPECT_NE(plain.port(), 0);
}

}  // namespace
}  // namespace lw::fakes
