/*
 * Turns endpoint settings into the ordered, labelled list of servers to connect to.
 * endpoints_from_settings picks the configured endpoints or the legacy URLs and hands them to
 * build_endpoint_list, which drops entries outside the service's hosts, gives each a group and
 * appends the built-in defaults. rank_endpoint_list orders such a list by group, score and
 * position. The label functions reduce platform and network hints to short plain words, which
 * with_wt_labels and with_ws_labels append to a connect URL as query pairs.
 */
#include "lw/timesync/endpoints.hpp"

#include <algorithm>
#include <array>
#include <numeric>

#include "lw/core/text.hpp"
#include "lw/log/log.hpp"
#include "lw/net/url.hpp"

namespace lw::timesync {
namespace {

constexpr std::string_view log_target = "lwtime_sync::endpoints";

using core::ascii_iequals;

bool label_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_';
}

// The first `limit` characters of `text` that are label characters.
std::string label_chars(std::string_view text, std::size_t limit) {
  std::string out;
  for (char c : text) {
    // The limit counts characters kept, not characters read: "a b c" with a limit of 2 gives "ab".
    if (out.size() == limit) break;
    if (label_char(c)) out.push_back(c);
  }
  return out;
}

// The caller must have checked that url holds a value, since it is dereferenced here. A URL that
// does not parse has no host and counts as outside.
bool in_namespace(const std::optional<std::string>& url, const ServiceHosts& hosts) {
  const std::optional<std::string> host = endpoint_host(*url);
  return host && endpoint_in_namespace(*host, hosts);
}

// Stays at no_group_rank once there, so counting on does not step past that value.
std::uint32_t next_group_after(std::uint32_t group) { return group == no_group_rank ? group : group + 1; }

}  // namespace

// The groups are left empty here; build_endpoint_list numbers the defaults after the endpoints it
// already has.
std::vector<EnvelopeEndpoint> default_endpoints(const ServiceHosts& hosts) {
  return {
      EnvelopeEndpoint{"fly", "https://" + hosts.second_sync_host, "wss://" + hosts.second_sync_host + "/ws", 10,
                       std::nullopt},
      EnvelopeEndpoint{"anycast", "https://" + hosts.sync_host, "wss://" + hosts.sync_host + "/ws", 10, std::nullopt},
  };
}

std::optional<std::string> endpoint_host(std::string_view url) {
  std::expected<net::Url, net::UrlError> parsed = net::parse_url(url);
  if (!parsed) return std::nullopt;
  return std::move(parsed->host);
}

// Accepts the sync host, the ws time host, or exactly one label under the sync host, ignoring
// ASCII case and trailing dots. With sync host "s.test", "a.s.test" passes, while "a.b.s.test"
// fails because its label "a.b" holds a dot.
bool endpoint_in_namespace(std::string_view host, const ServiceHosts& hosts) {
  while (host.ends_with('.')) host.remove_suffix(1);
  if (host.empty()) return false;
  if (ascii_iequals(host, hosts.sync_host) || ascii_iequals(host, hosts.ws_time_host)) return true;
  // One label, a dot, then the sync host.
  if (host.size() <= hosts.sync_host.size() + 1) return false;
  // The size check above keeps this from wrapping and leaves at least one label character:
  // "a.s.test" (8) less "s.test" (6) less 1 gives 1, and host[1] must be the dot. Without the dot
  // test "xxs.test" would pass too.
  const std::size_t label_len = host.size() - hosts.sync_host.size() - 1;
  const std::string_view label = host.substr(0, label_len);
  return host[label_len] == '.' && ascii_iequals(host.substr(label_len + 1), hosts.sync_host) &&
         label.find('.') == std::string_view::npos;
}

// One bad URL removes the whole endpoint, even when its other URL is in the namespace. The
// endpoints that remain keep their order, which matters because build_endpoint_list may turn
// positions into groups.
void filter_endpoints(std::vector<EnvelopeEndpoint>& endpoints, const ServiceHosts& hosts) {
  std::erase_if(endpoints, [&](const EnvelopeEndpoint& e) {
    if (!e.wt && !e.ws) {
      log::warn(log_target, "endpoint '" + e.id + "' has no transport URL; skipping");
      return true;
    }
    if (e.wt && !in_namespace(e.wt, hosts)) {
      log::warn(log_target, "endpoint '" + e.id + "' WT url out of namespace (" + *e.wt + "); skipping");
      return true;
    }
    if (e.ws && !in_namespace(e.ws, hosts)) {
      log::warn(log_target, "endpoint '" + e.id + "' WS url out of namespace (" + *e.ws + "); skipping");
      return true;
    }
    return false;
  });
}

