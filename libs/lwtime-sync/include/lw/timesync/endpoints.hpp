#pragma once
// Sync endpoints: the compiled defaults, the sync namespace every configured
// endpoint must lie in, the engine's working list (filtered, tiered by group,
// completed by the defaults), its ranking, and the labels appended to the
// URLs the engine connects to.
//
// The service's host names are build settings (service_hosts.hpp); every
// function that needs them takes a ServiceHosts, the compiled ones by default,
// so tests use their own.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "lw/timesync/service_hosts.hpp"
#include "lw/wire/words.hpp"
#include "lw/timesync/settings.hpp"

namespace lw::timesync {

// A group's rank when an endpoint has none: after every present group.
inline constexpr std::uint32_t no_group_rank = 4294967295U;

// The endpoint's group, or no_group_rank when it has none.
inline std::uint32_t group_rank(const EnvelopeEndpoint& e) { return e.group.value_or(no_group_rank); }

// "fly" on the second sync host, then "anycast" on the sync host; weight 10,
// no group, no port.
std::vector<EnvelopeEndpoint> default_endpoints(const ServiceHosts& hosts = compiled_service_hosts());

// The host of a URL as net::parse_url reads it: never the user part (up to
// and including the last "@" of the authority); a bracketed IPv6 address
// without its brackets; without ":port". Nothing when the URL does not parse
// or has no host. The case is kept.
std::optional<std::string> endpoint_host(std::string_view url);

// Whether a host lies in the sync namespace: trailing dots dropped, ASCII case
// ignored, it is the sync host, the WebSocket time host, or one label (no
// dot) followed by "." and the sync host.
bool endpoint_in_namespace(std::string_view host, const ServiceHosts& hosts = compiled_service_hosts());

// Removes, keeping the order of the rest, every endpoint without a URL or
// with a URL whose host is missing or outside the namespace; each removal is
// logged (warn, lwtime_sync::endpoints).
void filter_endpoints(std::vector<EnvelopeEndpoint>& endpoints, const ServiceHosts& hosts = compiled_service_hosts());

// The working list: filtered; when any endpoint lacks a group, every endpoint
// gets its position as group; then each default whose hosts no listed endpoint
// already uses is appended in the next free group.
std::vector<EnvelopeEndpoint> build_endpoint_list(std::vector<EnvelopeEndpoint> endpoints,
                                                  const ServiceHosts& hosts = compiled_service_hosts());

// The engine's working list for these settings: the configured endpoints, or
// when there are none the legacy URLs ("primary", "ws-fallback"), through
// build_endpoint_list. With nothing configured: the two defaults in groups 0, 1.
std::vector<EnvelopeEndpoint> endpoints_from_settings(const EngineConfig& config,
                                                      const ServiceHosts& hosts = compiled_service_hosts());

// The score the engine keeps per endpoint id (-100..100; 0 without an entry).
using ScoreOf = std::function<std::int32_t(std::string_view id)>;

// Whether endpoint `a` at position `p` of the working list ranks before `b`
// at position `q`: group ascending (absent as 4294967295), then score
// descending, then position ascending. A strict weak order.
bool endpoint_order(const EnvelopeEndpoint& a, std::size_t p, std::int32_t score_a, const EnvelopeEndpoint& b,
                    std::size_t q, std::int32_t score_b);

// A copy of `endpoints` sorted by endpoint_order.
std::vector<EnvelopeEndpoint> rank_endpoint_list(const std::vector<EnvelopeEndpoint>& endpoints,
                                                 const ScoreOf& score_of);

// A short label from a URL's host: its first label, only ASCII letters,
// digits, "-", "." and "_" kept (at most 32), cut to 19 characters; nothing
// when empty or without a host.
std::optional<std::string> host_label(std::string_view url);

// The labels sent with every connection.
struct ClientLabels {
  std::string platform_label;  // query key "c"
  std::string network_kind;    // query key "n"
  friend bool operator==(const ClientLabels&, const ClientLabels&) = default;
};

// "wifi", "cell", "eth" or "unk" for a network-kind hint (trimmed, ASCII
// lowered).
std::string_view network_kind_label(std::string_view hint);

// The platform label when no hint gives one: the platform this build runs on.
#ifdef _WIN32
inline constexpr std::string_view kDefaultPlatformLabel = "windows";
#else
inline constexpr std::string_view kDefaultPlatformLabel = "linux";
#endif

// Labels from the two hints: the platform hint's first 32 characters from
// ASCII letters, digits, "-", "." and "_" (kDefaultPlatformLabel when absent
// or nothing remains); the network kind by network_kind_label ("unk" when
// absent).
ClientLabels client_labels(const std::optional<std::string>& platform_hint,
                           const std::optional<std::string>& network_hint);

// The engine's label hints, shared under a mutex held only to copy them.
class LabelHints {
 public:
  LabelHints() = default;
  LabelHints(std::optional<std::string> platform, std::optional<std::string> network_kind)
      : platform_(std::move(platform)), network_kind_(std::move(network_kind)) {}
  void set(std::optional<std::string> platform, std::optional<std::string> network_kind) {
    std::lock_guard guard(lock_);
    platform_ = std::move(platform);
    network_kind_ = std::move(network_kind);
  }
  ClientLabels labels() const;

 private:
  mutable std::mutex lock_;
  std::optional<std::string> platform_;
  std::optional<std::string> network_kind_;
};

// Why a connection goes over WebSocket: the value of query key "r".
enum class TransportReason : std::uint8_t {
  nowt = 0,    // the runtime offers no WebTransport
  off = 1,     // prefer_webtransport is off
  wsonly = 2,  // the endpoint has no WebTransport URL
  wtfail = 3,  // WebTransport was tried first and failed
  wtslow = 4,  // WebTransport was slow and WebSocket raced against it
};
std::span<const std::string_view> words(TransportReason) noexcept;
using wire::wire_word;

// `url` followed, per pair, by "?" (the first, when the URL holds no "?") or
// "&", key, "=", value. Nothing is escaped.
std::string append_query(std::string_view url, const std::vector<std::pair<std::string_view, std::string_view>>& pairs);
// The WebTransport URL with "c" and "n".
std::string with_wt_labels(std::string_view url, const ClientLabels& labels);
// The WebSocket URL with "r", "c" and "n", in that order.
std::string with_ws_labels(std::string_view url, const ClientLabels& labels, TransportReason reason);

}  // namespace lw::timesync
