/*
 * Pins down two steps of directive handling: resolve_directive_target, which finds a directive's
 * item in the observed pool or gives a reason for failing, and plan_directive_actions, which turns
 * records, world, current playback and ended playlists into an ordered list of transitions and
 * inserts. planner_record and planner_world build a pair that resolves to item-b, and each case
 * changes only what it is about. Time is a plain number in the world, so limits are tested to the
 * exact millisecond. Results are mostly compared whole, so an extra action or a different order
 * fails the test.
 */
#include <gtest/gtest.h>

#include "lw/fpp/shell.hpp"

namespace lw::fpp {
namespace {

constexpr std::int64_t kNow = 1'000'000;

// Builds a directive that fits planner_world in every respect: item-b with B.fseq in "Pool", and
// media-b, which the catalog maps to B.mp3. It was accepted 100 ms ago and expires in 60 s. Change
// both helpers together, or cases will fail for a reason other than the one they name.
DirectiveRecord planner_record(std::string id, DirectiveState state = DirectiveState::accepted,
                               EnactMode enact = EnactMode::immediate, std::int64_t accepted_at = kNow - 100) {
  DirectiveRecord r;
  r.directive.directive_id = std::move(id);
  r.directive.media_id = "media-b";
  r.directive.source_item_id = "item-b";
  r.directive.expected_sequence_name = "B.fseq";
  r.directive.sequence_ref = SequenceRef{"Pool", 4, 1};
  r.directive.enact = enact;
  r.directive.expires_at_lw_ms = kNow + 60'000;
  r.state = state;
  r.accepted_at_lw_ms = accepted_at;
  return r;
}

// A world in which everything was observed at kNow. "Other" has no items, item-c is a command and
// item-d a sequence without media, so that each can stand for one kind of unusable target.
ObservedWorld planner_world() {
  ObservedWorld w;
  w.fppd_observed_at_lw_ms = kNow;
  w.pool = {PlaylistReport{"Other", 1, {}},
            PlaylistReport{"Pool",
                           4,
                           {PlaylistItemReport{"item-a", "A.fseq", PlaylistItemType::sequence, "A.mp3", 1000},
                            PlaylistItemReport{"item-b", "B.fseq", PlaylistItemType::sequence, "B.mp3", 1000},
                            PlaylistItemReport{"item-c", "C.fseq", PlaylistItemType::command, std::nullopt, {}},
                            PlaylistItemReport{"item-d", "D.fseq", PlaylistItemType::sequence, std::nullopt, {}}}}};
  w.catalog = {CatalogRef{"media-a", "A.mp3"}, CatalogRef{"media-b", "B.mp3"}};
  w.now_lw_ms = kNow;
  w.fppd_playlist_names = std::vector<std::string>{"Main", "Pool"};
  w.pool_observed = true;
  w.timeline_observed = true;
  w.observed_instance = "inst-1";
  return w;
}

struct ResolveCase {
  // Becomes part of the test's name through the generator at the end of the suite, so it must be
  // unique and hold only letters, digits and underscores.
  const char* name;
  // A plain function pointer, so the lambdas in the table cannot capture anything.
  void (*change)(DirectiveRecord&, ObservedWorld&);
  ResolveResult expected;
};

class ResolveTest : public ::testing::TestWithParam<ResolveCase> {};

TEST_P(ResolveTest, FirstApplicableCheckDecides) {
  DirectiveRecord d = planner_record("d");
  ObservedWorld w = planner_world();
  GetParam().change(d, w);
  EXPECT_EQ(resolve_directive_target(d, w), GetParam().expected);
}

// Lets a case pass a single failure type such as Expired, which converts to ResolveFailure at the
// call.
ResolveResult fails(ResolveFailure f) { return ResolveResult(std::move(f)); }
// What an unchanged record resolves to; the 4 and the 1 are those of its sequence_ref.
const PoolLocation kItemB{"Pool", "item-b", "B.fseq", 4, 1};

// Missing knowledge and wrong knowledge give different results. A pool not yet observed means
// Waiting, while an observed pool without the playlist means Rejected. An item is looked up by id
// first, and its name must then agree; an unknown id falls back to the name, which must match
// exactly one item. A status age of 10,000 ms is still accepted and 10,001 ms is not.
INSTANTIATE_TEST_SUITE_P(
    Checks, ResolveTest,
    ::testing::Values(
        ResolveCase{"resolves", [](DirectiveRecord&, ObservedWorld&) {}, kItemB},
        ResolveCase{"target_boundary_timeline_unseen",
                    [](DirectiveRecord& d, ObservedWorld& w) {
                      d.directive.target_boundary = TargetBoundary{3, "tl", "inst-1", 0};
                      // With no timeline to compare against, the boundary may still lie ahead, so
                      // the directive waits instead of failing.
                      w.timeline_observed = false;
                    },
                    fails(resolve::Waiting{"timeline_not_observed"})},
        ResolveCase{"target_boundary_current",
                    [](DirectiveRecord& d, ObservedWorld&) {
                      // The target instance is the one being observed, so its end is still to
                      // come.
                      d.directive.target_boundary = TargetBoundary{3, "tl", "inst-1", 0};
                    },
                    kItemB},
        ResolveCase{"target_boundary_passed_with_audit",
                    [](DirectiveRecord& d, ObservedWorld& w) {
                      // The target inst-0 is no longer current. The audit keeps the target's 3 and
                      // "tl" but names inst-2, the instance seen in its place.
                      d.directive.target_boundary = TargetBoundary{3, "tl", "inst-0", 0};
                      w.observed_instance = "inst-2";
                    },
                    fails(resolve::BoundaryPassed{BoundaryAudit{3, "tl", "inst-2"}})},
        ResolveCase{"target_boundary_passed_without_instance",
                    [](DirectiveRecord& d, ObservedWorld& w) {
                      d.directive.target_boundary = TargetBoundary{3, "tl", "inst-1", 0};
                      // Nothing is observed now, so the boundary has passed and there is no
                      // instance to put in an audit.
                      w.observed_instance.reset();
                    },
                    fails(resolve::BoundaryPassed{})},
        // "Play after this song": the song's instance ends with the playlist
        // the directive waits for, whether the follower ended it first or not.
        ResolveCase{"held_for_the_end_its_instance_ends_with",
                    [](DirectiveRecord& d, ObservedWorld& w) {
                      d.directive.enact = EnactMode::at_boundary;
                      d.directive.boundary = HoldBoundary{HoldBoundaryKind::playlist_end, "Main", 600'000};
                      d.directive.target_boundary = TargetBoundary{3, "tl", "inst-1", 0};
                      w.observed_instance.reset();
                      // Both halves of the pair match: "Main" is the playlist of the hold and
                      // inst-1 the target's instance. That keeps the directive alive although no
                      // instance is observed any more.
                      w.ending_instances = {{"Main", "inst-1"}};
                    },
                    kItemB},
        ResolveCase{"held_for_the_end_of_another_instance",
                    [](DirectiveRecord& d, ObservedWorld& w) {
                      d.directive.enact = EnactMode::at_boundary;
                      d.directive.boundary = HoldBoundary{HoldBoundaryKind::playlist_end, "Main", 600'000};
                      d.directive.target_boundary = TargetBoundary{3, "tl", "inst-1", 0};
                      w.observed_instance.reset();
                      // "Main" is ending, but with another instance than the target's, so the
                      // exception does not apply.
                      w.ending_instances = {{"Main", "inst-2"}};
                    },
                    fails(resolve::BoundaryPassed{})},
        ResolveCase{"held_for_another_playlists_end",
                    [](DirectiveRecord& d, ObservedWorld& w) {
                      d.directive.enact = EnactMode::at_boundary;
                      // "Pool" is a playlist fppd knows, so this fails because "Main" is the one
                      // ending, not because of an unknown name.
                      d.directive.boundary = HoldBoundary{HoldBoundaryKind::playlist_end, "Pool", 600'000};
                      d.directive.target_boundary = TargetBoundary{3, "tl", "inst-1", 0};
                      w.observed_instance.reset();
                      w.ending_instances = {{"Main", "inst-1"}};
                    },
                    fails(resolve::BoundaryPassed{})},
        ResolveCase{"not_held_its_instance_ending_has_passed",
                    [](DirectiveRecord& d, ObservedWorld& w) {
                      d.directive.target_boundary = TargetBoundary{3, "tl", "inst-1", 0};
                      w.observed_instance.reset();
                      // The pair matches the target's instance, but the directive has no hold, and
                      // only a held one may outlive its instance.
                      w.ending_instances = {{"Main", "inst-1"}};
                    },
                    fails(resolve::BoundaryPassed{})},
        ResolveCase{"expired", [](DirectiveRecord& d, ObservedWorld&) { d.directive.expires_at_lw_ms = kNow; },
                    fails(resolve::Expired{})},
        ResolveCase{"held_does_not_expire",
                    [](DirectiveRecord& d, ObservedWorld&) {
                      d.directive.enact = EnactMode::at_boundary;
                      d.directive.boundary = HoldBoundary{HoldBoundaryKind::playlist_end, "Main", 600'000};
                      // An expiry far in the past is ignored, since a directive with a hold is
                      // limited by the hold's own 600,000 ms.
                      d.directive.expires_at_lw_ms = 0;
                    },
                    kItemB},
        ResolveCase{"at_boundary_without_hold_expires",
                    [](DirectiveRecord& d, ObservedWorld&) {
                      // It takes the hold boundary to suspend the expiry; at_boundary alone does
                      // not.
                      d.directive.enact = EnactMode::at_boundary;
                      d.directive.expires_at_lw_ms = kNow - 1;
                    },
                    fails(resolve::Expired{})},
        ResolveCase{"hold_without_playlist_names",
                    [](DirectiveRecord& d, ObservedWorld& w) {
                      d.directive.boundary = HoldBoundary{HoldBoundaryKind::playlist_end, "Main", 600'000};
                      // Without the list of names nobody can say that "Main" is unknown, so the
                      // result is FppNotObserved and not a rejection.
                      w.fppd_playlist_names.reset();
                    },
                    fails(resolve::FppNotObserved{})},
        ResolveCase{"hold_playlist_unknown",
                    [](DirectiveRecord& d, ObservedWorld&) {
                      // Names are compared with their case, so "main" is not "Main".
                      d.directive.boundary = HoldBoundary{HoldBoundaryKind::playlist_end, "main", 600'000};
                    },
                    fails(resolve::Rejected{"boundary_playlist_unknown"})},
        ResolveCase{"pool_not_observed", [](DirectiveRecord&, ObservedWorld& w) { w.pool_observed = false; },
                    fails(resolve::Waiting{"pool_not_observed"})},
        ResolveCase{"no_pool_location",
                    [](DirectiveRecord& d, ObservedWorld&) { d.directive.sequence_ref.playlist_name = "Gone"; },
                    fails(resolve::Rejected{"no_pool_location"})},
        ResolveCase{"empty_pool_playlist",
                    [](DirectiveRecord& d, ObservedWorld&) { d.directive.sequence_ref.playlist_name = "Other"; },
                    fails(resolve::Rejected{"sequence_ref_stale"})},
        ResolveCase{"item_id_name_disagree",
                    [](DirectiveRecord& d, ObservedWorld&) { d.directive.source_item_id = "item-a"; },
                    fails(resolve::Rejected{"item_id_name_disagree"})},
        ResolveCase{"found_by_name", [](DirectiveRecord& d, ObservedWorld&) { d.directive.source_item_id = "zzz"; },
                    kItemB},
        ResolveCase{"ambiguous_by_name",
                    [](DirectiveRecord& d, ObservedWorld& w) {
                      d.directive.source_item_id = "zzz";
                      // Item-a now carries B.fseq too. As "zzz" matches no id, the name has to
                      // decide and finds two items.
                      w.pool[1].items[0].sequence_name = "B.fseq";
                    },
                    fails(resolve::Rejected{"ambiguous_pool_item"})},
        ResolveCase{"name_not_found",
                    [](DirectiveRecord& d, ObservedWorld&) {
                      d.directive.source_item_id = "zzz";
                      d.directive.expected_sequence_name = "Z.fseq";
                    },
                    fails(resolve::Rejected{"sequence_ref_stale"})},
        ResolveCase{"not_a_sequence",
                    [](DirectiveRecord& d, ObservedWorld&) {
                      // The id and the name agree, so the item is found and only its type rules it
                      // out. That is TargetUnusable, as opposed to a reference that is wrong.
                      d.directive.source_item_id = "item-c";
                      d.directive.expected_sequence_name = "C.fseq";
                    },
                    fails(resolve::TargetUnusable{"target_not_a_sequence"})},
        ResolveCase{"no_media",
                    [](DirectiveRecord& d, ObservedWorld&) {
                      d.directive.source_item_id = "item-d";
                      d.directive.expected_sequence_name = "D.fseq";
                    },
                    fails(resolve::TargetUnusable{"target_has_no_media"})},
        ResolveCase{"media_not_in_catalog", [](DirectiveRecord&, ObservedWorld& w) { w.catalog.clear(); },
                    fails(resolve::Rejected{"media_not_in_catalog"})},
        ResolveCase{"media_id_mismatch", [](DirectiveRecord& d, ObservedWorld&) { d.directive.media_id = "media-a"; },
                    fails(resolve::Rejected{"media_id_mismatch"})},
        ResolveCase{"status_exactly_max_age",
                    [](DirectiveRecord&, ObservedWorld& w) { w.fppd_observed_at_lw_ms = kNow - 10'000; }, kItemB},
        ResolveCase{"status_too_old",
                    [](DirectiveRecord&, ObservedWorld& w) { w.fppd_observed_at_lw_ms = kNow - 10'001; },
                    fails(resolve::FppNotObserved{})},
        ResolveCase{"status_never_read",
                    [](DirectiveRecord&, ObservedWorld& w) { w.fppd_observed_at_lw_ms.reset(); },
                    fails(resolve::FppNotObserved{})}),
    [](const auto& info) { return std::string(info.param.name); });

// X.fseq is not in the pool, so by default the current item cannot be mistaken for the directive's
// own sequence.
FppNowPlaying playing(std::uint64_t seconds_remaining, std::string sequence = "X.fseq", std::string playlist = "Pool") {
  return FppNowPlaying{"playing", std::move(sequence), std::move(playlist), 1, 5, seconds_remaining};
}

// Leaves the last two members of the transition empty. The enacted transition carries an identity,
// so its test reads the members one by one instead.
PlannedAction to(const char* id, DirectiveState state, std::optional<std::string> detail = std::nullopt) {
  return PlannedTransition{id, state, std::move(detail), std::nullopt, std::nullopt};
}
PlannedAction insert(const char* id, InsertMode mode) { return PlannedInsert{id, mode}; }

TEST(Planner, AfterCurrentWaitsForTheLastEightSecondsOfAPlayingItem) {
  const DirectiveRecord d = planner_record("d", DirectiveState::resident, EnactMode::after_current);
  const ObservedWorld w = planner_world();
  // Nine seconds left is still too early and eight is the first value that inserts. Until then the
  // resident directive produces no action at all.
  EXPECT_TRUE(plan_directive_actions({d}, w, playing(9), {}).empty());
  EXPECT_EQ(plan_directive_actions({d}, w, playing(8), {}),
            (std::vector<PlannedAction>{insert("d", InsertMode::after_current)}));
  FppNowPlaying paused = playing(3);
  // Three seconds left is inside the window, so the status alone holds the insert back.
  paused.status_name = "paused";
  EXPECT_TRUE(plan_directive_actions({d}, w, paused, {}).empty());
  EXPECT_TRUE(plan_directive_actions({d}, w, FppNowPlaying{}, {}).empty());
}

TEST(Planner, AcceptedBecomesResidentAndIsInsertedInTheSameTickOnlyTheOlderOne) {
  const ObservedWorld w = planner_world();
  // The ids sort the other way round from the acceptance times, so choosing by id would pick the
  // wrong directive.
  DirectiveRecord older = planner_record("b-old", DirectiveState::accepted, EnactMode::immediate, kNow - 200);
  DirectiveRecord younger = planner_record("a-young", DirectiveState::resident, EnactMode::immediate, kNow - 100);
  // One insert per tick: the older record moves from accepted to resident and is inserted at once,
  // while the younger gets no action although it was already resident.
  EXPECT_EQ(plan_directive_actions({older, younger}, w, playing(30), {}),
            (std::vector<PlannedAction>{to("b-old", DirectiveState::resident), insert("b-old", InsertMode::immediate)}));
  // One millisecond too early for the older directive. It still becomes resident, but it does not
  // use up the tick's insert, which goes to the younger one.
  older.directive.not_before_lw_ms = kNow + 1;
  EXPECT_EQ(plan_directive_actions({older, younger}, w, playing(30), {}),
            (std::vector<PlannedAction>{to("b-old", DirectiveState::resident),
                                        insert("a-young", InsertMode::immediate)}));
}

TEST(Planner, HeldDirectiveIsInsertedImmediatelyOnlyWhenItsPlaylistEnded) {
  const ObservedWorld w = planner_world();
  DirectiveRecord held = planner_record("h", DirectiveState::held, EnactMode::at_boundary);
  held.directive.boundary = HoldBoundary{HoldBoundaryKind::playlist_end, "Main", 600'000};
  // A held directive that resolves becomes resident without any playlist having ended; the insert
  // waits for that end.
  EXPECT_EQ(plan_directive_actions({held}, w, playing(1), {}),
            (std::vector<PlannedAction>{to("h", DirectiveState::resident)}));
  held.state = DirectiveState::resident;
  EXPECT_TRUE(plan_directive_actions({held}, w, playing(1), {"Other"}).empty());
  // At the boundary there is no song left to wait for, so the insert mode is immediate although
  // the directive says at_boundary.
  EXPECT_EQ(plan_directive_actions({held}, w, playing(1), {"Main"}),
            (std::vector<PlannedAction>{insert("h", InsertMode::immediate)}));
  // Accepted exactly 600,000 ms ago, the full length of the hold. The time limit is checked before
  // the boundary, so the directive fails even though "Main" ends in this very tick.
  held.accepted_at_lw_ms = kNow - 600'000;
  EXPECT_EQ(plan_directive_actions({held}, w, playing(1), {"Main"}),
            (std::vector<PlannedAction>{to("h", DirectiveState::failed, "boundary_never_reached")}));
  // Enacted at a boundary without a hold: resident, never inserted.
  DirectiveRecord loose = planner_record("l", DirectiveState::resident, EnactMode::at_boundary);
  EXPECT_TRUE(plan_directive_actions({loose}, w, playing(1), {"Main", "Pool"}).empty());
}

TEST(Planner, FailuresBecomeTransitionsAndWaitingKeepsTheState) {
  ObservedWorld w = planner_world();
  DirectiveRecord expired = planner_record("e", DirectiveState::resident);
  // The expiry is inclusive: a directive whose time equals now has expired.
  expired.directive.expires_at_lw_ms = kNow;
  DirectiveRecord rejected = planner_record("r");
  rejected.directive.media_id = "nope";
  DirectiveRecord cancelled = planner_record("c", DirectiveState::held);
  cancelled.cancel_requested = true;
  // The actions follow the order of the records. An expired directive ends as superseded, a
  // rejected one as failed with the reason as its detail.
  EXPECT_EQ(plan_directive_actions({expired, rejected, cancelled}, w, playing(30), {}),
            (std::vector<PlannedAction>{to("e", DirectiveState::superseded, "expired"),
                                        to("r", DirectiveState::failed, "media_id_mismatch"),
                                        to("c", DirectiveState::cancelled)}));
  w.fppd_observed_at_lw_ms = kNow - 10'001;
  DirectiveRecord waiting = planner_record("w", DirectiveState::resident);
  // The state stays resident and only the detail is new, which tells why nothing happens.
  EXPECT_EQ(plan_directive_actions({waiting}, w, FppNowPlaying{}, {}),
            (std::vector<PlannedAction>{to("w", DirectiveState::resident, "fpp_not_observed")}));
  // A resident directive that resolves again loses its waiting detail.
  waiting.detail = "fpp_not_observed";
  w.fppd_observed_at_lw_ms = kNow;
  // The transition to the state it already has is there to clear the detail. A resident record
  // without a detail gets no such action.
  EXPECT_EQ(plan_directive_actions({waiting}, w, playing(30), {}),
            (std::vector<PlannedAction>{to("w", DirectiveState::resident), insert("w", InsertMode::immediate)}));
}

TEST(Planner, InsertedIsEnactedWhenItsSequencePlaysInItsPlaylist) {
  ObservedWorld w = planner_world();
  DirectiveRecord d = planner_record("d", DirectiveState::inserted);
  // B.fseq was already playing at the insert, so seeing it now does not prove that the inserted
  // copy has started.
  d.observed_sequence_at_insert = "B.fseq";
  EXPECT_TRUE(plan_directive_actions({d}, w, playing(10, "B.fseq"), {}).empty()) << "cannot tell the copies apart";
  d.observed_sequence_at_insert.reset();
  d.cancel_requested = true;
  // The cancel was refused and the sequence then played, so the directive is enacted and its
  // detail records the lost cancel.
  d.cancel_refused = true;
  auto plan = plan_directive_actions({d}, w, playing(10, "B.fseq"), {});
  ASSERT_EQ(plan.size(), 1u);
  auto& enacted = std::get<PlannedTransition>(plan[0]);
  EXPECT_EQ(enacted.state, DirectiveState::enacted);
  EXPECT_EQ(enacted.detail, "cancel_lost_race");
  EXPECT_EQ(enacted.enacted_identity, (EnactedIdentity{"item-b", "B.fseq", "Pool", 4}));
  // The right sequence in the wrong playlist is no enactment. The deadline has not come either, so
  // the plan stays empty.
  EXPECT_TRUE(plan_directive_actions({d}, w, playing(10, "B.fseq", "Main"), {}).empty());
  // The deadline is the directive's expiry, 60 s after kNow, and reaching it is enough to fail.
  w.now_lw_ms = d.directive.expires_at_lw_ms;
  EXPECT_EQ(plan_directive_actions({d}, w, playing(10, "A.fseq"), {}),
            (std::vector<PlannedAction>{to("d", DirectiveState::failed, "no_enactment_by_deadline")}));
}

}  // namespace
}  // namespace lw::fpp