std::vector<EnvelopeEndpoint> build_endpoint_list(std::vector<EnvelopeEndpoint> endpoints, const ServiceHosts& hosts) {
  filter_endpoints(endpoints, hosts);

  // A single missing group discards the groups that were given: each endpoint then gets its
  // position, so groups 5, none, 5 become 0, 1, 2. This runs after the filter, so dropped entries
  // leave no gaps.
  const bool any_ungrouped = std::any_of(endpoints.begin(), endpoints.end(), [](const auto& e) { return !e.group; });
  if (any_ungrouped) {
    for (std::size_t i = 0; i < endpoints.size(); ++i) {
      // Positions beyond 2^32 - 1 cannot occur in a list that fits in memory
      // of an envelope; saturate rather than wrap all the same.
      endpoints[i].group = static_cast<std::uint32_t>(std::min<std::size_t>(i, no_group_rank));
    }
  }

  // Defaults go behind the largest group in the list: with groups 0, 0 and 3 the first one added
  // gets 4. An empty list starts them at 0.
  std::uint32_t next_group = 0;
  if (!endpoints.empty()) {
    std::uint32_t largest = 0;
    // The dereference is valid because the step above fills in every group as soon as one is
    // missing.
    for (const auto& e : endpoints) largest = std::max(largest, *e.group);
    next_group = next_group_after(largest);
  }

  for (EnvelopeEndpoint fallback : default_endpoints(hosts)) {
    std::vector<std::string> fallback_hosts;
    for (const auto* url : {&fallback.wt, &fallback.ws}) {
      if (*url) {
        if (auto host = endpoint_host(**url)) fallback_hosts.push_back(core::ascii_lower(*host));
      }
    }
    // A default is covered when an endpoint shares one of its hosts, on either transport and
    // whatever the path, so the same server is not listed twice.
    const bool covered = std::any_of(endpoints.begin(), endpoints.end(), [&](const EnvelopeEndpoint& e) {
      for (const auto* url : {&e.wt, &e.ws}) {
        if (!*url) continue;
        const auto host = endpoint_host(**url);
        if (host && std::find(fallback_hosts.begin(), fallback_hosts.end(), core::ascii_lower(*host)) !=
                        fallback_hosts.end()) {
          return true;
        }
      }
      return false;
    });
    // A covered default uses up no group; the next one added takes the number.
    if (covered) continue;
    fallback.group = next_group;
    next_group = next_group_after(next_group);
    endpoints.push_back(std::move(fallback));
  }
  return endpoints;
}

std::vector<EnvelopeEndpoint> endpoints_from_settings(const EngineConfig& config, const ServiceHosts& hosts) {
  // Configured endpoints replace the legacy URLs entirely. The choice is made before filtering, so
  // if the filter drops them all, the result is the defaults and not the legacy URLs.
  if (!config.endpoints.empty()) return build_endpoint_list(config.endpoints, hosts);

  const auto named = [](std::string_view word, std::string_view url) {
    const std::optional<std::string> label = host_label(url);
    return label ? std::string(word) + "@" + *label : std::string(word);
  };
  // Legacy entries carry no group, so build_endpoint_list numbers them by position and the primary
  // comes before the fallback. The legacy WebTransport URL is used only while prefer_webtransport
  // is on; otherwise a primary entry needs a WebSocket URL.
  std::vector<EnvelopeEndpoint> legacy;
  if (config.legacy_wt_url && config.prefer_webtransport) {
    legacy.push_back(
        EnvelopeEndpoint{named("primary", *config.legacy_wt_url), config.legacy_wt_url, config.legacy_ws_url, 100,
                         std::nullopt});
  } else if (config.legacy_ws_url) {
    legacy.push_back(
        EnvelopeEndpoint{named("primary", *config.legacy_ws_url), std::nullopt, config.legacy_ws_url, 100,
                         std::nullopt});
  }
  if (config.legacy_ws_fallback_url) {
    legacy.push_back(EnvelopeEndpoint{named("ws-fallback", *config.legacy_ws_fallback_url), std::nullopt,
                                      config.legacy_ws_fallback_url, 50, std::nullopt});
  }
  return build_endpoint_list(std::move(legacy), hosts);
}

bool endpoint_order(const EnvelopeEndpoint& a, std::size_t p, std::int32_t score_a, const EnvelopeEndpoint& b,
                    std::size_t q, std::int32_t score_b) {
  // Lower group first, then higher score, then earlier position. Positions differ, so no two
  // entries tie and the result does not depend on std::sort, which may reorder equal elements.
  if (group_rank(a) != group_rank(b)) return group_rank(a) < group_rank(b);
  if (score_a != score_b) return score_a > score_b;
  return p < q;
}

