/*
 * Keeps the engine's endpoint configuration current from an HTTP service, with a disk copy for the
 * next start. settings_at_start lays the cached envelope, if it is usable, over the default
 * settings. run_config_refresh then loops: it fetches a body, applies it to its own settings,
 * writes the cache, offers the raw text onward and sleeps for the lifetime the body names, or for
 * a growing backoff after a failed fetch. Cached and fetched text pass through the same apply
 * step, so both are judged alike. Failed fetches and cache writes are logged and leave the
 * settings in use as they were.
 */
#include "lw/timesync/config_plane.hpp"

#include <algorithm>
#include <memory>
#include <system_error>
#include <utility>

#include "lw/core/atomic_file.hpp"
#include "lw/core/blocking_pool.hpp"
#include "lw/core/own_files.hpp"
#include "lw/core/select.hpp"
#include "lw/core/unicode.hpp"
#include "lw/log/log.hpp"
#include "lw/net/url.hpp"
#include "lw/timesync/endpoints.hpp"
#include "lw/timesync/envelope.hpp"
#include "lw/wire/parse.hpp"
#include "lw/wire/record.hpp"
#include "lw/wire/write.hpp"

namespace lw::timesync {

static_assert(config_body_cap == envelope_limits.max_bytes, "a body the plane accepts must be readable");

namespace asio = boost::asio;
using std::chrono::seconds;

namespace {

// Bounds for ttl_from_envelope: a minute to a day, and an hour when the body names no usable
// lifetime.
constexpr seconds ttl_min{60};
constexpr seconds ttl_max{86400};
constexpr seconds ttl_default{3600};

std::string declared_too_large(std::uint64_t declared) {
  return "config plane declares " + std::to_string(declared) + " bytes (cap " + std::to_string(config_body_cap) +
         ") — not config";
}

std::string body_too_large() {
  return "config plane body exceeds " + std::to_string(config_body_cap) + " bytes — not config";
}

// Filled on the request's thread; read only after the request completed.
struct BodyPieces {
  std::string text;
  // Set by the sink before it aborts, so that fetch_client_config can tell a body cut off on
  // arrival from one refused by its declared length.
  bool over_cap = false;
};

// A clock set before 1970 reads as 0; casting the negative count would give a huge stamp instead.
std::uint64_t wall_unix_ms(core::TimeSource& time) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(time.wall_now().time_since_epoch()).count();
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

}  // namespace

// False has two sources: a parse error, logged here, and an envelope that parsed but was not
// accepted, which is passed on without a log line.
bool apply_envelope_to_settings(EngineConfig& settings, std::string_view text) {
  auto accepted = parse_config_envelope(text, settings);
  if (!accepted) {
    log::warn(real_clock_log_target, "ignoring unparseable client-config envelope: " + accepted.error().text());
    return false;
  }
  return *accepted;
}

// Labels each endpoint by the first of id, wt and ws it has, in list order: an endpoint with id
// "a" followed by one with only a ws URL gives "a > " and that URL.
std::string summarize_endpoints(const std::vector<EnvelopeEndpoint>& endpoints) {
  std::string out;
  for (const EnvelopeEndpoint& e : endpoints) {
    if (!out.empty()) out += " > ";
    if (!e.id.empty()) {
      out += e.id;
    } else if (e.wt) {
      out += *e.wt;
    } else if (e.ws) {
      out += *e.ws;
    } else {
      out += "?";
    }
  }
  return out;
}

std::string endpoint_summary(const EngineConfig& settings, const ServiceHosts& hosts) {
  return summarize_endpoints(endpoints_from_settings(settings, hosts));
}

// A missing ttl_s, or one that is not an unsigned integer, gives the default; a usable one is
// clamped: 30 becomes 60, 900 stays, 100000 becomes 86400.
seconds ttl_from_envelope(std::string_view body) {
  auto document = wire::parse(body, envelope_limits);
  if (!document || !document->is_object()) return ttl_default;
  const wire::Value* ttl = document->find("ttl_s");
  if (ttl == nullptr || !ttl->is_number() || ttl->as_number().kind() != wire::NumberKind::u64) return ttl_default;
  const std::uint64_t t = ttl->as_number().u64();
  // Compared while still unsigned, so a value beyond the signed range lands on the maximum instead
  // of turning negative in the cast.
  if (t < static_cast<std::uint64_t>(ttl_min.count())) return ttl_min;
  if (t > static_cast<std::uint64_t>(ttl_max.count())) return ttl_max;
  return seconds(static_cast<seconds::rep>(t));
}

// Doubles from the initial step: with an initial 5 s the waits are 5, 10, 20 and so on, up to
// config_backoff_cap. The initial step itself is not capped.
seconds next_config_backoff(std::optional<seconds> current, seconds initial) {
  if (!current) return initial;
  return std::min(*current * 2, config_backoff_cap);
}

asio::awaitable<std::expected<std::string, std::string>> fetch_client_config(net::HttpClientPtr client,
                                                                             std::string url) {
  // Shared with the sink, which holds its own reference and so does not depend on this coroutine's
  // frame.
  auto body = std::make_shared<BodyPieces>();
  net::HttpRequest request;
  request.url = std::move(url);
  // With a cap the client refuses a larger declared length as soon as the
  // headers are in, without reading the body; a body without a declared
  // length is cut off at the byte that would pass the cap.
  request.max_response_bytes = config_body_cap;
  request.on_body = [body](std::string_view piece) {
    // Tested before appending, so the text never grows past the cap; a body of exactly the cap is
    // still accepted.
    if (body->text.size() + piece.size() > config_body_cap) {
      body->over_cap = true;
      return false;
    }
    body->text.append(piece);
    return true;
  };

  net::HttpResult result = co_await client->async_send(std::move(request));
  if (!result) {
    const net::HttpError& error = result.error();
    if (error.kind == net::HttpErrorKind::body_too_large || error.kind == net::HttpErrorKind::aborted_by_sink) {
      // The client refuses a declared length before any body arrives and
      // says what was declared; a body without one is cut off on arrival.
      if (error.declared_length && !body->over_cap) co_return std::unexpected(declared_too_large(*error.declared_length));
      co_return std::unexpected(body_too_large());
    }
    co_return std::unexpected(error.message);
  }
  const net::HttpResponse& response = *result;
  // The refresh loop's builder turns redirects off, so a 301 also ends here as a failure.
  if (response.status < 200 || response.status > 299)
    co_return std::unexpected("config plane HTTP " + std::to_string(response.status));
  if (!core::is_valid_utf8(body->text)) co_return std::unexpected(std::string("config plane body is not UTF-8"));
  // Parsed only as a check; the text itself is returned. A body that is not JSON, such as an HTML
  // page served with status 200, thus counts as a failed fetch and is retried on the backoff, not
  // after a default lifetime.
  if (auto document = wire::parse(body->text, envelope_limits); !document)
    co_return std::unexpected("config plane body is not JSON: " + document.error().text());
  co_return std::move(body->text);
}

// Every failure means no cache, and only an oversized file is logged here. The envelope comes back
// as compact JSON, ready for apply_envelope_to_settings.
std::optional<std::string> load_config_cache(const ClientConfigSource& source) {
  // A link where the state folder is open to others is not followed.
  auto file = core::open_own_file(source.cache_path);
  if (!file) return std::nullopt;
  auto bytes = file->read_all(config_body_cap);
  if (!bytes) {
    if (bytes.error().code == std::errc::file_too_large)
      log::warn(config_plane_log_target,
                "cached config envelope at " + source.cache_path.string() + " is oversized; ignoring");
    return std::nullopt;
  }
  const std::string& text = *bytes;
  auto document = wire::parse(text, envelope_limits);
  if (!document) return std::nullopt;
  // The stamp must be present for the file to be read, but its value is not used: a cache of any
  // age is accepted.
  std::uint64_t fetched_at_unix_ms = 0;
  wire::Value envelope;
  auto read = wire::RecordReader("CacheFile")
                  .required("fetched_at_unix_ms", fetched_at_unix_ms)
                  .required("envelope", envelope)
                  .read(*document);
  if (!read) return std::nullopt;
  return wire::to_json(envelope, wire::Style::compact);
}

// Wraps the body with the time of storing: at 1700000000.123 s the stamp is 1700000000123. An
// envelope of another version is refused, so it cannot replace a usable cache.
std::optional<std::string> config_cache_text(std::string_view body, core::TimeSource& time) {
  auto envelope = read_config_envelope(body);
  if (!envelope || envelope->v != supported_envelope_version) {
    log::warn(config_plane_log_target, "not caching a config envelope this build cannot use");
    return std::nullopt;
  }
  // The whole parsed document is stored, not the record read above, so the cache does not depend
  // on which members that record keeps.
  auto document = wire::parse(body, envelope_limits);
  if (!document) {
    log::warn(config_plane_log_target, "not caching an unparseable config envelope");
    return std::nullopt;
  }
  wire::Object cache;
  cache.push_back(wire::Member{"fetched_at_unix_ms", wire::Number::from_u64(wall_unix_ms(time))});
  cache.push_back(wire::Member{"envelope", std::move(*document)});
  return wire::to_json(wire::Value(std::move(cache)), wire::Style::compact);
}

// Writes on the calling thread; the refresh loop calls the two halves itself to move the write to
// the blocking pool.
void store_config_cache(const ClientConfigSource& source, std::string_view body, core::TimeSource& time) {
  if (std::optional<std::string> text = config_cache_text(body, time)) write_config_cache(source, *text);
}

void write_config_cache(const ClientConfigSource& source, std::string_view text) {
  const std::filesystem::path& path = source.cache_path;
  if (path.has_parent_path()) {
    // The error can be dropped: if the folder is really missing, the write below fails and reports
    // it.
    std::error_code ignored;
    std::filesystem::create_directories(path.parent_path(), ignored);
  }
  if (std::error_code ec = core::write_file_atomic(path, core::sibling_with_extension(path, "json.tmp"), text))
    log::warn(config_plane_log_target, "config envelope not cached to " + path.string() + ": " + ec.message());
}

StartSettings settings_at_start(const ClientConfigSource& source, const ServiceHosts& hosts) {
  StartSettings start;
  start.source = "compiled";
  if (std::optional<std::string> cached = load_config_cache(source)) {
    // The source says "cache" only when the envelope was accepted, not merely when a file was
    // found.
    if (apply_envelope_to_settings(start.settings, *cached)) start.source = "cache";
  }
  start.summary = endpoint_summary(start.settings, hosts);
  log::info(real_clock_log_target, "lwtime endpoints", {{"source", start.source}, {"endpoints", start.summary}});
  return start;
}

// Runs until the token is cancelled, the client cannot be built or an exception escapes. `time`
// and a pool given in the options are held by reference and must outlive the coroutine.
asio::awaitable<void> run_config_refresh(ConfigRefresh refresh, core::TimeSource& time,
                                         ConfigRefreshOptions options) {
  net::HttpClientBuilder builder = net::http_client_builder();
  builder.timeout(config_fetch_timeout).no_redirects();
  // A custom factory receives the builder with the timeout and the redirect rule already set.
  auto built = options.build_client ? options.build_client(builder) : builder.build();
  if (!built) {
    log::warn(real_clock_log_target, "config plane disabled: config plane http client: " + built.error().message);
    co_return;
  }
  const net::HttpClientPtr client = std::move(*built);
  const std::string url = refresh.source.url;
  const core::CancelToken token = refresh.token;
  core::BlockingPool& blocking = options.blocking ? *options.blocking : core::default_blocking_pool();
  // Empty while no failure series is running.
  std::optional<seconds> backoff;

  for (;;) {
    if (token.is_cancelled()) co_return;

    auto fetch = fetch_client_config(client, url);
    // Racing the token lets a stop end the wait at once instead of after the request's timeout.
    auto raced = core::first_of<"fetched", "stop">(std::move(fetch), core::on_cancelled(token));
    auto fetched = co_await std::move(raced);
    if (fetched.is<"stop">()) co_return;
    const std::expected<std::string, std::string>& result = fetched.get<"fetched">();

    seconds wait{};
    if (!result) {
      backoff = next_config_backoff(backoff, refresh.initial_backoff);
      wait = *backoff;
      log::debug(config_plane_log_target, "config plane " + net::url_for_log(url) + " unreachable (" + result.error() +
                                              "); retrying in " + std::to_string(wait.count()) +
                                              "s (clock unaffected)");
    } else {
      // Refers into `fetched`, which lives for the whole iteration, so it stays valid across the
      // wait for the disk write.
      const std::string& body = *result;
      if (apply_envelope_to_settings(refresh.settings, body)) {
        if (std::optional<std::string> text = config_cache_text(body, time)) {
          // Folder creation, write and two flushes: off the runtime's threads.
          auto write = [path_source = refresh.source, cache_text = std::move(*text)] {
            write_config_cache(path_source, cache_text);
          };
          auto writing = blocking.run(std::move(write));
          const std::expected<void, core::TaskFailure> written = co_await std::move(writing);
          // Concerns the job itself; a failed file write is only logged by write_config_cache.
          // Rethrowing ends the refresh loop.
          if (!written) written.error().rethrow();
        }
        std::string summary = endpoint_summary(refresh.settings, refresh.hosts);
        // Decides only the log level. An endpoint with a new URL under the same id gives the same
        // summary, so the envelope is offered below in either case.
        if (summary == refresh.current_summary) {
          log::debug(real_clock_log_target, "lwtime endpoints unchanged",
                     {{"source", "fetched"}, {"endpoints", summary}});
        } else {
          log::info(real_clock_log_target, "lwtime endpoints", {{"source", "fetched"}, {"endpoints", summary}});
          refresh.current_summary = std::move(summary);
        }
        if (refresh.offer_envelope) refresh.offer_envelope(body);
      } else {
        log::warn(real_clock_log_target,
                  "config plane served an envelope this build cannot use; keeping the current endpoint list");
      }
      // A later failure starts the series again from the first step.
      backoff.reset();
      // Applies to an unusable envelope too: the fetch itself worked, so the next one waits for
      // the body's ttl_s and not for a backoff step.
      wait = ttl_from_envelope(body);
    }

    auto woke = co_await core::select<"stop", "refresh">(core::on_cancelled(token), core::on_sleep(time, wait));
    if (woke.is<"stop">()) co_return;
  }
}

}  // namespace lw::timesync
