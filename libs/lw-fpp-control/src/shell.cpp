/*
 * Takes play directives from acceptance to their enactment by fppd, and carries out cancel,
 * release, clear and local-disable commands on them. DirectiveShell::run is the one loop: it
 * awaits each handler to its end before taking the next input, so the store, the armed playlists
 * and the read times have one user at a time. Each tick reads fppd's status, works out which
 * playlists ended, takes a snapshot of the world and passes it to plan_directive_actions, then
 * carries out the planned transitions and the insert. A state change is stored before it is
 * reported. A directive fppd has taken cannot be withdrawn, so cancels for it are recorded as
 * refused.
 */
#include "lw/fpp/shell.hpp"

#include <algorithm>
#include <cassert>
#include <chrono>
#include <expected>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>

#include "lw/core/blocking_pool.hpp"
#include "lw/core/interval.hpp"
#include "lw/core/saturating_time.hpp"
#include "lw/core/select.hpp"
#include "lw/log/log.hpp"
#include "shell_log_target.hpp"

namespace lw::fpp {
namespace {

ResolveResult shell_failure(ResolveFailure failure) { return ResolveResult(std::move(failure)); }

// A hold's age counts from its acceptance, and reaching the ttl exactly already uses it up. A
// directive without a boundary has no hold, so the answer is false.
bool hold_ttl_used_up(const DirectiveRecord& d, std::int64_t now) {
  return d.directive.boundary &&
         core::compare_elapsed(now, d.accepted_at_lw_ms, d.directive.boundary->ttl_ms) >= 0;
}

}  // namespace

// The words end up as the detail of a directive's status. The visitor has no catch-all, so a new
// kind of failure does not compile until it gets a word here.
std::string failure_detail(const ResolveFailure& failure) {
  struct Visitor {
    std::string operator()(const resolve::Rejected& f) const { return f.code; }
    std::string operator()(const resolve::BoundaryPassed&) const { return "boundary_passed"; }
    std::string operator()(const resolve::Expired&) const { return "expired"; }
    std::string operator()(const resolve::TargetUnusable& f) const { return f.code; }
    std::string operator()(const resolve::Waiting& f) const { return f.code; }
    std::string operator()(const resolve::FppNotObserved&) const { return "fpp_not_observed"; }
  };
  return std::visit(Visitor{}, failure);
}

// Finds where in the pool the directive's item sits now, or the first reason why it cannot be
// played. The order of the checks decides which reason is given. plan_directive_actions keeps a
// directive alive on Waiting and FppNotObserved but ends it on the other failures, so a check that
// lacks its observation has to return one of those two before any verdict that depends on it.
ResolveResult resolve_directive_target(const DirectiveRecord& record, const ObservedWorld& world) {
  const PlayDirective& d = record.directive;
  if (d.target_boundary) {
    // Without this check, a timeline that has not been observed yet would look like a passed
    // boundary, and the planner would supersede the directive for good.
    if (!world.timeline_observed) return shell_failure(resolve::Waiting{"timeline_not_observed"});
    const std::string& target = d.target_boundary->source_timeline_instance_id;
    // "Play after this song" names the song's instance and waits for its
    // playlist's end, where that instance ends too: the follower may stop it
    // a moment before the tick sees the end, which is then the boundary
    // reached, not passed.
    bool ends_with_its_playlist = false;
    if (d.enact == EnactMode::at_boundary && d.boundary) {
      auto ending = world.ending_instances.find(d.boundary->playlist_name);
      ends_with_its_playlist = ending != world.ending_instances.end() && ending->second == target;
    }
    // An empty observed_instance differs from the target as well, so a timeline observed with
    // nothing on it also counts as passed. Only then is there no instance to name, and the audit
    // stays empty.
    if (world.observed_instance != target && !ends_with_its_playlist) {
      resolve::BoundaryPassed passed;
      if (world.observed_instance)
        passed.audit = BoundaryAudit{d.target_boundary->authority_epoch, d.target_boundary->timeline_id,
                                     *world.observed_instance};
      return shell_failure(std::move(passed));
    }
  }
  // A hold's limit is its ttl; without a hold every directive is bounded by
  // its own expiry, whatever its enact mode.
  const bool held_for_playlist_end = d.enact == EnactMode::at_boundary && d.boundary.has_value();
  // The expiry instant itself is already too late. An at_boundary directive that carries no
  // boundary has no ttl to limit it, so it falls under this check too.
  if (!held_for_playlist_end && world.now_lw_ms >= d.expires_at_lw_ms) return shell_failure(resolve::Expired{});
  if (d.boundary) {
    // A list that was not read yet keeps the directive waiting, while a name absent from a list
    // that was read rejects it.
    if (!world.fppd_playlist_names) return shell_failure(resolve::FppNotObserved{});
    if (std::ranges::find(*world.fppd_playlist_names, d.boundary->playlist_name) == world.fppd_playlist_names->end())
      return shell_failure(resolve::Rejected{"boundary_playlist_unknown"});
  }
  if (!world.pool_observed) return shell_failure(resolve::Waiting{"pool_not_observed"});
  auto playlist = std::ranges::find(world.pool, d.sequence_ref.playlist_name, &PlaylistReport::name);
  if (playlist == world.pool.end()) return shell_failure(resolve::Rejected{"no_pool_location"});
  const auto& items = playlist->items;
  if (items.empty()) return shell_failure(resolve::Rejected{"sequence_ref_stale"});
  // The item id is tried first, and a match whose sequence name differs is refused. If the id is
  // gone, the sequence name stands in for it, but only when exactly one entry has it: with two
  // entries of that name there is no telling which was meant.
  auto item = std::ranges::find(items, d.source_item_id, &PlaylistItemReport::source_item_id);
  if (item != items.end()) {
    if (item->sequence_name != d.expected_sequence_name)
      return shell_failure(resolve::Rejected{"item_id_name_disagree"});
  } else {
    const auto named = std::ranges::count(items, d.expected_sequence_name, &PlaylistItemReport::sequence_name);
    if (named == 0) return shell_failure(resolve::Rejected{"sequence_ref_stale"});
    if (named > 1) return shell_failure(resolve::Rejected{"ambiguous_pool_item"});
    item = std::ranges::find(items, d.expected_sequence_name, &PlaylistItemReport::sequence_name);
  }
  if (item->type != PlaylistItemType::sequence) return shell_failure(resolve::TargetUnusable{"target_not_a_sequence"});
  if (!item->media_ref) return shell_failure(resolve::TargetUnusable{"target_has_no_media"});
  auto media = std::ranges::find_if(world.catalog, [&](const CatalogRef& c) { return c.media_name == item->media_ref; });
  if (media == world.catalog.end()) return shell_failure(resolve::Rejected{"media_not_in_catalog"});
  if (media->media_id != d.media_id) return shell_failure(resolve::Rejected{"media_id_mismatch"});
  // Freshness comes last, so a directive that can be rejected on the pool and catalog alone is
  // rejected even while fppd is silent. An age equal to status_max_age_ms still passes.
  if (!world.fppd_observed_at_lw_ms ||
      core::compare_elapsed(world.now_lw_ms, *world.fppd_observed_at_lw_ms, world.status_max_age_ms) > 0)
    return shell_failure(resolve::FppNotObserved{});
  // The index is the entry's zero-based place in the playlist as the pool shows it now. It goes
  // into the insert command, and repair_insert compares it with the position fppd holds.
  return PoolLocation{playlist->name, item->source_item_id, item->sequence_name, playlist->playlist_revision,
                      static_cast<std::uint64_t>(item - items.begin())};
}

// Decides without touching the store or fppd; the tick carries out the result in order. The order
// of active is the priority for inserting, since one call plans at most one insert, and the tick
// passes the list by age. A transition may repeat the state and detail a record already has;
// transition_directive reports nothing for those.
std::vector<PlannedAction> plan_directive_actions(const std::vector<DirectiveRecord>& active,
                                                  const ObservedWorld& world, const FppNowPlaying& status,
                                                  const std::vector<std::string>& ended_playlists) {
  std::vector<PlannedAction> plan;
  bool insert_planned = false;
  const std::int64_t now = world.now_lw_ms;
  const auto transition = [&](const DirectiveRecord& d, DirectiveState state, std::optional<std::string> detail,
                              std::optional<BoundaryAudit> audit = std::nullopt,
                              std::optional<EnactedIdentity> identity = std::nullopt) {
    plan.emplace_back(PlannedTransition{d.directive.directive_id, state, std::move(detail), std::move(audit),
                                        std::move(identity)});
  };
  for (const DirectiveRecord& d : active) {
    const PlayDirective& p = d.directive;
    if (d.state == DirectiveState::inserted) {
      // The directive counts as playing when both sequence and playlist match, unless that same
      // sequence was already playing when the insert was sent. In that case the match proves
      // nothing until a tick has seen another sequence and cleared the insert-time observation.
      const bool plays = status.current_sequence == p.expected_sequence_name &&
                         status.playlist == p.sequence_ref.playlist_name &&
                         d.observed_sequence_at_insert != p.expected_sequence_name;
      if (plays) {
        auto pool_playlist = std::ranges::find(world.pool, status.playlist, &PlaylistReport::name);
        // The identity carries the revision the pool shows for the playlist now, and falls back to
        // the one in the directive when the pool does not list it.
        EnactedIdentity identity{p.source_item_id, status.current_sequence, status.playlist,
                                 pool_playlist != world.pool.end() ? pool_playlist->playlist_revision
                                                                   : p.sequence_ref.playlist_revision};
        transition(d, DirectiveState::enacted,
                   d.cancel_requested ? std::optional<std::string>("cancel_lost_race") : std::nullopt, std::nullopt,
                   std::move(identity));
      } else {
        // An inserted hold is measured by its ttl from acceptance, and an insert without a
        // boundary by its own expiry. An insert that has not played by then fails.
        const bool past_deadline = p.boundary ? hold_ttl_used_up(d, now) : now >= p.expires_at_lw_ms;
        if (past_deadline) transition(d, DirectiveState::failed, "no_enactment_by_deadline");
      }
      continue;
    }
    if (!is_active(d.state)) continue;
    // A refused cancel is left out, because such a directive was already with fppd when the cancel
    // came.
    if (d.cancel_requested && !d.cancel_refused) {
      transition(d, DirectiveState::cancelled, std::nullopt);
      continue;
    }
    // Tested before resolving, so that a hold whose time is up ends even while the timeline, the
    // pool or fppd cannot be observed.
    if (hold_ttl_used_up(d, now)) {
      transition(d, DirectiveState::failed, "boundary_never_reached");
      continue;
    }
    ResolveResult resolved = resolve_directive_target(d, world);
    // Each failure maps to one outcome: a passed boundary or an expiry supersedes, missing
    // observations keep the present state and only update the detail, and everything else fails
    // the directive.
    if (auto* failure = std::get_if<ResolveFailure>(&resolved)) {
      std::string detail = failure_detail(*failure);
      if (auto* passed = std::get_if<resolve::BoundaryPassed>(failure)) {
        transition(d, DirectiveState::superseded, std::move(detail), passed->audit);
      } else if (std::holds_alternative<resolve::Expired>(*failure)) {
        transition(d, DirectiveState::superseded, std::move(detail));
      } else if (std::holds_alternative<resolve::Waiting>(*failure) ||
                 std::holds_alternative<resolve::FppNotObserved>(*failure)) {
        transition(d, d.state, std::move(detail));
      } else {
        transition(d, DirectiveState::failed, std::move(detail));
      }
      continue;
    }
    // A directive that resolves becomes resident, and one that was waiting loses the detail that
    // said why. This step is planned ahead of the insert, so an insert starts from a resident
    // record.
    if (d.state != DirectiveState::resident || d.detail) transition(d, DirectiveState::resident, std::nullopt);
    // Goes on instead of leaving the loop: younger directives still need their cancels, expiries
    // and resident steps in this tick, even though they cannot be inserted in it.
    if (insert_planned) continue;
    if (p.not_before_lw_ms && now < *p.not_before_lw_ms) continue;
    std::optional<InsertMode> mode;
    switch (p.enact) {
      case EnactMode::after_current:
        // fppd gives the time left in whole seconds, so the lead is brought to seconds for the
        // comparison. Anything but "playing" gives no insert in this mode, and neither does the
        // empty status of a failed read.
        if (status.status_name == "playing" && status.seconds_remaining <= kAfterCurrentLeadMs / 1000)
          mode = InsertMode::after_current;
        break;
      case EnactMode::immediate: mode = InsertMode::immediate; break;
      case EnactMode::at_boundary:
        // ended_playlists holds just the ends this tick found. The playlist is over by then, so
        // there is no current item to wait for and the insert goes in as immediate.
        if (p.boundary && std::ranges::find(ended_playlists, p.boundary->playlist_name) != ended_playlists.end())
          mode = InsertMode::immediate;
        break;
    }
    if (mode) {
      plan.emplace_back(PlannedInsert{p.directive_id, *mode});
      insert_planned = true;
    }
  }
  return plan;
}

}  // namespace lw::fpp