std::vector<EnvelopeEndpoint> rank_endpoint_list(const std::vector<EnvelopeEndpoint>& endpoints,
                                                 const ScoreOf& score_of) {
  std::vector<std::size_t> order(endpoints.size());
  std::iota(order.begin(), order.end(), std::size_t{0});
  std::vector<std::int32_t> scores;
  scores.reserve(endpoints.size());
  // Scores are fetched once before the sort, so the comparator sees the same values throughout.
  // Without a score function each endpoint counts as 0, and position decides within a group.
  for (const auto& e : endpoints) scores.push_back(score_of ? score_of(e.id) : 0);
  std::sort(order.begin(), order.end(), [&](std::size_t p, std::size_t q) {
    return endpoint_order(endpoints[p], p, scores[p], endpoints[q], q, scores[q]);
  });
  std::vector<EnvelopeEndpoint> ranked;
  ranked.reserve(endpoints.size());
  for (std::size_t i : order) ranked.push_back(endpoints[i]);
  return ranked;
}

std::optional<std::string> host_label(std::string_view url) {
  const std::optional<std::string> host = endpoint_host(url);
  if (!host) return std::nullopt;
  // For a host without a dot, find returns npos and substr takes all of it. A host
  // "sync-a.example" gives "sync-a".
  const std::string_view first = std::string_view(*host).substr(0, host->find('.'));
  std::string label = label_chars(first, 32);
  if (label.size() > 19) label.resize(19);
  if (label.empty()) return std::nullopt;
  return label;
}

// Compares the trimmed, lowercased hint as a whole, so " WiFi " gives "wifi" but "wifi 6" gives
// "unk". The returned views point at string literals and so outlive the hint.
std::string_view network_kind_label(std::string_view hint) {
  constexpr std::string_view space = " \t\n\v\f\r";
  const std::size_t begin = hint.find_first_not_of(space);
  if (begin == std::string_view::npos) return "unk";
  hint = hint.substr(begin, hint.find_last_not_of(space) - begin + 1);
  const std::string word = core::ascii_lower(hint);
  for (std::string_view w : {"wifi", "wlan", "wi-fi"}) {
    if (word == w) return "wifi";
  }
  for (std::string_view w : {"cell", "cellular", "mobile", "lte", "wimax", "5g", "4g", "3g", "2g"}) {
    if (word == w) return "cell";
  }
  for (std::string_view w : {"eth", "ethernet"}) {
    if (word == w) return "eth";
  }
  return "unk";
}

ClientLabels client_labels(const std::optional<std::string>& platform_hint,
                           const std::optional<std::string>& network_hint) {
  // Characters outside the label set are dropped, not replaced: "Mac OS" becomes "MacOS". A hint
  // left with nothing falls back to the default platform label.
  std::string platform = platform_hint ? label_chars(*platform_hint, 32) : std::string();
  if (platform.empty()) platform = std::string(kDefaultPlatformLabel);
  return ClientLabels{std::move(platform),
                      std::string(network_hint ? network_kind_label(*network_hint) : std::string_view("unk"))};
}

ClientLabels LabelHints::labels() const {
  std::optional<std::string> platform;
  std::optional<std::string> network_kind;
  {
    // Held only while the two hints are copied; the filtering runs after the lock is released.
    std::lock_guard guard(lock_);
    platform = platform_;
    network_kind = network_kind_;
  }
  return client_labels(platform, network_kind);
}

namespace {
constexpr std::array<std::string_view, 5> kTransportReasonWords{"nowt", "off", "wsonly", "wtfail", "wtslow"};
}  // namespace

// The argument only selects the overload; its value is not read.
std::span<const std::string_view> words(TransportReason) noexcept { return kTransportReasonWords; }

std::string append_query(std::string_view url,
                         const std::vector<std::pair<std::string_view, std::string_view>>& pairs) {
  std::string out(url);
  // Tracks whether a '?' is present, so that "u" becomes "u?c=mac&n=wifi" and "u?x=1" becomes
  // "u?x=1&c=mac&n=wifi". Keys and values are appended without escaping, so they must already be
  // fit for a query.
  bool has_query = url.find('?') != std::string_view::npos;
  for (const auto& [key, value] : pairs) {
    out += has_query ? '&' : '?';
    has_query = true;
    out += key;
    out += '=';
    out += value;
  }
  return out;
}

std::string with_wt_labels(std::string_view url, const ClientLabels& labels) {
  return append_query(url, {{"c", labels.platform_label}, {"n", labels.network_kind}});
}

std::string with_ws_labels(std::string_view url, const ClientLabels& labels, TransportReason reason) {
  return append_query(url, {{"r", wire_word(reason)}, {"c", labels.platform_label}, {"n", labels.network_kind}});
}

}  // namespace lw::timesync
