/*
 * Checks which directive records count as live and in what order they are listed. Each test fills
 * a map keyed by directive id and compares what active_directives_by_age returns. Enacted,
 * cancelled, superseded and failed records are left out; the others come by acceptance time,
 * oldest first, with the map's key order deciding ties.
 */
#include "lw/fpp/directive.hpp"

#include <gtest/gtest.h>

namespace lw::fpp {
namespace {

// The sequence name and detail are fixed, so that CopiesAreIndependent can tell an edited copy
// from the stored record.
DirectiveRecord live_record(std::string id, DirectiveState state, std::int64_t accepted_at) {
  DirectiveRecord r;
  r.directive.directive_id = std::move(id);
  r.directive.expected_sequence_name = "Song.fseq";
  r.state = state;
  r.accepted_at_lw_ms = accepted_at;
  r.detail = "kept";
  return r;
}

std::vector<std::string> ids(const std::vector<DirectiveRecord>& records) {
  std::vector<std::string> out;
  for (const auto& r : records) out.push_back(r.directive.directive_id);
  return out;
}

TEST(LiveDirectives, EmptyOrAllTerminalListsNothing) {
  std::map<std::string, DirectiveRecord> store;
  EXPECT_TRUE(active_directives_by_age(store).empty());
  for (auto state : {DirectiveState::enacted, DirectiveState::cancelled, DirectiveState::superseded, DirectiveState::failed})
    store.emplace(std::string(wire_word(state)), live_record(std::string(wire_word(state)), state, 1));
  EXPECT_TRUE(active_directives_by_age(store).empty());
  LiveDirectiveWalk walk(store);
  EXPECT_FALSE(walk.next_live_directive().has_value());
  // Asked a second time to show that a finished walk stays finished.
  EXPECT_FALSE(walk.next_live_directive().has_value());
}

TEST(LiveDirectives, LiveStatesOldestFirstThenKeyOrder) {
  std::map<std::string, DirectiveRecord> store;
  // Four records share time 5, so the byte order of their ids decides: "B" comes before "a", and
  // "ab" falls between "a" and "b". "y" is the oldest but already enacted, so it is not listed.
  for (auto [id, state, at] : {std::tuple{"b", DirectiveState::inserted, 5}, std::tuple{"ab", DirectiveState::held, 5},
                               std::tuple{"a", DirectiveState::resident, 5}, std::tuple{"B", DirectiveState::accepted, 5},
                               std::tuple{"z", DirectiveState::accepted, 1}, std::tuple{"y", DirectiveState::enacted, 0}})
    store.emplace(id, live_record(id, state, at));
  EXPECT_EQ(ids(active_directives_by_age(store)), (std::vector<std::string>{"z", "B", "a", "ab", "b"}));
}

TEST(LiveDirectives, CopiesAreIndependent) {
  std::map<std::string, DirectiveRecord> store;
  store.emplace("d1", live_record("d1", DirectiveState::inserted, 1));
  auto listed = active_directives_by_age(store);
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0], store.at("d1"));
  listed[0].detail = "changed";
  listed[0].directive.expected_sequence_name = "Other.fseq";
  EXPECT_EQ(store.at("d1").detail, "kept");
  EXPECT_EQ(store.at("d1").directive.expected_sequence_name, "Song.fseq");
  // The list is worked out afresh on each call, so a change of state in the store shows at once.
  store.at("d1").state = DirectiveState::enacted;
  EXPECT_TRUE(active_directives_by_age(store).empty());
}

}  // namespace
}  // namespace lw::fpp
