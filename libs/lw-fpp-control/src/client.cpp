/*
 * Talks to the FPP HTTP API and turns each outcome into a value or an FppError, which holds a
 * transport, status or JSON failure. Requests go through FppClient::send, which adds the base
 * address, the size cap and the time limit. Above it, get_text checks the status and repairs the
 * text, fetch_fpp_value parses it, and the read functions pick a path and a result type.
 * post_fpp_command and the OPTIONS request in probe_pending_playlist call send directly. Nothing
 * here retries, so callers use the predicates on FppError to decide whether to try again.
 */
#include "lw/fpp/client.hpp"

#include <cstdio>
#include <cstdlib>
#include <utility>

#include "lw/core/first_of.hpp"
#include "lw/core/select.hpp"
#include "lw/core/text.hpp"
#include "lw/net/url.hpp"
#include "lw/wire/parse.hpp"
#include "lw/wire/write.hpp"

namespace lw::fpp {

namespace asio = boost::asio;

// Every transport failure counts as transient, and so does a status from 500 to 599. A 404 or an
// answer that is not valid JSON does not, since asking again would likely give the same result.
bool FppError::is_transient() const {
  if (request() != nullptr) return true;
  if (const FppStatusError* s = status()) return s->status >= 500 && s->status <= 599;
  return false;
}

// True only when the daemon cannot have seen the request, which makes repeating a command
// harmless. A timeout gives false because the command may already have been carried out.
bool FppError::never_sent() const {
  const FppRequestError* r = request();
  if (r == nullptr) return false;
  return r->error.kind == net::HttpErrorKind::connect || r->error.kind == net::HttpErrorKind::invalid_request;
}

bool FppError::timed_out() const {
  const FppRequestError* r = request();
  return r != nullptr && r->error.kind == net::HttpErrorKind::timeout;
}

std::string FppError::text() const {
  if (const FppRequestError* r = request()) return "fppd request failed: " + r->error.message;
  if (const FppStatusError* s = status()) return "fppd returned " + std::to_string(s->status) + " for " + s->path;
  // The dereference relies on an FppError holding one of exactly three kinds: with request and
  // status ruled out, json() must be set.
  const FppJsonError& j = *json();
  return "fppd returned unparseable JSON for " + j.path + ": " + j.error.text();
}

std::string to_json(const FppCommandRequest& request) {
  wire::Writer w;
  w.begin_object();
  w.member("command", request.command);
  w.member("args", request.args);
  w.end_object();
  return w.take();
}

std::string trim_trailing_slashes(std::string text) {
  while (!text.empty() && text.back() == '/') text.pop_back();
  return text;
}

// Keeps letters, digits and - . _ ~ and escapes every other byte, so a slash in a name cannot
// split the path. A space, 0x20, becomes "%20", and a two-byte UTF-8 character becomes two
// escapes.
std::string encode_path_segment(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    // A plain char may be negative, and shifting it would then give an index outside kHex.
    const auto b = static_cast<unsigned char>(c);
    const bool plain = (b >= 'A' && b <= 'Z') || (b >= 'a' && b <= 'z') || (b >= '0' && b <= '9') || b == '-' ||
                       b == '.' || b == '_' || b == '~';
    if (plain) {
      out += c;
    } else {
      out += '%';
      out += kHex[b >> 4];
      out += kHex[b & 0x0F];
    }
  }
  return out;
}

// Looks for DELETE as a whole list element, ignoring case. For "GET, DELETE" the first piece is
// "GET"; four characters are dropped, " DELETE" is trimmed and matches. A byte other than a tab or
// printable ASCII makes the whole header count as not listing it.
bool allow_lists_delete(std::string_view allow) {
  for (char c : allow) {
    const auto b = static_cast<unsigned char>(c);
    if (!(b == '\t' || (b >= 0x20 && b <= 0x7E))) return false;
  }
  while (true) {
    const std::size_t comma = allow.find(',');
    // Without a comma the length is npos, so substr takes the rest as the last piece.
    std::string_view piece = allow.substr(0, comma);
    while (!piece.empty() && (piece.front() == ' ' || piece.front() == '\t')) piece.remove_prefix(1);
    while (!piece.empty() && (piece.back() == ' ' || piece.back() == '\t')) piece.remove_suffix(1);
    if (core::ascii_iequals(piece, "DELETE")) return true;
    if (comma == std::string_view::npos) return false;
    allow.remove_prefix(comma + 1);
  }
}