// ---- The shell task

namespace lw::fpp {
namespace {

namespace asio = boost::asio;
// The window passed along with a repair's POST. It equals the shortest one insert_window_ms gives.
constexpr std::uint64_t kRepairWindowMs = 1500;
// A playlist of one entry is armed only in its last seconds, since its one
// entry is also its last from the start.
constexpr std::uint64_t kOneEntryArmingS = 3;
// An entry reading past this (a year) bounds nothing: no show plays one, and
// the arithmetic on it stays far from overflow.
constexpr std::uint64_t kLongestEntryMs = 365ULL * 24 * 3600 * 1000;
// How far fppd's uptime may fall behind the time between two readings
// before it counts as started over: it is truncated to whole seconds and
// taken somewhere inside each request's round trip.
constexpr double kUptimeJitterS = 5.0;
// The detail of an insert that a restarted fppd lost before playing it.
constexpr std::string_view kInsertLostInRestart = "fpp_restarted_before_enactment";

// A refused cancel is sent as true and otherwise left out, so the field does not appear as false.
// The callers fill in the identity and the audit where they have them.
DirectiveStatus bare_status(std::string id, DirectiveState state, std::optional<std::string> detail,
                            bool cancel_refused = false) {
  return DirectiveStatus{std::move(id), state, std::move(detail), std::nullopt,
                         cancel_refused ? std::optional<bool>(true) : std::nullopt, std::nullopt};
}

// Store writes block on the disk: they run on the blocking pool when the
// shell has one (the runtime's io threads must not wait on a flush), inline
// otherwise. The shell awaits each, so the store still has one user at a time.
template <class F>
asio::awaitable<std::invoke_result_t<F&>> shell_offload(core::BlockingPool* pool, F f) {
  // The functions passed in capture their caller's locals by reference. That holds because each
  // caller awaits the result in the same frame, which keeps those locals alive until the job is
  // done.
  if (pool == nullptr) co_return f();
  auto job = pool->run(std::move(f));
  std::expected<std::invoke_result_t<F&>, core::TaskFailure> done = co_await std::move(job);
  co_return core::value_or_rethrow(std::move(done));
}

// Saves the store after a record's cancel flags were set. A failed save is
// dropped without a log line, and what the shell answered or reported for the
// cancel stands: the flags stay in memory, where the planning tick acts on
// them, and the tick's next change to that record rewrites the whole store,
// whose failure is logged ("directive store write failed").
void save_cancel_flags(const DirectiveStore& store) { std::ignore = save_directive_store(store); }

// ["a", "b"]: a list as one log field.
std::string shell_list_text(const std::vector<std::string>& items) {
  std::string out = "[";
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i != 0) out += ", ";
    out += '"';
    out += items[i];
    out += '"';
  }
  out += ']';
  return out;
}

}  // namespace

// store_ and repeats_ are built from settings_, hooks_ and client_, so the class must declare
// those three first. Loading the store blocks on the disk, which is why spawn_directive_shell
// constructs the shell on the pool.
DirectiveShell::DirectiveShell(ShellSettings settings, ShellHooks hooks, FppClientPtr client,
                               core::Sender<ShellEvent> reports, core::BlockingPool* pool)
    : settings_(std::move(settings)),
      hooks_(std::move(hooks)),
      client_(std::move(client)),
      reports_(std::move(reports)),
      pool_(pool),
      store_(load_directive_store(settings_.store_path, hooks_.now_ms())),
      repeats_(client_->time(), {.lines = 5}) {}

