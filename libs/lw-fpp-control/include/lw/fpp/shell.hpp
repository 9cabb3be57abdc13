#pragma once
// The directive shell's decisions: where a directive's item sits in the
// interactive pool right now (or why it cannot be played yet), and what each
// active directive does in one tick. Pure functions over a snapshot of the
// world that the tick assembles; the tick carries the results out.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "lw/core/blocking_pool.hpp"
#include "lw/core/cancel.hpp"
#include "lw/core/channel.hpp"
#include "lw/core/task.hpp"
#include "lw/fpp/command.hpp"
#include "lw/fpp/directive.hpp"
#include "lw/fpp/mirror.hpp"
#include "lw/fpp/pool_report.hpp"
#include "lw/fpp/records.hpp"
#include "lw/log/repeat.hpp"

namespace lw::fpp {

// ---- The declared interactive pool and the media catalogue, as the shell
// reads them (the service link writes the same shapes on the wire).

// The two fields of a catalogue item the shell compares.
struct CatalogRef {
  std::string media_id;
  std::optional<std::string> media_name;
  friend bool operator==(const CatalogRef&, const CatalogRef&) = default;
};

// ---- Resolution

struct ObservedWorld {
  std::optional<std::int64_t> fppd_observed_at_lw_ms;
  std::vector<PlaylistReport> pool;
  std::vector<CatalogRef> catalog;
  std::int64_t now_lw_ms = 0;
  std::uint64_t status_max_age_ms = 10'000;
  std::optional<std::string> observed_instance;
  std::optional<std::vector<std::string>> fppd_playlist_names;
  bool pool_observed = false;
  bool timeline_observed = false;
  // Each playlist fppd was last seen playing on its last entry, or that
  // reached its natural end in this tick, with the timeline instance that
  // played then. The follower may end that instance a moment before or
  // after the tick sees the end: a directive held for that playlist's end
  // and aimed at that instance has not passed its boundary.
  std::map<std::string, std::string> ending_instances;
};

struct PoolLocation {
  std::string playlist_name;
  std::string source_item_id;
  std::string sequence_name;
  std::uint64_t playlist_revision = 0;
  std::uint64_t index = 0;  // 0-based within the pool playlist's items
  friend bool operator==(const PoolLocation&, const PoolLocation&) = default;
};

namespace resolve {
struct Rejected {
  std::string code;
  friend bool operator==(const Rejected&, const Rejected&) = default;
};
struct BoundaryPassed {
  std::optional<BoundaryAudit> audit;
  friend bool operator==(const BoundaryPassed&, const BoundaryPassed&) = default;
};
struct Expired {
  friend bool operator==(const Expired&, const Expired&) = default;
};
struct TargetUnusable {
  std::string code;
  friend bool operator==(const TargetUnusable&, const TargetUnusable&) = default;
};
struct Waiting {
  std::string code;
  friend bool operator==(const Waiting&, const Waiting&) = default;
};
struct FppNotObserved {
  friend bool operator==(const FppNotObserved&, const FppNotObserved&) = default;
};
}  // namespace resolve

using ResolveFailure = std::variant<resolve::Rejected, resolve::BoundaryPassed, resolve::Expired,
                                    resolve::TargetUnusable, resolve::Waiting, resolve::FppNotObserved>;
using ResolveResult = std::variant<PoolLocation, ResolveFailure>;

// The detail word a failure carries: its code, or "boundary_passed",
// "expired", "fpp_not_observed".
std::string failure_detail(const ResolveFailure& failure);

// Checks in a fixed order; the first that applies decides. A directive held
// for a playlist end expires by its hold's ttl (the planner's business); one
// enacted at a boundary without a hold is bounded by expires_at_lw_ms. A
// target boundary holds while its instance is the observed one, or, for a
// directive held for a playlist's end, while it is that playlist's ending
// instance (ObservedWorld::ending_instances).
ResolveResult resolve_directive_target(const DirectiveRecord& directive, const ObservedWorld& world);

// ---- The plan

struct PlannedInsert {
  std::string directive_id;
  InsertMode mode = InsertMode::after_current;
  friend bool operator==(const PlannedInsert&, const PlannedInsert&) = default;
};

struct PlannedTransition {
  std::string directive_id;
  DirectiveState state = DirectiveState::accepted;
  std::optional<std::string> detail;
  std::optional<BoundaryAudit> boundary_audit;
  std::optional<EnactedIdentity> enacted_identity;
  friend bool operator==(const PlannedTransition&, const PlannedTransition&) = default;
};

using PlannedAction = std::variant<PlannedInsert, PlannedTransition>;

// An after_current insert waits until the running item has at most this long.
inline constexpr std::uint64_t kAfterCurrentLeadMs = 8000;

// `active` oldest first; `status` is the tick's (empty when it was not read).
// At most one insert; a directive's resident transition comes before it.
std::vector<PlannedAction> plan_directive_actions(const std::vector<DirectiveRecord>& active,
                                                  const ObservedWorld& world, const FppNowPlaying& status,
                                                  const std::vector<std::string>& ended_playlists);

// ---- The shell: the one owner of the directive store, fed by the directive
// intake and the local control channel, ticking once a second.

struct DirectiveStatus {
  std::string directive_id;
  DirectiveState state = DirectiveState::accepted;
  std::optional<std::string> detail;
  std::optional<EnactedIdentity> enacted_identity;
  std::optional<bool> cancel_refused;  // absent or true
  std::optional<BoundaryAudit> boundary_audit;
  friend bool operator==(const DirectiveStatus&, const DirectiveStatus&) = default;
};

struct CommandStatus {
  std::string command_id;
  CommandAck ack;
  friend bool operator==(const CommandStatus&, const CommandStatus&) = default;
};

using ShellEvent = std::variant<DirectiveStatus, CommandStatus>;

struct ShellSettings {
  std::filesystem::path store_path;  // <state dir>/directives.json
  std::chrono::milliseconds tick{1000};
  std::uint64_t status_max_age_ms = 10'000;
  std::uint64_t retention_ms = 21'600'000;
  std::uint32_t max_repairs = 2;
};

// What the shell reads and asks of state it does not own. `pool` and
// `catalog` hand out copies taken under their own locks (pool first, never
// both at once); none of the hooks waits.
struct ShellHooks {
  std::function<std::int64_t()> now_ms;
  std::function<std::vector<PlaylistReport>()> pool;
  std::function<std::vector<CatalogRef>()> catalog;
  std::function<std::optional<std::string>()> observed_timeline;
  std::function<bool()> pool_observed;
  std::function<bool()> timeline_observed;
  std::function<bool()> locally_disabled;
  std::function<std::optional<std::string>()> preserved_directive;
  std::function<void(std::optional<std::string>)> record_preserved_directive;
  std::function<void()> request_pool_reread;
};

class DirectiveShell {
 public:
  // Loads the store from settings.store_path (see load_directive_store).
  // Store writes run on `pool` when given (they flush to the device), else
  // inline on the calling thread.
  DirectiveShell(ShellSettings settings, ShellHooks hooks, FppClientPtr client, core::Sender<ShellEvent> reports,
                 core::BlockingPool* pool = nullptr);

