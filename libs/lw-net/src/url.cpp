#include "lw/net/url.hpp"

#include <algorithm>
#include <charconv>

#include <boost/asio/ip/address.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>

#include "lw/core/text.hpp"

namespace lw::net {

namespace {

namespace urls = boost::urls;


// Where the authority of "scheme://authority/..." starts and ends; nullopt
// without "://".
struct AuthoritySpan {
  std::size_t begin;
  std::size_t end;
};
std::optional<AuthoritySpan> authority_span(std::string_view text) {
  const std::size_t scheme_end = text.find("://");
  if (scheme_end == std::string_view::npos) return std::nullopt;
  const std::size_t begin = scheme_end + 3;
  // A plain scan: find_first_of looks every character up in the set with a
  // call of its own, and the clock's attempts parse their URLs several
  // times each.
  std::size_t end = begin;
  while (end < text.size() && text[end] != '/' && text[end] != '?' && text[end] != '#') ++end;
  return AuthoritySpan{begin, end};
}

// RFC 3986 allows one "@" in an authority; a user part that itself holds "@"
// is read the way browsers read it: the last "@" ends the user part. The
// earlier ones are percent-encoded so the strict grammar accepts the text.
std::string with_single_at(std::string_view text) {
  std::string out(text);
  const std::optional<AuthoritySpan> span = authority_span(text);
  if (!span) return out;
  const std::string_view authority = text.substr(span->begin, span->end - span->begin);
  const std::size_t last_at = authority.rfind('@');
  if (last_at == std::string_view::npos || authority.find('@') == last_at) return out;
  out.resize(span->begin);
  for (std::size_t i = 0; i < authority.size(); ++i) {
    if (authority[i] == '@' && i != last_at) {
      out += "%40";
    } else {
      out += authority[i];
    }
  }
  out.append(text.substr(span->end));
  return out;
}

std::string without_control_chars(std::string text) {
  std::replace_if(
      text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; }, '?');
  return text;
}

}  // namespace

std::string_view display_text(UrlError error) noexcept {
  switch (error) {
    case UrlError::malformed: return "malformed URL";
    case UrlError::missing_host: return "missing host";
    case UrlError::bad_host: return "bad host";
    case UrlError::bad_port: return "bad port";
  }
  return "malformed URL";
}

std::optional<std::uint16_t> default_port(std::string_view scheme) noexcept {
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "https" || scheme == "wss") return 443;
  return std::nullopt;
}

std::optional<std::uint16_t> Url::port_or_default() const { return port ? port : default_port(scheme); }

std::string Url::target() const {
  std::string out = path.empty() ? "/" : path;
  if (query) out += "?" + *query;
  return out;
}

std::string Url::host_field() const {
  std::string out = host.find(':') != std::string::npos ? "[" + host + "]" : host;
  if (port) out += ":" + std::to_string(*port);
  return out;
}

std::expected<Url, UrlError> parse_url(std::string_view text) {
  const std::string normalised = with_single_at(text);
  const auto parsed = urls::parse_uri(normalised);
  if (!parsed) return std::unexpected(UrlError::malformed);
  const urls::url_view& u = *parsed;
  if (!u.has_authority()) return std::unexpected(UrlError::malformed);
  // Boost.URL 1.81 reads "host:8x/" as port 8 and drops the rest of the
  // authority; the authority it took must be the one written.
  const std::optional<AuthoritySpan> span = authority_span(normalised);
  if (!span || u.encoded_authority() != std::string_view(normalised).substr(span->begin, span->end - span->begin)) {
    return std::unexpected(UrlError::malformed);
  }

  Url out;
  out.scheme = std::string(u.scheme());
  out.scheme = core::ascii_lower(out.scheme);
  if (u.has_userinfo()) out.user_info = u.userinfo();

  switch (u.host_type()) {
    case urls::host_type::none: return std::unexpected(UrlError::missing_host);
    case urls::host_type::ipvfuture: return std::unexpected(UrlError::bad_host);
    case urls::host_type::ipv4:
    case urls::host_type::ipv6: out.host_is_ip = true; break;
    case urls::host_type::name: break;
  }
  const std::string_view encoded_host = u.encoded_host_address();
  if (encoded_host.empty()) return std::unexpected(UrlError::missing_host);
  // A percent-encoded name could smuggle "/", "@" or a NUL past every check
  // made on the written text; no service name needs one.
  if (encoded_host.find('%') != std::string_view::npos && !out.host_is_ip) {
    return std::unexpected(UrlError::bad_host);
  }
  out.host = std::string(u.encoded_host_address());

  if (u.has_port() && !u.port().empty()) {
    const std::string_view digits = u.port();
    unsigned value = 0;
    const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    if (ec != std::errc{} || end != digits.data() + digits.size() || value == 0 || value > 65535) {
      return std::unexpected(UrlError::bad_port);
    }
    out.port = static_cast<std::uint16_t>(value);
  }
  out.path = std::string(u.encoded_path());
  if (u.has_query()) out.query = std::string(u.encoded_query());
  return out;
}

bool host_is_loopback(const Url& url) {
  if (!url.host_is_ip) return core::ascii_iequals(url.host, "localhost");
  boost::system::error_code ec;
  const auto address = boost::asio::ip::make_address(url.host, ec);
  return !ec && address.is_loopback();
}

std::string url_for_log(std::string_view url) {
  if (const std::expected<Url, UrlError> parsed = parse_url(url)) {
    return parsed->scheme + "://" + parsed->host_field() + parsed->path;
  }
  // Not a URL: keep what can be shown safely of the text.
  std::string_view shown = url.substr(0, url.find_first_of("?#"));
  std::string out(shown);
  if (const std::optional<AuthoritySpan> span = authority_span(shown)) {
    const std::string_view authority = shown.substr(span->begin, span->end - span->begin);
    if (const std::size_t at = authority.rfind('@'); at != std::string_view::npos) {
      out = std::string(shown.substr(0, span->begin)) + std::string(shown.substr(span->begin + at + 1));
    }
  }
  return without_control_chars(std::move(out));
}

}  // namespace lw::net
