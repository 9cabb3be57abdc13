/*
 * Checks the fake client that serves scripted answers in place of a network, through both its
 * blocking and its asynchronous send. A test queues answers by method and by path or full URL,
 * sends requests, then reads back the results and the recorded requests. Asynchronous tests go
 * through start(), turn the io_context by hand and collect the outcome with result_of(). Delays
 * run on the fixture's virtual time, so a delayed answer stays pending until the test advances
 * that clock or cancels.
 */
#include "lw/net/testing/fake_http_client.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include "lw/core/task.hpp"
#include "lw/core/virtual_time.hpp"

namespace lw::net::testing {
namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;

HttpRequest request(std::string method, std::string url) {
  HttpRequest r;
  r.method = std::move(method);
  r.url = std::move(url);
  return r;
}

class FakeHttpClientTest : public ::testing::Test {
 protected:
  // Hands the request to io as a task; the test has to turn io itself for it to progress. The call
  // goes through the interface pointer, as production callers would make it.
  lw::core::Task<HttpResult> start(HttpRequest r) {
    HttpClientPtr client = fake;
    return lw::core::spawn(io, client->async_send(std::move(r)));
  }
  // Call it once the task has finished. A task that itself failed comes back as a transport error,
  // so it cannot pass for the cancelled kind that the cancellation test expects from the client.
  HttpResult result_of(const lw::core::Task<HttpResult>& task) {
    EXPECT_TRUE(task.is_finished());
    auto joined = task.take_result();
    if (!joined) return std::unexpected(HttpError{HttpErrorKind::transport, joined.error().to_string()});
    return std::move(*joined);
  }

  asio::io_context io;
  // Declared before fake, whose constructor takes it, and so destroyed after it.
  lw::core::VirtualTime time;
  std::shared_ptr<FakeHttpClient> fake = std::make_shared<FakeHttpClient>(time);
};

TEST_F(FakeHttpClientTest, AnswersInScriptOrderAndRecordsEveryRequest) {
  fake->script("GET", "/status", FakeAnswer::error(HttpErrorKind::connect, "refused"));
  fake->script("GET", "/status", FakeAnswer::ok(200, "up", {{"Content-Type", "text/plain"}}));
  fake->script("GET", "https://other.example/status", FakeAnswer::ok(204));
  HttpRequest post = request("POST", "https://svc.example/upload?x=1");
  post.headers = {{"Authorization", "Bearer t"}};
  std::size_t produced = 0;
  // No body_size is given, so the returned 0 is what ends the body. The min respects the buffer:
  // one of 2 bytes would get 2, then 1, before the 0.
  post.body_source = [&](char* buffer, std::size_t size) -> std::size_t {
    if (produced == 3) return 0;
    const std::size_t n = std::min<std::size_t>(size, 3 - produced);
    std::fill_n(buffer, n, 'b');
    produced += n;
    return n;
  };
  fake->script("POST", "/upload", FakeAnswer::ok(201));

  const auto refused = fake->send(request("GET", "https://svc.example/status?verbose=1"));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, HttpErrorKind::connect);
  // The failed connect used up the first answer, so the same path now yields the second. The query
  // string of the earlier request played no part in the match.
  const auto up = fake->send(request("GET", "https://svc.example/status"));
  ASSERT_TRUE(up);
  EXPECT_EQ(up->body, "up");
  EXPECT_EQ(up->header("content-type"), "text/plain");
  EXPECT_EQ(up->url, "https://svc.example/status");
  // The full URL wins over the path.
  const auto other = fake->send(request("GET", "https://other.example/status"));
  ASSERT_TRUE(other);
  EXPECT_EQ(other->status, 204u);
  ASSERT_TRUE(fake->send(post));
  // Nothing scripted any more: the extra request shows.
  const auto extra = fake->send(request("GET", "https://svc.example/status"));
  ASSERT_FALSE(extra);
  EXPECT_EQ(extra.error().kind, HttpErrorKind::transport);
  EXPECT_EQ(extra.error().message, "no scripted answer for GET https://svc.example/status");

  const auto seen = fake->requests();
  // The refused request and the unscripted one are recorded too, which makes five and puts the
  // POST at index 3.
  ASSERT_EQ(seen.size(), 5u);
  EXPECT_EQ(seen[0].url, "https://svc.example/status?verbose=1");
  EXPECT_EQ(seen[3].method, "POST");
  EXPECT_EQ(seen[3].body, "bbb");
  EXPECT_EQ(seen[3].header("authorization"), "Bearer t");
  EXPECT_EQ(fake->unserved("GET", "/status"), 0u);
}