// Gives the stored state again for a directive that is sent twice. The boundary audit is not
// handed to the store, so it is part of the first report only.
DirectiveStatus DirectiveShell::status_of(const DirectiveRecord& record) const {
  DirectiveStatus out = bare_status(record.directive.directive_id, record.state, record.detail, record.cancel_refused);
  out.enacted_identity = record.enacted_identity;
  return out;
}

asio::awaitable<void> DirectiveShell::emit_shell_event(ShellEvent event) {
  auto send = reports_.send(std::move(event));
  const core::SendResult sent = co_await std::move(send);
  assert(sent != core::SendResult::full);  // send waits for room
  // A closed channel: the relay is gone, which happens only as the run
  // ends. Every change is in the store already (directives.json); a line
  // per event would only flood the shutdown.
  if (sent == core::SendResult::closed) ++dropped_reports_;
}

// Stores the new state first and reports it only when that worked, so a status that was sent is
// also in the store. The earlier record is copied before the write, because afterwards there would
// be nothing left to compare with.
asio::awaitable<void> DirectiveShell::transition_directive(std::string directive_id, DirectiveState state,
                                                           std::optional<std::string> detail,
                                                           std::optional<BoundaryAudit> audit,
                                                           std::optional<EnactedIdentity> identity) {
  const std::optional<DirectiveRecord> before = store_.find(directive_id);
  auto write = shell_offload(pool_, [&] { return set_directive_state(store_, directive_id, state, detail, identity); });
  auto changed = co_await std::move(write);
  if (!changed) {
    // A failed save is logged here. Any other store error ends the step without a line, and in
    // both cases no status goes out.
    if (changed.error().kind == StoreErrorKind::save_failed) {
      const std::string error = changed.error().text();
      log::error(kShellLogTarget, "directive store write failed", {{"directive_id", directive_id}, {"error", error}});
    }
    co_return;
  }
  // The planner repeats a waiting state with the same detail on every tick. Comparing with the
  // earlier record keeps those repeats from being sent as events.
  if (before && before->state == state && before->detail == detail) co_return;
  if (state == DirectiveState::failed)
    repeats_.warn(kShellLogTarget, "directive failed", "", {{"directive_id", directive_id}, {"detail", detail}});
  DirectiveStatus status = bare_status(directive_id, state, std::move(detail), changed->cancel_refused);
  status.enacted_identity = std::move(identity);
  status.boundary_audit = std::move(audit);
  auto emit = emit_shell_event(std::move(status));
  co_await std::move(emit);
}

// A play directive takes its own path. The other commands are carried out, their answer is stored
// under the command id and then sent, and a tick follows at once, because cancel and clear only
// set flags that the planner turns into the cancelled state.
asio::awaitable<void> DirectiveShell::handle_action(DirectiveAction action) {
  if (auto* play = std::get_if<PlayDirective>(&action)) {
    auto handled = handle_play(std::move(*play));
    co_await std::move(handled);
    co_return;
  }
  const std::string command_id = std::visit(
      [](const auto& c) -> std::string {
        // The visitor has to compile for PlayDirective too, although that alternative has already
        // returned above.
        if constexpr (std::is_same_v<std::decay_t<decltype(c)>, PlayDirective>) return {};
        else return c.command_id;
      },
      action);
  // A command that was answered before gets its stored answer again and is not carried out a
  // second time.
  if (auto known = store_.content.acks.find(command_id); known != store_.content.acks.end()) {
    auto emit = emit_shell_event(CommandStatus{command_id, known->second});
    co_await std::move(emit);
    co_return;
  }
  CommandAck ack;
  if (auto* cancel = std::get_if<CancelCommand>(&action)) {
    std::optional<DirectiveRecord> target = store_.find(cancel->target_directive_id);
    // For an inserted target the flags are saved and its status is sent before the command's own
    // answer. cancel_directive then looks the record up again and answers irrevocable.
    if (target && target->state == DirectiveState::inserted) {
      auto marked = mark_inserted_refused(target->directive.directive_id);
      co_await std::move(marked);
    }
    auto carry_out = shell_offload(pool_, [&] { return cancel_directive(*cancel); });
    ack = co_await std::move(carry_out);
  } else if (auto* release = std::get_if<ReleaseCommand>(&action)) {
    auto carry_out = shell_offload(pool_, [&] { return release_directive(*release); });
    ack = co_await std::move(carry_out);
  } else {
    auto carry_out = shell_offload(pool_, [&] { return clear_directives(std::get<ClearDirectivesCommand>(action)); });
    ack = co_await std::move(carry_out);
  }
  // The answer goes out in the form the store returns. If it cannot be stored, none is sent, but
  // the tick still runs, since the command's effect on the records stands.
  const std::int64_t answered_at = hooks_.now_ms();
  auto write = shell_offload(pool_, [&] { return record_command_ack(store_, command_id, ack, answered_at); });
  auto stored = co_await std::move(write);
  if (stored) {
    auto emit = emit_shell_event(CommandStatus{command_id, *stored});
    co_await std::move(emit);
  } else {
    const std::string error = stored.error().text();
    repeats_.error(kShellLogTarget, "could not persist command ack", "", {{"command_id", command_id}, {"error", error}});
  }
  auto tick = run_directive_tick();
  co_await std::move(tick);
}

// Stores the directive, reports it and runs a tick at once, so that a directive that is due need
// not wait for the interval. While viewer control is off it is refused before anything is stored.
asio::awaitable<void> DirectiveShell::handle_play(PlayDirective directive) {
  const std::string id = directive.directive_id;
  if (hooks_.locally_disabled()) {
    auto emit = emit_shell_event(bare_status(id, DirectiveState::failed, "locally_disabled"));
    co_await std::move(emit);
    co_return;
  }
  const std::int64_t accepted_at = hooks_.now_ms();
  auto write = shell_offload(pool_, [&] { return accept_directive(store_, directive, accepted_at); });
  auto accepted = co_await std::move(write);
  if (!accepted) {
    // The same directive sent again is answered with its current state. It is not accepted anew,
    // so its acceptance time and its hold's ttl do not start over.
    if (accepted.error().kind == StoreErrorKind::already_known) {
      auto emit = emit_shell_event(status_of(*store_.find(id)));
      co_await std::move(emit);
      co_return;
    }
    // Not stored, so never played: the service hears that it was refused.
    const std::string error = accepted.error().text();
    repeats_.error(kShellLogTarget, "could not persist directive", "", {{"directive_id", id}, {"error", error}});
    auto emit = emit_shell_event(bare_status(id, DirectiveState::failed, "store_write_failed: " + error));
    co_await std::move(emit);
    co_return;
  }
  auto emit = emit_shell_event(bare_status(id, accepted->state, std::nullopt));
  co_await std::move(emit);
  auto tick = run_directive_tick();
  co_await std::move(tick);
}

// Needs an id that is in the store, since at throws otherwise. With both flags set the planner
// leaves the directive running, and reports "cancel_lost_race" if it plays after all. The id is a
// reference held across awaits, so the caller must await this call while the string lives.
asio::awaitable<void> DirectiveShell::mark_inserted_refused(const std::string& directive_id) {
  DirectiveRecord& record = store_.content.directives.at(directive_id);
  record.cancel_refused = true;
  record.cancel_requested = true;
  auto write = shell_offload(pool_, [&] { save_cancel_flags(store_); });
  co_await std::move(write);
  auto emit = emit_shell_event(
      bare_status(directive_id, DirectiveState::inserted, "cancel arrived after fppd insert", true));
  co_await std::move(emit);
}

