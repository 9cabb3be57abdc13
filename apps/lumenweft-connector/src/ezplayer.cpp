/*
 * Follows an EZPlayer on this machine through its local WebSocket and turns its status snapshots
 * into follower reports. The outer loop gathers candidate ports, tries them in turn, runs a
 * session on the first that opens, and after a failure or a lost connection waits with a growing
 * delay before it tries again. Within a session each snapshot is worked through in a fixed order,
 * show folder, sequences, playback settings, status, because later parts use what earlier ones
 * set. The playback settings also decide whether EZPlayer's MultiSync reaches this program; if
 * not, it may be turned on by an HTTP request.
 */
#include "lw/app/ezplayer.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <system_error>
#include <utility>

#include <boost/asio/ip/address.hpp>
#include <boost/beast/http/status.hpp>

#include "lw/app/text_input.hpp"
#include "lw/core/select.hpp"
#include "lw/core/text.hpp"
#include "lw/core/unicode.hpp"
#include "lw/log/log.hpp"
#include "lw/multisync/show_media.hpp"
#include "lw/platform/process.hpp"
#include "lw/wire/parse.hpp"
#include "lw/wire/write.hpp"
#include "log_target.hpp"

namespace lw::app {
namespace {

// Serves twice: as the group assumed when the settings name none, and as the listening address
// shown in the problem text.
constexpr std::string_view kDefaultMulticast = "239.70.80.80";
constexpr std::uint16_t kFallbackWebPort = 3000;
// EZPlayer's snapshots list every sequence of the show; its files are small.
constexpr std::size_t kEzMessageMax = std::size_t{4} << 20;
// The byte limit is also given to the WebSocket as its message limit, so a message the socket lets
// through is not refused here for its size.
constexpr wire::ParseLimits kEzLimits{.max_bytes = kEzMessageMax, .max_elements = 200000};
// 1 << 20 bytes is 1 MiB, for the lock file and config.json alike.
constexpr std::uint64_t kEzFileCap = 1 << 20;
// Bounds how far back a position may be dated, so that a wrong or very old timestamp cannot shift
// the playback time by more than 5 seconds.
constexpr double kMaxSampleAgeMs = 5000.0;

std::optional<std::uint64_t> ez_unsigned(const wire::Value* value) {
  // Only a number the parser holds as u64 is accepted. A null pointer, a text or another kind of
  // number gives no value instead of a conversion.
  if (value == nullptr || !value->is_number() || value->as_number().kind() != wire::NumberKind::u64) {
    return std::nullopt;
  }
  return value->as_number().u64();
}

std::optional<double> ez_number(const wire::Value* value) {
  // Takes a number of whatever kind as a double, for times and positions that may have a fraction.
  if (value == nullptr || !value->is_number()) return std::nullopt;
  return value->as_number().f64();
}

const wire::Value* ez_member(const wire::Value* object, std::string_view name) {
  // Passes null through, so lookups can be chained without a test after each step.
  return object == nullptr ? nullptr : object->find(name);
}

const wire::Value* ez_at_path(const wire::Value* value, std::initializer_list<std::string_view> names) {
  // Once a name is missing the value stays null for the rest of the walk, and the caller gets
  // null.
  for (std::string_view name : names) value = ez_member(value, name);
  return value;
}

// A file that cannot be read, exceeds the cap or does not parse gives the same empty result;
// callers treat all of these as no information.
std::optional<wire::Value> read_json_file(const std::filesystem::path& path, bool skip_byte_order_marks) {
  const std::optional<std::string> text = read_utf8_file(path, kEzFileCap);
  if (!text) return std::nullopt;
  std::string_view view = *text;
  // The mark is three bytes in UTF-8. Repeated marks are all removed, as a file saved several
  // times may have gathered more than one.
  constexpr std::string_view kBom = "\xEF\xBB\xBF";
  while (skip_byte_order_marks && view.starts_with(kBom)) view.remove_prefix(kBom.size());
  auto parsed = wire::parse(view, kEzLimits);
  if (!parsed) return std::nullopt;
  return std::move(*parsed);
}

std::string show_label(const std::optional<std::filesystem::path>& show) {
  return show ? "show " + lossy_path_text(*show) : std::string("its current show");
}

// Gives for example "HTTP 404 Not Found".
std::string http_status_text(unsigned status) {
  const auto reason = boost::beast::http::obsolete_reason(static_cast<boost::beast::http::status>(status));
  return "HTTP " + std::to_string(status) + " " + std::string(reason);
}

void set_member(wire::Object& object, std::string_view name, wire::Value value) {
  // Removes each member of that name before appending, so duplicates in the received object cannot
  // survive beside the new value. The member moves to the end.
  std::erase_if(object, [name](const wire::Member& m) { return m.name == name; });
  object.push_back({std::string(name), std::move(value)});
}

// Path components with "/" and "\" alike; empty components do not count.
std::vector<std::string> path_components(const std::filesystem::path& path) {
  std::vector<std::string> parts;
  std::string current;
  // "C:\Shows\Xmas\" and "C:/Shows//Xmas" both give "C:", "Shows", "Xmas". Letter case is kept, so
  // folders that differ in case compare as different.
  for (char c : lossy_path_text(path)) {
    if (c == '/' || c == '\\') {
      // exchange hands over the finished part and leaves the buffer empty for the next one.
      if (!current.empty()) parts.push_back(std::exchange(current, {}));
    } else {
      current += c;
    }
  }
  if (!current.empty()) parts.push_back(std::move(current));
  return parts;
}

bool same_reported_folder(const std::optional<std::filesystem::path>& a,
                          const std::optional<std::filesystem::path>& b) {
  // Two absent folders are the same, an absent and a present one are not; after this line, testing
  // one of them is enough.
  if (a.has_value() != b.has_value()) return false;
  return !a || path_components(*a) == path_components(*b);
}

std::string pong_text(const wire::Value& message) {
  wire::Writer writer;
  writer.begin_object();
  writer.key("now");
  const wire::Value* now = message.find("now");
  if (now == nullptr) {
    writer.null();
  } else {
    // Sends the ping's own "now" back unchanged in value, whatever its type; a ping without one is
    // answered with null.
    writer.value_sorted(*now);
  }
  writer.key("type");
  writer.string("pong");
  writer.end_object();
  return writer.take();
}

// These four keys are the ones the session loop reads from each snapshot; a new one read there
// must be added here too.
constexpr std::string_view kSubscribe =
    R"({"keys":["showFolder","pStatus","sequences","playbackSettings"],"type":"subscribe"})";

}  // namespace

// ---- MultiSync check

bool multisync_remote_reaches(std::string_view remote, std::uint16_t default_port, std::uint16_t listen_port,
                              const multisync::Ipv4Set& addresses) {
  // Starts from the whole text as host with the default port, and splits off a port only where the
  // form leaves no doubt. Names are not looked up: apart from "localhost", a host must be a
  // literal address.
  std::string_view host = remote;
  std::uint16_t port = default_port;
  const std::size_t colon = remote.rfind(':');
  // A bare IPv6 address has colons of its own: only "[address]:port" gives
  // it a port, otherwise its last group would be taken for one.
  const bool bracketed = remote.starts_with('[') && colon != std::string_view::npos && colon > 0 &&
                         remote[colon - 1] == ']';
  const bool one_colon = colon != std::string_view::npos && remote.find(':') == colon;
  if (bracketed || one_colon) {
    const std::string_view digits = remote.substr(colon + 1);
    // Anything but digits after the colon leaves the host uncut, and such a text then fails to
    // parse as an address below.
    if (!digits.empty() && std::ranges::all_of(digits, [](char c) { return c >= '0' && c <= '9'; })) {
      host = remote.substr(0, colon);
      // Digits that give no valid 16-bit port fall back to the default port, while the host is
      // still cut before the colon.
      port = parse_plus_decimal<std::uint16_t>(digits).value_or(default_port);
    }
  }
  // Covers "[::1]" with and without a port, as the brackets are still there after the split.
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  // The right machine on another port is still not heard, so the port is settled before the host.
  if (port != listen_port) return false;
  if (core::ascii_iequals(host, "localhost")) return true;
  boost::system::error_code ec;
  const boost::asio::ip::address address = boost::asio::ip::make_address(host, ec);
  if (ec) return false;
  // The whole 127 block is loopback, not just 127.0.0.1. Another IPv4 address must be one of the
  // given addresses; for IPv6 only the loopback address counts.
  if (address.is_v4()) return address.to_v4().to_bytes()[0] == 127 || addresses.contains(address.to_v4());
  return address.to_v6().is_loopback();
}

// Decides without sending or logging: already reached, a problem to report, or changed settings
// that would make it reach. manage_multisync_step acts on the answer.
MultisyncCheck check_ezplayer_multisync(const wire::Value* settings, std::uint16_t listen_port,
                                        const multisync::Ipv4Set& addresses) {
  const std::string target = "127.0.0.1:" + std::to_string(listen_port);
  if (settings == nullptr || !settings->is_object()) {
    // Nothing usable was received, so there are no values to keep and a minimal object is built.
    // The port is part of the target, so no "port" member is needed.
    wire::Object fresh;
    fresh.push_back({"enabled", wire::Value(true)});
    fresh.push_back({"remotes", wire::Value(wire::Array{wire::Value(target)})});
    return MultisyncTurnOn{wire::Value(std::move(fresh))};
  }
  const wire::Value* enabled_value = settings->find("enabled");
  // A missing "enabled" or one that is not a boolean counts as off.
  const bool enabled = enabled_value != nullptr && enabled_value->is_bool() && enabled_value->as_bool();
  const std::optional<std::uint64_t> port_value = ez_unsigned(settings->find("port"));
  // A port that is missing, not a u64 or above 65535 gives way to the MultiSync default. It
  // applies to each remote that names no port.
  const std::uint16_t port = port_value && *port_value < 65536 ? static_cast<std::uint16_t>(*port_value)
                                                                : multisync::kDefaultMultisyncPort;
  std::vector<std::string> remotes;
  if (const wire::Value* list = settings->find("remotes"); list != nullptr && list->is_array()) {
    for (const wire::Value& entry : list->as_array()) {
      // Entries that are not text, and blank ones below, are left out; they are also absent from
      // the list sent back.
      if (!entry.is_string()) continue;
      std::string trimmed = core::trim_white_space(entry.as_string());
      if (!trimmed.empty()) remotes.push_back(std::move(trimmed));
    }
  }
  const auto reaches = [&](const std::string& remote) {
    return multisync_remote_reaches(remote, port, listen_port, addresses);
  };
  if (enabled) {
    // Enabled with remotes of which none reaches goes on to the end of the function, where the
    // target is added to them.
    if (!remotes.empty()) {
      if (std::ranges::any_of(remotes, reaches)) return MultisyncReaches{};
    } else {
      // Enabled with no remotes is taken as sending to the multicast group.
      std::string group(kDefaultMulticast);
      if (const wire::Value* given = settings->find("multicastAddress"); given != nullptr && given->is_string()) {
        std::string trimmed = core::trim_white_space(given->as_string());
        if (!trimmed.empty()) group = std::move(trimmed);
      }
      boost::system::error_code ec;
      const boost::asio::ip::address address = boost::asio::ip::make_address(group, ec);
      // Group and port must both match what this program listens on; a group text that does not
      // parse ends as a problem as well.
      if (!ec && address.is_v4() && address.to_v4() == multisync::multisync_group() && port == listen_port) {
        return MultisyncReaches{};
      }
      // Multicast to another place is only reported; no changed settings are offered for it.
      return MultisyncProblem{"EZPlayer's MultiSync sends multicast to " + group + ":" + std::to_string(port) +
                              ", and Lumenweft listens on " + std::string(kDefaultMulticast) + ":" +
                              std::to_string(listen_port)};
    }
  }
  wire::Array new_remotes;
  for (const std::string& remote : remotes) new_remotes.emplace_back(remote);
  if (!std::ranges::any_of(remotes, reaches)) new_remotes.emplace_back(target);
  // Works on a copy, so members this program does not know are sent back as they came.
  wire::Object copy = settings->as_object();
  set_member(copy, "enabled", wire::Value(true));
  set_member(copy, "remotes", wire::Value(std::move(new_remotes)));
  return MultisyncTurnOn{wire::Value(std::move(copy))};
}

std::string multisync_request_body(const wire::Value& settings) {
  wire::Writer writer;
  writer.value_sorted(settings);
  return writer.take();
}

// One step of a small state machine, run for each snapshot that carries playback settings. The
// previous state keeps messages from repeating and limits the turn-on request to the Unchecked
// state; the returned state goes into the next call. The session is a plain pointer and must
// outlive the await.
boost::asio::awaitable<MultisyncState> manage_multisync_step(wire::Value playback_settings, EzplayerSession* session,
                                                             std::optional<std::filesystem::path> show,
                                                             MultisyncState previous) {
  const std::string label = show_label(show);
  const multisync::Ipv4Set addresses = session->addresses();
  // Points into playback_settings, which is a by-value parameter and so lives in the coroutine's
  // frame across the await.
  const wire::Value* settings = ez_at_path(&playback_settings, {"sync", "multisync"});
  MultisyncCheck check = check_ezplayer_multisync(settings, session->listen_port, addresses);

  if (auto* problem = std::get_if<MultisyncProblem>(&check)) {
    // The same problem in later snapshots stays silent until the state has changed in between.
    if (previous != MultisyncState::ProblemReported) {
      log::warn(kEzplayerLogTarget, "ezplayer: " + problem->text + " in " + label + "; Lumenweft will not hear it");
    }
    co_return MultisyncState::ProblemReported;
  }
  if (std::holds_alternative<MultisyncReaches>(check)) {
    // Coming from TurnedOn there is no message, because the successful request was already logged.
    if (previous == MultisyncState::Unchecked) {
      log::info(kEzplayerLogTarget, "ezplayer: EZPlayer's MultiSync already reaches Lumenweft in " + label);
    } else if (previous == MultisyncState::ProblemReported) {
      log::info(kEzplayerLogTarget, "ezplayer: EZPlayer's MultiSync reaches Lumenweft again in " + label);
    }
    co_return MultisyncState::Reaching;
  }
  // It reached earlier in this session and now does not, so someone changed it. That choice is not
  // overridden: the user is told, and no request is sent until the state is Unchecked again, after
  // a change of show or a new connection.
  if (previous == MultisyncState::Reaching) {
    log::warn(kEzplayerLogTarget,
              "ezplayer: EZPlayer's MultiSync no longer sends to Lumenweft in " + label +
                  ", so Lumenweft cannot follow its songs. Turn it back on, or restart EZPlayer or the "
                  "connector to have it set up again");
    co_return MultisyncState::ProblemReported;
  }
  // After TurnedOn, a snapshot may still show the old settings, and after ProblemReported the user
  // has been told. Both states are kept, so the request is not sent again with each snapshot.
  if (previous != MultisyncState::Unchecked) co_return previous;

  // A configured show that differs from the open one blocks the request, so the settings of a show
  // the user did not choose stay untouched.
  if (auto other = ezplayer_show_matches(*session->state, show)) {
    const std::string configured = lossy_path_text(*other);
    log::warn(kEzplayerLogTarget,
              "ezplayer: not turning on EZPlayer's MultiSync in " + label + ": [v2] show_dir is " + configured +
                  ", another show. Open that show in EZPlayer, or clear show_dir to follow EZPlayer",
              {{"show_dir", configured}, {"ezplayer", label}});
    co_return MultisyncState::ProblemReported;
  }
  const std::string body = multisync_request_body(std::get<MultisyncTurnOn>(check).settings);
  net::HttpRequest request;
  request.method = "POST";
  request.url = session->settings_url + "/sync/multisync";
  request.headers.emplace_back("Content-Type", "application/json");
  // Copied rather than moved, because the text is logged again after success.
  request.body = body;
  auto sending = session->client->async_send(std::move(request));
  net::HttpResult answer = co_await std::move(sending);
  std::optional<std::string> error;
  // A failure to get an answer and an answer outside 200 to 299 end in one error text, so both
  // take the same path.
  if (!answer) {
    error = answer.error().message;
  } else if (answer->status < 200 || answer->status > 299) {
    error = http_status_text(answer->status);
  }
  if (error) {
    log::warn(kEzplayerLogTarget,
              "ezplayer: could not turn on EZPlayer's MultiSync in " + label +
                  " (needs EZPlayer 0.6.12 or later). Turn it on in EZPlayer's player settings, sending to 127.0.0.1",
              {{"error", *error}});
    co_return MultisyncState::ProblemReported;
  }
  log::info(kEzplayerLogTarget, "ezplayer: turned on EZPlayer's MultiSync to Lumenweft in " + label,
            {{"multisync", body}});
  // Means that the request was accepted. Reaching follows once a later snapshot shows settings
  // that pass the check.
  co_return MultisyncState::TurnedOn;
}

// ---- Status session

EzplayerSongMap read_ezplayer_songs(const wire::Value* sequences) {
  EzplayerSongMap songs;
  // Input that is not a list gives an empty map, which leaves later reports without a file name.
  if (sequences == nullptr || !sequences->is_array()) return songs;
  for (const wire::Value& sequence : sequences->as_array()) {
    const wire::Value* id = sequence.find("id");
    const wire::Value* audio = ez_at_path(&sequence, {"files", "audio"});
    // Sequences without a text id or an audio file are skipped, since they offer no name to match
    // against.
    if (id == nullptr || !id->is_string() || audio == nullptr || !audio->is_string()) continue;
    std::string base = multisync::base_file_name(audio->as_string());
    // Only the base name is stored, without the folders of EZPlayer's path. If an id appears
    // twice, the later entry wins.
    if (!base.empty()) songs[id->as_string()] = std::move(base);
  }
  return songs;
}

std::optional<multisync::FollowerReport> read_ezplayer_now_playing(const wire::Value& status,
                                                                   const EzplayerSongMap& songs, double now_ms,
                                                                   core::SteadyTime now) {
  const wire::Value* state = status.find("status");
  if (state == nullptr || !state->is_string()) return std::nullopt;
  multisync::FollowerReport report;
  const std::string& text = state->as_string();
  // "Suppressed" counts as playing, so the follower keeps its song and position.
  if (text == "Playing" || text == "Suppressed") {
    report.state = multisync::FollowerState::Playing;
  } else if (text == "Paused") {
    report.state = multisync::FollowerState::Paused;
  } else if (text == "Stopped") {
    report.state = multisync::FollowerState::Stopped;
  } else {
    // An unknown status gives no report at all, so nothing is guessed and the earlier report
    // stands.
    return std::nullopt;
  }
  const wire::Value* sequence_id = ez_at_path(&status, {"now_playing", "sequence_id"});
  if (sequence_id != nullptr && sequence_id->is_string() && !songs.empty()) {
    // An id missing from the map leaves the file empty, but state and position are still reported.
    if (auto song = songs.find(sequence_id->as_string()); song != songs.end()) report.file = song->second;
  }
  const wire::Value* position = status.find("position");
  report.position_ms = ez_number(ez_member(position, "audio_ms"));
  // The position's own sampling time is preferred, since the status may have been reported later
  // than the position was taken.
  const wire::Value* sampled = position != nullptr && position->find("sampled_at") != nullptr
                                   ? position->find("sampled_at")
                                   : status.find("reported_time");
  double age_ms = 0;
  // With now_ms at 10000 and a sample at 9200 the age is 800 ms. A sample from the future gives 0,
  // one from 1000 gives the cap of 5000, and a missing time counts as taken now.
  if (std::optional<double> t = ez_number(sampled)) age_ms = std::clamp(now_ms - *t, 0.0, kMaxSampleAgeMs);
  const auto age = std::chrono::duration_cast<core::SteadyClock::duration>(
      std::chrono::duration<double, std::milli>(age_ms));
  // The age comes from wall-clock times, but the result is a steady instant, so later changes to
  // the wall clock do not move it.
  report.observed_at = now - age;
  return report;
}

// Runs one connection until it ends. The result tells the caller what to do: closed means connect
// again, stop means end the follower. Song map, last folder and MultiSync state belong to this
// connection and start afresh with the next.
boost::asio::awaitable<SessionEnd> manage_ezplayer_multisync(net::WebSocket* socket, EzplayerSession* session,
                                                             core::CancelToken stop) {
  std::string subscription(kSubscribe);
  if (!co_await socket->send_text(std::move(subscription))) co_return SessionEnd::closed;
  std::optional<std::filesystem::path> last_folder;
  bool first_snapshot = true;
  EzplayerSongMap songs;
  MultisyncState multisync_state = MultisyncState::Unchecked;
  core::TimeSource& time = *session->time;

  for (;;) {
    // Waits without a deadline, since a quiet EZPlayer is no fault; the race with the stop token
    // is what can break the wait.
    auto receiving = socket->receive(core::SteadyTime::max());
    auto raced = core::first_of<"event", "stop">(std::move(receiving), core::on_cancelled(stop));
    auto next = co_await std::move(raced);
    if (next.is<"stop">()) co_return SessionEnd::stop;
    std::optional<net::WebSocketEvent> event = std::move(next.get<"event">());
    if (!event) co_return SessionEnd::closed;
    using Kind = net::WebSocketEvent::Kind;
    if (event->kind == Kind::end || event->kind == Kind::close) co_return SessionEnd::closed;
    if (event->kind != Kind::text) continue;
    auto parsed = wire::parse(event->data, kEzLimits);
    // Messages that do not parse or have no known type are skipped, so one odd message does not
    // cost the connection.
    if (!parsed || !parsed->is_object()) continue;
    const wire::Value* type = parsed->find("type");
    if (type == nullptr || !type->is_string()) continue;
    const std::string& kind = type->as_string();
    if (kind == "ping") {
      std::string pong = pong_text(*parsed);
      // A pong that cannot be sent shows that the connection is gone.
      if (!co_await socket->send_text(std::move(pong))) co_return SessionEnd::closed;
      continue;
    }
    // Handled like a lost connection, so the caller waits its delay and connects again.
    if (kind == "kick") co_return SessionEnd::closed;
    if (kind != "snapshot") continue;
    const wire::Value* data = parsed->find("data");
    if (data == nullptr) continue;

    // A snapshot without this key keeps the last known folder; one whose value gives no folder
    // clears it.
    if (const wire::Value* folder_value = data->find("showFolder")) {
      std::optional<std::filesystem::path> folder = show_folder_from_value(folder_value);
      if (!same_reported_folder(folder, last_folder)) {
        last_folder = folder;
        // Another show has its own settings, so the check starts over and may turn MultiSync on
        // once more. A folder that merely disappears does not reset it.
        if (folder) multisync_state = MultisyncState::Unchecked;
        report_ezplayer_no_show(*session->state, session->show_folder, folder);
      }
    }
    // last_folder starts empty, so a first snapshot without a folder looks unchanged above and
    // would go unreported. This reports it once.
    if (first_snapshot) {
      first_snapshot = false;
      if (!last_folder) report_ezplayer_no_show(*session->state, session->show_folder, std::nullopt);
    }
    // Replaces the whole map, and comes before the status so that a song in the same snapshot is
    // already known. A snapshot without sequences keeps the earlier map.
    if (const wire::Value* sequences = data->find("sequences")) songs = read_ezplayer_songs(sequences);
    if (const wire::Value* playback = data->find("playbackSettings")) {
      wire::Value settings = *playback;
      // The loop reads no further message until this step, with its possible HTTP request, is
      // done.
      multisync_state = co_await manage_multisync_step(std::move(settings), session, last_folder, multisync_state);
    }
    if (const wire::Value* status = data->find("pStatus")) {
      const auto since_epoch = time.wall_now().time_since_epoch();
      // A wall clock set before 1970 would give a negative time; it is taken as 0.
      const double now_ms = since_epoch.count() < 0
                                ? 0.0
                                : std::chrono::duration<double, std::milli>(since_epoch).count();
      std::optional<multisync::FollowerReport> report =
          read_ezplayer_now_playing(*status, songs, now_ms, time.steady_now());
      if (report) {
        const core::SendResult sent = co_await session->reports->send(std::move(*report));
        // The receiver of the reports is gone, so a new connection would serve nobody; the whole
        // follower ends.
        if (sent == core::SendResult::closed) co_return SessionEnd::stop;
      }
    }
  }
}

// ---- Status follower

std::optional<std::uint16_t> read_ezplayer_folder_lock(const std::filesystem::path& folder,
                                                       const ProcessAlive& alive) {
  // Finds the web port of the EZPlayer that has this folder open. The lock may outlive its
  // process, so a port from a process no longer running is not used.
  std::optional<wire::Value> lock = read_json_file(folder / ".ezplayer-folder.lock", false);
  if (!lock || !lock->is_object()) return std::nullopt;
  // A lock without a usable pid skips the process test and is judged by its port alone.
  if (std::optional<std::uint64_t> pid = ez_unsigned(lock->find("pid"))) {
    if (*pid > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
    // The caller's own test is used when one is given, otherwise the platform's.
    const bool running = alive ? alive(*pid) : platform::process_alive(*pid);
    if (!running) return std::nullopt;
  }
  std::optional<std::uint64_t> port = ez_unsigned(lock->find("webPort"));
  if (!port || *port < 1 || *port > 65535) return std::nullopt;
  return static_cast<std::uint16_t>(*port);
}

std::vector<std::uint16_t> read_ezplayer_config(const std::optional<std::filesystem::path>& override_folder,
                                                const std::optional<std::filesystem::path>& settings_folder,
                                                const ProcessAlive& alive) {
  // Ports are listed by preference: the lock of the configured folder, the lock of the folder
  // named in config.json, the port in config.json, then the fallback.
  std::vector<std::uint16_t> ports;
  if (override_folder) {
    if (auto port = read_ezplayer_folder_lock(*override_folder, alive)) ports.push_back(*port);
  }
  if (settings_folder) {
    if (std::optional<wire::Value> config = read_json_file(*settings_folder / "config.json", true);
        config && config->is_object()) {
      if (auto folder = show_folder_from_value(config->find("showFolder"))) {
        if (auto port = read_ezplayer_folder_lock(*folder, alive)) ports.push_back(*port);
      }
      std::optional<std::uint64_t> web_port = ez_unsigned(config->find("webPort"));
      // The range is narrower than for a lock file: ports below 1024 are not taken from
      // config.json.
      if (web_port && *web_port >= 1024 && *web_port <= 65535) ports.push_back(static_cast<std::uint16_t>(*web_port));
    }
  }
  // Added in every case, so the result is never empty; run_ezplayer_status relies on this when it
  // takes the first entry.
  ports.push_back(kFallbackWebPort);
  std::vector<std::uint16_t> unique;
  for (std::uint16_t port : ports) {
    // Keeps the first occurrence and with it the preference: 4000, 3000, 3000 becomes 4000, 3000,
    // and no port is tried twice in a round.
    if (std::ranges::find(unique, port) == unique.end()) unique.push_back(port);
  }
  return unique;
}

std::chrono::nanoseconds next_ezplayer_backoff(std::chrono::nanoseconds delay, std::chrono::nanoseconds cap) {
  // Starting from 1 s with a cap of 5 s, the delays are 1, 2, 4, 5 and then 5 again.
  return std::min(delay * 2, cap);
}

boost::asio::awaitable<void> run_ezplayer_status(EzplayerFollower follower,
                                                 core::Sender<multisync::FollowerReport> reports,
                                                 core::CancelToken stop, EzplayerFollowerSettings settings) {
  core::TimeSource& time = *settings.time;
  // Published before the first connection attempt, so a configured folder is usable even while
  // EZPlayer is not running.
  publish_ezplayer_show_folder(follower.state, follower.override_folder);
  if (follower.override_folder) {
    const std::string shown = lossy_path_text(*follower.override_folder);
    log::info(kEzplayerLogTarget,
              "ezplayer: the show folder is [v2] show_dir, which overrides the one EZPlayer has open",
              {{"show_dir", shown}});
  } else {
    log::info(kEzplayerLogTarget,
              "ezplayer: the show folder is the one EZPlayer has open; the media catalog waits until EZPlayer says "
              "which");
  }
  auto built = net::http_client_builder().timeout(settings.request_timeout).no_proxy().build();
  if (!built) {
    log::warn(kEzplayerLogTarget, "ezplayer: no HTTP client; packets only", {{"error", built.error().message}});
    // Without a client the follower ends for good; there is no later retry.
    co_return;
  }
  const net::HttpClientPtr client = std::move(*built);
  std::chrono::nanoseconds delay = settings.first_backoff;
  bool unreachable_logged = false;

  for (;;) {
    // Read again each round, because EZPlayer may have started, moved to another port or opened
    // another show since the last attempt.
    const std::vector<std::uint16_t> candidates =
        read_ezplayer_config(follower.override_folder, follower.settings_folder, settings.alive);
    std::vector<std::string> errors;
    std::optional<net::WebSocket> socket;
    // Stands for the preferred port when none opens, so that a port can be published in either
    // case.
    std::uint16_t connected = candidates.front();
    std::string url;
    for (std::uint16_t port : candidates) {
      url = "ws://127.0.0.1:" + std::to_string(port) + "/ws";
      net::WebSocketOptions options;
      options.open_limit = settings.open_timeout;
      options.read_message_max = kEzMessageMax;
      auto opening = net::open_websocket(url, time, std::move(options));
      std::expected<net::WebSocket, net::WebSocketError> opened = co_await std::move(opening);
      if (opened) {
        socket.emplace(std::move(*opened));
        connected = port;
        // The first port that opens wins; errors of earlier ones are then left unlogged.
        break;
      }
      errors.push_back(url + ": " +
                       (opened.error().kind == net::WebSocketError::Kind::timeout ? std::string("timed out")
                                                                                   : opened.error().text));
    }
    publish_ezplayer_port(follower.state, connected);

    if (!socket) {
      std::string ports_text = "[";
      for (std::size_t i = 0; i < candidates.size(); ++i) {
        ports_text += (i == 0 ? "" : ", ") + std::to_string(candidates[i]);
      }
      ports_text += "]";
      std::string error_text;
      for (std::size_t i = 0; i < errors.size(); ++i) error_text += (i == 0 ? "" : "; ") + errors[i];
      // The first failure is told at info level, repeats at debug level, so a player that is off
      // for hours does not fill the log. A connection clears the flag.
      if (unreachable_logged) {
        log::debug(kEzplayerLogTarget, "ezplayer: not reachable", {{"ports", ports_text}, {"error", error_text}});
      } else {
        unreachable_logged = true;
        // Picks the wording: with no folder known the catalog is waiting as well, and the user is
        // told so.
        const bool folder_known = follower.state.borrow(
            [](const EzplayerState& s) { return s.last_open_show.has_value() || s.override_folder.has_value(); });
        log::info(kEzplayerLogTarget,
                  folder_known ? "ezplayer: EZPlayer's API is not reachable (is it running?); following its packets "
                                 "only until it is"
                               : "ezplayer: EZPlayer is not reachable (is it running? Open your show in EZPlayer); "
                                 "following its packets only, and the media catalog waits for the show folder "
                                 "EZPlayer has open",
                  {{"ports", ports_text}, {"error", error_text}});
      }
    } else {
      log::info(kEzplayerLogTarget, "ezplayer: following EZPlayer's status", {{"url", url}});
      // Reset on each connection, so a later loss is retried after the short first delay and not
      // the grown one.
      delay = settings.first_backoff;
      unreachable_logged = false;
      mark_ezplayer_reachable(follower.state);
      // Holds pointers to locals of this coroutine. They stay valid because the session is awaited
      // to its end within this block.
      EzplayerSession session{
          .settings_url = "http://127.0.0.1:" + std::to_string(connected) + "/api/ezp/playback-settings",
          .client = client,
          .reports = &reports,
          .state = &follower.state,
          .show_folder = follower.show_folder ? &*follower.show_folder : nullptr,
          .listen_port = follower.listen_port,
          .time = &time,
          .addresses = settings.addresses};
      const SessionEnd end = co_await manage_ezplayer_multisync(&*socket, &session, stop);
      // Drops the socket before the wait, so the old connection is not held open during the delay.
      socket.reset();
      update_ezplayer_state(follower.state);
      if (end == SessionEnd::stop) co_return;
      log::info(kEzplayerLogTarget, "ezplayer: status connection closed; reconnecting");
    }
    // Waits after a failed round and after a lost session alike; a stop cuts the wait short.
    auto waited = co_await core::select<"stop", "retry">(core::on_cancelled(stop), core::on_sleep(time, delay));
    if (waited.is<"stop">()) co_return;
    delay = next_ezplayer_backoff(delay, settings.max_backoff);
  }
}

core::Task<void> spawn_ezplayer_status(boost::asio::any_io_executor executor, EzplayerFollower follower,
                                       core::Sender<multisync::FollowerReport> reports, core::CancelToken stop,
                                       EzplayerFollowerSettings settings) {
  // The coroutine takes its arguments by value, so the task owns them and nothing of the caller
  // has to outlive this call through them, except what the settings point to, such as the time
  // source.
  return core::spawn(std::move(executor), run_ezplayer_status(std::move(follower), std::move(reports),
                                                              std::move(stop), std::move(settings)));
}

}  // namespace lw::app
