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
//    interval in which it stopped moving). fppd also answers "paused" once
//    as it starts an immediately inserted item, so a pause is held only when
//    the next answer still shows it (one poll later, dated all the same).
//  - Stop Now while an inserted playlist plays ends only the insert: fppd
//    answers "stopping now" with no song for 85-160 ms, then plays the item
//    it interrupted again at its position. So "stopping now" is read as an
//    answer between two items (below), not yet as a stop.
//  - Between two items fppd shows "playing" with neither a file nor a
//    sequence for one answer (50-140 ms): when an immediately inserted item
//    ends and the interrupted one resumes, and at the end of a playlist. So
//    such an answer (or "stopping now") is a change of item, not a stop; the
//    answers after it tell: the next file continues the show, "idle" is a
//    stop dated at the first answer without a file. It is a stop too once it
//    has lasted kBetweenItemsLimit. The poll stays fast until they tell.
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
  std::string current_sequence;                // the sequence file; empty: none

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
  // "playing" with nothing playing for longer than this is a stop: fppd
  // shows it for one answer between items, well under a second even when it
  // is slow to answer during the change.
  static constexpr core::SteadyClock::duration kBetweenItemsLimit = std::chrono::seconds(1);

  // The events one answer gives, in order. Playing a new file: Cued, then a
  // Sample at milliseconds_elapsed. Playing on: a Sample. The same file again
  // from the top (another playlist entry, or a jump back by more than
  // kRestartBackwardMs): Stopped, Cued, Sample. Paused while playing: Held at
  // the position the file had reached; while it stays paused, a Sample at that
  // same position with each answer (so the timeline is not taken for silent).
  // A paused answer waits for the next one, which holds the pause (or, for
  // another file paused, stops) only when it still shows it paused.
  // Idle: Stopped when something was playing. Playing with neither file nor
  // sequence, or "stopping now" (between two items): nothing yet; the next
  // answers decide (see above), and a stop they give is dated at the first
  // such answer.
  std::vector<adapter::AdapterEvent> on_status(const FppdStatus& status, core::SteadyTime observed_at);

  // True while a file plays or is paused, and between two items until the
  // answers decide: the poller asks often then.
  bool engaged() const { return state_ != State::idle || (between_items_since_ && !between_items_over_); }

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
  // A "paused" answer that the next answer has yet to confirm.
  std::optional<core::SteadyTime> pause_seen_at_;
  // The first of the answers in a row that showed fppd playing nothing (or
  // stopping now), and whether they have lasted kBetweenItemsLimit.
  std::optional<core::SteadyTime> between_items_since_;
  bool between_items_over_ = false;
};

}  // namespace lw::fpp_adapter
