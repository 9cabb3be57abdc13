#pragma once
// The MultiSync playback state machine: turns a master's sync packets, the
// player's status follower reports and the passing of time into the adapter
// events the timeline tracker consumes, plus transitions that are only logged.
//
// Packets alone cannot tell a pause from a stop, a repeated START from a
// restart, or a sequence from the media it plays; the machine settles these
// with timers, position comparisons and a learned sequence-to-media mapping.
//
// A master that plays a sequence together with its media (FPP) ends both, on
// a pause as on a stop, in one order: the media's STOP, at most one last SYNC
// of the sequence (9 to 80 ms later from FPP 9.5), then the sequence's STOP.
// So while the master sends media, a sequence packet never carries on a file
// whose media the master stopped (nor does a sequence's STOP end a play): the
// media's STOP is confirmed after the usual short quiet. On a resume the same
// master sends the media's START at 0 and, a few milliseconds later (6 ms
// from FPP 9.5.3), a SYNC at the resumed position. So a START that lies
// before where the file stopped (by more than kRestartToleranceMs, even a
// file paused in its first second) waits a short window (`resume_window`)
// for a SYNC of that file: one near where the file stopped, and nearer to it
// than to where a restart would be by then, resumes it there, and nothing is
// reported at the START's place; any other SYNC, or the window's end, makes
// it a restart, reported with the START's own instant and position (the
// SYNC then moves the play on as usual).
//
// A plain value without locks or I/O: every step gets the current monotonic
// instant from its caller, who calls on_tick before on_packet and on_status
// and alone when next_deadline is reached.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

#include "lw/adapter/events.hpp"
#include "lw/core/time.hpp"
#include "lw/multisync/packet.hpp"

namespace lw::multisync {

// What the player's status follower (xSchedule's status poller, EZPlayer's
// status follower) observed.
enum class FollowerState : std::uint8_t { Playing = 0, Paused = 1, Stopped = 2 };

struct FollowerReport {
  std::optional<double> position_ms;
  std::optional<std::string> file;  // the player's current audio file
  core::SteadyTime observed_at;
  // Set only while a playlist step with audio and no sequence plays: such a
  // step sends no sync packets, so the report stands in for them.
  bool audio_only = false;
  FollowerState state = FollowerState::Stopped;
};

// The boxed resolver the machine owns and calls: maps a sequence file's
// name to the name of the media file it plays, or nothing. Called at most
// once per packet; keeps its own cache. The adapter's looks the sequence up
// in the show (ShowSequenceResolver, boxed by new_show_catalog_handle).
using SequenceMediaResolver = std::move_only_function<std::optional<std::string>(std::string_view sequence)>;

// The machine's timings; the silence and the hold come from the settings
// (multisync_silence_ms, multisync_hold_ms), the rest are fixed.
struct MachineSettings {
  // A Playing file whose last packet is this old is stopped.
  core::SteadyClock::duration silence = std::chrono::seconds(3);
  // A hold that may expire ends in a stop after this much quiet.
  core::SteadyClock::duration hold = std::chrono::seconds(10);
  // Quiet after which a STOP is confirmed, or a Held state announces its hold.
  core::SteadyClock::duration stop_quiet = std::chrono::milliseconds(100);
  // Period of the repeated sample while held.
  core::SteadyClock::duration held_repeat = std::chrono::milliseconds(500);
  // While a Media packet came within this time, sequence packets only teach
  // the mapping or confirm a held or stopped file.
  core::SteadyClock::duration media_precedence = std::chrono::seconds(10);
  // The follower's audio-only reports yield to sync packets seen this recently.
  core::SteadyClock::duration follower_yield = std::chrono::milliseconds(1500);
  // How long a START before where a file stopped waits for the SYNC that
  // tells a resume from a restart. FPP 9.5.3 sends that SYNC
  // 6 ms after the START; the rest of the window is room for a loaded
  // master's and a loaded box's late wake-ups. A restart is reported with the
  // START's own instant, so the window delays its report, not its timeline.
  core::SteadyClock::duration resume_window = std::chrono::milliseconds(50);
  // Positions this close count as the same place.
  double position_tolerance_ms = 1000.0;
  // EZPlayer's STOP is a pause, not the end.
  bool is_ezplayer = false;
};

struct IdleState {
  friend bool operator==(const IdleState&, const IdleState&) = default;
};
struct PlayingState {
  std::string file;
  core::SteadyTime last_packet;  // the packet that started it, or its last SYNC
  double position_ms = 0.0;
  friend bool operator==(const PlayingState&, const PlayingState&) = default;
};
struct HeldState {
  std::string file;
  core::SteadyTime quiet_since;
  core::SteadyTime next_held;
  double position_ms = 0.0;
  bool held = false;          // the hold was announced
  bool no_expiry = false;     // the hold never times out (a reported pause)
  bool stop_pending = false;  // a STOP waits for confirmation
  friend bool operator==(const HeldState&, const HeldState&) = default;
};
enum class StopCause { StopPacket, Silence, HoldExpired, Status };

// A START before where a stopped file stopped, waiting (at most
// `resume_window`) for the SYNC that tells a resume from a restart.
struct PendingStart {
  core::SteadyTime at;
  double position_ms = 0.0;
  friend bool operator==(const PendingStart&, const PendingStart&) = default;
};
struct StoppedState {
  std::string file;
  core::SteadyTime at;
  double position_ms = 0.0;
  StopCause cause = StopCause::StopPacket;  // by a STOP packet: while media come, only they resume it
  std::optional<PendingStart> pending_start;
  friend bool operator==(const StoppedState&, const StoppedState&) = default;
};
using SyncState = std::variant<IdleState, PlayingState, HeldState, StoppedState>;

namespace transition {
struct Play {
  std::string file;
  double position_ms;
  friend bool operator==(const Play&, const Play&) = default;
};
struct Skip {
  std::string from, to;
  double position_ms;
  friend bool operator==(const Skip&, const Skip&) = default;
};
struct Hold {
  std::string file;
  double position_ms;
  friend bool operator==(const Hold&, const Hold&) = default;
};
struct Resume {
  std::string file;
  double position_ms;
  friend bool operator==(const Resume&, const Resume&) = default;
};
struct Continue {
  std::string file;
  double position_ms;
  double gap_ms;
  friend bool operator==(const Continue&, const Continue&) = default;
};
struct Seek {
  std::string file;
  double from_ms, to_ms;
  friend bool operator==(const Seek&, const Seek&) = default;
};
struct Stop {
  std::string file;
  StopCause cause;
  friend bool operator==(const Stop&, const Stop&) = default;
};
}  // namespace transition

using Transition = std::variant<transition::Play, transition::Skip, transition::Hold, transition::Resume,
                                transition::Continue, transition::Seek, transition::Stop>;

// The debug form that is logged: `Seek { file: "a.mp3", from_ms: 1000.0, to_ms: 2500.0 }`.
std::string debug_text(const Transition& t);

struct MachineOutput {
  std::vector<adapter::AdapterEvent> events;  // in sending order
  std::vector<Transition> transitions;        // in logging order

