// One client keeps its connections alive and reuses them: for sequential
// requests, for concurrent ones, after a server quietly closed a kept-alive
// connection, and after a request was cancelled in the middle.
#include "lw/net/http_client.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "client_test_util.hpp"
#include "lw/fakes/server.hpp"

namespace lw::net {
namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;

using test::get;

HttpClientPtr reusing_client(HttpClientBuilder builder, bool trust_test_ca = false) {
  if (trust_test_ca) builder = test::trusting_test_ca(std::move(builder));
  return test::build(builder.no_proxy().timeout(10s));
}

void rethrow(std::exception_ptr e) {
  if (e) std::rethrow_exception(e);
}

struct ReuseCase {
  const char* name;
  lw::fakes::Tls tls;
};
void PrintTo(const ReuseCase& c, std::ostream* os) { *os << c.name; }

class SequentialRequests : public ::testing::TestWithParam<ReuseCase> {};

TEST_P(SequentialRequests, ShareOneConnection) {
  lw::fakes::Server server({.tls = GetParam().tls, .when_empty = lw::fakes::WhenEmpty::repeat_last});
  server.script("GET", "/n", {.body = "n"});
  const HttpClientPtr client = reusing_client(http_client_builder(), GetParam().tls != lw::fakes::Tls::none);
  constexpr int kRequests = 100;
  for (int i = 0; i < kRequests; ++i) {
    const auto result = client->send(get(server.url("/n?i=" + std::to_string(i))));
    ASSERT_TRUE(result) << i << ": " << result.error().message;
    ASSERT_EQ(result->body, "n");
  }
  EXPECT_EQ(server.connection_count(), 1u);
  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), static_cast<std::size_t>(kRequests));
  for (const auto& request : requests) EXPECT_EQ(request.connection, requests.front().connection);
}

INSTANTIATE_TEST_SUITE_P(Reuse, SequentialRequests,
                         ::testing::Values(ReuseCase{"PlainHttp", lw::fakes::Tls::none},
                                           ReuseCase{"Https", lw::fakes::Tls::trusted}),
                         [](const auto& info) { return std::string(info.param.name); });

// Copies of the pointer are the same client, with the same connections.
TEST(ConnectionReuse, CopiesShareTheConnections) {
  lw::fakes::Server server({.when_empty = lw::fakes::WhenEmpty::repeat_last});
  server.script("GET", "/n", {.body = "n"});
  const HttpClientPtr client = reusing_client(http_client_builder());
  const HttpClientPtr copy = client;
  ASSERT_TRUE(client->send(get(server.url("/n"))));
  ASSERT_TRUE(copy->send(get(server.url("/n"))));
  EXPECT_EQ(server.connection_count(), 1u);
}

// Concurrent requests each need a connection of their own (HTTP/1.1); the
// next round finds them all idle and opens none. That they run together is
// seen at the server: all four requests arrive while the first answer is
// still held back, which a client sending one after the other cannot do
// (its second request leaves only once the first answer is in).
TEST(ConnectionReuse, ConcurrentRequestsRunTogetherAndTheirConnectionsAreReused) {
  lw::fakes::Server server({.when_empty = lw::fakes::WhenEmpty::repeat_last});
  // Long enough that four loopback requests arrive within it on a loaded
  // machine; it is waited out once per round, not per request.
  constexpr auto kHeldBack = 2s;
  server.script("GET", "/slow", {.body = "slow", .delay = kHeldBack});
  const HttpClientPtr client = reusing_client(http_client_builder());
  constexpr int kConcurrent = 4;

  asio::io_context io;
  for (int round = 0; round < 2; ++round) {
    std::vector<std::optional<HttpResult>> results(kConcurrent);
    std::atomic<int> answered{0};
    for (int i = 0; i < kConcurrent; ++i)
      asio::co_spawn(
          io,
          [&, i]() -> asio::awaitable<void> {
            HttpRequest request = get(server.url("/slow"));
            asio::awaitable<HttpResult> sending = client->async_send(std::move(request));
            results[static_cast<std::size_t>(i)] = co_await std::move(sending);
            ++answered;
          },
          rethrow);
    bool all_in_before_an_answer = false;
    std::thread observer([&] {
      all_in_before_an_answer =
          server.wait_for_requests(std::size_t(kConcurrent * (round + 1)), 10s) && answered.load() == 0;
    });
    io.restart();
    io.run();
    observer.join();
    EXPECT_TRUE(all_in_before_an_answer) << "round " << round << ": the requests did not run together";
    for (const auto& result : results) {
      ASSERT_TRUE(result && *result) << (result ? result->error().message : "no result");
      EXPECT_EQ((*result)->body, "slow");
    }
    EXPECT_EQ(server.connection_count(), static_cast<std::size_t>(kConcurrent)) << "round " << round;
  }
}

