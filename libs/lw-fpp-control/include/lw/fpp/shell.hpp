#pragma once
// The directive shell's decisions: where a directive's item sits in the
// interactive pool right now (or why it cannot be played yet), and what each
// active directive does in one tick. Pure functions over a snapshot of the
// world that the tick assembles; the tick carries the results out.
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <variant>
#include <vector>

#include "lw/fpp/command.hpp"
#include "lw/fpp/directive.hpp"
#include "lw/fpp/records.hpp"

namespace lw::fpp {

// ---- The declared interactive pool and the media catalogue, as the shell
// reads them (the service link writes the same shapes on the wire).

enum class PlaylistItemType : std::uint8_t { sequence, command, media };

struct PlaylistItemReport {
  std::string source_item_id;
  std::string sequence_name;
  PlaylistItemType type = PlaylistItemType::sequence;
  std::optional<std::string> media_ref;
  std::optional<std::uint64_t> duration_ms;
  friend bool operator==(const PlaylistItemReport&, const PlaylistItemReport&) = default;
};

struct PlaylistReport {
  std::string name;
  std::uint64_t playlist_revision = 0;
  std::vector<PlaylistItemReport> items;
  friend bool operator==(const PlaylistReport&, const PlaylistReport&) = default;
};

// The two fields of a catalogue item the shell compares.
struct CatalogRef {
  std::string media_id;
  std::optional<std::string> media_name;
  friend bool operator==(const CatalogRef&, const CatalogRef&) = default;
};

struct BoundaryAudit {
  std::uint64_t authority_epoch = 0;
  std::string timeline_id;
  std::string source_timeline_instance_id;
  friend bool operator==(const BoundaryAudit&, const BoundaryAudit&) = default;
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
// enacted at a boundary without a hold is bounded by expires_at_lw_ms.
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

}  // namespace lw::fpp