// Runs through shell_offload and changes at most the cancel flag; the state itself is moved by the
// tick that handle_action runs afterwards. A target that is no longer active is answered no_op
// with the state it ended in.
CommandAck DirectiveShell::cancel_directive(const CancelCommand& command) {
  CommandAck ack{CommandAction::cancel, AckResult::unknown_directive, command.target_directive_id, std::nullopt,
                 std::nullopt, std::nullopt};
  auto it = store_.content.directives.find(command.target_directive_id);
  if (it == store_.content.directives.end()) return ack;
  DirectiveRecord& record = it->second;
  if (!is_active(record.state)) {
    ack.result = AckResult::no_op;
    ack.resulting_state = record.state;
  } else if (record.state == DirectiveState::inserted) {
    // Flags set and reported before the answer (mark_inserted_refused).
    ack.result = AckResult::irrevocable;
    ack.resulting_state = DirectiveState::inserted;
    ack.detail = "fppd_removal_unsupported";
  } else {
    // The answer already names cancelled, the state the planner gives a directive that is active,
    // not inserted and has an unrefused cancel.
    record.cancel_requested = true;
    save_cancel_flags(store_);
    ack.result = AckResult::applied;
    ack.resulting_state = DirectiveState::cancelled;
  }
  return ack;
}

// Turns a held directive into one that plays now or after the current item. The new enact mode is
// stored, and the tick after the command then plans the insert without the playlist's end. A
// directive in any other mode has nothing to release and is answered no_op.
CommandAck DirectiveShell::release_directive(const ReleaseCommand& command) {
  CommandAck ack{CommandAction::release, AckResult::unknown_directive, command.target_directive_id, std::nullopt,
                 std::nullopt, std::nullopt};
  std::optional<DirectiveRecord> target = store_.find(command.target_directive_id);
  if (!target) return ack;
  ack.resulting_state = target->state;
  if (!is_active(target->state) || target->directive.enact != EnactMode::at_boundary) {
    ack.result = AckResult::no_op;
    return ack;
  }
  if (target->state == DirectiveState::inserted) {
    ack.result = AckResult::irrevocable;
    ack.detail = "already_inserted";
    return ack;
  }
  // Anything other than immediate releases to after_current.
  const EnactMode enact =
      command.enact == ReleaseEnact::immediate ? EnactMode::immediate : EnactMode::after_current;
  auto released = release_held_directive(store_, command.target_directive_id, enact);
  // On a failed write the answer keeps the state the directive had before the command.
  if (!released) {
    ack.result = AckResult::no_op;
    ack.detail = "store_write_failed: " + released.error().text();
    return ack;
  }
  ack.result = AckResult::applied;
  ack.resulting_state = released->state;
  return ack;
}

// Walks a list of copies and sets the flags on the stored records, so the loop is not disturbed by
// its own changes. The two scope flags work independently: a vote winner held at a boundary is
// cleared only when both include_committed_winner and include_encore_hold are set, since either
// test alone can skip it.
CommandAck DirectiveShell::clear_directives(const ClearDirectivesCommand& command) {
  CommandAck ack{CommandAction::clear_directives, AckResult::applied, std::nullopt, std::nullopt,
                 std::vector<std::string>{}, std::nullopt};
  for (const DirectiveRecord& d : active_directives_by_age(store_)) {
    const PlayDirective& p = d.directive;
    if (p.reason == DirectiveReason::vote_winner && !command.scope.include_committed_winner) continue;
    if ((p.enact == EnactMode::at_boundary || p.reason == DirectiveReason::encore_winner) &&
        !command.scope.include_encore_hold)
      continue;
    DirectiveRecord& stored = store_.content.directives.at(p.directive_id);
    stored.cancel_requested = true;
    // An inserted directive may still play, so it is marked as refused and left out of the cleared
    // list.
    if (stored.state == DirectiveState::inserted)
      stored.cancel_refused = true;
    else
      ack.cleared->push_back(p.directive_id);
    save_cancel_flags(store_);
  }
  return ack;
}

// Handles every active directive in one of three ways: the preserved one stays, an inserted one is
// marked as refused and reported, and the rest are cancelled right here without waiting for a
// tick. The list is a copy that lives as long as the loop, so id stays valid across the awaits
// while the store changes.
asio::awaitable<void> DirectiveShell::apply_local_disable(std::optional<std::string> preserved, std::string cause) {
  for (const DirectiveRecord& d : active_directives_by_age(store_)) {
    const std::string& id = d.directive.directive_id;
    if (preserved == id) {
      log::info(kShellLogTarget, "preserving the resident winner: viewer control disabled with the owner's checkbox set",
                {{"directive_id", id}});
    } else if (d.state == DirectiveState::inserted) {
      DirectiveRecord& stored = store_.content.directives.at(id);
      stored.cancel_refused = true;
      stored.cancel_requested = true;
      auto write = shell_offload(pool_, [&] { save_cancel_flags(store_); });
      co_await std::move(write);
      log::warn(kShellLogTarget, "viewer control disabled after fppd insert: the item may still play",
                {{"directive_id", id}});
      auto emit =
          emit_shell_event(bare_status(id, DirectiveState::inserted, "locally_disabled_after_insert", true));
      co_await std::move(emit);
    } else {
      log::warn(kShellLogTarget, "clearing directive: viewer control is locally disabled",
                {{"directive_id", id}, {"cause", cause}});
      auto cancelled = transition_directive(id, DirectiveState::cancelled, "locally_disabled");
      co_await std::move(cancelled);
    }
  }
}

// Preserves a winner only when exactly one is resident; with two there is no single choice, and
// both are cleared. The hook is also called with an empty choice, and run asks for the preserved
// id when it starts with viewer control off.
asio::awaitable<void> DirectiveShell::handle_local_disable(bool preserve_resident_winner) {
  std::optional<std::string> chosen;
  if (preserve_resident_winner) {
    std::vector<std::string> winners;
    for (const DirectiveRecord& d : active_directives_by_age(store_))
      if (d.state == DirectiveState::resident && (d.directive.reason == DirectiveReason::vote_winner ||
                                                  d.directive.reason == DirectiveReason::encore_winner))
        winners.push_back(d.directive.directive_id);
    if (winners.size() == 1) chosen = winners.front();
  }
  auto applied = apply_local_disable(chosen, "operator");
  co_await std::move(applied);
  if (hooks_.record_preserved_directive) hooks_.record_preserved_directive(chosen);
}

// Gathers what resolving needs in one snapshot, so all checks of one plan see the same pool,
// timeline and clock.
ObservedWorld DirectiveShell::observe_world(std::int64_t now) {
  ObservedWorld w;
  w.pool = hooks_.pool();
  w.catalog = hooks_.catalog();
  w.observed_instance = hooks_.observed_timeline();
  w.pool_observed = hooks_.pool_observed();
  w.timeline_observed = hooks_.timeline_observed();
  w.fppd_observed_at_lw_ms = fppd_observed_at_lw_ms_;
  w.now_lw_ms = now;
  w.status_max_age_ms = settings_.status_max_age_ms;
  w.fppd_playlist_names = fppd_playlist_names_;
  // Instances of playlists that just ended go in first, and emplace does not overwrite. If a
  // playlist ended and was armed again in the same tick, the ended instance is the one that
  // counts.
  w.ending_instances = ended_instances_;
  for (const auto& [name, armed] : armed_)
    if (armed.instance) w.ending_instances.emplace(name, *armed.instance);
  return w;
}

ResolveResult DirectiveShell::resolve_pool_location(const DirectiveRecord& record) {
  return resolve_directive_target(record, observe_world(hooks_.now_ms()));
}

// Leaves about two seconds of the current item unused, within 1500 to 6000 ms. With 8 s or more
// left the result is 6000, with 5 s it is 3000, and with 3 s or less it is 1500. Returning early
// for long items also keeps the multiplication from overflowing.
std::uint64_t DirectiveShell::insert_window_ms(const FppNowPlaying& status) {
  constexpr std::uint64_t kMin = 1500, kMax = 6000;
  if (status.seconds_remaining >= (kMax + 2000) / 1000) return kMax;
  const std::uint64_t remaining = status.seconds_remaining * 1000;
  return remaining <= 2000 + kMin ? kMin : remaining - 2000;
}

std::set<std::string> DirectiveShell::armed_playlists() const {
  std::set<std::string> out;
  for (const auto& [name, armed] : armed_) out.insert(name);
  return out;
}

