#pragma once
// The support bundle: what the page's support dialog sends to the service so
// that someone can help the user. It is built in memory (nothing is kept on
// disk), as one gzip-compressed ustar archive:
//
//   lumenweft-connector.log  the log buffer's text, its last 10 MiB at most
//   config.ini               the configuration file with every credential
//                            replaced by "<redacted>" (only when it exists)
//   status.json              {"email", "message", "status"}, pretty-printed
//   data.json                a compact summary record
//
// The bundle carries no secret: credentials in the configuration are
// redacted, and the summary only says whether the classic `Token` is set
// (`token_set`), never its value.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "lw/core/blocking_pool.hpp"
#include "lw/log/buffer.hpp"
#include "lw/net/http_client.hpp"
#include "lw/webui/http.hpp"
#include "lw/webui/state.hpp"
#include "lw/wire/value.hpp"

namespace lw::webui {

struct SupportBundleInput {
  std::string email;
  std::string message;
  bool token_set = false;             // the configuration has a non-empty top-level `Token`
  std::string log;                    // the log buffer's text
  std::optional<std::string> config;  // the configuration file's text; none without a file
  wire::Value status;                 // the connector status
  std::int64_t mtime = 0;             // members' modification time, seconds since the Unix epoch
};

// The gzip bytes of the bundle, or the writer's failure text.
[[nodiscard]] std::expected<std::string, std::string> build_support_bundle(const SupportBundleInput& input);

// One configuration line taken apart at its first "=" or ":".
struct ConfigLine {
  std::string prefix;  // the text before the separator, unchanged
  char separator = '=';
  std::string key;     // cleaned: no blanks, byte order marks or comment marks around it
  std::string value;   // trimmed, without one pair of enclosing quotes
  bool commented = false;
  friend bool operator==(const ConfigLine&, const ConfigLine&) = default;
};

// None for a blank line, a section header or a line without separator.
std::optional<ConfigLine> parse_config_line(std::string_view line);
// "token" or "device_token", ASCII case ignored.
bool is_secret_key(std::string_view key);
// The configuration with the value of every credential line (any section,
// commented or not) replaced by "<redacted>"; LF line ends, none at the end.
std::string redact_config(std::string_view text);
// The top-level `Token` of a configuration text, empty when none. A text that
// does not parse is scanned line by line (logged as a warning).
std::string scan_config_token(std::string_view text);

// The log member's text: a log longer than `cap` bytes starts after the first
// line break of its last `cap` bytes (at a character boundary).
inline constexpr std::size_t kSupportLogCap = 10'485'760;
std::string_view support_log_tail(std::string_view log, std::size_t cap = kSupportLogCap);

// Appends one regular-file member (mode 0600, owner 0) to a ustar archive;
// fails for a name that does not fit the header.
[[nodiscard]] std::expected<void, std::string> append_bundle_member(std::string& archive, std::string_view name,
                                                      std::string_view bytes, std::int64_t mtime);
// One gzip stream (deflate level 6, no name, MTIME 0).
[[nodiscard]] std::expected<std::string, std::string> gzip_compress(std::string_view bytes);

// What the support upload route works on. Copies share the log buffer and
// the status reader.
struct SupportUpload {
  std::filesystem::path config_path;
  std::string support_url;
  std::function<wire::Value()> status_reader;
  log::LogBuffer log_buffer;
  // Builds the client for one upload; a 60 s whole-request time-out by default.
  std::function<std::expected<net::HttpClientPtr, net::HttpBuildError>()> build_client;
  // Seconds since the Unix epoch (0 before it); the system clock by default.
  std::function<std::int64_t()> unix_seconds;
};

// The upload's sources from a web state, with the default client and clock.
SupportUpload support_upload_of(const WebState& state);

// POST /api/upload-support: builds the bundle on `blocking` and sends it to
// the support URL with the address as the `id` query parameter. The upload
// itself (up to the client's 60 s) holds no thread: the coroutine waits on
// the HTTP client's driver. Cancelling the coroutine stops the transfer.
// `blocking` must outlive the coroutine.
boost::asio::awaitable<Response> upload_support_handler(Request request, SupportUpload upload,
                                                        core::BlockingPool& blocking);
// The handler as the web state's `upload_support` slot.
RouteHandler support_upload_route(SupportUpload upload);

// `url` with the query parameter name=value added (form-encoded) to any
// query it has.
std::string with_query_param(std::string_view url, std::string_view name, std::string_view value);

}  // namespace lw::webui
