/*
 * Serves scripted answers to HTTP requests and records what was asked. Both the blocking and the
 * asynchronous form go through take, which records the request and picks its answer under the
 * mutex, then wait out the answer's delay or hang, and finish in deliver, which applies the
 * request's size cap, progress callback and body sink. Waiting and the caller's callbacks happen
 * outside the lock, so concurrent requests do not hold each other up.
 */
#include "lw/net/testing/fake_http_client.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <thread>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

namespace lw::net::testing {
namespace {

namespace asio = boost::asio;

HttpResult cancelled() { return std::unexpected(HttpError{HttpErrorKind::cancelled, "request cancelled"}); }

// "/a/b" of "https://host:1/a/b?x#y"; "/" when the URL has no path.
std::string path_of(std::string_view url) {
  // Only text with a scheme has a host to strip; "/a/b?x" goes straight to the cut at the query
  // and gives "/a/b".
  if (const std::size_t scheme = url.find("://"); scheme != std::string_view::npos) {
    url.remove_prefix(scheme + 3);
    const std::size_t slash = url.find('/');
    url = slash == std::string_view::npos ? std::string_view("/") : url.substr(slash);
  }
  return std::string(url.substr(0, url.find_first_of("?#")));
}

RecordedRequest record(const HttpRequest& request) {
  RecordedRequest r{request.method, request.url, request.headers, request.body};
  // Draining uses up the source, so this may run only once per request; deliver gets the byte
  // count from take instead.
  if (request.body_source) {
    r.body.clear();
    std::array<char, 16384> buffer;
    for (;;) {
      const std::size_t n = request.body_source(buffer.data(), buffer.size());
      // The last test keeps append from reading past the array if a source returns more than it
      // was offered.
      if (n == 0 || n == HttpRequest::kBodySourceFailed || n > buffer.size()) break;
      r.body.append(buffer.data(), n);
    }
  }
  return r;
}

// What the real client would hand back for this answer and request.
HttpResult deliver(const HttpRequest& request, std::uint64_t sent, HttpResult result) {
  if (!result) return result;
  HttpResponse response = std::move(*result);
  if (response.url.empty()) response.url = request.url;
  // Comes before the callbacks, so a refused body never reaches the sink. The cap is inclusive:
  // with a cap of 10, a body of 10 bytes passes and one of 11 fails.
  if (request.max_response_bytes && response.body.size() > *request.max_response_bytes) {
    HttpError error{HttpErrorKind::body_too_large, "scripted body over the cap"};
    if (response.header("Content-Length")) error.declared_length = response.body.size();
    return std::unexpected(std::move(error));
  }
  // A single report with everything done: 5 bytes sent and 11 received give {5, 5, 11, 11}. It has
  // to precede the move of the body below, which would lose the size.
  if (request.on_progress)
    request.on_progress(HttpProgress{sent, sent, response.body.size(), response.body.size()});
  if (request.on_body) {
    std::string body = std::move(response.body);
    // A moved-from string has unspecified content, so it is cleared to keep the body out of the
    // response.
    response.body.clear();
    if (!body.empty() && !request.on_body(body))
      return std::unexpected(HttpError{HttpErrorKind::aborted_by_sink, "the body's sink refused it"});
  }
  return response;
}

}  // namespace

FakeAnswer FakeAnswer::ok(unsigned status, std::string body, HttpHeaders headers) {
  return FakeAnswer{.result = HttpResponse{.status = status, .headers = std::move(headers), .body = std::move(body)}};
}

FakeAnswer FakeAnswer::error(HttpErrorKind kind, std::string message) {
  return FakeAnswer{.result = std::unexpected(HttpError{kind, std::move(message)})};
}

// The default 200 result is never delivered, as a hang can only end in cancellation.
FakeAnswer FakeAnswer::hanging() { return FakeAnswer{.hang = true}; }

// Callable on temporaries only, as in ok(200).after(2s); a named answer needs std::move. A second
// call replaces the delay.
FakeAnswer FakeAnswer::after(std::chrono::nanoseconds wait) && {
  delay = wait;
  return std::move(*this);
}

// Ignores case and returns the first match. The view points into this record, so one taken from
// the temporary that requests() returns must not outlive that expression.
std::optional<std::string_view> RecordedRequest::header(std::string_view name) const {
  // tolower is undefined for negative values, hence the unsigned char parameter.
  const auto lower = [](unsigned char c) { return std::tolower(c); };
  for (const auto& [n, v] : headers)
    if (std::ranges::equal(n, name, {}, lower, lower)) return std::string_view(v);
  return std::nullopt;
}

FakeHttpClient::FakeHttpClient(core::TimeSource& time) : time_(time) {}

void FakeHttpClient::script(std::string method, std::string url_or_path, FakeAnswer answer) {
  std::lock_guard lock(mutex_);
  routes_[{std::move(method), std::move(url_or_path)}].queue.push_back(std::move(answer));
}

// May be called before or after script, since the flag belongs to the route. With A and B
// scripted, requests get A, B, B and so on.
void FakeHttpClient::repeat_last(std::string method, std::string url_or_path) {
  std::lock_guard lock(mutex_);
  routes_[{std::move(method), std::move(url_or_path)}].repeat = true;
}

std::vector<RecordedRequest> FakeHttpClient::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

std::size_t FakeHttpClient::request_count() const {
  std::lock_guard lock(mutex_);
  return requests_.size();
}

// Looks up the key exactly as it was scripted, without deriving a path from a URL, and does not
// count a repeated last answer.
std::size_t FakeHttpClient::unserved(std::string_view method, std::string_view url_or_path) const {
  std::lock_guard lock(mutex_);
  const auto it = routes_.find({std::string(method), std::string(url_or_path)});
  return it == routes_.end() ? 0 : it->second.queue.size();
}

FakeHttpClient::Taken FakeHttpClient::take(const HttpRequest& request) const {
  // Done before locking because body_source is the caller's code: if it called back into this
  // fake, the non-recursive mutex would deadlock.
  RecordedRequest recorded = record(request);
  const std::uint64_t sent = recorded.body.size();
  std::lock_guard lock(mutex_);
  requests_.push_back(std::move(recorded));
  auto it = routes_.find({request.method, request.url});
  // Tried only when the full URL has no route at all; a full-URL route that has run out does not
  // fall back to the path's answers.
  if (it == routes_.end()) it = routes_.find({request.method, path_of(request.url)});
  if (it != routes_.end()) {
    Route& route = it->second;
    if (!route.queue.empty()) {
      // Kept in the route so that repeat_last can serve it again; the caller gets a copy that it
      // can use without the lock.
      route.last = std::move(route.queue.front());
      route.queue.pop_front();
      return {*route.last, sent};
    }
    if (route.repeat && route.last) return {*route.last, sent};
  }
  return {FakeAnswer::error(HttpErrorKind::transport, "no scripted answer for " + request.method + " " + request.url),
          sent};
}

HttpResult FakeHttpClient::do_send(const HttpRequest& request, std::stop_token stop) const {
  const auto [answer, sent] = take(request);
  // The injected clock may be virtual: look at it often instead of sleeping
  // for the delay.
  const core::SteadyTime deadline =
      time_.steady_now() + std::chrono::duration_cast<core::SteadyClock::duration>(answer.delay);
  // Without a delay or hang the body never runs, so the stop token is looked at only while
  // waiting. A hang leaves the loop through the token alone.
  while (answer.hang || time_.steady_now() < deadline) {
    if (stop.stop_requested()) return cancelled();
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return deliver(request, sent, answer.result);
}

asio::awaitable<HttpResult> FakeHttpClient::do_async_send(HttpRequest request) const {
  // Runs at the call, so the fake must already be owned by a shared_ptr. The coroutine then holds
  // that reference and its own request, but records the request only once it is awaited.
  return run(shared_from_this(), std::move(request));
}

asio::awaitable<HttpResult> FakeHttpClient::run(std::shared_ptr<const FakeHttpClient> self, HttpRequest request) {
  const auto [answer, sent] = self->take(request);
  if (answer.hang) {
    const auto executor = co_await asio::this_coro::executor;
    // A real timer with the latest possible expiry, not the injected clock, so advancing virtual
    // time cannot end a hang. as_tuple returns the abort as a value instead of throwing it.
    asio::steady_timer never(executor, asio::steady_timer::time_point::max());
    auto waiting = never.async_wait(asio::as_tuple(asio::use_awaitable));
    co_await std::move(waiting);
    co_return cancelled();
  }
  if (answer.delay > std::chrono::nanoseconds::zero()) {
    bool aborted = false;
    try {
      auto sleeping = self->time_.sleep_for(std::chrono::duration_cast<core::SteadyClock::duration>(answer.delay));
      co_await std::move(sleeping);
    } catch (const boost::system::system_error& e) {
      // Only an aborted sleep counts as cancellation; other errors go on to the caller.
      if (e.code() != asio::error::operation_aborted) throw;
      aborted = true;
    }
    if (aborted) co_return cancelled();
  }
  co_return deliver(request, sent, answer.result);
}

}  // namespace lw::net::testing