  void append(MachineOutput other);
  bool empty() const { return events.empty() && transitions.empty(); }
};

class SyncMachine {
 public:
  // Learned mappings beyond this many empty the cache before the next insert.
  static constexpr std::size_t kNameCacheLimit = 512;
  // How close a sequence's position must be to the playing media's to teach
  // the mapping.
  static constexpr double kAgreementToleranceMs = 250.0;
  // The tolerance that tells a resume from a restart: a START of the
  // stopped file that lies before where it stopped by more than this may be
  // either (FPP resumes with a START at 0 and a SYNC at the resumed place
  // right behind it, however early in the file it paused), and waits for its
  // SYNC; one closer is where the file stopped. One frame of FPP's usual
  // 25 ms step: the positions a master sends are finer than that.
  static constexpr double kRestartToleranceMs = 25.0;

  SyncMachine(MachineSettings settings, SequenceMediaResolver resolver);

  MachineOutput on_packet(const SyncPacket& packet, core::SteadyTime now);
  MachineOutput on_status(const FollowerReport& report);
  MachineOutput on_tick(core::SteadyTime now);
  // The earliest instant at which on_tick has something to do.
  std::optional<core::SteadyTime> next_deadline() const;

  const SyncState& state() const { return state_; }
  std::size_t learned_names() const { return name_cache_.size(); }

 private:
  struct LastSync {
    std::string file;
    core::SteadyTime at;
  };

  // The media file a sequence packet stands for, or nullopt to ignore it.
  std::optional<std::string> sequence_target(const SyncPacket& packet, double x, core::SteadyTime now);
  void learn(const std::string& sequence, const std::string& media);
  bool maps_to(const std::string& sequence, const std::string& media);
  bool stopped_by_master() const;
  void on_stop_packet(const std::string& file, core::SteadyTime now);
  void start_play(MachineOutput& out, const std::string& file, double x, core::SteadyTime t);
  void play_or_sync(MachineOutput& out, const std::string& file, double x, core::SteadyTime now, bool is_start);
  void settle_pending_start(MachineOutput& out, const std::string& file, double x, core::SteadyTime now,
                            bool is_start);
  void restart_at_start(MachineOutput& out);
  void enter_hold(MachineOutput& out, core::SteadyTime t);
  void stop(MachineOutput& out, StopCause cause, core::SteadyTime now);

  MachineSettings settings_;
  SequenceMediaResolver resolver_;
  SyncState state_;
  std::optional<LastSync> last_sync_file_;
  std::optional<std::string> last_ignored_stop_;
  std::optional<core::SteadyTime> last_media_packet_;
  std::unordered_map<std::string, std::string> name_cache_;
};

}  // namespace lw::multisync
