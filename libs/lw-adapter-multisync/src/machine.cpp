#include "lw/multisync/machine.hpp"

#include <charconv>
#include <chrono>
#include <cmath>
#include <type_traits>
#include <utility>

#include "lw/core/text.hpp"
#include "lw/log/log.hpp"
#include "lw/multisync/show_media.hpp"

namespace lw::multisync {

namespace {

constexpr std::string_view kMachineTarget = "lw_adapter_multisync::machine";

bool usable_position(double x) { return std::isfinite(x) && x >= 0.0; }

double ms_between(core::SteadyTime from, core::SteadyTime to) {
  return std::chrono::duration<double, std::milli>(to - from).count();
}

// Floats as a debugger shows them: shortest round-trip form, always with a
// fraction ("12500.0").
std::string float_text(double v) {
  char buf[64];
  const auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
  std::string s(buf, end);
  if (std::isfinite(v) && s.find_first_of(".e") == std::string::npos) s += ".0";
  return s;
}

std::string quoted(std::string_view s) {
  std::string out;
  core::append_debug_quoted(out, s);
  return out;
}

std::string_view cause_text(StopCause cause) {
  switch (cause) {
    case StopCause::StopPacket:
      return "StopPacket";
    case StopCause::Silence:
      return "Silence";
    case StopCause::HoldExpired:
      return "HoldExpired";
    case StopCause::Status:
      return "Status";
  }
  return "?";
}

// The file of the states that have one.
const std::string* state_file(const SyncState& state) {
  return std::visit(
      [](const auto& s) -> const std::string* {
        if constexpr (std::is_same_v<std::decay_t<decltype(s)>, IdleState>) {
          return nullptr;
        } else {
          return &s.file;
        }
      },
      state);
}

// Playing or held: a file is under way.
bool is_active(const SyncState& state) {
  return std::holds_alternative<PlayingState>(state) || std::holds_alternative<HeldState>(state);
}

}  // namespace

std::string debug_text(const Transition& t) {
  using namespace transition;
  auto file = [](std::string_view name, std::string_view value) { return std::string(name) + ": " + quoted(value); };
  auto number = [](std::string_view name, double value) { return std::string(name) + ": " + float_text(value); };
  auto shape = [](std::string_view variant, std::initializer_list<std::string> fields) {
    std::string out(variant);
    out += " {";
    const char* sep = " ";
    for (const std::string& f : fields) {
      out += sep;
      out += f;
      sep = ", ";
    }
    return out + " }";
  };
  return std::visit(
      [&](const auto& v) -> std::string {
        using V = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<V, Play>) {
          return shape("Play", {file("file", v.file), number("position_ms", v.position_ms)});
        } else if constexpr (std::is_same_v<V, Skip>) {
          return shape("Skip", {file("from", v.from), file("to", v.to), number("position_ms", v.position_ms)});
        } else if constexpr (std::is_same_v<V, Hold>) {
          return shape("Hold", {file("file", v.file), number("position_ms", v.position_ms)});
        } else if constexpr (std::is_same_v<V, Resume>) {
          return shape("Resume", {file("file", v.file), number("position_ms", v.position_ms)});
        } else if constexpr (std::is_same_v<V, Continue>) {
          return shape("Continue",
                       {file("file", v.file), number("position_ms", v.position_ms), number("gap_ms", v.gap_ms)});
        } else if constexpr (std::is_same_v<V, Seek>) {
          return shape("Seek", {file("file", v.file), number("from_ms", v.from_ms), number("to_ms", v.to_ms)});
        } else {
          return shape("Stop", {file("file", v.file), "cause: " + std::string(cause_text(v.cause))});
        }
      },
      t);
}

void MachineOutput::append(MachineOutput other) {
  for (auto& e : other.events) events.push_back(std::move(e));
  for (auto& t : other.transitions) transitions.push_back(std::move(t));
}

SyncMachine::SyncMachine(MachineSettings settings, SequenceMediaResolver resolver)
    : settings_(settings), resolver_(std::move(resolver)) {}

void SyncMachine::learn(const std::string& sequence, const std::string& media) {
  const auto it = name_cache_.find(sequence);
  if (it != name_cache_.end() && it->second == media) return;
  // Names come from the network: the cache must not grow without bound.
  if (name_cache_.size() >= kNameCacheLimit) name_cache_.clear();
  name_cache_[sequence] = media;
}

bool SyncMachine::maps_to(const std::string& sequence, const std::string& media) {
  const auto it = name_cache_.find(sequence);
  if (it != name_cache_.end() && it->second == media) return true;
  if (!resolver_) return false;
  const std::optional<std::string> answer = resolver_(sequence);
  return answer && base_file_name(*answer) == media;
}

