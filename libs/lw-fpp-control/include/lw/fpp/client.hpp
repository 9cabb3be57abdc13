#pragma once
// The connector's client for fppd, FPP's daemon, over its local HTTP API.
//
// Every URL is the base (every trailing "/" removed) followed directly by the
// operation's path, which starts with "/"; only setting and playlist names
// are percent-encoded (encode_path_segment). One request per call, nothing is
// retried: each caller owns its retry rule and decides by FppError. Above
// all, a POST of a command that timed out may have been carried out by fppd;
// FppError::never_sent() tells the cases in which it surely was not.
//
// Time-outs: every request is limited to the client's whole-request time-out
// (10 s) or the per-request one an operation takes; the POST of a command to
// 2 s. They are kept on the client's TimeSource, so tests run them on virtual
// time. A time-out is a Request failure with HttpErrorKind::timeout.
//
// The client holds no state besides its base and its HTTP client, whose
// connections are kept alive and reused (fppd is asked every second). Any
// number of operations may run at once from any task. It logs nothing.
// Every operation resumes on the awaiting coroutine's executor; cancelling it
// drops the request in flight.
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "lw/core/time.hpp"
#include "lw/fpp/records.hpp"
#include "lw/net/http_client.hpp"
#include "lw/wire/error.hpp"

namespace lw::fpp {

inline constexpr std::chrono::seconds kFppWholeTimeout{10};
inline constexpr std::chrono::seconds kFppCommandTimeout{2};
// What the player-status reads pass as their per-request time-out.
inline constexpr std::chrono::seconds kFppStatusTimeout{3};
// FPP's own loopback address of its API, used when no base is configured.
inline constexpr std::string_view kDefaultFppApiUrl = "http://127.0.0.1/api";

// ---- Failures

// Sending failed: refused, unreachable, timed out, or the body was lost.
struct FppRequestError {
  net::HttpError error;
};
// fppd answered outside 200..299; its body is dropped.
struct FppStatusError {
  std::uint16_t status = 0;
  std::string path;  // without the base
};
// The answer is no JSON, or not of the wanted shape.
struct FppJsonError {
  std::string path;
  wire::ReadError error;
};

class FppError {
 public:
  using Variant = std::variant<FppRequestError, FppStatusError, FppJsonError>;
  FppError(Variant v) : v_(std::move(v)) {}  // NOLINT: implicit from each variant

  const Variant& variant() const { return v_; }
  const FppRequestError* request() const { return std::get_if<FppRequestError>(&v_); }
  const FppStatusError* status() const { return std::get_if<FppStatusError>(&v_); }
  const FppJsonError* json() const { return std::get_if<FppJsonError>(&v_); }

  // Request failures and 5xx answers: fppd may answer a later try.
  bool is_transient() const;
  // The request surely never reached fppd (bad URL, refused or unresolved
  // connection), so repeating it cannot do a command twice. False whenever
  // the request may have been received: a time-out, a lost answer, any
  // answer at all.
  bool never_sent() const;
  // A Request failure that timed out.
  bool timed_out() const;

  // "fppd request failed: {}", "fppd returned {} for {}",
  // "fppd returned unparseable JSON for {}: {}".
  std::string text() const;

 private:
  Variant v_;
};

template <class T>
using FppResult = std::expected<T, FppError>;

// The body of a POST to /command: {"command": ..., "args": [...]}.
struct FppCommandRequest {
  std::string command;
  std::vector<std::string> args;
  friend bool operator==(const FppCommandRequest&, const FppCommandRequest&) = default;
};
std::string to_json(const FppCommandRequest& request);

// What /playlists/pending offers; probe_pending_playlist never fails.
struct PendingPlaylistProbe {
  bool stock_pending_insert = false;
  bool delete_allowed = false;
  friend bool operator==(const PendingPlaylistProbe&, const PendingPlaylistProbe&) = default;
};

class FppClient {
 public:
  // `base` is taken without its trailing slashes. `time` must outlive the client.
  FppClient(std::string base, net::HttpClientPtr http, core::TimeSource& time);

  const std::string& base() const { return base_; }
  const net::HttpClientPtr& http() const { return http_; }
  core::TimeSource& time() const { return *time_; }
  // The base as it may be logged: never user-info, query or fragment.
  std::string base_for_log() const;

  // One request to base+path (path starting with "/" or empty), limited to
  // `timeout` or else the whole-request time-out; transport failures and the
  // time-out are Request failures. The answer is returned whatever its status.
  [[nodiscard]] boost::asio::awaitable<FppResult<net::HttpResponse>> send(net::HttpRequest request,
                                                           std::optional<std::chrono::nanoseconds> timeout) const;

