#pragma once
// Test-only: a scripted HttpClient for the tests of the client's callers
// (lw_net_testing, which only tests link). No socket is opened.
//
//   lw::core::VirtualTime time;
//   auto http = std::make_shared<lw::net::testing::FakeHttpClient>(time);
//   http->script("GET", "/v1/status", FakeAnswer::error(HttpErrorKind::connect));
//   http->script("GET", "/v1/status", FakeAnswer::ok(200, R"({"ok":true})").after(2s));
//   ... component under test gets `http` as its HttpClientPtr ...
//   EXPECT_EQ(http->requests().at(1).url, "https://service.example/v1/status");
//
// Routes: a key starting with '/' matches the path of the request's URL (the
// query and fragment are ignored); any other key must equal the whole URL.
// A route with the full URL wins over one with the path. Each request takes
// the next scripted answer of its route; once the queue is empty, the route
// answers its last answer again when repeat_last() was set, otherwise the
// request fails with HttpErrorKind::transport ("no scripted answer for
// <METHOD> <URL>") so that an unexpected request shows.
//
// Answers behave as the real client's would: on_body receives the body
// (returning false fails the request with aborted_by_sink, the body then
// stays out of the response), the request's max_response_bytes refuses a
// longer body with body_too_large (declared_length set when the answer has
// a Content-Length header), body_source is drained into the recorded body.
//
// Delays run on the injected TimeSource: the asynchronous form sleeps on
// it, the blocking form waits until its steady clock passes the deadline.
// Cancellation (the awaiting operation's slot, or the stop token) ends a
// delay or a hang at once with HttpErrorKind::cancelled. The fake is
// thread-safe; it must be held by a shared_ptr (make_shared) while in use.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "lw/core/time.hpp"
#include "lw/net/http_client.hpp"

namespace lw::net::testing {

struct FakeAnswer {
  HttpResult result = HttpResponse{.status = 200};
  std::chrono::nanoseconds delay{0};  // before the result, on the TimeSource
  bool hang = false;                  // no result until cancelled

  static FakeAnswer ok(unsigned status, std::string body = {}, HttpHeaders headers = {});
  static FakeAnswer error(HttpErrorKind kind, std::string message = "scripted failure");
  static FakeAnswer hanging();
  FakeAnswer after(std::chrono::nanoseconds wait) &&;
};

// A request as the fake received it; body_source is drained into `body`.
struct RecordedRequest {
  std::string method;
  std::string url;
  HttpHeaders headers;
  std::string body;

  std::optional<std::string_view> header(std::string_view name) const;
};

class FakeHttpClient final : public HttpClient, public std::enable_shared_from_this<FakeHttpClient> {
 public:
  explicit FakeHttpClient(core::TimeSource& time);

  void script(std::string method, std::string url_or_path, FakeAnswer answer);
  void repeat_last(std::string method, std::string url_or_path);

  std::vector<RecordedRequest> requests() const;
  std::size_t request_count() const;
  // Scripted answers of the route not yet taken.
  std::size_t unserved(std::string_view method, std::string_view url_or_path) const;

 private:
  struct Route {
    std::deque<FakeAnswer> queue;
    std::optional<FakeAnswer> last;
    bool repeat = false;
  };

  HttpResult do_send(const HttpRequest& request, std::stop_token stop) const override;
  boost::asio::awaitable<HttpResult> do_async_send(HttpRequest request) const override;

  struct Taken {
    FakeAnswer answer;
    std::uint64_t sent = 0;  // bytes of the request's body
  };
  // Records the request and takes its answer.
  Taken take(const HttpRequest& request) const;
  static boost::asio::awaitable<HttpResult> run(std::shared_ptr<const FakeHttpClient> self, HttpRequest request);

  core::TimeSource& time_;
  mutable std::mutex mutex_;
  mutable std::map<std::pair<std::string, std::string>, Route> routes_;
  mutable std::vector<RecordedRequest> requests_;
};

}  // namespace lw::net::testing