// Held on the master's own STOP, or stopped by it.
bool SyncMachine::stopped_by_master() const {
  if (const auto* held = std::get_if<HeldState>(&state_)) return held->stop_pending;
  if (const auto* stopped = std::get_if<StoppedState>(&state_)) return stopped->cause == StopCause::StopPacket;
  return false;
}

std::optional<std::string> SyncMachine::sequence_target(const SyncPacket& packet, double x, core::SteadyTime now) {
  if (last_media_packet_ && now - *last_media_packet_ < settings_.media_precedence) {
    // The master also sends the media itself, which takes precedence: a
    // sequence packet only teaches the mapping or confirms a held or stopped
    // file.
    if (const auto* playing = std::get_if<PlayingState>(&state_);
        playing && packet.action == SyncAction::Sync && usable_position(x)) {
      const double expected = playing->position_ms + ms_between(playing->last_packet, now);
      if (std::abs(x - expected) <= kAgreementToleranceMs) learn(packet.file, playing->file);
    }
    if (packet.action == SyncAction::Stop || packet.action == SyncAction::Open) return std::nullopt;
    if (!std::holds_alternative<HeldState>(state_) && !std::holds_alternative<StoppedState>(state_))
      return std::nullopt;
    // The sequence's last SYNC trails the media's STOP on a pause or a stop:
    // only the media itself goes on after its STOP.
    if (stopped_by_master()) return std::nullopt;
    const std::string file = *state_file(state_);
    if (!maps_to(packet.file, file)) return std::nullopt;
    return file;
  }
  if (resolver_) {
    if (std::optional<std::string> media = resolver_(packet.file)) {
      std::string file = base_file_name(*media);
      if (file.empty()) return std::nullopt;
      return file;
    }
  }
  const auto it = name_cache_.find(packet.file);
  if (it == name_cache_.end()) return std::nullopt;
  return it->second;
}

MachineOutput SyncMachine::on_packet(const SyncPacket& packet, core::SteadyTime now) {
  MachineOutput out;
  const double x = double(packet.seconds) * 1000.0;
  std::string file;
  if (packet.file_type == SyncFileType::Media) {
    last_media_packet_ = now;
    file = base_file_name(packet.file);
  } else {
    std::optional<std::string> target = sequence_target(packet, x, now);
    if (!target) return out;
    file = std::move(*target);
  }

  switch (packet.action) {
    case SyncAction::Open:
      break;
    case SyncAction::Start:
    case SyncAction::Sync:
      if (!usable_position(x)) break;
      last_sync_file_ = LastSync{file, now};
      play_or_sync(out, file, x, now, packet.action == SyncAction::Start);
      break;
    case SyncAction::Stop:
      on_stop_packet(file, now);
      break;
  }
  return out;
}

void SyncMachine::on_stop_packet(const std::string& file, core::SteadyTime now) {
  if (auto* playing = std::get_if<PlayingState>(&state_); playing && playing->file == file) {
    // Not yet a stop: on_tick confirms it after a short quiet (or, for
    // EZPlayer, whose STOP also means pause, announces a hold).
    state_ = HeldState{file, now, now, playing->position_ms, false, false, !settings_.is_ezplayer};
    return;
  }
  const std::string* current = state_file(state_);
  if (current && *current == file && !std::holds_alternative<PlayingState>(state_)) {
    log::trace(kMachineTarget, "multisync: repeated STOP", {{"file", file}});
    // A START that was waiting for its SYNC ended before it played.
    if (auto* stopped = std::get_if<StoppedState>(&state_)) stopped->pending_start.reset();
    return;
  }
  if (last_ignored_stop_ == file) return;
  log::debug(kMachineTarget, "multisync: ignoring STOP for another file",
             {{"file", file}, {"current", current ? log::Value(*current) : log::Value()}});
  last_ignored_stop_ = file;
}

void SyncMachine::start_play(MachineOutput& out, const std::string& file, double x, core::SteadyTime t) {
  out.events.emplace_back(adapter::Cued{file, t});
  out.events.emplace_back(adapter::Sample{file, t, x});
  state_ = PlayingState{file, t, x};
}

