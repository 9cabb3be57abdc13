#pragma once
// What a built HTTP client holds: the builder's settings and the proxies
// resolved from the environment when it was built.
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "lw/net/http_client.hpp"

namespace lw::net::detail {

struct ProxySettings {
  std::string http;    // for http URLs, empty: none
  std::string https;   // for https URLs
  std::string all;     // for either when the scheme's own is empty
  std::string no_proxy;
};

struct ClientConfig {
  std::string user_agent{kUserAgent};
  std::optional<std::chrono::nanoseconds> timeout;
  std::optional<std::chrono::nanoseconds> connect_timeout;
  std::optional<unsigned> max_redirects = 10;  // nullopt: never follow
  bool use_proxy = true;
  ProxySettings proxies;  // filled by build()
  HttpHeaders default_headers;
  std::optional<std::uint64_t> max_response_bytes;
  // Set only through HttpClientTestAccess; otherwise the built-in roots.
  std::optional<std::string> test_roots_pem;
};

// The roots embedded at build time (PEM text).
std::string_view builtin_roots_pem() noexcept;

// The libcurl client for a finished configuration (proxies already read).
std::expected<HttpClientPtr, HttpBuildError> make_curl_client(std::shared_ptr<const ClientConfig> config);

}  // namespace lw::net::detail