// Adds the earliest possible start to the shortest possible length, which gives the earliest end
// the readings allow. It is empty until a reading has brought a usable elapsed time.
std::optional<core::SteadyTime> DirectiveShell::earliest_end(const ArmedPlaylist& armed) {
  if (!armed.bound) return std::nullopt;
  return core::saturating_add(armed.bound->started_no_earlier, std::chrono::milliseconds(armed.bound->length_lo_ms));
}

// Tells an entry that played out from one that was cut. With a bound the reading has to come no
// earlier than kBoundEndSlack before the earliest end; without one, the whole seconds since the
// last reading, with kEndSlack added, have to cover the seconds it had left.
bool DirectiveShell::armed_ran_out(const ArmedPlaylist& armed, core::SteadyTime read_at) {
  if (const std::optional<core::SteadyTime> end = earliest_end(armed)) return read_at + kBoundEndSlack >= *end;
  // fppd cuts the time left down to whole seconds, so an entry that ran out
  // shows 0 or 1 s a second before its end.
  const auto since = std::chrono::floor<std::chrono::seconds>(read_at - armed.read_at + kEndSlack);
  // The sign is tested first: a negative count turned into an unsigned number would be huge and
  // would pass for an entry that ran out.
  return since.count() >= 0 && std::uint64_t(since.count()) >= armed.seconds_remaining;
}

// Picks the next moment after the given one at which a status read would sharpen or confirm an
// armed entry's end. There are two candidates, a check shortly before the earliest end and a
// halving read while the length is still loosely known, and the earlier one wins. Once kEndReads
// such reads were made it gives none, which limits the extra load on fppd.
std::optional<core::SteadyTime> DirectiveShell::end_read_due(const ArmedPlaylist& armed, core::SteadyTime after) {
  using std::chrono::seconds;
  if (!armed.bound || armed.end_reads >= kEndReads) return std::nullopt;
  const ArmedPlaylist::Bound& bound = *armed.bound;
  std::optional<core::SteadyTime> due;
  if (const core::SteadyTime check = *earliest_end(armed) - kBoundEndSlack - kEndCheckLead; check > after) due = check;
  if (bound.length_hi_ms - bound.length_lo_ms > kNarrowEnoughMs) {
    // A reading at the middle less whole seconds tells on which side of the
    // middle the length lies: the first such instant after the last read,
    // when it comes before the check.
    const core::SteadyTime middle =
        bound.started_no_earlier + std::chrono::milliseconds((bound.length_lo_ms + bound.length_hi_ms) / 2);
    if (middle - seconds(1) > after) {
      // Steps back from the middle by as many whole seconds as still leave the result later than
      // after. If the middle is 7.3 s away, the ceiling is 8, so the read falls 7 s before the
      // middle, 0.3 s from now.
      const core::SteadyTime halving = middle - (std::chrono::ceil<seconds>(middle - after) - seconds(1));
      if (!due || halving < *due) due = halving;
    }
  }
  return due;
}

// The earliest due read over all armed playlists, counted from the last time a status was asked
// for, so a moment that was already used does not come up again. run treats an empty result as no
// deadline.
std::optional<core::SteadyTime> DirectiveShell::next_end_read() const {
  std::optional<core::SteadyTime> next;
  for (const auto& [name, armed] : armed_) {
    const std::optional<core::SteadyTime> due =
        end_read_due(armed, last_read_asked_at_.value_or(core::SteadyTime::min()));
    if (due && (!next || *due < *next)) next = due;
  }
  return next;
}

// Records a reading of an armed playlist's last entry, both when the playlist is armed and on each
// later reading of that entry. Successive readings narrow the range its length can lie in, and the
// start is taken from the newest.
void DirectiveShell::note_armed_reading(ArmedPlaylist& armed, const FppNowPlaying& status, core::SteadyTime asked_at,
                                        core::SteadyTime read_at) {
  armed.read_at = read_at;
  armed.seconds_remaining = status.seconds_remaining;
  armed.index = status.index;
  armed.sequence = status.current_sequence;
  // Counts this reading against kEndReads if it was asked for at or after the moment that was due.
  // The due time has to come from the previous ask, because last_read_asked_at_ already holds this
  // one, and from the bound before the lines below change it. A newly armed playlist has no bound,
  // so its first reading is not counted.
  if (const std::optional<core::SteadyTime> due =
          end_read_due(armed, previous_read_asked_at_.value_or(core::SteadyTime::min()));
      due && asked_at >= *due)
    ++armed.end_reads;
  // The entry is going on, so an earlier answer that looked like a fresh start is forgotten.
  armed.seen_at_start = 0;
  armed.left_at.reset();
  // A moment without an observed timeline keeps the instance noted before.
  if (std::optional<std::string> instance = hooks_.observed_timeline()) armed.instance = std::move(instance);
  // fppd gives the whole seconds left as (length - elapsed) / 1000, cut
  // down: the length lies within the second above elapsed + 1000 x left.
  // Readings far outside any show's times bound nothing.
  if (!status.milliseconds_elapsed || *status.milliseconds_elapsed > kLongestEntryMs ||
      status.seconds_remaining > kLongestEntryMs / 1000)
    return;
  const std::uint64_t elapsed = *status.milliseconds_elapsed;
  // With 61500 ms elapsed and 58 s left, the length is at least 119500 ms and less than 120500 ms.
  const std::uint64_t lo = elapsed + status.seconds_remaining * 1000;
  const std::uint64_t hi = lo + 1000;
  // fppd made its answer after the read was asked for: the entry started
  // no earlier than the ask less its elapsed time. The newest reading says
  // it best: the entry's clock and the box's drift apart over a long entry,
  // and a pause moves its start on.
  const core::SteadyTime started = asked_at - std::chrono::milliseconds(elapsed);
  // The first reading starts the bound and later ones keep it. value_or makes a copy before
  // emplace destroys the old value, so the bound can be built from itself.
  ArmedPlaylist::Bound& bound = armed.bound.emplace(armed.bound.value_or(ArmedPlaylist::Bound{lo, hi, elapsed, started}));
  // Ranges that overlap are cut down to their common part: 119500 to 120500 and 119900 to 120900
  // give 119900 to 120500.
  if (lo < bound.length_hi_ms && bound.length_lo_ms < hi) {
    bound.length_lo_ms = std::max(bound.length_lo_ms, lo);
    bound.length_hi_ms = std::min(bound.length_hi_ms, hi);
  } else {
    // Readings that disagree (the entry's length changed under it): the
    // newest alone.
    bound.length_lo_ms = lo;
    bound.length_hi_ms = hi;
  }
  bound.elapsed_ms = elapsed;
  bound.started_no_earlier = started;
}