void SyncMachine::play_or_sync(MachineOutput& out, const std::string& file, double x, core::SteadyTime now,
                               bool is_start) {
  const double c = settings_.position_tolerance_ms;
  if (std::holds_alternative<IdleState>(state_)) {
    start_play(out, file, x, now);
    out.transitions.emplace_back(transition::Play{file, x});
    return;
  }
  const bool active = is_active(state_);
  if (active && *state_file(state_) != file) {
    std::string from = *state_file(state_);
    start_play(out, file, x, now);
    out.transitions.emplace_back(transition::Skip{std::move(from), file, x});
    return;
  }
  if (auto* playing = std::get_if<PlayingState>(&state_)) {
    if (!is_start) {  // a repeated START is not a restart
      playing->position_ms = x;
      playing->last_packet = now;
      out.events.emplace_back(adapter::Sample{file, now, x});
    }
    return;
  }
  if (auto* held = std::get_if<HeldState>(&state_)) {
    const double g = held->position_ms;
    if (x - g < -c) {
      out.events.emplace_back(adapter::Stopped{now});
      out.transitions.emplace_back(transition::Seek{file, g, x});
    } else if (x - g <= c) {
      out.transitions.emplace_back(transition::Resume{file, x});
    } else {
      out.transitions.emplace_back(transition::Seek{file, g, x});
    }
    out.events.emplace_back(adapter::Sample{file, now, x});
    state_ = PlayingState{file, now, x};
    return;
  }
  auto& stopped = std::get<StoppedState>(state_);
  const double s = stopped.position_ms;
  if (stopped.file != file) {
    // Another file (a START of this one that waited is superseded).
    start_play(out, file, x, now);
    out.transitions.emplace_back(transition::Play{file, x});
    return;
  }
  if (stopped.pending_start) {
    settle_pending_start(out, file, x, now, is_start);
    return;
  }
  if (is_start && s - x > kRestartToleranceMs) {
    // A START before where the file had stopped: a restart, or a resume
    // whose position comes in the SYNC right behind it.
    stopped.pending_start = PendingStart{now, x};
    return;
  }
  if (std::abs(x - s) <= c) {
    out.transitions.emplace_back(transition::Resume{file, x});
  } else {
    const double gap = now > stopped.at ? ms_between(stopped.at, now) : 0.0;
    if (std::abs(x - s - gap) <= c) {
      out.transitions.emplace_back(transition::Continue{file, x, gap});
    } else {
      out.transitions.emplace_back(transition::Seek{file, s, x});
    }
  }
  out.events.emplace_back(adapter::Sample{file, now, x});
  state_ = PlayingState{file, now, x};
}

// A START of the stopped file waits for its SYNC; this one came within the
// window.
void SyncMachine::settle_pending_start(MachineOutput& out, const std::string& file, double x, core::SteadyTime now,
                                       bool is_start) {
  if (is_start) return;  // a repeated START waits with the first
  auto& stopped = std::get<StoppedState>(state_);
  // A restart has moved on from the START's place by now; a resume is where
  // the file stopped. A file that stopped early has both within the
  // tolerance of its place: the nearer one tells.
  const double from_stop = std::abs(x - stopped.position_ms);
  const double from_restart =
      std::abs(x - (stopped.pending_start->position_ms + ms_between(stopped.pending_start->at, now)));
  if (from_stop <= settings_.position_tolerance_ms && from_stop < from_restart) {
    // The master resumed where the file stopped: the START's top was no place
    // the file played from.
    out.transitions.emplace_back(transition::Resume{file, x});
    out.events.emplace_back(adapter::Sample{file, now, x});
    state_ = PlayingState{file, now, x};
    return;
  }
  // Not where the file stopped: the START restarted it, and this SYNC is
  // where the restarted play is now.
  restart_at_start(out);
  play_or_sync(out, file, x, now, false);
}

// The waiting START of the stopped file was a restart: reported as it came,
// at its own instant and position.
void SyncMachine::restart_at_start(MachineOutput& out) {
  auto& stopped = std::get<StoppedState>(state_);
  const PendingStart top = *stopped.pending_start;
  const std::string file = std::move(stopped.file);
  start_play(out, file, top.position_ms, top.at);
  out.transitions.emplace_back(transition::Play{file, top.position_ms});
}

void SyncMachine::enter_hold(MachineOutput& out, core::SteadyTime t) {
  auto* held = std::get_if<HeldState>(&state_);
  if (!held || held->held) return;
  held->held = true;
  held->next_held = t + settings_.held_repeat;
  out.events.emplace_back(adapter::Held{held->file, held->quiet_since, held->position_ms});
  out.transitions.emplace_back(transition::Hold{held->file, held->position_ms});
}