TEST_F(FakeHttpClientTest, RepeatLastServesTheLastAnswerAgain) {
  fake->script("GET", "/poll", FakeAnswer::ok(200, "same"));
  // Without this the second round would find no answer left and fail with a transport error.
  fake->repeat_last("GET", "/poll");
  for (int i = 0; i < 3; ++i) {
    const auto r = fake->send(request("GET", "http://127.0.0.1/poll"));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->body, "same");
  }
}

TEST_F(FakeHttpClientTest, DelayRunsOnTheInjectedTime) {
  fake->script("GET", "/slow", FakeAnswer::ok(200, "late").after(5s));
  auto task = start(request("GET", "http://h/slow"));
  // Starts the request, so that it is recorded and its wait begins; the 4 s and 1 s below then add
  // up to exactly the 5 s delay.
  io.poll();
  EXPECT_FALSE(task.is_finished());
  EXPECT_EQ(fake->request_count(), 1u);
  time.advance(io, 4s);
  EXPECT_FALSE(task.is_finished());
  time.advance(io, 1s);
  const auto r = result_of(task);
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->body, "late");
}

struct CancelCase {
  const char* name;
  FakeAnswer answer;
};
void PrintTo(const CancelCase& c, std::ostream* os) { *os << c.name; }

class FakeCancellation : public FakeHttpClientTest, public ::testing::WithParamInterface<CancelCase> {};

TEST_P(FakeCancellation, EndsTheWaitWithCancelled) {
  fake->script("GET", "/wait", GetParam().answer);
  auto task = start(request("GET", "http://h/wait"));
  io.poll();
  EXPECT_FALSE(task.is_finished());
  task.abort();
  // The abort needs another turn of io before the task can finish.
  io.poll();
  const auto r = result_of(task);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, HttpErrorKind::cancelled) << r.error().message;

  // The blocking form ends on its stop token.
  fake->script("GET", "/wait", GetParam().answer);
  // Stopped before the send, because the blocking call occupies this thread and no other one is
  // there to stop it.
  std::stop_source stop;
  stop.request_stop();
  const auto blocking = fake->send(request("GET", "http://h/wait"), stop.get_token());
  ASSERT_FALSE(blocking);
  EXPECT_EQ(blocking.error().kind, HttpErrorKind::cancelled);
}

// Neither answer can arrive during the test: one hangs, the other waits for an hour of virtual
// time that is not advanced.
INSTANTIATE_TEST_SUITE_P(Waits, FakeCancellation,
                         ::testing::Values(CancelCase{"Hang", FakeAnswer::hanging()},
                                           CancelCase{"Delay", FakeAnswer::ok(200).after(1h)}),
                         [](const auto& info) { return std::string(info.param.name); });

// The four sends use up the four answers in order: sink accepts, sink refuses, cap with a declared
// length, cap without one.
TEST_F(FakeHttpClientTest, BodySinkAndCapBehaveAsTheRealClient) {
  fake->script("GET", "/f", FakeAnswer::ok(200, "abcdef"));
  fake->script("GET", "/f", FakeAnswer::ok(200, "abcdef"));
  fake->script("GET", "/f", FakeAnswer::ok(200, "abcdef", {{"Content-Length", "6"}}));
  fake->script("GET", "/f", FakeAnswer::ok(200, "abcdef"));

  std::string streamed;
  HttpRequest sink = request("GET", "http://h/f");
  sink.on_body = [&](std::string_view chunk) {
    streamed += chunk;
    return true;
  };
  const auto taken = fake->send(sink);
  ASSERT_TRUE(taken);
  EXPECT_EQ(streamed, "abcdef");
  EXPECT_TRUE(taken->body.empty());

  sink.on_body = [](std::string_view) { return false; };
  const auto refused = fake->send(sink);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, HttpErrorKind::aborted_by_sink);

  HttpRequest capped = request("GET", "http://h/f");
  // One less than the six bytes of the body, so both capped sends fail; they differ in the
  // Content-Length header, which is where declared_length comes from.
  capped.max_response_bytes = 5;
  const auto declared = fake->send(capped);
  ASSERT_FALSE(declared);
  EXPECT_EQ(declared.error().kind, HttpErrorKind::body_too_large);
  EXPECT_EQ(declared.error().declared_length, std::optional<std::uint64_t>(6));
  const auto undeclared = fake->send(capped);
  ASSERT_FALSE(undeclared);
  EXPECT_EQ(undeclared.error().declared_length, std::nullopt);
}

}  // namespace
}  // namespace lw::net::testing
