#pragma once
// The connector's one HTTP client: an interface that callers use, with one
// libcurl + OpenSSL implementation built only through http_client_builder()
// (so every request carries the User-Agent "lumenweft-connector/2.2.0") and a
// scripted fake for callers' tests (lw_net_testing's FakeHttpClient).
//
// What every built client has, whatever the caller adds:
//   - HTTPS servers (and HTTPS proxies) are verified, peer and host name,
//     against the built-in set of public roots embedded at build time; the
//     operating system's store is never consulted. Only http and https are
//     spoken, also after a redirect.
//   - Proxies from the environment: HTTP_PROXY / http_proxy for http URLs,
//     HTTPS_PROXY / https_proxy for https URLs, ALL_PROXY / all_proxy for
//     either, exceptions in NO_PROXY / no_proxy (the upper-case spelling wins
//     when both are set). Read when the client is built. HTTP_PROXY is
//     ignored when REQUEST_METHOD is set (a CGI environment, where a client's
//     "Proxy:" header would arrive as HTTP_PROXY).
//   - At most 10 redirects in a row are followed.
//   - No time-out. (libcurl still gives up connecting after 300 s.)
//   - Connections are kept alive and reused by later requests of the same
//     client (and its copies); the roots are parsed once per client.
//
// A built client is shared: copy the pointer freely and use it from any
// thread or task. All requests of one client run on one driver thread of its
// own, so the request's callbacks (body_source, on_body, on_progress) run on
// that thread: keep them short and never wait in them for another request of
// the same client.
#include <algorithm>
#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "lw/core/version.hpp"

namespace lw::net {

namespace detail {
inline constexpr std::string_view kProduct = "lumenweft-connector/";
inline constexpr auto kUserAgentChars = [] {
  std::array<char, kProduct.size() + core::kVersion.size()> chars{};
  std::ranges::copy(kProduct, chars.begin());
  std::ranges::copy(core::kVersion, chars.begin() + kProduct.size());
  return chars;
}();
}  // namespace detail

// "lumenweft-connector/" followed by the program's version.
inline constexpr std::string_view kUserAgent{detail::kUserAgentChars.data(), detail::kUserAgentChars.size()};

using HttpHeaders = std::vector<std::pair<std::string, std::string>>;

// Transfer progress in bytes; totals are 0 while unknown.
struct HttpProgress {
  std::uint64_t uploaded = 0, upload_total = 0;
  std::uint64_t downloaded = 0, download_total = 0;
};

struct HttpRequest {
  std::string method = "GET";
  std::string url;
  HttpHeaders headers;  // added after the client's default headers

  // The request body. With `body_source` set, the body is pulled from it
  // instead of `body`: it fills the buffer and returns the bytes written,
  // 0 at the end, or kBodySourceFailed to abort the request. `body_size` is
  // the total when known (otherwise the body is sent chunked).
  std::string body;
  std::function<std::size_t(char* buffer, std::size_t size)> body_source;
  std::optional<std::uint64_t> body_size;
  static constexpr std::size_t kBodySourceFailed = static_cast<std::size_t>(-1);

  // Streams the answer's body instead of collecting it in HttpResponse::body;
  // returning false aborts the request (HttpErrorKind::aborted_by_sink).
  std::function<bool(std::string_view chunk)> on_body;
  // Called from the client's driver thread as bytes move (at least once a second).
  std::function<void(const HttpProgress&)> on_progress;
  // Overrides the client's cap on the answer's body for this request.
  std::optional<std::uint64_t> max_response_bytes;
};

struct HttpResponse {
  unsigned status = 0;
  HttpHeaders headers;  // of the final answer, names as sent
  std::string body;     // empty when HttpRequest::on_body took it
  std::string url;      // the URL that answered (after redirects)

  // The first header with this name (ASCII case-insensitive).
  std::optional<std::string_view> header(std::string_view name) const;
};

enum class HttpErrorKind {
  invalid_request,     // bad URL, unsupported scheme or method
  connect,             // name resolution or connection (also to the proxy)
  tls,                 // handshake or certificate verification
  timeout,             // the whole-request or the connect time-out
  too_many_redirects,
  body_too_large,      // the answer's body exceeds the cap
  body_source_failed,  // HttpRequest::body_source reported a failure
  aborted_by_sink,     // HttpRequest::on_body returned false
  cancelled,
  transport,           // anything else on the way (reset, malformed answer, ...)
};

struct HttpError {
  HttpErrorKind kind = HttpErrorKind::transport;
  std::string message;  // libcurl's description, for logs
  // body_too_large only: the body length the answer declared (Content-Length)
  // when that alone was over the cap; empty when the answer declared none
  // (chunked, or until the connection closes) and was cut off while arriving.
  std::optional<std::uint64_t> declared_length;
};

using HttpResult = std::expected<HttpResponse, HttpError>;

struct HttpBuildError {
  std::string message;
};

namespace detail {
struct ClientConfig;
}
struct HttpClientTestAccess;

// The interface callers use. Implementations: the libcurl client built by
// HttpClientBuilder, and lw::net::testing::FakeHttpClient for tests.
class HttpClient {
 public:
  virtual ~HttpClient() = default;