void SyncMachine::stop(MachineOutput& out, StopCause cause, core::SteadyTime now) {
  out.events.emplace_back(adapter::Stopped{now});
  if (auto* playing = std::get_if<PlayingState>(&state_)) {
    out.transitions.emplace_back(transition::Stop{playing->file, cause});
    state_ = StoppedState{playing->file, playing->last_packet, playing->position_ms, cause, std::nullopt};
  } else if (auto* held = std::get_if<HeldState>(&state_)) {
    out.transitions.emplace_back(transition::Stop{held->file, cause});
    state_ = StoppedState{held->file, held->quiet_since, held->position_ms, cause, std::nullopt};
  }
}

MachineOutput SyncMachine::on_tick(core::SteadyTime now) {
  MachineOutput out;
  if (const auto* playing = std::get_if<PlayingState>(&state_)) {
    if (now - playing->last_packet >= settings_.silence) stop(out, StopCause::Silence, now);
    return out;
  }
  if (const auto* stopped = std::get_if<StoppedState>(&state_)) {
    // No SYNC within the window told of a resume.
    if (stopped->pending_start && now - stopped->pending_start->at >= settings_.resume_window) restart_at_start(out);
    return out;
  }
  auto* held = std::get_if<HeldState>(&state_);
  if (!held) return out;
  const auto quiet = now - held->quiet_since;
  if (held->stop_pending) {
    if (quiet >= settings_.stop_quiet) stop(out, StopCause::StopPacket, now);
    return out;
  }
  if (!held->no_expiry && quiet >= settings_.hold) {
    stop(out, StopCause::HoldExpired, now);
    return out;
  }
  if (held->held) {
    if (now >= held->next_held) {
      // The same position again keeps the timeline alive and paused.
      out.events.emplace_back(adapter::Sample{held->file, now, held->position_ms});
      held->next_held = now + settings_.held_repeat;
    }
  } else if (quiet >= settings_.stop_quiet) {
    enter_hold(out, now);
  }
  return out;
}

std::optional<core::SteadyTime> SyncMachine::next_deadline() const {
  if (const auto* playing = std::get_if<PlayingState>(&state_)) return playing->last_packet + settings_.silence;
  if (const auto* stopped = std::get_if<StoppedState>(&state_); stopped && stopped->pending_start)
    return stopped->pending_start->at + settings_.resume_window;
  const auto* held = std::get_if<HeldState>(&state_);
  if (!held) return std::nullopt;
  if (held->stop_pending) return held->quiet_since + settings_.stop_quiet;
  const core::SteadyTime announce = held->held ? held->next_held : held->quiet_since + settings_.stop_quiet;
  if (held->no_expiry) return announce;
  return std::min(announce, held->quiet_since + settings_.hold);
}

MachineOutput SyncMachine::on_status(const FollowerReport& report) {
  MachineOutput out;
  const core::SteadyTime t = report.observed_at;
  if (report.audio_only && report.state == FollowerState::Playing) {
    // A playlist step without a sequence sends no packets: the report stands
    // in for a SYNC, unless packets for the playing file are flowing.
    const std::string file = report.file ? base_file_name(*report.file) : std::string();
    if (file.empty() || !report.position_ms || !usable_position(*report.position_ms)) return out;
    if (const auto* playing = std::get_if<PlayingState>(&state_); playing && last_sync_file_ &&
                                                                  last_sync_file_->file == playing->file &&
                                                                  t - last_sync_file_->at < settings_.follower_yield)
      return out;
    play_or_sync(out, file, *report.position_ms, t, false);
    return out;
  }

  const bool active = is_active(state_);
  if (active && report.file && base_file_name(*report.file) != *state_file(state_)) return out;
  if (const auto* playing = std::get_if<PlayingState>(&state_); playing && t < playing->last_packet) return out;

  switch (report.state) {
    case FollowerState::Playing:
      break;
    case FollowerState::Stopped:
      if (active) {
        std::string file = *state_file(state_);
        state_ = IdleState{};
        out.events.emplace_back(adapter::Stopped{t});
        out.transitions.emplace_back(transition::Stop{std::move(file), StopCause::Status});
      } else {
        state_ = IdleState{};
      }
      break;
    case FollowerState::Paused:
      if (const auto* playing = std::get_if<PlayingState>(&state_)) {
        // A reported position that is no position keeps the playing one.
        const double position =
            report.position_ms && usable_position(*report.position_ms) ? *report.position_ms : playing->position_ms;
        state_ = HeldState{playing->file, t, t, position, false, true, false};
        enter_hold(out, t);
      } else if (auto* held = std::get_if<HeldState>(&state_)) {
        held->no_expiry = true;
        held->stop_pending = false;
        enter_hold(out, t);
      }
      break;
  }
  return out;
}

}  // namespace lw::multisync
