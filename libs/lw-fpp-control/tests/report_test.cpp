/*
 * Checks how a player report is put together from separate observations, when a change yields a
 * new report, and the exact JSON it is written as. ReportState keeps what it is told, but its
 * calls return nothing until apply_multisync has made the first report. From then on a call
 * returns the full report if its content changed and nothing otherwise. Each test builds its own
 * state, and the order of calls within a test is part of what it checks.
 */
#include "lw/fpp/report.hpp"

#include <gtest/gtest.h>

#include "lw/fpp/multisync.hpp"

namespace lw::fpp {
namespace {

MultiSyncObservation seen(MultiSyncState state, std::optional<std::string> version = {}) {
  return MultiSyncObservation{std::move(version), {}, state};
}

// Keeps the order of the checks, so comparing the result also tests how they are sorted.
std::vector<std::string> keys(const PlayerReport& r) {
  std::vector<std::string> out;
  for (const auto& c : r.checks) out.push_back(c.key);
  return out;
}

// The four early calls return nothing, yet their values must all turn up in the first report.
TEST(ReportState, RecordsBeforeTheFirstReportAndCarriesItIn) {
  ReportState s("2.2.0");
  EXPECT_FALSE(s.set_platform(PlatformInfo{"Pi", {}, {}, {}}).has_value());
  EXPECT_FALSE(s.upsert_check(PlayerCheck{"host.load", "on", {}, {}}).has_value());
  EXPECT_FALSE(s.set_plugin_commit("abc").has_value());
  EXPECT_FALSE(s.set_info_version("9.1").has_value());
  auto first = s.apply_multisync(seen(MultiSyncState::on));
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->player_version, "9.1");
  EXPECT_EQ(first->platform->name, "Pi");
  EXPECT_EQ(first->plugin->commit, "abc");
  EXPECT_EQ(keys(*first), (std::vector<std::string>{"fpp.multisync", "host.load"}));
  EXPECT_EQ(first->checks[0].state, "on");
}

// The multisync check stays in front and the others follow by key, whatever order they came in.
// Repeating an identical check returns nothing, while a change in its detail alone, 4 cores to 8,
// is enough for a new report.
TEST(ReportState, KeptChecksSortedByKeyAndOnlyChangesPublish) {
  ReportState s("2.2.0");
  s.apply_multisync(seen(MultiSyncState::on));
  ASSERT_TRUE(s.upsert_check(PlayerCheck{"host.load", "on", {{"cores", "4"}}, {}}).has_value());
  auto both = s.upsert_check(PlayerCheck{"fpp.audio", "on", {}, {}});
  ASSERT_TRUE(both.has_value());
  EXPECT_EQ(keys(*both), (std::vector<std::string>{"fpp.multisync", "fpp.audio", "host.load"}));
  EXPECT_FALSE(s.upsert_check(PlayerCheck{"host.load", "on", {{"cores", "4"}}, {}}).has_value());
  auto changed = s.upsert_check(PlayerCheck{"host.load", "on", {{"cores", "8"}}, {}});
  ASSERT_TRUE(changed.has_value());
  EXPECT_EQ(changed->checks[2].detail.at("cores"), "8");
  s.upsert_check(PlayerCheck{"fpp", "on", {}, {}});
  EXPECT_EQ(s.kept_checks().front().key, "fpp");  // a prefix sorts first
}

// Two unknown readings after "on" are held back and the third is published, so a short gap in the
// readings doesn't change the report. The fourth returns nothing because the state is already
// unknown.
TEST(ReportState, UnknownNeedsThreeInARowAfterAKnownState) {
  ReportState s("2.2.0");
  EXPECT_TRUE(s.apply_multisync(seen(MultiSyncState::on)).has_value());
  EXPECT_FALSE(s.apply_multisync(seen(MultiSyncState::unknown)).has_value());
  EXPECT_FALSE(s.apply_multisync(seen(MultiSyncState::unknown)).has_value());
  auto third = s.apply_multisync(seen(MultiSyncState::unknown));
  ASSERT_TRUE(third.has_value());
  EXPECT_EQ(third->checks[0].state, "unknown");
  EXPECT_FALSE(s.apply_multisync(seen(MultiSyncState::unknown)).has_value());  // unchanged

  ReportState t("2.2.0");
  t.apply_multisync(seen(MultiSyncState::on));
  t.apply_multisync(seen(MultiSyncState::unknown));
  t.apply_multisync(seen(MultiSyncState::unknown));
  // "on" is still the published state, so nothing is returned, but the run of two unknowns is
  // broken. The next unknown is therefore the first of a new run, not the third.
  EXPECT_FALSE(t.apply_multisync(seen(MultiSyncState::on)).has_value());  // the count restarts
  EXPECT_FALSE(t.apply_multisync(seen(MultiSyncState::unknown)).has_value());
}

// With no known state to hold on to, there is nothing to wait for.
TEST(ReportState, FirstUnknownIsPublishedAtOnce) {
  ReportState s("2.2.0");
  auto r = s.apply_multisync(seen(MultiSyncState::unknown));
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->checks[0].state, "unknown");
}