// The server keeps nothing it promised: it answers "Connection: keep-alive"
// and closes anyway. The next request finds the connection dead and opens a
// new one instead of failing.
TEST(ConnectionReuse, ConnectionClosedByTheServerIsReplaced) {
  lw::fakes::Server server;
  server.script("GET", "/a", {.headers = {{"Connection", "keep-alive"}}, .body = "first", .keep_alive = false});
  server.script("GET", "/a", {.body = "second"});
  server.script("GET", "/a", {.body = "third"});
  const HttpClientPtr client = reusing_client(http_client_builder());
  const auto first = client->send(get(server.url("/a")));
  ASSERT_TRUE(first) << first.error().message;
  EXPECT_EQ(first->body, "first");
  // The close has arrived before the next request, as it would between two
  // polls of a real peer.
  ASSERT_TRUE(server.wait_for_ended_connections(1, 10s));
  const auto second = client->send(get(server.url("/a")));
  ASSERT_TRUE(second) << second.error().message;
  EXPECT_EQ(second->body, "second");
  const auto third = client->send(get(server.url("/a")));
  ASSERT_TRUE(third) << third.error().message;
  EXPECT_EQ(third->body, "third");
  EXPECT_EQ(server.connection_count(), 2u);
  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_NE(requests[0].connection, requests[1].connection);
  EXPECT_EQ(requests[1].connection, requests[2].connection);
}

// Cancelling one request in the middle ends only that request: the client,
// its driver and its other connections carry on.
TEST(ConnectionReuse, CancelledRequestLeavesTheClientWorking) {
  lw::fakes::Server server({.when_empty = lw::fakes::WhenEmpty::repeat_last});
  server.script("GET", "/hang", {.hang = true});
  server.script("GET", "/ok", {.body = "ok"});
  const HttpClientPtr client = reusing_client(http_client_builder());
  ASSERT_TRUE(client->send(get(server.url("/ok"))));

  asio::io_context io;
  asio::cancellation_signal signal;
  std::optional<HttpResult> hung;
  std::optional<HttpResult> alongside;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        HttpRequest request = get(server.url("/hang"));
        asio::awaitable<HttpResult> sending = client->async_send(std::move(request));
        hung = co_await std::move(sending);
      },
      asio::bind_cancellation_slot(signal.slot(), rethrow));
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        // Sent while the hanging one is in flight: it gets a connection of its own.
        while (server.request_count() < 2) co_await asio::post(io, asio::use_awaitable);
        HttpRequest request = get(server.url("/ok"));
        asio::awaitable<HttpResult> sending = client->async_send(std::move(request));
        alongside = co_await std::move(sending);
        signal.emit(asio::cancellation_type::terminal);
      },
      rethrow);
  const auto started = std::chrono::steady_clock::now();
  io.run();
  EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
  ASSERT_TRUE(hung.has_value());
  ASSERT_FALSE(*hung);
  EXPECT_EQ(hung->error().kind, HttpErrorKind::cancelled);
  ASSERT_TRUE(alongside && *alongside);
  EXPECT_EQ((*alongside)->body, "ok");

  // The connection of the cancelled request is gone; the others still serve.
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(client->send(get(server.url("/ok"))));
  EXPECT_EQ(server.connection_count(), 2u);
}

// The operation keeps its client: a caller that lets go of its last pointer
// while the request runs still gets the answer.
TEST(ConnectionReuse, PendingRequestKeepsItsClient) {
  lw::fakes::Server server;
  server.script("GET", "/slow", {.body = "kept", .delay = 100ms});
  HttpClientPtr client = reusing_client(http_client_builder());
  asio::io_context io;
  std::optional<HttpResult> got;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        HttpRequest request = get(server.url("/slow"));
        asio::awaitable<HttpResult> sending = client->async_send(std::move(request));
        client.reset();
        got = co_await std::move(sending);
      },
      rethrow);
  io.run();
  ASSERT_TRUE(got && *got) << (got ? got->error().message : "no result");
  EXPECT_EQ((*got)->body, "kept");
}

// A blocking send from the client's own callback would wait for the driver
// that runs the callback: a programming error, reported loudly.
TEST(ConnectionReuse, BlockingSendFromOwnCallbackIsRefused) {
  lw::fakes::Server server({.when_empty = lw::fakes::WhenEmpty::repeat_last});
  server.script("GET", "/a", {.body = "a"});
  const HttpClientPtr client = reusing_client(http_client_builder());
  bool refused = false;
  HttpRequest request = get(server.url("/a"));
  request.on_body = [&](std::string_view) {
    try {
      (void)client->send(get(server.url("/a")));
    } catch (const std::logic_error&) {
      refused = true;
    }
    return true;
  };
  ASSERT_TRUE(client->send(request));
  EXPECT_TRUE(refused);
}

}  // namespace
}  // namespace lw::net