// Keeps track of playlists that have reached their last entry and returns those that played it
// out. A playlist is armed on its last entry and followed from reading to reading. It leaves the
// map when fppd shows another playlist or none, when it starts over, or when fppd restarted. Only
// an end that was seen and whose time had run out is returned, because a held directive is
// inserted on the strength of it.
std::vector<std::string> DirectiveShell::detect_natural_ends(const FppNowPlaying& status, UnseenEnd unseen,
                                                             core::SteadyTime asked_at, core::SteadyTime read_at) {
  std::vector<std::string> ended;
  std::vector<std::string> unseen_ends;
  std::vector<std::string> cut_short;
  std::vector<std::string> started_over;
  // A restarted fppd plays nothing of what was armed before, whatever it
  // shows now.
  if (unseen == UnseenEnd::fppd_restarted) {
    // Clearing the map leaves the loop below nothing to do, while the playlist fppd shows now can
    // still be armed at the end.
    for (const auto& [name, armed] : armed_) unseen_ends.push_back(name);
    armed_.clear();
  }
  for (auto it = armed_.begin(); it != armed_.end();) {
    ArmedPlaylist& armed = it->second;
    if (it->first != status.playlist) {
      // fppd shows a playlist as gone the same way whether its last entry
      // played out or was cut (a Stop Now, an immediate insert): only the
      // time it had left tells them apart.
      if (unseen != UnseenEnd::none) {
        unseen_ends.push_back(it->first);
      } else if (!armed_ran_out(armed, armed.left_at.value_or(read_at))) {
        cut_short.push_back(it->first);
      } else {
        ended.push_back(it->first);
        // Lets resolve_directive_target accept a directive aimed at this instance although the
        // timeline no longer shows it.
        if (armed.instance) ended_instances_[it->first] = *armed.instance;
      }
      it = armed_.erase(it);
      continue;
    }
    // The same playlist: its armed entry going on, or the playlist back at
    // its start (another entry, or the same one from an earlier place).
    const bool elsewhere = status.count == 0 || status.index != armed.index ||
                           status.current_sequence != armed.sequence;
    // The elapsed time falling is the sharper sign. Without it, or without a bound to compare it
    // with, a rise in the seconds left means the entry began again.
    const bool went_back = status.milliseconds_elapsed && armed.bound
                               ? *status.milliseconds_elapsed < armed.bound->elapsed_ms
                               : status.seconds_remaining > armed.seconds_remaining;
    if (!elsewhere && !went_back) {
      note_armed_reading(armed, status, asked_at, read_at);
      ++it;
      continue;
    }
    // Between two items fppd answers once with the finished entry at its
    // start: a loop shows itself on a second answer, or on the first when
    // the playlist repeats.
    if (status.repeats || ++armed.seen_at_start >= 2) {
      started_over.push_back(it->first);
      it = armed_.erase(it);
    } else {
      armed.left_at = read_at;
      ++it;
    }
  }
  // Arms a playlist once its index has reached its count. This comes after the loop, so a playlist
  // that is already armed is not noted twice for one answer, and one just dropped for starting
  // over can be armed again if it stands on its last entry.
  if (!status.playlist.empty() && status.count >= 1 && status.index >= status.count &&
      (status.count > 1 || status.seconds_remaining <= kOneEntryArmingS) && !armed_.contains(status.playlist)) {
    note_armed_reading(armed_[status.playlist], status, asked_at, read_at);
  }
  if (!ended.empty()) log::debug(kShellLogTarget, "playlists reached a natural end", {{"ended", shell_list_text(ended)}});
  if (!cut_short.empty()) {
    log::info(kShellLogTarget, "armed playlists dropped: ended before their last entry's time was up",
              {{"playlists", shell_list_text(cut_short)}});
  }
  if (!started_over.empty()) {
    log::info(kShellLogTarget, "armed playlists dropped: they started over",
              {{"playlists", shell_list_text(started_over)},
               {"cause", status.repeats ? "repeats" : "seen_at_start_twice"}});
  }
  if (!unseen_ends.empty()) {
    log::info(kShellLogTarget, "armed playlists dropped: their end was not seen",
              {{"playlists", shell_list_text(unseen_ends)},
               {"cause", unseen == UnseenEnd::fppd_restarted ? "fppd_restarted" : "status_unreadable"}});
  }
  return ended;
}

// Each reading is compared with the last and then replaces it. If the uptime was 100 s and 30 s
// have passed, 130 is expected: 126 passes, since 126 + 5 is not below 130, while 124 counts as a
// restart. The first reading has nothing to be compared with, and an answer without an uptime
// leaves the last one in place.
bool DirectiveShell::fppd_restarted(std::optional<std::uint64_t> uptime_s) {
  if (!uptime_s) return false;
  const core::SteadyTime now = client_->time().steady_now();
  bool restarted = false;
  if (last_uptime_) {
    // fppd's uptime keeps pace with the time between readings; one that fell
    // behind by more than the readings' own jitter started over.
    const double expected_s =
        double(last_uptime_->seconds) + std::chrono::duration<double>(now - last_uptime_->at).count();
    restarted = double(*uptime_s) + kUptimeJitterS < expected_s;
  }
  last_uptime_ = FppdUptime{*uptime_s, now};
  return restarted;
}

asio::awaitable<void> DirectiveShell::fail_inserts_lost_in_restart(std::uint64_t uptime_s) {
  // fppd keeps no list of pending inserts across a restart: what it took
  // before it started again and had not played is gone. Its start is dated
  // a second early for the uptime's truncation.
  const core::SteadyTime started =
      client_->time().steady_now() - std::chrono::seconds(uptime_s) - std::chrono::seconds(1);
  for (const DirectiveRecord& d : active_directives_by_age(store_)) {
    if (d.state != DirectiveState::inserted) continue;
    const std::string& id = d.directive.directive_id;
    const auto at = inserted_at_.find(id);
    // An insert without a noted time, such as one loaded from the store at startup, counts as sent
    // before the restart and fails.
    if (at != inserted_at_.end() && at->second >= started) continue;  // taken by the restarted fppd
    log::warn(kShellLogTarget, "fppd restarted before playing an insert; the insert is lost", {{"directive_id", id}});
    auto step = transition_directive(id, DirectiveState::failed, std::string(kInsertLostInRestart));
    co_await std::move(step);
  }
}

// One round, in an order that matters: read the status, fail what a restart lost, find the ended
// playlists, then plan on the result and carry the plan out, and last repair pending inserts and
// prune the store. It also runs when the status could not be read.
asio::awaitable<void> DirectiveShell::run_directive_tick() {
  const std::int64_t now = hooks_.now_ms();
  std::optional<FppNowPlaying> status;
  std::optional<std::uint64_t> uptime;
  core::SteadyTime read_at;
  const core::SteadyTime asked_at = client_->time().steady_now();
  // Keeps the last two ask times. next_end_read works from the newer one, and note_armed_reading
  // needs the older one to tell whether this read was a due one.
  previous_read_asked_at_ = std::exchange(last_read_asked_at_, asked_at);
  {
    auto read = read_fppd_status(client_, std::nullopt);
    FppResult<wire::Value> answer = co_await std::move(read);
    // What fppd showed is as of its answer, which a busy API may give late.
    read_at = client_->time().steady_now();
    if (answer && answer->is_object()) {
      // Set only on a usable answer. If fppd stays silent, the time grows old and
      // resolve_directive_target begins to answer FppNotObserved.
      fppd_observed_at_lw_ms_ = now;
      status = parse_fppd_status(*answer);
      uptime = fppd_uptime_seconds(*answer);
    } else {
      const std::string error = answer ? std::string("fppd returned a status that is not a JSON object")
                                       : answer.error().text();
      log::debug(kShellLogTarget, "fppd status read failed", {{"error", error}});
    }
  }
  UnseenEnd unseen = UnseenEnd::none;
  if (status) {
    // One failed read (a time-out through a busy API) still lets the time
    // the last entry had left decide; across more, fppd may have played
    // anything.
    if (std::exchange(failed_reads_, 0) > 1) unseen = UnseenEnd::status_unreadable;
    if (fppd_restarted(uptime)) {
      unseen = UnseenEnd::fppd_restarted;
      auto failing = fail_inserts_lost_in_restart(*uptime);
      co_await std::move(failing);
    }
  } else {
    ++failed_reads_;
  }
  // After a failed read the plan is made on an empty status: cancels, expiries and hold limits
  // still take effect.
  const FppNowPlaying tick_status = status.value_or(FppNowPlaying{});
  {
    const auto active = active_directives_by_age(store_);
    // The list of fppd's playlists matters only to directives with a boundary, so the request is
    // spared when none is active. A failed read keeps the last list.
    if (std::ranges::any_of(active, [](const DirectiveRecord& d) { return d.directive.boundary.has_value(); })) {
      auto read = read_fpp_playlists(client_);
      FppResult<std::vector<std::string>> names = co_await std::move(read);
      if (names) fppd_playlist_names_ = std::move(*names);
    }
  }
  std::vector<std::string> ended;
  // Ended instances last for one tick. They have to stay until the plan is carried out, because
  // insert_directive resolves its target again from them.
  ended_instances_.clear();
  if (status) {
    ended = detect_natural_ends(*status, unseen, asked_at, read_at);
    for (const DirectiveRecord& d : active_directives_by_age(store_)) {
      // Once fppd shows another sequence than at the insert, the observation has done its work,
      // and the inserted sequence showing up from then on counts as enacted. This comes before the
      // list for the plan is taken, so the plan already sees it cleared.
      if (d.state != DirectiveState::inserted || !d.observed_sequence_at_insert ||
          *d.observed_sequence_at_insert == status->current_sequence)
        continue;
      auto write = shell_offload(pool_, [&] { return clear_insert_observation(store_, d.directive.directive_id); });
      if (std::error_code ec = co_await std::move(write)) {
        const std::string error = ec.message();
        log::error(kShellLogTarget, "clearing the insert-time observation failed",
                   {{"directive_id", d.directive.directive_id}, {"error", error}});
      }
    }
  }
  // Read again, since the steps above may have failed inserts or changed records since the earlier
  // lists were made.
  const std::vector<DirectiveRecord> active = active_directives_by_age(store_);
  const ObservedWorld world = observe_world(now);
  for (PlannedAction& action : plan_directive_actions(active, world, tick_status, ended)) {
    if (auto* t = std::get_if<PlannedTransition>(&action)) {
      auto step = transition_directive(t->directive_id, t->state, t->detail, t->boundary_audit, t->enacted_identity);
      co_await std::move(step);
    } else {
      auto& insert = std::get<PlannedInsert>(action);
      auto step = insert_directive(insert.directive_id, insert.mode, tick_status);
      co_await std::move(step);
    }
  }
  std::vector<std::string> inserted;
  for (const DirectiveRecord& d : active_directives_by_age(store_))
    if (d.state == DirectiveState::inserted) inserted.push_back(d.directive.directive_id);
  // Drops the insert times of directives that are no longer inserted, so the map does not grow
  // with every directive played.
  std::erase_if(inserted_at_,
                [&](const auto& entry) { return std::ranges::find(inserted, entry.first) == inserted.end(); });
  // One reading of the mirror serves all pending inserts. Each is passed without a location, so
  // repair_insert looks up where its item sits in the pool now.
  if (!inserted.empty()) {
    if (hooks_.request_pool_reread) hooks_.request_pool_reread();
    auto read = read_pending_insert_mirror(client_);
    std::optional<PendingMirror> mirror = co_await std::move(read);
    if (mirror) {
      for (std::string& id : inserted) {
        auto repair = repair_insert(std::move(id), std::nullopt, *mirror);
        co_await std::move(repair);
      }
    }
  }
  auto prune = shell_offload(pool_, [&] { return prune_directive_store(store_, now, settings_.retention_ms); });
  auto pruned = co_await std::move(prune);
  if (!pruned) {
    const std::string error = pruned.error().text();
    log::warn(kShellLogTarget, "directive store prune failed", {{"error", error}});
  }
}