// An empty status version counts as missing, so the info version 9.1 is used until the status
// gives 9.2; after that a new info version changes nothing. The connector version is cut from 70
// characters to 64.
TEST(ReportState, StatusVersionWinsOverInfoVersion) {
  ReportState s(std::string(70, 'c'));
  s.set_info_version("9.1");
  auto r = s.apply_multisync(seen(MultiSyncState::on, ""));
  EXPECT_EQ(r->player_version, "9.1");
  EXPECT_EQ(r->connector_version, std::string(64, 'c'));
  EXPECT_EQ(s.apply_multisync(seen(MultiSyncState::on, "9.2"))->player_version, "9.2");
  EXPECT_FALSE(s.set_info_version("9.3").has_value());
}

// The text is compared whole, so the member order is fixed. Absent parts are left out instead of
// being written as null or empty, as with the detail of check "a".
TEST(PlayerReportJson, MembersInOrderAndOmissions) {
  ReportState s("2.2.0");
  auto r = s.apply_multisync(MultiSyncObservation{"9.5.3", {{"setting", "1"}}, MultiSyncState::off});
  EXPECT_EQ(to_json(*r),
            R"({"v":1,"player":"fpp","player_version":"9.5.3","connector_version":"2.2.0",)"
            R"("checks":[{"key":"fpp.multisync","state":"off","detail":{"setting":"1"}}]})");
  s.set_platform(PlatformInfo{"Pi", std::nullopt, "Bookworm", {}});
  s.upsert_check(PlayerCheck{"a", "on", {}, {}});
  s.set_plugin_commit("c0");
  EXPECT_EQ(to_json(*s.report()),
            R"({"v":1,"player":"fpp","player_version":"9.5.3","connector_version":"2.2.0",)"
            R"("platform":{"name":"Pi","os":"Bookworm"},"plugin":{"commit":"c0"},)"
            R"("checks":[{"key":"fpp.multisync","state":"off","detail":{"setting":"1"}},{"key":"a","state":"on"}]})");
}

// format_signed rounds halves away from zero and gives zero a plus, so -0.4 is "+0".
// format_no_decimals rounds halves to the even neighbour, 2.5 to 2 and 3.5 to 4, and drops the
// minus of a zero. truncate_chars counts characters, not bytes: in UTF-8 the two it keeps of
// "héllo" take three bytes.
TEST(DetailText, Rounding) {
  EXPECT_EQ(format_signed(12.5), "+13");
  EXPECT_EQ(format_signed(-0.4), "+0");
  EXPECT_EQ(format_signed(-2.5), "-3");
  EXPECT_EQ(format_no_decimals(2.5), "2");
  EXPECT_EQ(format_no_decimals(3.5), "4");
  EXPECT_EQ(format_no_decimals(-0.2), "0");
  EXPECT_EQ(truncate_chars("héllo", 2), "hé");
  EXPECT_EQ(truncate_chars("ab", 5), "ab");
}

}  // namespace
}  // namespace lw::fpp
