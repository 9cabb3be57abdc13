#include <fstream>
#include <limits>
#include <sstream>

#include <gtest/gtest.h>

#include "lw/fpp/directive.hpp"
#include "lw/log/capture.hpp"
#include "lw/test_support/temp_dir.hpp"

namespace lw::fpp {
namespace {

namespace fs = std::filesystem;

PlayDirective store_directive(std::string id, EnactMode enact = EnactMode::after_current) {
  PlayDirective d;
  d.directive_id = std::move(id);
  d.media_id = "m1";
  d.source_item_id = "item-1";
  d.expected_sequence_name = "Song.fseq";
  d.sequence_ref = SequenceRef{"Pool", 3, 1};
  d.enact = enact;
  d.expires_at_lw_ms = 900'000;
  d.reason = DirectiveReason::vote_winner;
  d.origin_ref = "vote-1";
  if (enact == EnactMode::at_boundary) d.boundary = HoldBoundary{HoldBoundaryKind::playlist_end, "Main", 60'000};
  return d;
}

std::string store_file_text(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

class DirectiveStoreTest : public ::testing::Test {
 protected:
  lw::test_support::TempDir dir;
  fs::path path() const { return dir.path() / "state" / "directives.json"; }
  DirectiveStore fresh() { return load_directive_store(path(), 1000); }
  // Makes every later save fail: the state folder becomes a plain file.
  void block_saves() {
    fs::remove_all(dir.path() / "state");
    std::ofstream(dir.path() / "state") << "x";
  }
  void unblock_saves() { fs::remove(dir.path() / "state"); }
  DirectiveStore reread() { return load_directive_store(path(), 2000); }
};

TEST_F(DirectiveStoreTest, MissingFileIsEmptySilentlyAndFirstAcceptWritesAllThreeMaps) {
  log::ScopedCapture capture;
  DirectiveStore store = fresh();
  EXPECT_TRUE(store.content.directives.empty());
  EXPECT_TRUE(capture.records().empty());
  EXPECT_FALSE(fs::exists(path()));
  auto r = accept_directive(store, store_directive("d1"), 42);
  ASSERT_TRUE(r.has_value()) << r.error().text();
  EXPECT_EQ(r->state, DirectiveState::accepted);
  EXPECT_EQ(r->accepted_at_lw_ms, 42);
  const std::string text = store_file_text(path());
  EXPECT_EQ(text.rfind("{\"directives\":{\"d1\":", 0), 0u) << text;
  EXPECT_NE(text.find(",\"acks\":{},\"ack_times\":{}}"), std::string::npos) << text;
  EXPECT_EQ(reread().content, store.content);
  EXPECT_FALSE(fs::exists(dir.path() / "state" / "directives.tmp"));
}

TEST_F(DirectiveStoreTest, UnreadableFileIsLoggedAndMovedAsideBeforeTheFirstSave) {
  fs::create_directories(path().parent_path());
  std::ofstream(path()) << "{";
  log::ScopedCapture capture;
  DirectiveStore store = load_directive_store(path(), 777);
  EXPECT_TRUE(store.content.directives.empty());
  auto lines = capture.with_message("directives.json is unreadable; starting with an empty store");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].level, log::Level::warn);
  EXPECT_EQ(lines[0].target, "lw_fpp_control::shell");
  const fs::path aside = dir.path() / "state" / "directives.json.corrupt-777";
  EXPECT_EQ(lines[0].field("moved_to"), aside.string());
  EXPECT_EQ(store_file_text(aside), "{");
  ASSERT_TRUE(accept_directive(store, store_directive("d1"), 1).has_value());
  EXPECT_EQ(store_file_text(aside), "{");
  EXPECT_EQ(reread().content.directives.size(), 1u);
}

struct AcceptCase {
  const char* name;
  EnactMode enact;
  DirectiveState state;
};

class AcceptStateTest : public DirectiveStoreTest, public ::testing::WithParamInterface<AcceptCase> {};

TEST_P(AcceptStateTest, EnactModeDecidesTheFirstState) {
  DirectiveStore store = fresh();
  auto r = accept_directive(store, store_directive("d", GetParam().enact), -5);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->state, GetParam().state);
  EXPECT_EQ(r->accepted_at_lw_ms, -5);
  EXPECT_FALSE(r->cancel_refused || r->cancel_requested || r->detail || r->enacted_identity);
  EXPECT_EQ(reread().find("d"), *r);
}

INSTANTIATE_TEST_SUITE_P(Modes, AcceptStateTest,
                         ::testing::Values(AcceptCase{"after_current", EnactMode::after_current, DirectiveState::accepted},
                                           AcceptCase{"immediate", EnactMode::immediate, DirectiveState::accepted},
                                           AcceptCase{"at_boundary", EnactMode::at_boundary, DirectiveState::held}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(DirectiveStoreTest, KnownIdChangesNothingAndWritesNothingWhateverItsState) {
  DirectiveStore store = fresh();
  ASSERT_TRUE(accept_directive(store, store_directive("d1"), 1).has_value());
  ASSERT_TRUE(set_directive_state(store, "d1", DirectiveState::cancelled, "gone").has_value());
  const auto before = fs::last_write_time(path());
  const std::string text = store_file_text(path());
  PlayDirective other = store_directive("d1", EnactMode::immediate);
  other.media_id = "different";
  auto r = accept_directive(store, other, 99);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind, StoreErrorKind::already_known);
  EXPECT_EQ(store.find("d1")->directive.media_id, "m1");
  EXPECT_EQ(store_file_text(path()), text);
  EXPECT_EQ(fs::last_write_time(path()), before);
}

TEST_F(DirectiveStoreTest, FailedAcceptanceSaveDropsTheDirectiveSoARedeliveryIsAcceptedAfresh) {
  DirectiveStore store = fresh();
  block_saves();
  auto r = accept_directive(store, store_directive("d1"), 1);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind, StoreErrorKind::save_failed);
  EXPECT_TRUE(r.error().error);
  EXPECT_FALSE(store.find("d1").has_value());
  unblock_saves();
  auto again = accept_directive(store, store_directive("d1"), 2);
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(again->accepted_at_lw_ms, 2);
}

TEST_F(DirectiveStoreTest, SetStateWritesOnlyRealChangesAndKeepsAnEarlierIdentity) {
  DirectiveStore store = fresh();
  ASSERT_TRUE(accept_directive(store, store_directive("d1"), 1).has_value());
  EXPECT_EQ(set_directive_state(store, "nope", DirectiveState::resident, std::nullopt).error().kind,
            StoreErrorKind::unknown_directive);
  const EnactedIdentity identity{"item-1", "Song.fseq", "Pool", 3};
  ASSERT_TRUE(set_directive_state(store, "d1", DirectiveState::inserted, "x", identity).has_value());
  // Same state, same detail, no identity: nothing to write, so even a blocked
  // folder does not fail it.
  block_saves();
  auto same = set_directive_state(store, "d1", DirectiveState::inserted, "x");
  ASSERT_TRUE(same.has_value());
  EXPECT_EQ(same->enacted_identity, identity);
  // Same state, detail removed: a write (which fails here, keeping memory).
  auto removed = set_directive_state(store, "d1", DirectiveState::inserted, std::nullopt);
  ASSERT_FALSE(removed.has_value());
  EXPECT_EQ(removed.error().kind, StoreErrorKind::save_failed);
  EXPECT_FALSE(store.find("d1")->detail.has_value());
  unblock_saves();
  auto enacted = set_directive_state(store, "d1", DirectiveState::enacted, std::nullopt);
  ASSERT_TRUE(enacted.has_value());
  EXPECT_EQ(enacted->enacted_identity, identity);
  EXPECT_EQ(reread().find("d1"), *enacted);
}

TEST_F(DirectiveStoreTest, InsertObservationIsSetAlwaysAndClearedOnlyWhenHeld) {
  DirectiveStore store = fresh();
  ASSERT_TRUE(accept_directive(store, store_directive("d1"), 1).has_value());
  EXPECT_FALSE(set_insert_observation(store, "unknown", "A.fseq"));
  EXPECT_FALSE(clear_insert_observation(store, "d1"));
  block_saves();
  EXPECT_FALSE(clear_insert_observation(store, "d1")) << "nothing held: no write";
  EXPECT_TRUE(set_insert_observation(store, "d1", "A.fseq")) << "always writes";
  unblock_saves();
  EXPECT_FALSE(set_insert_observation(store, "d1", "A.fseq"));
  EXPECT_EQ(reread().find("d1")->observed_sequence_at_insert, "A.fseq");
  EXPECT_FALSE(clear_insert_observation(store, "d1"));
  EXPECT_FALSE(reread().find("d1")->observed_sequence_at_insert.has_value());
}

TEST_F(DirectiveStoreTest, ReleaseTurnsAHoldIntoAnAcceptedDirectiveAndAFailedSaveRestoresIt) {
  DirectiveStore store = fresh();
  ASSERT_TRUE(accept_directive(store, store_directive("h", EnactMode::at_boundary), 1).has_value());
  EXPECT_EQ(release_held_directive(store, "nope", EnactMode::immediate).error().kind,
            StoreErrorKind::unknown_directive);
  const DirectiveRecord held = *store.find("h");
  block_saves();
  auto failed = release_held_directive(store, "h", EnactMode::immediate);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().kind, StoreErrorKind::save_failed);
  EXPECT_EQ(store.find("h"), held);
  unblock_saves();
  auto released = release_held_directive(store, "h", EnactMode::immediate);
  ASSERT_TRUE(released.has_value());
  EXPECT_EQ(released->state, DirectiveState::accepted);
  EXPECT_EQ(released->directive.enact, EnactMode::immediate);
  EXPECT_FALSE(released->directive.boundary.has_value());
  EXPECT_EQ(reread().find("h"), *released);
}