// Sends the insert to fppd and records what became of it. The pending-insert mirror is read before
// and after the POST, since a changed announcement number in the same epoch is the sign that fppd
// took the command. Once the insert may have been taken, the directive is kept as inserted and
// doubts go into its detail only.
asio::awaitable<void> DirectiveShell::insert_directive(std::string directive_id, InsertMode mode,
                                                       FppNowPlaying status) {
  std::optional<DirectiveRecord> record = store_.find(directive_id);
  if (!record) co_return;
  // Resolved once more because other steps were awaited since the plan was made, and the index has
  // to fit the pool as it is now. Here a passed boundary supersedes the directive and every other
  // failure fails it.
  ResolveResult resolved = resolve_pool_location(*record);
  if (auto* failure = std::get_if<ResolveFailure>(&resolved)) {
    std::optional<BoundaryAudit> audit;
    DirectiveState to = DirectiveState::failed;
    if (auto* passed = std::get_if<resolve::BoundaryPassed>(failure)) {
      to = DirectiveState::superseded;
      audit = passed->audit;
    }
    auto step = transition_directive(directive_id, to, failure_detail(*failure), audit);
    co_await std::move(step);
    co_return;
  }
  const PoolLocation location = std::get<PoolLocation>(resolved);
  if (hooks_.request_pool_reread) hooks_.request_pool_reread();
  auto read_before = read_pending_insert_mirror(client_);
  const std::optional<PendingMirror> before = co_await std::move(read_before);
  FppCommandRequest request = build_insert_command(mode, location.playlist_name, location.index);
  const std::string args = shell_list_text(request.args);
  log::info(kShellLogTarget, "inserting",
            {{"directive_id", directive_id},
             {"command", request.command},
             {"args", args},
             {"sequence", location.sequence_name}});
  auto post = post_insert_command(client_, hooks_.now_ms, directive_id, request, insert_window_ms(status));
  FppResult<void> posted = co_await std::move(post);
  std::optional<PendingMirror> after;
  bool after_read = false;
  if (!posted) {
    // A request that may have reached fppd is never sent again: the mirror
    // tells whether fppd announced it after all.
    bool announced = false;
    // The mirror is asked only when the request may have gone out, no HTTP status came back and
    // there is an earlier reading to compare with. In all other cases the insert counts as failed.
    if (!posted.error().never_sent() && posted.error().status() == nullptr && before) {
      auto read_after = read_pending_insert_mirror(client_);
      after = co_await std::move(read_after);
      after_read = true;
      announced = after && after->mirror_epoch_ms == before->mirror_epoch_ms &&
                  after->announcement_seq != before->announcement_seq;
    }
    if (!announced) {
      auto step = transition_directive(directive_id, DirectiveState::failed,
                                       "fppd_insert_failed: " + posted.error().text());
      co_await std::move(step);
      co_return;
    }
  }
  // What played at the insert is stored before the inserted state, so that an inserted record does
  // not stand in the store without it. If the write fails the step goes on, because fppd has the
  // insert already.
  auto observe = shell_offload(pool_, [&] { return set_insert_observation(store_, directive_id, status.current_sequence); });
  if (std::error_code ec = co_await std::move(observe)) {
    const std::string error = ec.message();
    log::error(kShellLogTarget, "insert-time observation write failed", {{"directive_id", directive_id}, {"error", error}});
  }
  // Noted before the state changes, so that the restart check finds a time for this insert and can
  // tell whether it went to the fppd now running.
  inserted_at_[directive_id] = client_->time().steady_now();
  {
    auto step = transition_directive(directive_id, DirectiveState::inserted, std::nullopt);
    co_await std::move(step);
  }
  // Without a reading from before the POST there is nothing to compare, so the insert stands
  // unverified. A later tick can still check it against the mirror.
  if (!before) co_return;
  if (!after_read) {
    auto read_after = read_pending_insert_mirror(client_);
    after = co_await std::move(read_after);
  }
  if (!after) {
    log::warn(kShellLogTarget, "mirror unreadable after insert", {{"directive_id", directive_id}});
    co_return;
  }
  // Announcement numbers are comparable only within one epoch, so the epoch is tested first.
  if (after->mirror_epoch_ms != before->mirror_epoch_ms) {
    log::warn(kShellLogTarget, "fppd restarted across the insert", {{"directive_id", directive_id}});
    auto step = transition_directive(directive_id, DirectiveState::inserted, "fpp_restarted_across_insert");
    co_await std::move(step);
  } else if (after->announcement_seq == before->announcement_seq) {
    log::warn(kShellLogTarget, "insert POST produced no announcement", {{"directive_id", directive_id}});
    auto step = transition_directive(directive_id, DirectiveState::inserted, "insert_not_announced");
    co_await std::move(step);
  } else {
    log::info(kShellLogTarget, "insert announced",
              {{"directive_id", directive_id},
               {"announcement_seq", after->announcement_seq},
               {"state", mirror_state_name(after->state)},
               {"confidence", mirror_confidence_name(after->confidence)}});
    // Passes on the location that was just sent, so that the check compares fppd's position with
    // that one and does not resolve again.
    auto repair = repair_insert(directive_id, location, *after);
    co_await std::move(repair);
  }
}