  const DirectiveStore& store() const { return store_; }
  const std::optional<std::int64_t>& fppd_observed_at_lw_ms() const { return fppd_observed_at_lw_ms_; }
  // Playlists seen playing their last entry (a one-entry playlist: in its
  // last 3 s). Reported as ended when fppd next shows another playlist, or
  // none, and the last entry's time ran out by then. Where fppd gives the
  // entry's milliseconds, its readings bound the entry's length (elapsed ms
  // plus the whole seconds left, cut down, to a second; readings at other
  // phases narrow it) and when it started, so its earliest end is known:
  // the time ran out when the answer that shows it gone came no sooner
  // than kBoundEndSlack before that end (an entry ends with the first of its
  // sequence and its media, and fppd reckons the time left against one of
  // them). Where it gives no milliseconds, the whole-second rule: the
  // seconds fppd last showed remaining (cut down) have passed since, less
  // kEndSlack (which also covers a tick that comes late). Dropped without a
  // report, each with a log line that says why: when fppd shows that it
  // started over (the playlist back at its start on two answers in a row, or
  // on one when it repeats: fppd answers once with the finished entry at its
  // start between two items, which is no loop); when it ended before its
  // time was up (a Stop Now, an immediate insert); and when its end was not
  // seen: more than one status read failed in between, or fppd restarted.
  std::set<std::string> armed_playlists() const;
  static constexpr std::chrono::milliseconds kEndSlack{500};
  // In fppd 9.5.3's captures entries ended up to 140 ms before the bound
  // their readings gave; twice that and a little more.
  static constexpr std::chrono::milliseconds kBoundEndSlack{300};
  // When fppd should be read once more, beside the tick, to know an armed
  // entry's end well enough to tell a Stop Now in its last seconds from its
  // natural end. Readings a second apart at one phase bound its length only
  // to a second: while the bound is wider than kNarrowEnoughMs a read is
  // due where it halves it (when the middle of the bound lies a whole number
  // of seconds ahead); then the end check, kEndCheckLead before the latest
  // instant at which an answer showing it gone still means it was cut short
  // (its earliest end less kBoundEndSlack), room for the read's round trip.
  // At most kEndReads such reads per armed entry (a paused entry's end keeps
  // moving on). Nothing when no armed entry has a bound, or a read was asked
  // for at or after that instant already. A Stop Now less than
  // kBoundEndSlack + kEndCheckLead (half a second) before the end cannot be
  // told from the end: fppd shows both the same way once they are over.
  std::optional<core::SteadyTime> next_end_read() const;
  static constexpr std::uint64_t kNarrowEnoughMs = 100;
  static constexpr std::uint32_t kEndReads = 6;
  static constexpr std::chrono::milliseconds kEndCheckLead{200};
  // Shell events dropped because the report channel was closed (its relay
  // is gone, as the run ends): the changes stay in the store.
  std::uint64_t dropped_reports() const { return dropped_reports_; }