TEST_F(DirectiveStoreTest, RepeatedCommandGetsItsFirstAnswerWithoutWriting) {
  DirectiveStore store = fresh();
  CommandAck first{CommandAction::cancel, AckResult::applied, "d1", DirectiveState::cancelled, std::nullopt, std::nullopt};
  CommandAck second{CommandAction::cancel, AckResult::no_op, "d1", std::nullopt, std::nullopt, "later"};
  ASSERT_EQ(record_command_ack(store, "c1", first, 10), first);
  block_saves();
  EXPECT_EQ(record_command_ack(store, "c1", second, 20), first);
  EXPECT_EQ(store.content.ack_times.at("c1"), 10);
  auto failed = record_command_ack(store, "c2", second, 30);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(store.content.acks.at("c2"), second);
  EXPECT_EQ(store.content.ack_times.at("c2"), 30);
  unblock_saves();
  EXPECT_FALSE(save_directive_store(store));
  EXPECT_EQ(reread().content, store.content);
}

TEST_F(DirectiveStoreTest, PruneRemovesOldTerminalDirectivesAndOldOrUntimedAnswers) {
  constexpr std::uint64_t kRetention = 21'600'000;
  const std::int64_t now = 100'000'000;
  DirectiveStore store = fresh();
  ASSERT_TRUE(accept_directive(store, store_directive("old-done"), now - std::int64_t(kRetention)).has_value());
  ASSERT_TRUE(accept_directive(store, store_directive("young-done"), now - std::int64_t(kRetention) + 1).has_value());
  ASSERT_TRUE(accept_directive(store, store_directive("ancient-live"), -1'000'000'000).has_value());
  ASSERT_TRUE(set_directive_state(store, "old-done", DirectiveState::failed, std::nullopt).has_value());
  ASSERT_TRUE(set_directive_state(store, "young-done", DirectiveState::enacted, std::nullopt).has_value());
  const CommandAck ack{CommandAction::clear_directives, AckResult::applied, std::nullopt, std::nullopt,
                       std::vector<std::string>{}, std::nullopt};
  store.content.acks["untimed"] = ack;
  store.content.acks["old"] = ack;
  store.content.ack_times["old"] = now - std::int64_t(kRetention);
  store.content.acks["young"] = ack;
  store.content.ack_times["young"] = now - 1;
  store.content.ack_times["orphan"] = now;
  auto removed = prune_directive_store(store, now, kRetention);
  ASSERT_TRUE(removed.has_value());
  EXPECT_EQ(*removed, 3u);
  EXPECT_FALSE(store.find("old-done"));
  EXPECT_TRUE(store.find("young-done"));
  EXPECT_TRUE(store.find("ancient-live"));
  EXPECT_EQ(store.content.acks.size(), 1u);
  EXPECT_TRUE(store.content.acks.contains("young"));
  EXPECT_EQ(store.content.ack_times.size(), 1u);
  EXPECT_EQ(reread().content, store.content);
}

TEST_F(DirectiveStoreTest, PruneMeasuresAgesAcrossTheWholeStampRange) {
  // Stamps are signed 64-bit counts from outside; the age between the two
  // ends needs 65 bits. A retention past the signed range keeps everything.
  constexpr std::int64_t kLatest = std::numeric_limits<std::int64_t>::max();
  constexpr std::int64_t kEarliest = std::numeric_limits<std::int64_t>::min();
  DirectiveStore store = fresh();
  ASSERT_TRUE(accept_directive(store, store_directive("earliest"), kEarliest).has_value());
  ASSERT_TRUE(accept_directive(store, store_directive("latest"), kLatest).has_value());
  ASSERT_TRUE(set_directive_state(store, "earliest", DirectiveState::enacted, std::nullopt).has_value());
  ASSERT_TRUE(set_directive_state(store, "latest", DirectiveState::enacted, std::nullopt).has_value());
  auto kept = prune_directive_store(store, kLatest, std::uint64_t(kLatest) + 1);
  ASSERT_TRUE(kept.has_value());
  EXPECT_EQ(*kept, 0u);
  auto removed = prune_directive_store(store, kLatest, std::uint64_t(kLatest));
  ASSERT_TRUE(removed.has_value());
  EXPECT_EQ(*removed, 1u);
  EXPECT_FALSE(store.find("earliest"));
  EXPECT_TRUE(store.find("latest"));
}

TEST_F(DirectiveStoreTest, PruneOfOnlyOrphanTimesDoesNotWrite) {
  DirectiveStore store = fresh();
  store.content.ack_times["orphan"] = 1;
  block_saves();
  auto removed = prune_directive_store(store, 5, 1);
  ASSERT_TRUE(removed.has_value());
  EXPECT_EQ(*removed, 0u);
  EXPECT_TRUE(store.content.ack_times.empty());
}

TEST_F(DirectiveStoreTest, FailedRenameLeavesTheOldFileUnchanged) {
  DirectiveStore store = fresh();
  ASSERT_TRUE(accept_directive(store, store_directive("d1"), 1).has_value());
  const std::string text = store_file_text(path());
  // A folder holding a file where the temporary file must go: the write fails.
  fs::create_directories(dir.path() / "state" / "directives.tmp" / "x");
  auto r = accept_directive(store, store_directive("d2"), 2);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(store_file_text(path()), text);
  EXPECT_FALSE(store.find("d2"));
}

}  // namespace
}  // namespace lw::fpp
