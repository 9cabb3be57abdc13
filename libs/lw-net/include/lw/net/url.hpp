#pragma once
// The one URL parser of the connector: every URL it is given (service
// endpoints, the configuration plane, upload targets, WebSocket peers) is
// taken apart here, so that every component agrees on what the host is.
//
// User-info ("user:password@") is accepted and kept apart in `user_info`; it
// is never part of the host and never shown in logs (render URLs for logs
// with url_for_log). When an authority holds several "@", everything up to
// and including the last one is user-info, as browsers read it.
//
// Pure functions: no I/O, no locks; safe from any thread.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace lw::net {

enum class UrlError {
  malformed,     // not an absolute URL with "scheme://authority" (RFC 3986), or a port that is not digits
  missing_host,  // the authority has no host ("https:///x", "https://:443")
  bad_host,      // a host that is percent-encoded or an IPvFuture literal
  bad_port,      // a port of 0 or above 65535
};
// "malformed URL", "missing host", "bad host", "bad port".
std::string_view display_text(UrlError error) noexcept;

struct Url {
  std::string scheme;                    // lower-cased: "https"
  std::optional<std::string> user_info;  // percent-decoded; nullopt without "@"
  std::string host;                      // as written (case kept); an IPv6 literal without brackets
  bool host_is_ip = false;               // an IPv4 or IPv6 literal (no name to resolve, no SNI)
  std::optional<std::uint16_t> port;     // nullopt when none is written ("host" or "host:")
  std::string path;                      // percent-encoded as written; empty when none
  std::optional<std::string> query;      // percent-encoded, without "?"; nullopt without "?"

  // The written port, else default_port(scheme); nullopt when neither.
  std::optional<std::uint16_t> port_or_default() const;
  // What an HTTP request line carries: the path ("/" when empty), then
  // "?" and the query when there is one. Never the fragment.
  std::string target() const;
  // The Host field: the host (an IPv6 literal in brackets), then ":" and the
  // port when one is written. Never user-info.
  std::string host_field() const;
};

// 80 for "http" and "ws", 443 for "https" and "wss" (lower-case scheme);
// nullopt for any other scheme.
std::optional<std::uint16_t> default_port(std::string_view scheme) noexcept;

// Takes an absolute URL apart. The fragment is dropped.
[[nodiscard]] std::expected<Url, UrlError> parse_url(std::string_view text);

// Whether the URL's host is this computer's loopback: an IPv4 literal in
// 127.0.0.0/8, the IPv6 literal ::1, or the name "localhost" (any ASCII
// case). Any other name is not, whatever it resolves to today.
bool host_is_loopback(const Url& url);

// The URL as it may be logged: scheme, host and port, and path; never
// user-info, query or fragment. A text that does not parse is rendered the
// same way as far as it can be taken apart, with control characters replaced
// by "?".
std::string url_for_log(std::string_view url);

}  // namespace lw::net