  // The whole task: a disable found at start is applied again ("restart"),
  // then local control, intake and the tick are served in that order of
  // priority until `token` is cancelled or the intake closes.
  boost::asio::awaitable<void> run(core::Receiver<DirectiveAction> intake, core::Receiver<bool> local_control,
                                   core::CancelToken token);

  // One intake message, with the tick that follows it where there is one.
  boost::asio::awaitable<void> handle_action(DirectiveAction action);
  // Viewer control was just disabled at the display.
  boost::asio::awaitable<void> handle_local_disable(bool preserve_resident_winner);
  boost::asio::awaitable<void> apply_local_disable(std::optional<std::string> preserved, std::string cause);

  boost::asio::awaitable<void> run_directive_tick();

  // Stores the change and reports it when the state or the detail changed.
  boost::asio::awaitable<void> transition_directive(std::string directive_id, DirectiveState state,
                                                    std::optional<std::string> detail,
                                                    std::optional<BoundaryAudit> audit = std::nullopt,
                                                    std::optional<EnactedIdentity> identity = std::nullopt);
  // Waits for room; a closed channel drops the event.
  boost::asio::awaitable<void> emit_shell_event(ShellEvent event);

  // The world as the planner sees it now (the clock and the copies taken
  // afresh).
  ObservedWorld observe_world(std::int64_t now);
  ResolveResult resolve_pool_location(const DirectiveRecord& record);

  // Compares fppd's pending insert (as the mirror reports it, 0-based) with
  // where the item sits now and, when they differ, inserts again at the
  // right position, at most max_repairs times per directive. A mirror that
  // cannot vouch for itself only marks the directive.
  boost::asio::awaitable<void> repair_insert(std::string directive_id, std::optional<PoolLocation> expected,
                                             PendingMirror mirror);
  const std::map<std::string, std::uint32_t>& repair_attempts() const { return repair_attempts_; }

  // The insert window from the tick's status: remaining - 2 s, in [1.5 s, 6 s].
  static std::uint64_t insert_window_ms(const FppNowPlaying& status);

 private:
  boost::asio::awaitable<void> handle_play(PlayDirective directive);
  CommandAck cancel_directive(const CancelCommand& command);
  CommandAck release_directive(const ReleaseCommand& command);
  CommandAck clear_directives(const ClearDirectivesCommand& command);
  boost::asio::awaitable<void> mark_inserted_refused(const std::string& directive_id);
  boost::asio::awaitable<void> insert_directive(std::string directive_id, InsertMode mode, FppNowPlaying status);
  // Why an armed playlist that fppd no longer plays is dropped rather than
  // reported as ended; none: its end was seen.
  enum class UnseenEnd : std::uint8_t { none, status_unreadable, fppd_restarted };
  // The playlists that reached their natural end since the last reading,
  // whose instances are kept in ended_instances_ for this tick. The reading
  // was asked for at `asked_at` and came at `read_at`.
  std::vector<std::string> detect_natural_ends(const FppNowPlaying& status, UnseenEnd unseen,
                                               core::SteadyTime asked_at, core::SteadyTime read_at);
  // True when fppd's uptime (read now) started over since the last reading.
  bool fppd_restarted(std::optional<std::uint64_t> uptime_s);
  boost::asio::awaitable<void> fail_inserts_lost_in_restart(std::uint64_t uptime_s);
  DirectiveStatus status_of(const DirectiveRecord& record) const;

