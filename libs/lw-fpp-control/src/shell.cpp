#include "lw/fpp/shell.hpp"

#include <algorithm>
#include <utility>

namespace lw::fpp {
namespace {

ResolveResult shell_failure(ResolveFailure failure) { return ResolveResult(std::move(failure)); }

// Signed difference without overflow, for times that come from outside.
__int128 shell_elapsed(std::int64_t now, std::int64_t since) { return __int128(now) - __int128(since); }

bool hold_ttl_used_up(const DirectiveRecord& d, std::int64_t now) {
  return d.directive.boundary &&
         shell_elapsed(now, d.accepted_at_lw_ms) >= __int128(d.directive.boundary->ttl_ms);
}

}  // namespace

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

ResolveResult resolve_directive_target(const DirectiveRecord& record, const ObservedWorld& world) {
  const PlayDirective& d = record.directive;
  if (d.target_boundary) {
    if (!world.timeline_observed) return shell_failure(resolve::Waiting{"timeline_not_observed"});
    if (world.observed_instance != d.target_boundary->source_timeline_instance_id) {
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
  if (!held_for_playlist_end && world.now_lw_ms >= d.expires_at_lw_ms) return shell_failure(resolve::Expired{});
  if (d.boundary) {
    if (!world.fppd_playlist_names) return shell_failure(resolve::FppNotObserved{});
    if (std::ranges::find(*world.fppd_playlist_names, d.boundary->playlist_name) == world.fppd_playlist_names->end())
      return shell_failure(resolve::Rejected{"boundary_playlist_unknown"});
  }
  if (!world.pool_observed) return shell_failure(resolve::Waiting{"pool_not_observed"});
  auto playlist = std::ranges::find(world.pool, d.sequence_ref.playlist_name, &PlaylistReport::name);
  if (playlist == world.pool.end()) return shell_failure(resolve::Rejected{"no_pool_location"});
  const auto& items = playlist->items;
  if (items.empty()) return shell_failure(resolve::Rejected{"sequence_ref_stale"});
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
  if (!world.fppd_observed_at_lw_ms ||
      shell_elapsed(world.now_lw_ms, *world.fppd_observed_at_lw_ms) > __int128(world.status_max_age_ms))
    return shell_failure(resolve::FppNotObserved{});
  return PoolLocation{playlist->name, item->source_item_id, item->sequence_name, playlist->playlist_revision,
                      static_cast<std::uint64_t>(item - items.begin())};
}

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
      const bool plays = status.current_sequence == p.expected_sequence_name &&
                         status.playlist == p.sequence_ref.playlist_name &&
                         d.observed_sequence_at_insert != p.expected_sequence_name;
      if (plays) {
        auto pool_playlist = std::ranges::find(world.pool, status.playlist, &PlaylistReport::name);
        EnactedIdentity identity{p.source_item_id, status.current_sequence, status.playlist,
                                 pool_playlist != world.pool.end() ? pool_playlist->playlist_revision
                                                                   : p.sequence_ref.playlist_revision};
        transition(d, DirectiveState::enacted,
                   d.cancel_requested ? std::optional<std::string>("cancel_lost_race") : std::nullopt, std::nullopt,
                   std::move(identity));
      } else {
        const bool past_deadline = p.boundary ? hold_ttl_used_up(d, now) : now >= p.expires_at_lw_ms;
        if (past_deadline) transition(d, DirectiveState::failed, "no_enactment_by_deadline");
      }
      continue;
    }
    if (!is_active(d.state)) continue;
    if (d.cancel_requested && !d.cancel_refused) {
      transition(d, DirectiveState::cancelled, std::nullopt);
      continue;
    }
    if (hold_ttl_used_up(d, now)) {
      transition(d, DirectiveState::failed, "boundary_never_reached");
      continue;
    }
    ResolveResult resolved = resolve_directive_target(d, world);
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
    if (d.state != DirectiveState::resident || d.detail) transition(d, DirectiveState::resident, std::nullopt);
    if (insert_planned) continue;
    if (p.not_before_lw_ms && now < *p.not_before_lw_ms) continue;
    std::optional<InsertMode> mode;
    switch (p.enact) {
      case EnactMode::after_current:
        if (status.status_name == "playing" && status.seconds_remaining <= kAfterCurrentLeadMs / 1000)
          mode = InsertMode::after_current;
        break;
      case EnactMode::immediate: mode = InsertMode::immediate; break;
      case EnactMode::at_boundary:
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