  // Blocking. A stop request ends the transfer promptly with `cancelled`.
  // Never call it from one of the same client's request callbacks.
  [[nodiscard]] HttpResult send(const HttpRequest& request, std::stop_token stop = {}) const {
    return do_send(request, std::move(stop));
  }

  // Resumes on the awaiting coroutine's executor. Cancellation (the awaiting
  // operation's slot, so it works under `||`, select and CancelToken) stops
  // the transfer within milliseconds; the result is then `cancelled`. The
  // request is moved into the operation, and its callbacks are done with
  // before the coroutine resumes. The operation keeps the client alive. A
  // pending request holds work on the executor, so run() does not return
  // under it; the io_context may be destroyed as soon as the result is in.
  // Destroying the io_context while a request is still pending stops the
  // request and waits (milliseconds) for the driver to let go of it; that
  // coroutine never resumes.
  [[nodiscard]] boost::asio::awaitable<HttpResult> async_send(HttpRequest request) const {
    return do_async_send(std::move(request));
  }

 protected:
  HttpClient() = default;
  HttpClient(const HttpClient&) = default;
  HttpClient& operator=(const HttpClient&) = default;

 private:
  [[nodiscard]] virtual HttpResult do_send(const HttpRequest& request, std::stop_token stop) const = 0;
  [[nodiscard]] virtual boost::asio::awaitable<HttpResult> do_async_send(HttpRequest request) const = 0;
};

// What builders and callers hold: cheap to copy, shared by all copies (and
// so are the client's connections).
using HttpClientPtr = std::shared_ptr<const HttpClient>;

class HttpClientBuilder {
 public:
  HttpClientBuilder();
  ~HttpClientBuilder();
  HttpClientBuilder(const HttpClientBuilder&);
  HttpClientBuilder& operator=(const HttpClientBuilder&);
  HttpClientBuilder(HttpClientBuilder&&) noexcept;
  HttpClientBuilder& operator=(HttpClientBuilder&&) noexcept;

  // The whole request: connecting, sending, waiting and the body.
  HttpClientBuilder& timeout(std::chrono::nanoseconds timeout);
  // Only the connection (TCP and TLS); the transfer itself may take as long
  // as it takes.
  HttpClientBuilder& connect_timeout(std::chrono::nanoseconds timeout);
  // Answers 3xx are returned to the caller as they are.
  HttpClientBuilder& no_redirects();
  HttpClientBuilder& max_redirects(unsigned count);
  // Never through a proxy, neither configured nor from the environment.
  HttpClientBuilder& no_proxy();
  // Sent with every request, before the request's own headers.
  HttpClientBuilder& default_header(std::string name, std::string value);
  // A longer answer body fails with body_too_large (default: no cap).
  HttpClientBuilder& max_response_bytes(std::uint64_t bytes);

  // Starts nothing yet: the driver thread starts with the first request and
  // ends when the last copy of the client is gone.
  [[nodiscard]] std::expected<HttpClientPtr, HttpBuildError> build() const;

 private:
  friend struct HttpClientTestAccess;
  std::unique_ptr<detail::ClientConfig> config_;
};

// A builder whose only setting is the connector's user agent.
HttpClientBuilder http_client_builder();

// http_client_builder() with the whole-request time-out, built.
[[nodiscard]] std::expected<HttpClientPtr, HttpBuildError> build_http_client(std::chrono::nanoseconds timeout);
[[nodiscard]] std::expected<HttpClientPtr, HttpBuildError> build_http_client(std::uint64_t seconds, std::uint32_t nanoseconds);

// Whether a client built now, with the proxies of the environment, may send
// a request for `url` through a proxy: the variable of the URL's scheme or
// ALL_PROXY is set (as the builder reads them). NO_PROXY is not consulted,
// so a host it exempts still counts: "may". False for a URL that does not
// parse.
bool proxy_may_apply(std::string_view url);

// The error a built client gives a request whose host name does not
// resolve (connect, with libcurl's texts), for a caller that learned so
// from a lookup of its own and sends nothing.
HttpError unresolved_host_error(std::string_view host);
// The error a built client gives when looking the name up took all of
// `limit` (timeout, with libcurl's texts).
HttpError lookup_timed_out_error(std::chrono::milliseconds limit);

}  // namespace lw::net
