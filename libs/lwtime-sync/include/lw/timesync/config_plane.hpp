#pragma once
// The client-configuration plane: fetches the service's client-configuration
// envelope over HTTPS, keeps the last usable one in a cache file for the next
// start, and hands every usable envelope to the running engine.
//
// Nothing here touches the clock: a failing plane leaves the engine on the
// endpoints it already has. Every failure is logged and retried or ignored.
//
// Log targets: lw_clock::real (endpoint list, unusable envelopes, a disabled
// plane) and lw_clock::config_plane (fetch failures, the cache file).
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "lw/core/blocking_pool.hpp"
#include "lw/core/cancel.hpp"
#include "lw/core/time.hpp"
#include "lw/net/http_client.hpp"
#include "lw/timesync/service_hosts.hpp"
#include "lw/timesync/settings.hpp"

namespace lw::timesync {

inline constexpr std::string_view real_clock_log_target = "lw_clock::real";
inline constexpr std::string_view config_plane_log_target = "lw_clock::config_plane";

// Largest envelope body (and cache file) read, in bytes; one byte more is refused.
inline constexpr std::uint64_t config_body_cap = 65536;
// Whole-request time-out of a fetch.
inline constexpr std::chrono::seconds config_fetch_timeout{5};
// First wait after a failed fetch, and the ceiling of the doubling.
inline constexpr std::chrono::seconds config_initial_backoff{5};
inline constexpr std::chrono::seconds config_backoff_cap{300};

// Where the envelope comes from and where it is cached.
struct ClientConfigSource {
  std::string url;                    // https://<client-config host>/v1/client-config
  std::filesystem::path cache_path;  // client-config.json in the state folder
};

// Applies an envelope text to `settings`; true when the settings accepted it
// (a version-1 envelope). A text that does not read as an envelope is logged
// (warn, lw_clock::real) and gives false; another version is logged by the
// envelope reader and gives false. `settings` change only when accepted.
bool apply_envelope_to_settings(EngineConfig& settings, std::string_view text);

// One line naming the endpoints, in list order, joined by " > ": each by its
// id, else its WebTransport URL, else its WebSocket URL, else "?".
std::string summarize_endpoints(const std::vector<EnvelopeEndpoint>& endpoints);
// The summary of the working list the engine would use with these settings
// (unranked: filtered envelope endpoints, then the defaults).
std::string endpoint_summary(const EngineConfig& settings, const ServiceHosts& hosts = compiled_service_hosts());

// The refresh interval an envelope body asks for: its "ttl_s" when that is a
// non-negative integer, clamped to 60..86400 s; 3600 s in every other case
// (no JSON object, no "ttl_s", a negative, fractional or non-numeric value).
std::chrono::seconds ttl_from_envelope(std::string_view body);

// The wait after one more failed fetch: `initial` after a success (no current
// back-off), otherwise double the current one, at most 300 s.
std::chrono::seconds next_config_backoff(std::optional<std::chrono::seconds> current,
                                         std::chrono::seconds initial = config_initial_backoff);

// GETs the envelope. The result is the body, checked to be at most 65536
// bytes, UTF-8 and one JSON document, or an error text for the log: the HTTP
// client's own failure text, "config plane HTTP <status>" outside 200..299,
// "config plane declares ..." when the declared length is above the cap (the
// body is then not read), "config plane body exceeds 65536 bytes — not
// config", "config plane body is not UTF-8" or "config plane body is not
// JSON: <reader error>".
// The client must be built without redirects and with the 5 s time-out (the
// refresh task builds it so). Cancellation: the awaiting operation's slot
// stops the request within milliseconds (the result is then an error).
[[nodiscard]] boost::asio::awaitable<std::expected<std::string, std::string>> fetch_client_config(net::HttpClientPtr client,
                                                                                    std::string url);

// The cached envelope, rendered as compact JSON, or nothing. No file (or any
// read failure) and an invalid cache record are silent; a file above 65536
// bytes is logged (warn) and ignored. Blocking; reads at most 65537 bytes.
std::optional<std::string> load_config_cache(const ClientConfigSource& source);

// Caches a fetched body that reads as a version-1 envelope: the cache file
// {"fetched_at_unix_ms":<wall ms>,"envelope":<body re-rendered compactly>} is
// written through "<cache file>.tmp" and renamed over the old one, creating
// missing parent folders. Any failure is logged (warn) and leaves the old
// file in place. Blocking (a small file, once per refresh): config_cache_text
// followed by write_config_cache.
void store_config_cache(const ClientConfigSource& source, std::string_view body, core::TimeSource& time);
// The cache file's text for a body, or nothing (logged, warn) when the body
// is no version-1 envelope. No I/O.
std::optional<std::string> config_cache_text(std::string_view body, core::TimeSource& time);
// Writes a cache text as above. Blocking: run it on the blocking pool.
void write_config_cache(const ClientConfigSource& source, std::string_view text);

// The settings a clock-sync start begins with: the compiled defaults, seeded
// with the cached envelope when there is one and the settings accept it.
// Logs "lwtime endpoints" (info, lw_clock::real) with the fields `source`
// ("cache" or "compiled") and `endpoints` (the summary). Blocking: reads the
// cache file; no network.
struct StartSettings {
  EngineConfig settings;
  std::string source;   // "cache" when the cached envelope was accepted, else "compiled"
  std::string summary;  // endpoint_summary of `settings`
};
StartSettings settings_at_start(const ClientConfigSource& source, const ServiceHosts& hosts = compiled_service_hosts());

// What start-up hands to the refresh task.
struct ConfigRefresh {
  ClientConfigSource source;
  EngineConfig settings;             // the task's own copy, updated by every accepted envelope
  std::string current_summary;       // the endpoint summary start-up logged
  std::chrono::seconds initial_backoff = config_initial_backoff;
  // Hands an accepted envelope text to the engine; start-up binds it to the
  // engine's pending-envelope slot (a newer text replaces an older one there).
  std::function<void(std::string envelope_text)> offer_envelope;
  core::CancelToken token;
  ServiceHosts hosts = compiled_service_hosts();  // the namespace the summaries are built with
};

struct ConfigRefreshOptions {
  // Builds the HTTP client from the builder the task prepared (user agent,
  // 5 s time-out, no redirects). Unset: builds it as it is. Tests use it to
  // trust the test CA, shorten the time-out or make building fail.
  std::function<std::expected<net::HttpClientPtr, net::HttpBuildError>(net::HttpClientBuilder&)> build_client;
  // Where the cache file is written; must outlive the task. Unset:
  // lw::core::default_blocking_pool().
  core::BlockingPool* blocking = nullptr;
};

// The refresh task: fetch at once, then after each answer wait its ttl
// (accepted or not), after each failure the back-off (5, 10, 20 ... 300 s).
// An accepted envelope is cached, its endpoint summary logged and it is
// offered to the engine. Waits run on `time`.
// Ends when the token is cancelled (checked before each fetch, during the
// fetch and during each wait; silently) or when no HTTP client can be built
// (logged). Spawn it on a strand of its own.
boost::asio::awaitable<void> run_config_refresh(ConfigRefresh refresh, core::TimeSource& time,
                                                ConfigRefreshOptions options);

}  // namespace lw::timesync
