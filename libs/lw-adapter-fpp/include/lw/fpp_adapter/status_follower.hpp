#pragma once
// FPP's player events from fppd's own status (GET /api/fppd/status): the
// pure follower that turns a series of status answers into the adapter
// events Cued, Sample, Held and Stopped, and the reader of one answer.
//
// Why the status and not FPP's MultiSync packets: the status needs nothing
// configured on the box and comes through the fppd client the connector
// already holds, while the packets need MultiSync switched on and a UDP port
// that fppd binds for itself. The status answer carries what a timeline
// needs: what plays (current_song, the media file), how far it is
// (milliseconds_elapsed) and whether it plays, is paused or idle.
//
// What fppd 9.5.3 really answers, and how the follower reads it:
//  - While an entry starts, ends, pauses or stops, fppd shows the playing
//    file for one answer with milliseconds_elapsed 0: a position of 0 for the
//    file that was already past 0, in the same playlist entry, is no position
//    and is skipped.
//  - Paused shows milliseconds_elapsed 0, so a pause is held at the position
//    the file had reached (the last position, advanced to the middle of the
//    interval in which it stopped moving).
//  - The end of a playlist shows "playing" without a file for one answer,
//    then "idle": either is a stop.
// A play with a sequence but no media (current_song empty) is nothing the
// phones can follow and reads as idle.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "lw/adapter/events.hpp"
#include "lw/core/time.hpp"
#include "lw/wire/value.hpp"

namespace lw::fpp_adapter {

// What the follower reads of one status answer.
struct FppdStatus {
  std::string status_name;   // "idle", "playing", "paused", "stopping gracefully", ...
  std::string current_song;  // the media file as fppd names it; empty: none
  std::optional<double> milliseconds_elapsed;  // absent while idle
  std::string playlist;                        // current_playlist.playlist
  std::string playlist_index;                  // current_playlist.index, as fppd writes it

  friend bool operator==(const FppdStatus&, const FppdStatus&) = default;
};

// The members above from one status object. A member that is missing or of
// another type reads as empty (absent for milliseconds_elapsed); a position
// that is negative or not finite reads as absent. Texts are cut at
// kFppdStatusTextLimit bytes. Never fails: what cannot be read is no play.
FppdStatus fppd_status_of(const wire::Value& status);

// A file name or playlist name longer than this is cut: fppd's names are
// file names, far shorter.
inline constexpr std::size_t kFppdStatusTextLimit = 1024;

// The follower's state machine over status answers. Pure: no I/O, no clock;
// each answer comes with the instant it was observed, and answers must come
// in the order observed.
class FppdStatusFollower {
 public:
  // A position that goes back by more than this within one file is a new play
  // of that file (a playlist that plays it again), not a jitter.
  static constexpr double kRestartBackwardMs = 1000.0;

  // The events one answer gives, in order. Playing a new file: Cued, then a
  // Sample at milliseconds_elapsed. Playing on: a Sample. The same file again
  // from the top (another playlist entry, or a jump back by more than
  // kRestartBackwardMs): Stopped, Cued, Sample. Paused while playing: Held at
  // the position the file had reached; while it stays paused, a Sample at that
  // same position with each answer (so the timeline is not taken for silent).
  // Idle, or another file paused: Stopped when something was playing.
  std::vector<adapter::AdapterEvent> on_status(const FppdStatus& status, core::SteadyTime observed_at);

  // True while a file plays or is paused: the poller asks often then.
  bool engaged() const { return state_ != State::idle; }

 private:
  enum class State : std::uint8_t { idle, playing, paused };

  void stop(std::vector<adapter::AdapterEvent>& out, core::SteadyTime at);
  void start(std::vector<adapter::AdapterEvent>& out, const FppdStatus& status, double position,
             core::SteadyTime at);

  State state_ = State::idle;
  std::string file_;
  std::string playlist_;
  std::string playlist_index_;
  double position_ms_ = 0.0;  // the last position (the held one while paused)
  core::SteadyTime position_at_{};
  // The first answer after the last position that showed the file without
  // a position: the file stopped moving at some instant before it.
  std::optional<core::SteadyTime> stalled_at_;
};

}  // namespace lw::fpp_adapter