  ShellSettings settings_;
  ShellHooks hooks_;
  FppClientPtr client_;
  core::Sender<ShellEvent> reports_;
  core::BlockingPool* pool_;
  DirectiveStore store_;
  std::optional<std::int64_t> fppd_observed_at_lw_ms_;
  std::optional<std::vector<std::string>> fppd_playlist_names_;
  // A playlist on its last entry as the last reading of that entry showed
  // it: when it came, the seconds fppd gave as remaining, which entry, and
  // the timeline instance observed then (the last one seen, when the
  // follower had none at that moment).
  struct ArmedPlaylist {
    core::SteadyTime read_at;
    std::uint64_t seconds_remaining = 0;
    std::uint64_t index = 0;
    std::string sequence;
    std::optional<std::string> instance;
    // From the readings that gave milliseconds: the entry's length lies in
    // [length_lo_ms, length_hi_ms); the last of them was `elapsed_ms` in, so
    // the entry started no earlier than `started_no_earlier` (that
    // reading's ask less its elapsed ms).
    struct Bound {
      std::uint64_t length_lo_ms = 0;
      std::uint64_t length_hi_ms = 0;
      std::uint64_t elapsed_ms = 0;
      core::SteadyTime started_no_earlier;
    };
    std::optional<Bound> bound;
    // Answers in a row that showed the playlist back at its start, and when
    // the first of them came: the armed entry had stopped by then (fppd
    // shows the finished or interrupted entry once at its start, right as it
    // stops).
    std::uint32_t seen_at_start = 0;
    std::optional<core::SteadyTime> left_at;
    // Readings of it that were its end reads (next_end_read).
    std::uint32_t end_reads = 0;
  };
  // Takes a reading of the armed entry that goes on playing.
  void note_armed_reading(ArmedPlaylist& armed, const FppNowPlaying& status, core::SteadyTime asked_at,
                          core::SteadyTime read_at);
  // Whether the armed entry's time ran out by an answer that came at `read_at`.
  static bool armed_ran_out(const ArmedPlaylist& armed, core::SteadyTime read_at);
  // The earliest its time can run out, where its readings bound it.
  static std::optional<core::SteadyTime> earliest_end(const ArmedPlaylist& armed);
  // Its next end read after a read asked for at `after` (next_end_read).
  static std::optional<core::SteadyTime> end_read_due(const ArmedPlaylist& armed, core::SteadyTime after);
  std::map<std::string, ArmedPlaylist> armed_;
  // When the last status read, and the one before, were asked for,
  // whatever they gave.
  std::optional<core::SteadyTime> last_read_asked_at_;
  std::optional<core::SteadyTime> previous_read_asked_at_;
  // The playlists that reached their natural end in this tick, with the
  // instance that played their last entry.
  std::map<std::string, std::string> ended_instances_;
  // Status reads that failed since the last readable status.
  std::uint32_t failed_reads_ = 0;
  std::uint64_t dropped_reports_ = 0;
  // fppd's uptime at the last readable status that had one, and when.
  struct FppdUptime {
    std::uint64_t seconds = 0;
    core::SteadyTime at;
  };
  std::optional<FppdUptime> last_uptime_;
  // When each directive inserted by this shell was inserted (a restarted
  // fppd lost the inserts it took before it started).
  std::map<std::string, core::SteadyTime> inserted_at_;
  std::map<std::string, std::uint32_t> repair_attempts_;
  // Lines the service's directives can repeat without bound (failures, store
  // writes refused): five a minute as they are, the rest counted.
  log::RepeatGate repeats_;
};

// Starts the shell as a task on `executor`: the store is loaded on `pool`,
// which also takes every store write; the task ends when `token` is
// cancelled or the intake closes.
core::Task<void> spawn_directive_shell(boost::asio::any_io_executor executor, ShellSettings settings,
                                       ShellHooks hooks, FppClientPtr client, core::Receiver<DirectiveAction> intake,
                                       core::Receiver<bool> local_control, core::Sender<ShellEvent> reports,
                                       core::CancelToken token, core::BlockingPool& pool);

}  // namespace lw::fpp