// Only a pointer to the time source is kept, so the source must outlive the client.
FppClient::FppClient(std::string base, net::HttpClientPtr http, core::TimeSource& time)
    : base_(trim_trailing_slashes(std::move(base))), http_(std::move(http)), time_(&time) {}

std::string FppClient::base_for_log() const { return net::url_for_log(base_); }

// Races the HTTP request against a sleep on the client's own time source, so the limit follows
// that clock. An expired sleep is reported as a timeout error, which makes timed_out() and
// is_transient() true and never_sent() false.
asio::awaitable<FppResult<net::HttpResponse>> FppClient::send(net::HttpRequest request,
                                                              std::optional<std::chrono::nanoseconds> timeout) const {
  const std::chrono::nanoseconds limit = timeout.value_or(kFppWholeTimeout);
  request.url = base_ + request.url;
  // The same limits object is later given to the JSON parser in fetch_fpp_value, so the transport
  // and the parser agree on the largest answer.
  request.max_response_bytes = kFppAnswerLimits.max_bytes;
  auto sending = http_->async_send(std::move(request));
  auto expiry = core::on_sleep(*time_, std::chrono::duration_cast<core::SteadyClock::duration>(limit));
  auto raced = core::first_of<"answer", "expired">(std::move(sending), std::move(expiry));
  auto ended = co_await std::move(raced);
  if (ended.is<"expired">()) {
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(limit).count();
    co_return std::unexpected(FppError(FppRequestError{
        net::HttpError{net::HttpErrorKind::timeout, "no answer within " + std::to_string(ms) + " ms"}}));
  }
  net::HttpResult& result = ended.get<"answer">();
  if (!result) co_return std::unexpected(FppError(FppRequestError{std::move(result.error())}));
  co_return std::move(*result);
}

FppClientPtr make_fpp_client(std::string base, net::HttpClientPtr http, core::TimeSource& time) {
  return std::make_shared<const FppClient>(std::move(base), std::move(http), time);
}

FppClientPtr build_fpp_client(std::string base, core::TimeSource& time) {
  auto http = net::build_http_client(kFppWholeTimeout);
  if (!http) {
    // The settings are fixed, so building cannot fail short of a broken install.
    std::fprintf(stderr, "the static fppd client configuration cannot fail: %s\n", http.error().message.c_str());
    std::abort();
  }
  return make_fpp_client(std::move(base), std::move(*http), time);
}

namespace {

bool is_success(unsigned status) { return status >= 200 && status <= 299; }

asio::awaitable<FppResult<std::string>> get_text(FppClientPtr client, std::string path,
                                                 std::optional<std::chrono::nanoseconds> timeout) {
  net::HttpRequest request;
  // Copied rather than moved, because a bad status below still needs the path for its error.
  request.url = path;
  FppResult<net::HttpResponse> answer = co_await client->send(std::move(request), timeout);
  if (!answer) co_return std::unexpected(std::move(answer.error()));
  if (!is_success(answer->status))
    co_return std::unexpected(FppError(FppStatusError{static_cast<std::uint16_t>(answer->status), std::move(path)}));
  co_return core::to_valid_utf8(answer->body);
}

}  // namespace

asio::awaitable<FppResult<std::string>> fetch_fpp_text(FppClientPtr client, std::string path) {
  return get_text(std::move(client), std::move(path), std::nullopt);
}

asio::awaitable<FppResult<wire::Value>> fetch_fpp_value(FppClientPtr client, std::string path,
                                                       std::optional<std::chrono::nanoseconds> timeout) {
  // The coroutine keeps its own client and path across the wait; the path is needed again if
  // parsing fails.
  FppResult<std::string> text = co_await get_text(client, path, timeout);
  if (!text) co_return std::unexpected(std::move(text.error()));
  auto value = wire::parse(*text, kFppAnswerLimits);
  if (!value) co_return std::unexpected(FppError(FppJsonError{std::move(path), std::move(value.error())}));
  co_return std::move(*value);
}

