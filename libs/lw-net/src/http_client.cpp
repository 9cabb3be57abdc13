/*
 * Collects client settings in a builder, turns them into a libcurl client, and gives callers proxy
 * lookups and ready-made errors. The setters write into one private config; build() initialises
 * libcurl once for the process, copies that config, adds the proxies found in the environment and
 * hands the copy to detail::make_curl_client(). A builder can thus be changed or reused after
 * build() without touching the config of clients made earlier. The proxy variables are read afresh
 * by build() and by proxy_may_apply(), so the two agree while the environment stays the same.
 */
#include "lw/net/http_client.hpp"

#include <curl/curl.h>

#include <climits>
#include <cstdlib>
#include <mutex>

#include "client_config.hpp"
#include "lw/core/saturating_time.hpp"
#include "lw/core/text.hpp"
#include "lw/net/url.hpp"

namespace lw::net {
namespace {


// Unset and empty look the same to callers: both give an empty string.
std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::string(v) : std::string();
}

// The upper-case spelling first, then the lower-case one.
std::string env_either(const char* upper, const char* lower) {
  std::string v = env(upper);
  return v.empty() ? env(lower) : v;
}

detail::ProxySettings proxies_from_environment() {
  detail::ProxySettings p;
  // In a CGI environment HTTP_PROXY carries the client's "Proxy:" header.
  p.http = env("REQUEST_METHOD").empty() ? env_either("HTTP_PROXY", "http_proxy") : env("http_proxy");
  p.https = env_either("HTTPS_PROXY", "https_proxy");
  p.all = env_either("ALL_PROXY", "all_proxy");
  p.no_proxy = env_either("NO_PROXY", "no_proxy");
  return p;
}

std::once_flag curl_init_once;
// Written inside call_once, so a build() that has passed that call reads it without a lock.
CURLcode curl_init_result = CURLE_OK;

}  // namespace

std::optional<std::string_view> HttpResponse::header(std::string_view name) const {
  // The first match wins when a name repeats. The view points into this response and must not
  // outlive it.
  for (const auto& [n, v] : headers)
    if (core::ascii_iequals(n, name)) return std::string_view(v);
  return std::nullopt;
}

HttpClientBuilder::HttpClientBuilder() : config_(std::make_unique<detail::ClientConfig>()) {}
HttpClientBuilder::~HttpClientBuilder() = default;
HttpClientBuilder::HttpClientBuilder(const HttpClientBuilder& other)
    : config_(std::make_unique<detail::ClientConfig>(*other.config_)) {}
HttpClientBuilder& HttpClientBuilder::operator=(const HttpClientBuilder& other) {
  if (this != &other) config_ = std::make_unique<detail::ClientConfig>(*other.config_);
  return *this;
}
// A moved-from builder holds no config: assign to it before calling a setter, copying it or
// building.
HttpClientBuilder::HttpClientBuilder(HttpClientBuilder&&) noexcept = default;
HttpClientBuilder& HttpClientBuilder::operator=(HttpClientBuilder&&) noexcept = default;

HttpClientBuilder& HttpClientBuilder::timeout(std::chrono::nanoseconds timeout) {
  config_->timeout = timeout;
  return *this;
}
HttpClientBuilder& HttpClientBuilder::connect_timeout(std::chrono::nanoseconds timeout) {
  config_->connect_timeout = timeout;
  return *this;
}
HttpClientBuilder& HttpClientBuilder::no_redirects() {
  // Clears the limit, which differs from storing 0; the later of this call and max_redirects()
  // wins.
  config_->max_redirects.reset();
  return *this;
}
HttpClientBuilder& HttpClientBuilder::max_redirects(unsigned count) {
  config_->max_redirects = count;
  return *this;
}
HttpClientBuilder& HttpClientBuilder::no_proxy() {
  config_->use_proxy = false;
  return *this;
}
HttpClientBuilder& HttpClientBuilder::default_header(std::string name, std::string value) {
  config_->default_headers.emplace_back(std::move(name), std::move(value));
  return *this;
}
HttpClientBuilder& HttpClientBuilder::max_response_bytes(std::uint64_t bytes) {
  config_->max_response_bytes = bytes;
  return *this;
}

std::expected<HttpClientPtr, HttpBuildError> HttpClientBuilder::build() const {
  // A failed initialisation is not tried again: later builds report the same stored code.
  std::call_once(curl_init_once, [] { curl_init_result = curl_global_init(CURL_GLOBAL_DEFAULT); });
  if (curl_init_result != CURLE_OK)
    return std::unexpected(HttpBuildError{std::string("curl_global_init failed: ") + curl_easy_strerror(curl_init_result)});
  const curl_version_info_data* info = curl_version_info(CURLVERSION_NOW);
  // The string carries a version beside the library's name, so the name is searched for within it.
  // Roots are shared as OpenSSL stores, which another TLS backend could not take.
  if (info == nullptr || info->ssl_version == nullptr || std::string_view(info->ssl_version).find("OpenSSL") == std::string_view::npos)
    return std::unexpected(HttpBuildError{"libcurl is not built with OpenSSL"});
  auto config = std::make_shared<detail::ClientConfig>(*config_);
  if (config->use_proxy) config->proxies = proxies_from_environment();
  return detail::make_curl_client(std::move(config));
}

HttpClientBuilder http_client_builder() { return HttpClientBuilder(); }

bool proxy_may_apply(std::string_view url) {
  const auto parsed = parse_url(url);
  if (!parsed) return false;
  const detail::ProxySettings p = proxies_from_environment();
  // ALL_PROXY counts whatever the scheme, and NO_PROXY is not consulted, hence "may". With just
  // HTTPS_PROXY set, an https URL gives true and an http one false.
  if (!p.all.empty()) return true;
  if (parsed->scheme == "https") return !p.https.empty();
  if (parsed->scheme == "http") return !p.http.empty();
  return false;
}

HttpError unresolved_host_error(std::string_view host) {
  std::string message = curl_easy_strerror(CURLE_COULDNT_RESOLVE_HOST);
  message += ": Could not resolve host: ";
  message += host;
  return HttpError{.kind = HttpErrorKind::connect, .message = std::move(message)};
}

HttpError lookup_timed_out_error(std::chrono::milliseconds limit) {
  std::string message = curl_easy_strerror(CURLE_OPERATION_TIMEDOUT);
  message += ": Resolving timed out after " + std::to_string(limit.count()) + " milliseconds";
  return HttpError{.kind = HttpErrorKind::timeout, .message = std::move(message)};
}

std::expected<HttpClientPtr, HttpBuildError> build_http_client(std::chrono::nanoseconds timeout) {
  return http_client_builder().timeout(timeout).build();
}

// The nanoseconds may exceed a second and carry over: 1 and 2,500,000,000 give 3.5 s.
std::expected<HttpClientPtr, HttpBuildError> build_http_client(std::uint64_t seconds, std::uint32_t nanoseconds) {
  // Saturate instead of overflowing for absurd values (about 292 years).
  return build_http_client(
      core::saturating_sum(core::from_secs<std::chrono::nanoseconds>(seconds), std::chrono::nanoseconds(nanoseconds)));
}

}  // namespace lw::net