// Checks that fppd's pending insert still points at the directive's item and sends a corrected one
// if the playlist shifted under it. For example, an entry added above the item moves it from index
// 4 to 5 while fppd still holds 4. The directive stays inserted throughout, and only its detail
// tells what happened.
asio::awaitable<void> DirectiveShell::repair_insert(std::string directive_id, std::optional<PoolLocation> expected,
                                                    PendingMirror mirror) {
  std::optional<DirectiveRecord> record = store_.find(directive_id);
  if (!record || record->state != DirectiveState::inserted) co_return;
  // Sending a second insert on an uncertain reading could queue the item twice, so anything short
  // of Exact only leaves a detail, and where none fits the record is untouched.
  if (mirror.confidence != MirrorConfidence::Exact) {
    log::debug(kShellLogTarget, "mirror not exact; repair declines",
               {{"directive_id", directive_id}, {"state", mirror_state_name(mirror.state)}});
    std::optional<std::string> detail;
    if (!mirror.understood)
      detail = "mirror_not_understood";
    else if (mirror.state == MirrorState::UnresolvedPending)
      detail = "insert_state_unresolved";
    else if (mirror.state == MirrorState::Empty && mirror.last_resolution &&
             mirror.last_resolution->kind == ResolutionKind::Unresolved)
      detail = "insert_start_unconfirmed";
    if (detail) {
      auto step = transition_directive(directive_id, DirectiveState::inserted, std::move(detail));
      co_await std::move(step);
    }
    co_return;
  }
  // Nothing is pending in fppd, so there is no position to correct.
  if (!mirror.pending) co_return;
  std::optional<PoolLocation> location = std::move(expected);
  if (!location) {
    ResolveResult resolved = resolve_pool_location(*record);
    if (auto* found = std::get_if<PoolLocation>(&resolved)) location = *found;
  }
  if (!location) {
    auto step = transition_directive(directive_id, DirectiveState::inserted, "sequence_ref_stale_uncancellable");
    co_await std::move(step);
    co_return;
  }
  const Announcement& held = *mirror.pending;
  // The sign is tested before the conversion to unsigned, so a negative position counts as wrong
  // and does not turn into a large index.
  if (held.playlist == location->playlist_name && held.position >= 0 &&
      static_cast<std::uint64_t>(held.position) == location->index)
    co_return;
  // The count is kept for each directive over all ticks and rises before the POST, so a refused
  // repair uses up an attempt as well. With max_repairs at 2, two repairs are sent and the next
  // mismatch is reported as insert_uncorrected. The reference into the map is last used before the
  // POST is awaited.
  std::uint32_t& attempts = repair_attempts_[directive_id];
  if (attempts >= settings_.max_repairs) {
    log::warn(kShellLogTarget, "repair budget spent", {{"directive_id", directive_id}, {"attempts", attempts}});
    auto step = transition_directive(directive_id, DirectiveState::inserted, "insert_uncorrected");
    co_await std::move(step);
    co_return;
  }
  ++attempts;
  // Takes the mode from what fppd holds, so the repair changes the position and not the moment of
  // play.
  FppCommandRequest request = build_insert_command(held.immediate ? InsertMode::immediate : InsertMode::after_current,
                                                   location->playlist_name, location->index);
  const std::string args = shell_list_text(request.args);
  log::warn(kShellLogTarget, "insert_corrected: fppd holds a coordinate that no longer addresses this item",
            {{"directive_id", directive_id},
             {"held_playlist", held.playlist},
             {"held_position", held.position},
             {"correct_position", location->index},
             {"args", args}});
  auto post = post_insert_command(client_, hooks_.now_ms, directive_id, std::move(request), kRepairWindowMs);
  FppResult<void> posted = co_await std::move(post);
  if (!posted) {
    const std::string error = posted.error().text();
    log::warn(kShellLogTarget, "insert repair refused", {{"directive_id", directive_id}, {"error", error}});
    co_return;
  }
  auto step = transition_directive(directive_id, DirectiveState::inserted, "insert_corrected");
  co_await std::move(step);
}

// Serves local control, then commands, then ticks, and goes back to the top after each, so a local
// disable is handled before any command that is waiting. It returns when cancelled or when the
// command channel is finished; a closed local control channel does not stop it.
asio::awaitable<void> DirectiveShell::run(core::Receiver<DirectiveAction> intake, core::Receiver<bool> local_control,
                                          core::CancelToken token) {
  // Done before the first tick, so a stored directive cannot be inserted while viewer control is
  // off.
  if (hooks_.locally_disabled()) {
    auto applied = apply_local_disable(hooks_.preserved_directive(), "restart");
    co_await std::move(applied);
  }
  core::Interval interval(client_->time(), settings_.tick, core::Interval::Phase::on_grid);
  // A closed local control channel is swapped for one that never delivers.
  auto idle = core::Channel<bool>::bounded(1);
  core::Receiver<bool>* local = &local_control;
  for (;;) {
    // Whatever is ready is taken in this fixed order; select only waits.
    if (token.is_cancelled()) co_return;
    if (std::optional<bool> preserve = local->try_recv()) {
      auto handled = handle_local_disable(*preserve);
      co_await std::move(handled);
      continue;
    }
    if (local->is_finished()) local = &idle.receiver;
    if (std::optional<DirectiveAction> action = intake.try_recv()) {
      auto handled = handle_action(std::move(*action));
      co_await std::move(handled);
      continue;
    }
    if (intake.is_finished()) co_return;
    // A read for an armed entry's end is a tick of its own, between two of
    // the interval's.
    const std::optional<core::SteadyTime> end_read = next_end_read();
    if (interval.poll_tick() || (end_read && client_->time().steady_now() >= *end_read)) {
      auto tick = run_directive_tick();
      co_await std::move(tick);
      continue;
    }
    auto wait = core::select<"stop", "local", "action", "tick", "end_read">(
        core::on_cancelled(token), core::on_recv(*local), core::on_recv(intake), core::on_tick(interval),
        core::on_deadline(client_->time(), end_read.value_or(core::SteadyTime::max())));
    auto ready = co_await std::move(wait);
    if (ready.is<"stop">()) co_return;
    if (ready.is<"local">()) {
      std::optional<bool> preserve = std::move(ready.get<"local">());
      if (!preserve) {
        local = &idle.receiver;
        continue;
      }
      auto handled = handle_local_disable(*preserve);
      co_await std::move(handled);
    } else if (ready.is<"action">()) {
      std::optional<DirectiveAction> action = std::move(ready.get<"action">());
      if (!action) co_return;
      auto handled = handle_action(std::move(*action));
      co_await std::move(handled);
    } else {
      // An interval tick and a due end read lead to the same full tick.
      auto tick = run_directive_tick();
      co_await std::move(tick);
    }
  }
}

core::Task<void> spawn_directive_shell(boost::asio::any_io_executor executor, ShellSettings settings,
                                       ShellHooks hooks, FppClientPtr client, core::Receiver<DirectiveAction> intake,
                                       core::Receiver<bool> local_control, core::Sender<ShellEvent> reports,
                                       core::CancelToken token, core::BlockingPool& pool) {
  // The lambda captures nothing and takes everything as parameters. It is a coroutine, so its
  // parameters live in the coroutine's frame, while captures would live in the lambda object,
  // which is gone once this function returns. The pool is passed as a pointer and has to outlive
  // the task.
  auto body = [](ShellSettings settings, ShellHooks hooks, FppClientPtr client, core::Receiver<DirectiveAction> intake,
                 core::Receiver<bool> local_control, core::Sender<ShellEvent> reports, core::CancelToken token,
                 core::BlockingPool* pool) -> asio::awaitable<void> {
    // Loading reads (and may move aside) directives.json: off the io threads.
    auto open = pool->run([&] {
      return std::make_unique<DirectiveShell>(std::move(settings), std::move(hooks), std::move(client),
                                              std::move(reports), pool);
    });
    std::expected<std::unique_ptr<DirectiveShell>, core::TaskFailure> opened = co_await std::move(open);
    // An exception from the constructor surfaces here and ends the task before the loop starts.
    // The shell sits behind a pointer because it is built on a pool thread and used from this
    // coroutine afterwards.
    const std::unique_ptr<DirectiveShell> shell = core::value_or_rethrow(std::move(opened));
    auto run = shell->run(std::move(intake), std::move(local_control), std::move(token));
    co_await std::move(run);
  };
  auto task = body(std::move(settings), std::move(hooks), std::move(client), std::move(intake),
                   std::move(local_control), std::move(reports), std::move(token), &pool);
  return core::spawn(std::move(executor), std::move(task));
}

}  // namespace lw::fpp