// Returns a setting as text whatever JSON type it has. A string is passed on as it is, a number
// becomes its JSON text, and true and false become "1" and "0". A missing value, null, an array or
// an object gives an empty optional, which is a success and not an error.
asio::awaitable<FppResult<std::optional<std::string>>> read_fpp_setting(
    FppClientPtr client, std::string name, std::optional<std::chrono::nanoseconds> timeout) {
  std::string path = "/settings/" + encode_path_segment(name);
  FppResult<wire::Value> object = co_await fetch_fpp_json<wire::Value>(client, std::move(path), timeout);
  if (!object) co_return std::unexpected(std::move(object.error()));
  const wire::Value* value = object->find("value");
  if (value == nullptr) co_return std::optional<std::string>();
  switch (value->kind()) {
    case wire::Kind::string:
      co_return std::optional<std::string>(value->as_string());
    case wire::Kind::number:
      co_return std::optional<std::string>(wire::to_json(*value));
    case wire::Kind::boolean:
      co_return std::optional<std::string>(value->as_bool() ? "1" : "0");
    default:
      co_return std::optional<std::string>();
  }
}

asio::awaitable<FppResult<FppSystemInfo>> read_fpp_system_info(FppClientPtr client) {
  return fetch_fpp_json<FppSystemInfo>(std::move(client), "/system/info");
}

asio::awaitable<FppResult<wire::Value>> read_fpp_platform_info(FppClientPtr client, std::chrono::nanoseconds timeout) {
  return fetch_fpp_json<wire::Value>(std::move(client), "/system/info?simple", timeout);
}

asio::awaitable<FppResult<std::vector<FppCommand>>> read_fpp_commands(FppClientPtr client) {
  return fetch_fpp_json<std::vector<FppCommand>>(std::move(client), "/commands");
}

asio::awaitable<FppResult<wire::Value>> read_fppd_status(FppClientPtr client,
                                                        std::optional<std::chrono::nanoseconds> timeout) {
  return fetch_fpp_json<wire::Value>(std::move(client), "/fppd/status", timeout);
}

asio::awaitable<FppResult<std::vector<std::string>>> read_fpp_playlists(FppClientPtr client) {
  return fetch_fpp_json<std::vector<std::string>>(std::move(client), "/playlists");
}

asio::awaitable<FppResult<FppPlaylist>> read_fpp_playlist(FppClientPtr client, std::string name) {
  // A playlist name can hold spaces or slashes, so it is encoded to stay a single path segment.
  return fetch_fpp_json<FppPlaylist>(std::move(client), "/playlist/" + encode_path_segment(name));
}

asio::awaitable<FppResult<FppRunningPlaylist>> read_fpp_playlist_config(FppClientPtr client) {
  return fetch_fpp_json<FppRunningPlaylist>(std::move(client), "/fppd/playlist/config");
}

asio::awaitable<FppResult<std::vector<FppScheduleEntry>>> read_fpp_schedule(FppClientPtr client) {
  return fetch_fpp_json<std::vector<FppScheduleEntry>>(std::move(client), "/schedule");
}

// Sends the command once, under kFppCommandTimeout instead of the default limit. A 2xx answer
// counts as success and its body is returned unparsed.
asio::awaitable<FppResult<std::string>> post_fpp_command(FppClientPtr client, FppCommandRequest request) {
  net::HttpRequest http;
  http.method = "POST";
  http.url = "/command";
  http.body = to_json(request);
  http.headers.emplace_back("Content-Type", "application/json");
  FppResult<net::HttpResponse> answer = co_await client->send(std::move(http), kFppCommandTimeout);
  if (!answer) co_return std::unexpected(std::move(answer.error()));
  if (!is_success(answer->status))
    co_return std::unexpected(FppError(FppStatusError{static_cast<std::uint16_t>(answer->status), "/command"}));
  co_return core::to_valid_utf8(answer->body);
}

// Asks in two steps. A GET that returns valid JSON proves that the endpoint exists, and only then
// does OPTIONS ask whether it accepts DELETE. Failure of the first step leaves both flags unset;
// failure of the second keeps stock_pending_insert and leaves delete_allowed alone.
asio::awaitable<PendingPlaylistProbe> probe_pending_playlist(FppClientPtr client) {
  PendingPlaylistProbe probe;
  std::string path = "/playlists/pending";
  FppResult<wire::Value> listed = co_await fetch_fpp_value(client, path, std::nullopt);
  if (!listed) co_return probe;
  probe.stock_pending_insert = true;
  net::HttpRequest options;
  options.method = "OPTIONS";
  options.url = path;
  FppResult<net::HttpResponse> answer = co_await client->send(std::move(options), std::nullopt);
  if (!answer) co_return probe;
  // The status of the OPTIONS answer is not looked at; only its Allow header decides.
  if (std::optional<std::string_view> allow = answer->header("Allow")) probe.delete_allowed = allow_lists_delete(*allow);
  co_return probe;
}

}  // namespace lw::fpp
