#include "lw/fpp_adapter/status_follower.hpp"

#include <algorithm>
#include <cmath>
#include <string_view>
#include <utility>

#include "lw/multisync/show_media.hpp"

namespace lw::fpp_adapter {

namespace {

std::string status_text_member(const wire::Value& object, std::string_view name) {
  const wire::Value* member = object.find(name);
  if (member == nullptr || !member->is_string()) return {};
  const std::string& text = member->as_string();
  return text.substr(0, std::min(text.size(), kFppdStatusTextLimit));
}

// What fppd's status_name says the player does with its file.
enum class FppdActivity : std::uint8_t { idle, playing, paused };

FppdActivity activity_of(const FppdStatus& status) {
  const std::string_view name = status.status_name;
  // "stopping gracefully" (and "... after loop") plays the current entry to
  // its end before it stops.
  if (name == "playing" || name.starts_with("stopping gracefully")) return FppdActivity::playing;
  if (name == "paused") return FppdActivity::paused;
  return FppdActivity::idle;
}

// fppd between two items: it says it plays, and plays neither a file nor
// a sequence; or it says "stopping now", which ends only an inserted
// playlist when one plays (the item it interrupted then plays on), and the
// show otherwise. Either way the answers after it tell.
bool between_items(const FppdStatus& status) {
  if (status.status_name == "stopping now") return true;
  return activity_of(status) == FppdActivity::playing && status.current_song.empty() &&
         status.current_sequence.empty();
}

double ms_between_instants(core::SteadyTime from, core::SteadyTime to) {
  return std::chrono::duration<double, std::milli>(to - from).count();
}

}  // namespace

FppdStatus fppd_status_of(const wire::Value& status) {
  FppdStatus out;
  if (!status.is_object()) return out;
  out.status_name = status_text_member(status, "status_name");
  out.current_song = status_text_member(status, "current_song");
  out.current_sequence = status_text_member(status, "current_sequence");
  if (const wire::Value* elapsed = status.find("milliseconds_elapsed"); elapsed != nullptr && elapsed->is_number()) {
    const double ms = elapsed->as_number().f64();
    if (std::isfinite(ms) && ms >= 0.0) out.milliseconds_elapsed = ms;
  }
  if (const wire::Value* playlist = status.find("current_playlist"); playlist != nullptr && playlist->is_object()) {
    out.playlist = status_text_member(*playlist, "playlist");
    out.playlist_index = status_text_member(*playlist, "index");
  }
  return out;
}

void FppdStatusFollower::stop(std::vector<adapter::AdapterEvent>& out, core::SteadyTime at) {
  if (state_ != State::idle) out.emplace_back(adapter::Stopped{at});
  state_ = State::idle;
  file_.clear();
  stalled_at_.reset();
  pause_seen_at_.reset();
}

void FppdStatusFollower::start(std::vector<adapter::AdapterEvent>& out, const FppdStatus& status, double position,
                               core::SteadyTime at) {
  state_ = State::playing;
  file_ = multisync::base_file_name(status.current_song);
  playlist_ = status.playlist;
  playlist_index_ = status.playlist_index;
  position_ms_ = position;
  position_at_ = at;
  stalled_at_.reset();
  pause_seen_at_.reset();
  out.emplace_back(adapter::Cued{file_, at});
  out.emplace_back(adapter::Sample{file_, at, position});
}

std::vector<adapter::AdapterEvent> FppdStatusFollower::on_status(const FppdStatus& status,
                                                                 core::SteadyTime observed_at) {
  std::vector<adapter::AdapterEvent> out;
  if (between_items(status)) {
    if (!between_items_since_) {
      between_items_since_ = observed_at;
    } else if (!between_items_over_ && observed_at - *between_items_since_ >= kBetweenItemsLimit) {
      between_items_over_ = true;
      stop(out, *between_items_since_);
    }
    return out;
  }
  // What fppd shows now decides a change of item seen before it.
  const std::optional<core::SteadyTime> between_since = std::exchange(between_items_since_, std::nullopt);
  between_items_over_ = false;

  const std::string file = multisync::base_file_name(status.current_song);
  const FppdActivity activity = file.empty() ? FppdActivity::idle : activity_of(status);
  if (activity == FppdActivity::idle) {
    // The show ended when fppd first showed nothing playing.
    pause_seen_at_.reset();
    stop(out, between_since.value_or(observed_at));
    return out;
  }
  const bool same_file = state_ != State::idle && file == file_;
  const bool same_entry = same_file && status.playlist == playlist_ && status.playlist_index == playlist_index_;

  if (activity == FppdActivity::paused) {
    if (state_ != State::paused && !pause_seen_at_) {
      // fppd also answers "paused" once as it starts an immediately
      // inserted item: a pause holds only once the next answer still shows
      // it, one poll later, dated as it would have been at once.
      pause_seen_at_ = observed_at;
      return out;
    }
    const core::SteadyTime paused_at = pause_seen_at_.value_or(observed_at);
    if (state_ == State::playing && same_entry) {
      // fppd's paused answer has no position: the file stopped somewhere
      // between the last position and the first answer without one.
      const core::SteadyTime until = stalled_at_.value_or(paused_at);
      const core::SteadyTime held_at = position_at_ + (until - position_at_) / 2;
      position_ms_ += ms_between_instants(position_at_, held_at);
      position_at_ = held_at;
      stalled_at_.reset();
      pause_seen_at_.reset();
      state_ = State::paused;
      out.emplace_back(adapter::Held{file_, held_at, position_ms_});
    } else if (state_ == State::paused && same_entry) {
      out.emplace_back(adapter::Sample{file_, observed_at, position_ms_});
    } else {
      // Another file paused, or a pause found without a position to hold.
      stop(out, paused_at);
    }
    return out;
  }
  // The answer between two states of the entry (below) leaves a pause seen
  // once undecided; anything else that plays decides against it.
  const bool zero_between_states = same_entry && status.milliseconds_elapsed == 0.0 && position_ms_ > 0.0;
  if (!zero_between_states) pause_seen_at_.reset();

  if (!status.milliseconds_elapsed) {
    if (!same_file) {
      stop(out, observed_at);
    } else if (!stalled_at_) {
      stalled_at_ = observed_at;
    }
    return out;
  }
  const double position = *status.milliseconds_elapsed;
  if (!same_file) {
    // Another file follows the last one directly: its start replaces it.
    start(out, status, position, observed_at);
    return out;
  }
  if (zero_between_states) {
    // fppd's answer between two states of the entry; the next one tells.
    if (!stalled_at_) stalled_at_ = observed_at;
    return out;
  }
  if (!same_entry || position < position_ms_ - kRestartBackwardMs) {
    stop(out, observed_at);
    start(out, status, position, observed_at);
    return out;
  }
  state_ = State::playing;
  position_ms_ = position;
  position_at_ = observed_at;
  stalled_at_.reset();
  out.emplace_back(adapter::Sample{file_, observed_at, position});
  return out;
}

}  // namespace lw::fpp_adapter
