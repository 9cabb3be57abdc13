/*
 * Polls xSchedule's web API on the loopback address and turns its answers into follower reports,
 * so that a pause can be told from a stop. The coroutine run_xschedule_status owns the loop: it
 * takes the port from the show folder's xlights.xschedule file, sends a status query on a tick,
 * classifies the body as a status, a login refusal or something unrecognised, and sends a report
 * for a status alone. The same file also yields a cached map of audio-only steps, which adds a
 * file name to a report. One variable, logged, remembers the last condition seen; it keeps repeats
 * out of the log and decides whether a cheap port probe goes before the request.
 */
#include "lw/app/xschedule_status.hpp"

#include <charconv>
#include <cmath>
#include <system_error>
#include <utility>

#include "lw/core/select.hpp"
#include "lw/core/text.hpp"
#include "lw/core/unicode.hpp"
#include "lw/log/log.hpp"
#include "lw/net/http_client.hpp"
#include "lw/wire/parse.hpp"
#include "lw/app/port_probe.hpp"
#include "lw/app/text_input.hpp"

namespace lw::app {
namespace {

constexpr std::string_view kStatusTarget = "lumenweft_connector::xschedule_status";
constexpr std::uint16_t kXscheduleDefaultWebPort = 80;
// xSchedule's answers are a few hundred bytes; anything far beyond is not it.
constexpr wire::ParseLimits kStatusLimits{.max_bytes = 1 << 20, .max_elements = 10000};
constexpr std::uint64_t kScheduleFileCap = multisync::kMaxPlaylistFileBytes;

std::optional<std::string> string_member(const wire::Value& object, std::string_view name) {
  const wire::Value* member = object.find(name);
  if (member == nullptr || !member->is_string()) return std::nullopt;
  return member->as_string();
}

// Accepts a number only if it fills the whole trimmed text: " +1500 " gives 1500, while "12ms"
// gives nothing because parsing stops before the end. std::from_chars takes no leading plus sign,
// so one is removed first. It does accept "inf" and "nan", which is why the finite check is needed
// as well.
std::optional<double> parse_position(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  std::string_view trimmed_view;
  const std::string trimmed = core::trim_white_space(*text);
  trimmed_view = trimmed;
  if (trimmed_view.starts_with('+')) trimmed_view.remove_prefix(1);
  double value = 0;
  const char* end = trimmed_view.data() + trimmed_view.size();
  auto [ptr, ec] = std::from_chars(trimmed_view.data(), end, value);
  // A position that is not finite would only be dropped by the adapter.
  if (trimmed_view.empty() || ec != std::errc() || ptr != end || !std::isfinite(value)) return std::nullopt;
  return value;
}

// The condition last reported to the log. A message is written only when the condition changes, so
// a poll that fails the same way again stays quiet.
enum class Logged { none, following, unreachable, password, not_xschedule };

void log_unreachable(std::uint16_t port, std::string_view error) {
  log::info(kStatusTarget,
            "xschedule: xSchedule's web API is not answering (is xSchedule running, with its web server on "
            "this port?); a pause will read as a stop until it does",
            {{"port", port}, {"error", error}});
}

}  // namespace

// A plain text scan for bodies that are not valid JSON. The key, colon and opening quote must
// stand together without spaces, and the value ends at the next quote, with escapes left as they
// are. In {"status":"idle"} the pattern is found at 1 and is 10 characters long, so the value runs
// from 11 up to the quote at 15.
std::optional<std::string> find_quoted_field(std::string_view text, std::string_view key) {
  const std::string pattern = "\"" + std::string(key) + "\":\"";
  const std::size_t at = text.find(pattern);
  if (at == std::string_view::npos) return std::nullopt;
  const std::size_t from = at + pattern.size();
  const std::size_t end = text.find('"', from);
  if (end == std::string_view::npos) return std::nullopt;
  return std::string(text.substr(from, end - from));
}

// Works in two ways: string members of a parsed object, or the text scan when parsing fails. The
// scan does not look for playlist and step, so a status read that way can't match an audio-only
// step. Valid JSON that is not an object leaves the fields empty and ends as unrecognised.
PlayingStatus read_xschedule_playing_status(std::string_view body) {
  std::optional<std::string> status, position, result, playlist, step;
  auto json = wire::parse(body, kStatusLimits);
  if (json) {
    if (json->is_object()) {
      status = string_member(*json, "status");
      position = string_member(*json, "positionms");
      result = string_member(*json, "result");
      playlist = string_member(*json, "playlist");
      step = string_member(*json, "step");
    }
  } else {
    status = find_quoted_field(body, "status");
    position = find_quoted_field(body, "positionms");
    result = find_quoted_field(body, "result");
  }
  // Tested before the status, so a login refusal wins whatever else the body holds. An empty
  // optional compares unequal to any text, so missing fields fall through to the last return.
  if (result == "not logged in") return XscheduleNotLoggedIn{};
  if (status == "idle") return XscheduleStatus{};
  if (status == "playing" || status == "paused") {
    // An unreadable position does not spoil the answer; the play state is still reported, with no
    // position.
    return XscheduleStatus{status == "playing" ? XschedulePlayState::Playing : XschedulePlayState::Paused,
                           parse_position(position), std::move(playlist), std::move(step)};
  }
  return XscheduleUnrecognised{};
}

// Finds the port by text search, without an XML parser. Whatever is missing or malformed on the
// way, from the folder to the closing quote, gives the default port, so callers get a usable
// number in each case.
std::uint16_t read_xschedule_web_port(const std::optional<std::filesystem::path>& show_folder) {
  if (!show_folder) return kXscheduleDefaultWebPort;
  const std::optional<std::string> text = read_utf8_file(*show_folder / "xlights.xschedule", kScheduleFileCap);
  if (!text) return kXscheduleDefaultWebPort;
  const std::size_t open = text->find("<Options");
  if (open == std::string::npos) return kXscheduleDefaultWebPort;
  const std::size_t close = text->find('>', open);
  if (close == std::string::npos) return kXscheduleDefaultWebPort;
  // The search is held to the opening tag, so an attribute of the same name in a later element is
  // not picked up.
  const std::string_view tag = std::string_view(*text).substr(open, close - open);
  // The leading space makes this match a whole attribute name, not the tail of a longer one.
  constexpr std::string_view kAttribute = " WebServerPort=\"";
  const std::size_t at = tag.find(kAttribute);
  if (at == std::string_view::npos) return kXscheduleDefaultWebPort;
  const std::size_t from = at + kAttribute.size();
  const std::size_t end = tag.find('"', from);
  if (end == std::string_view::npos) return kXscheduleDefaultWebPort;
  const std::optional<std::uint16_t> port = parse_plus_decimal<std::uint16_t>(tag.substr(from, end - from));
  // Port 0 parses as a number but can't be connected to, so it counts as not set.
  if (!port || *port == 0) return kXscheduleDefaultWebPort;
  return *port;
}

multisync::FollowerReport build_xschedule_status(const XscheduleStatus& status,
                                                 const multisync::AudioOnlySteps& audio_only,
                                                 core::SteadyTime observed_at) {
  multisync::FollowerReport report;
  report.position_ms = status.position_ms;
  report.observed_at = observed_at;
  switch (status.state) {
    case XschedulePlayState::Playing: report.state = multisync::FollowerState::Playing; break;
    case XschedulePlayState::Paused: report.state = multisync::FollowerState::Paused; break;
    case XschedulePlayState::Idle: report.state = multisync::FollowerState::Stopped; break;
  }
  // The map is keyed by playlist and step together, so one without the other can't be looked up.
  if (status.playlist && status.step) {
    auto entry = audio_only.find({*status.playlist, *status.step});
    if (entry != audio_only.end()) {
      report.file = entry->second;
      // A paused step still names its file, but is flagged audio-only just while it plays.
      report.audio_only = status.state == XschedulePlayState::Playing;
    }
  }
  return report;
}

// Returns a reference into the cache, whose contents the next call may replace. The file's time is
// looked at no more than once per check_every, and the playlists are read again only when that
// time differs from the stored one, be it newer or older.
const multisync::AudioOnlySteps& cache_xschedule_playlists(AudioOnlyStepCache& cache, core::SteadyTime now) {
  if (!cache.show_folder) return cache.steps;
  if (cache.last_check && now - *cache.last_check < cache.check_every) return cache.steps;
  // Set before the file is looked at, so a failed look also waits out the interval.
  cache.last_check = now;
  std::error_code ec;
  const auto modified = std::filesystem::last_write_time(*cache.show_folder / "xlights.xschedule", ec);
  if (!ec && cache.modified == modified) return cache.steps;
  // The file could not be looked at before either, so there is nothing to drop.
  if (ec && !cache.modified) return cache.steps;
  // A file that disappears after a load clears the stored time. That leads to one more read, which
  // empties the steps if it fails; later checks then stop at the line above until the file is
  // back.
  cache.modified = ec ? std::nullopt : std::optional(modified);
  const auto playlists = multisync::read_xschedule_playlists(*cache.show_folder);
  cache.steps = playlists ? multisync::collect_audio_only_steps(*playlists) : multisync::AudioOnlySteps{};
  if (!cache.steps.empty()) {
    log::info(kStatusTarget, "xschedule: audio-only playlist steps are followed from xSchedule's status",
              {{"steps", cache.steps.size()}});
  }
  return cache.steps;
}

// The parameters are taken by value because the coroutine outlives the call that starts it. It
// ends when stop is cancelled, when the report channel closes, or at once if no HTTP client can be
// built. The clock behind settings.time must live as long as it runs.
boost::asio::awaitable<void> run_xschedule_status(std::optional<std::filesystem::path> show_folder,
                                                  core::Sender<multisync::FollowerReport> reports,
                                                  core::CancelToken stop, XscheduleStatusSettings settings) {
  core::TimeSource& time = *settings.time;
  auto built = net::http_client_builder().timeout(settings.request_timeout).no_proxy().build();
  if (!built) {
    log::warn(kStatusTarget, "xschedule: no HTTP client; packets only", {{"error", built.error().message}});
    co_return;
  }
  const net::HttpClientPtr client = std::move(*built);
  std::uint16_t port = read_xschedule_web_port(show_folder);
  core::SteadyTime port_read_at = time.steady_now();
  Logged logged = Logged::none;
  LoopbackProbe prober;
  AudioOnlyStepCache cache{.show_folder = show_folder, .check_every = settings.step_check};
  core::Interval ticks(time, settings.poll, core::Interval::Phase::on_grid);

  for (;;) {
    auto woke = co_await core::select<"stop", "tick">(core::on_cancelled(stop), core::on_tick(ticks));
    if (woke.is<"stop">()) co_return;
    // Reading the file again lets a port changed in xSchedule take effect without a restart.
    if (time.steady_now() - port_read_at >= settings.port_reread) {
      port = read_xschedule_web_port(show_folder);
      port_read_at = time.steady_now();
    }
    // Only while nothing answered yet: once xSchedule answers, a failed
    // request is what brings the probe back. While xSchedule is closed, the
    // probe is all a poll costs (see port_probe.hpp).
    const bool probing = logged == Logged::none || logged == Logged::unreachable;
    // Only a refusal skips the request; with another probe result the request itself decides.
    if (probing && prober.probe(LoopbackPort{port}) == PortProbe::refused) {
      if (logged != Logged::unreachable) log_unreachable(port, "connection refused");
      logged = Logged::unreachable;
      continue;
    }
    // Taken before the request goes out, so a slow answer can't make the position look fresher
    // than it is.
    const core::SteadyTime observed_at = time.steady_now();
    net::HttpRequest request;
    request.url = "http://127.0.0.1:" + std::to_string(port) + "/xScheduleQuery?Query=GetPlayingStatus";
    auto sending = client->async_send(std::move(request));
    net::HttpResult answer = co_await std::move(sending);
    if (!answer) {
      if (logged != Logged::unreachable) log_unreachable(port, answer.error().message);
      // This also switches the probe back on for the next tick.
      logged = Logged::unreachable;
      continue;
    }
    // Bytes that are not UTF-8 are turned away here, so they reach neither the JSON parser nor the
    // text scan.
    const PlayingStatus status = core::is_valid_utf8(answer->body) ? read_xschedule_playing_status(answer->body)
                                                                   : PlayingStatus(XscheduleUnrecognised{});
    if (std::holds_alternative<XscheduleUnrecognised>(status)) {
      if (logged != Logged::not_xschedule) {
        log::info(kStatusTarget,
                  "xschedule: the web server on this port does not answer like xSchedule; a pause will read as a "
                  "stop",
                  {{"port", port}});
      }
      logged = Logged::not_xschedule;
      continue;
    }
    if (std::holds_alternative<XscheduleNotLoggedIn>(status)) {
      if (logged != Logged::password) {
        log::warn(kStatusTarget,
                  "xschedule: xSchedule's web API has a password, so Lumenweft cannot read whether a song is "
                  "paused; a pause will read as a stop. Clear the web password (Edit > Options) to fix this");
      }
      logged = Logged::password;
      // A password won't go away by itself, so retries are spaced by this extra wait. Stop is
      // awaited beside it, or a shutdown would have to sit the wait out.
      auto waited = co_await core::select<"stop", "retry">(core::on_cancelled(stop),
                                                           core::on_sleep(time, settings.password_wait));
      if (waited.is<"stop">()) co_return;
      continue;
    }
    if (logged != Logged::following) {
      log::info(kStatusTarget, "xschedule: following xSchedule's status", {{"port", port}});
    }
    logged = Logged::following;
    // Reached only after a good status, so the show file is not checked for steps while xSchedule
    // is away. The reference is used up before the next tick can refresh the cache.
    const multisync::AudioOnlySteps& steps = cache_xschedule_playlists(cache, time.steady_now());
    multisync::FollowerReport report = build_xschedule_status(std::get<XscheduleStatus>(status), steps, observed_at);
    const core::SendResult sent = co_await reports.send(std::move(report));
    // Nobody receives reports any more, so polling on would be pointless.
    if (sent == core::SendResult::closed) co_return;
  }
}

core::Task<void> spawn_xschedule_status(boost::asio::any_io_executor executor,
                                        std::optional<std::filesystem::path> show_folder,
                                        core::Sender<multisync::FollowerReport> reports, core::CancelToken stop,
                                        XscheduleStatusSettings settings) {
  return core::spawn(std::move(executor),
                     run_xschedule_status(std::move(show_folder), std::move(reports), std::move(stop), settings));
}

}  // namespace lw::app