 private:
  std::string base_;
  net::HttpClientPtr http_;
  core::TimeSource* time_;
};

using FppClientPtr = std::shared_ptr<const FppClient>;

// The client on the connector's HTTP client (whole-request time-out 10 s).
FppClientPtr build_fpp_client(std::string base, core::TimeSource& time = core::real_time());
// The client on a given HTTP client (tests hand in a fake).
FppClientPtr make_fpp_client(std::string base, net::HttpClientPtr http, core::TimeSource& time);

// "/" + nothing: every trailing "/" removed.
std::string trim_trailing_slashes(std::string text);

// Each byte copied when an ASCII letter, digit, "-", ".", "_" or "~",
// otherwise "%XX" in upper-case hex.
std::string encode_path_segment(std::string_view text);

// ---- Operations (client by shared handle, arguments by value).

// GET base+path; a 2xx answer decoded as JSON (trailing white space allowed)
// into a wire::Value, or leniently UTF-8 as text.
[[nodiscard]] boost::asio::awaitable<FppResult<wire::Value>> fetch_fpp_value(FppClientPtr client, std::string path,
                                                              std::optional<std::chrono::nanoseconds> timeout);
[[nodiscard]] boost::asio::awaitable<FppResult<std::string>> fetch_fpp_text(FppClientPtr client, std::string path);

// GET base+path decoded as T (any type with a read_record overload).
template <class T>
[[nodiscard]] boost::asio::awaitable<FppResult<T>> fetch_fpp_json(FppClientPtr client, std::string path,
                                                    std::optional<std::chrono::nanoseconds> timeout = {}) {
  FppResult<wire::Value> value = co_await fetch_fpp_value(client, path, timeout);
  if (!value) co_return std::unexpected(std::move(value.error()));
  T out{};
  wire::ReadResult<void> read = read_record(*value, out);
  if (!read) co_return std::unexpected(FppError(FppJsonError{std::move(path), std::move(read.error())}));
  co_return out;
}

// The "value" of /settings/{name}: a string as is, a number as JSON text,
// true "1", false "0"; null, array, object or absence give nothing.
[[nodiscard]] boost::asio::awaitable<FppResult<std::optional<std::string>>> read_fpp_setting(
    FppClientPtr client, std::string name, std::optional<std::chrono::nanoseconds> timeout = {});
[[nodiscard]] boost::asio::awaitable<FppResult<FppSystemInfo>> read_fpp_system_info(FppClientPtr client);
[[nodiscard]] boost::asio::awaitable<FppResult<wire::Value>> read_fpp_platform_info(FppClientPtr client,
                                                                     std::chrono::nanoseconds timeout);
[[nodiscard]] boost::asio::awaitable<FppResult<std::vector<FppCommand>>> read_fpp_commands(FppClientPtr client);
[[nodiscard]] boost::asio::awaitable<FppResult<wire::Value>> read_fppd_status(FppClientPtr client,
                                                               std::optional<std::chrono::nanoseconds> timeout = {});
[[nodiscard]] boost::asio::awaitable<FppResult<std::vector<std::string>>> read_fpp_playlists(FppClientPtr client);
[[nodiscard]] boost::asio::awaitable<FppResult<FppPlaylist>> read_fpp_playlist(FppClientPtr client, std::string name);
[[nodiscard]] boost::asio::awaitable<FppResult<FppRunningPlaylist>> read_fpp_playlist_config(FppClientPtr client);
[[nodiscard]] boost::asio::awaitable<FppResult<std::vector<FppScheduleEntry>>> read_fpp_schedule(FppClientPtr client);

// POST base+"/command" with the request as JSON, limited to 2 s; the answer's
// body as text, uninterpreted. Never retried here: see FppError::never_sent.
[[nodiscard]] boost::asio::awaitable<FppResult<std::string>> post_fpp_command(FppClientPtr client, FppCommandRequest request);

// GET /playlists/pending; when that answers 2xx with any JSON, OPTIONS on it
// and whether its Allow header lists DELETE. Every failure gives false flags.
boost::asio::awaitable<PendingPlaylistProbe> probe_pending_playlist(FppClientPtr client);

// Whether an Allow header value lists DELETE (ASCII case-insensitive, pieces
// trimmed); a value with a byte other than visible ASCII or tab lists nothing.
bool allow_lists_delete(std::string_view allow);

}  // namespace lw::fpp
