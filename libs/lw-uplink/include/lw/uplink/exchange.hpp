#pragma once
// The connector's credential as the link reads it at the start of every
// attempt, the session credential the link dials with, and the exchange of a
// device token for a session credential (POST /device/authority-token) with
// its answer cache.
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <boost/asio/awaitable.hpp>

#include "lw/core/time.hpp"
#include "lw/net/http_client.hpp"
#include "lw/net/websocket.hpp"  // net::Resolver
#include "lw/provision/exchange.hpp"

namespace lw::uplink {

// A paired connector: its long-lived device token, exchanged before each
// session (or reused from the cache).
struct DeviceToken {
  std::string authority_url;
  std::string device_token;
  friend bool operator==(const DeviceToken&, const DeviceToken&) = default;
};

// A session credential given directly in the configuration.
struct StaticCredential {
  std::string authority_url;
  std::string display_id;
  std::string connector_id;
  std::string token;
  friend bool operator==(const StaticCredential&, const StaticCredential&) = default;
};

// monostate: no credential ("none").
using LinkCredential = std::variant<std::monostate, DeviceToken, StaticCredential>;

// "none", "device_token" or "static": the link status's credential mode.
std::string_view credential_mode(const LinkCredential& credential) noexcept;

struct SessionCredential {
  std::string url;
  std::string token;
  std::string display_id;
  std::string connector_id;
  std::optional<std::string> owner_email;
  std::optional<std::string> display_name;
  friend bool operator==(const SessionCredential&, const SessionCredential&) = default;
};

// `authority_url` without its trailing "/" characters, then "/source/" and the
// display id; no optional texts.
SessionCredential session_credential(const StaticCredential& credential);
// The exchange answer's members; its authority_url is the url as it is.
SessionCredential session_credential(const provision::ExchangeBundle& bundle);

// `authority_url` without its trailing "/" characters, then
// "/device/authority-token".
std::string exchange_url(std::string_view authority_url);

// SipHash-1-3 (keys zero) over authority_url, 0xFF, device_token, 0xFF.
std::uint64_t exchange_cache_key(std::string_view authority_url, std::string_view device_token);

// Whether a credential may be sent to `url`: https and wss always; http and
// ws only to a loopback host (127.0.0.0/8, ::1, "localhost"). A URL that does
// not parse is not.
bool credential_may_go_to(std::string_view url);

// The last exchange answer of one link task. Reused while the device
// credential is unchanged and until its refresh instant.
class ExchangeCache {
 public:
  // The reuse time (seconds) of an answer from its `expires_in` (seconds):
  // the link's timing rule, given by the owner.
  using RefreshRule = std::function<std::uint64_t(std::uint64_t expires_in)>;

  explicit ExchangeCache(RefreshRule refresh_after);

  // The cached answer when it is for `key` and `now` is strictly before its
  // refresh instant; clears the fresh flag then. Otherwise null.
  const provision::ExchangeBundle* reuse(std::uint64_t key, core::SteadyTime now);
  // Keeps a new answer obtained at `now` and sets the fresh flag.
  void store(std::uint64_t key, provision::ExchangeBundle bundle, core::SteadyTime now);

  // Set while the answer was obtained in the current attempt.
  bool fresh() const noexcept { return fresh_; }
  // A static credential was used, or the connection lived longer than 60 s.
  void clear_fresh() noexcept { fresh_ = false; }

  bool holds_answer() const noexcept { return bundle_.has_value(); }
  std::optional<core::SteadyTime> refresh_at() const noexcept { return refresh_at_; }

 private:
  RefreshRule refresh_after_;
  std::optional<provision::ExchangeBundle> bundle_;
  std::uint64_t key_ = 0;
  std::optional<core::SteadyTime> refresh_at_;
  bool fresh_ = false;
};

struct ExchangeError {
  // HTTP 410: the device token is no longer valid; the link parks.
  bool pairing_revoked = false;
  // The failure text; empty when pairing_revoked.
  std::string text;
  friend bool operator==(const ExchangeError&, const ExchangeError&) = default;
};

using ExchangeResult = std::expected<SessionCredential, ExchangeError>;

// Builds the exchange's HTTP client; provision_http_client in the program.
using ExchangeClientFactory = std::function<std::expected<net::HttpClientPtr, std::string>()>;

// The exchange of one attempt: the cached answer when it may be reused,
// otherwise one POST to exchange_url with {"device_token": ...}. Failure
// texts: the client factory's text, "exchange refused: {url} is not https"
// (a non-loopback http URL: the device token never goes in the clear),
// "exchange unreachable: {}", "exchange HTTP {}", "exchange body: {}",
// "exchange response shape: {}"; 410 is pairing_revoked. Never retries.
// `cache` and `time` must outlive the operation.
//
// `lookup`, when given, is asked for the exchange URL's host name first
// (not for an IP literal, nor when a proxy may carry the request): a name
// it cannot resolve fails the attempt as the client would ("exchange
// unreachable: Couldn't resolve host name: ..."), before any client is
// built; a lookup that takes the client's whole time-out (10 s) fails it as
// the client's own lookup would ("... Resolving timed out after 10000
// milliseconds"). With the process's lookups (net::system_resolver()), a
// box that is offline for the night pays for that failure once per hold or
// network change rather than with a client, its thread and a lookup every
// attempt.
[[nodiscard]] boost::asio::awaitable<ExchangeResult> exchange_credential(DeviceToken credential, ExchangeCache& cache,
                                                           core::TimeSource& time,
                                                           ExchangeClientFactory make_client,
                                                           net::Resolver lookup = {});

}  // namespace lw::uplink
