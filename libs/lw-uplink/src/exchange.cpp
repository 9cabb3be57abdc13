/*
 * Produces the session credential that a dial needs, directly from a static credential or by
 * exchanging a device token for a bundle over HTTP. An exchange asks the cache first; on a miss it
 * may look the host name up, then creates a client, posts the token and stores the bundle it
 * reads. The cache holds one bundle, bound to a key made from the authority URL and the token. The
 * rule on where credentials may be sent also lives here: https and wss go to any host, http and ws
 * to loopback hosts only.
 */
#include "lw/uplink/exchange.hpp"

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "lw/core/random.hpp"
#include "lw/core/saturating_time.hpp"
#include "lw/core/select.hpp"
#include "lw/net/url.hpp"

namespace lw::uplink {

namespace {

// The result is a view into the argument, which has to stay alive while it is used.
std::string_view without_trailing_slashes(std::string_view url) {
  while (!url.empty() && url.back() == '/') url.remove_suffix(1);
  return url;
}

// The host name (and port) a direct request for `url` would look up: none
// for an IP literal, a URL that does not parse, or one a proxy may carry
// (the proxy then looks the name up, and the box itself may have no answer
// for it).
std::optional<std::pair<std::string, std::uint16_t>> name_to_look_up(const std::string& url) {
  const auto parsed = net::parse_url(url);
  if (!parsed || parsed->host_is_ip || parsed->host.empty() || net::proxy_may_apply(url)) return std::nullopt;
  // Port 0 stands in when the URL gives no port and its scheme has no default.
  return std::pair(parsed->host, parsed->port_or_default().value_or(0));
}

}  // namespace

std::string_view credential_mode(const LinkCredential& credential) noexcept {
  if (std::holds_alternative<DeviceToken>(credential)) return "device_token";
  if (std::holds_alternative<StaticCredential>(credential)) return "static";
  return "none";
}

SessionCredential session_credential(const StaticCredential& credential) {
  // Stripping first means that an authority URL configured with or without a closing slash gives
  // the same address, with one slash before "source".
  std::string url{without_trailing_slashes(credential.authority_url)};
  url += "/source/";
  url += credential.display_id;
  return SessionCredential{.url = std::move(url),
                           .token = credential.token,
                           .display_id = credential.display_id,
                           .connector_id = credential.connector_id};
}

SessionCredential session_credential(const provision::ExchangeBundle& bundle) {
  return SessionCredential{.url = bundle.authority_url,
                           .token = bundle.token,
                           .display_id = bundle.display_id,
                           .connector_id = bundle.connector_id,
                           .owner_email = bundle.owner_email,
                           .display_name = bundle.display_name};
}

std::string exchange_url(std::string_view authority_url) {
  std::string url{without_trailing_slashes(authority_url)};
  url += "/device/authority-token";
  return url;
}

std::uint64_t exchange_cache_key(std::string_view authority_url, std::string_view device_token) {
  std::string bytes;
  bytes.reserve(authority_url.size() + device_token.size() + 2);
  bytes += authority_url;
  // The separator keeps the two parts apart: without it, "ab" with "c" and "a" with "bc" would
  // hash the same bytes. 0xFF never occurs in valid UTF-8, so such text cannot contain it.
  bytes += '\xFF';
  bytes += device_token;
  bytes += '\xFF';
  return core::siphash13(0, 0, bytes);
}

bool credential_may_go_to(std::string_view url) {
  const auto parsed = net::parse_url(url);
  if (!parsed) return false;
  if (parsed->scheme == "https" || parsed->scheme == "wss") return true;
  if (parsed->scheme == "http" || parsed->scheme == "ws") return net::host_is_loopback(*parsed);
  return false;
}

ExchangeCache::ExchangeCache(RefreshRule refresh_after) : refresh_after_(std::move(refresh_after)) {}

// The pointer refers to the bundle inside the cache and must not be kept past the next store.
const provision::ExchangeBundle* ExchangeCache::reuse(std::uint64_t key, core::SteadyTime now) {
  // The refresh moment itself already counts as a miss. Another key also misses, but leaves the
  // held bundle in place until a store replaces it.
  if (!bundle_ || key != key_ || !refresh_at_ || !(now < *refresh_at_)) return nullptr;
  fresh_ = false;
  return &*bundle_;
}

void ExchangeCache::store(std::uint64_t key, provision::ExchangeBundle bundle, core::SteadyTime now) {
  // The rule reads the expiry before the bundle is moved into the cache below.
  const std::uint64_t secs = refresh_after_(bundle.expires_in);
  key_ = key;
  // A very large refresh delay stops at the end of the clock instead of wrapping to a time in the
  // past, which would make each reuse miss.
  refresh_at_ = core::saturating_add(now, core::from_secs(secs));
  bundle_ = std::move(bundle);
  fresh_ = true;
}

// The cache and the time source are held by reference across suspensions and must outlive the
// coroutine. A failed exchange leaves the cache as it was.
boost::asio::awaitable<ExchangeResult> exchange_credential(DeviceToken credential, ExchangeCache& cache,
                                                           core::TimeSource& time,
                                                           ExchangeClientFactory make_client,
                                                           net::Resolver lookup) {
  const std::uint64_t key = exchange_cache_key(credential.authority_url, credential.device_token);
  if (const auto* cached = cache.reuse(key, time.steady_now())) co_return session_credential(*cached);

  auto fail = [](std::string text) { return std::unexpected(ExchangeError{.text = std::move(text)}); };

  std::string url = exchange_url(credential.authority_url);
  // A URL the token may not go to is refused below, never looked up.
  const bool may_go = credential_may_go_to(url);
  if (lookup && may_go) {
    // The addresses found are not used for the request. The lookup only turns a name that does not
    // resolve, or takes too long, into an early error.
    if (auto name = name_to_look_up(url)) {
      // Within the client's own time-out, as when libcurl looked the name
      // up: a name server that never answers costs no longer than before.
      const std::chrono::seconds limit(provision::kProvisionTimeoutSecs);
      auto resolving = lookup(name->first, name->second);
      auto raced = core::first_of<"resolved", "expired">(std::move(resolving), core::on_sleep(time, limit));
      auto ended = co_await std::move(raced);
      if (ended.is<"expired">()) co_return fail("exchange unreachable: " + net::lookup_timed_out_error(limit).message);
      if (!ended.get<"resolved">()) {
        co_return fail("exchange unreachable: " + net::unresolved_host_error(name->first).message);
      }
    }
  }

  auto client = make_client();
  if (!client) co_return fail(std::move(client.error()));

  // Checked after the client is made, so a client that cannot be created is the error reported
  // when both go wrong.
  if (!may_go) co_return fail("exchange refused: " + net::url_for_log(url) + " is not https");

  net::HttpRequest request;
  request.method = "POST";
  request.url = std::move(url);
  request.headers.emplace_back("Content-Type", "application/json");
  request.body = provision::write_exchange_request(credential.device_token);
  request.max_response_bytes = provision::kMaxExchangeAnswerBytes;
  // Moved into a local so that the client lives until the awaited send has finished.
  const net::HttpClientPtr http = std::move(*client);
  net::HttpResult answer = co_await http->async_send(std::move(request));

  if (!answer) {
    // An answer whose body could not be taken in full still came from the
    // service; everything else never reached it.
    if (answer.error().kind == net::HttpErrorKind::body_too_large)
      co_return fail("exchange body: " + answer.error().message);
    co_return fail("exchange unreachable: " + answer.error().message);
  }
  // Gone is reported as a flag without text, which lets the caller tell a revoked pairing from the
  // other failures.
  if (answer->status == 410) co_return std::unexpected(ExchangeError{.pairing_revoked = true});
  if (answer->status != 200) co_return fail("exchange HTTP " + std::to_string(answer->status));

  auto bundle = provision::read_exchange_bundle(answer->body);
  if (!bundle) co_return fail("exchange response shape: " + bundle.error().text());
  // Copied out before the bundle is moved into the cache on the next line; the other order would
  // read a moved-from bundle.
  SessionCredential session = session_credential(*bundle);
  // The clock is read again, so the refresh delay runs from the answer and not from the start of
  // the request.
  cache.store(key, std::move(*bundle), time.steady_now());
  co_return session;
}

}  // namespace lw::uplink
