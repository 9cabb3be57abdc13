/*
 * Checks how the pending-insert mirror document is parsed and fetched. Small builders produce a
 * complete document with single members swapped, and the parametrized test runs each text through
 * parse_pending_insert_mirror. There are three grades of outcome: refused, which gives nothing;
 * readable but not understood, which leaves the confidence unresolved; and understood. The last
 * test fetches the document from a fake fppd, where a 404, a 503 or a broken body gives nothing.
 */
#include <gtest/gtest.h>

#include "fpp_test_support.hpp"
#include "lw/fakes/fppd.hpp"
#include "lw/fpp/mirror.hpp"

namespace lw::fpp {
namespace {

// KeepsTheFieldsAsRead spells these values out again as an Announcement, so the two must change
// together.
constexpr std::string_view kMirrorAnnounce =
    R"({"playlist":"Pool","position":3,"end_position":3,"immediate":false,"announced_at_ms":50,"seq":7})";

// A full understood document; each argument stands in for one member.
std::string mirror_doc(std::string_view version = "1", std::string_view state = R"("pending")",
                       std::string_view confidence = R"("exact")", std::string_view pending = kMirrorAnnounce,
                       std::string_view tail = "") {
  // The arguments go in as raw JSON: strings bring their own quotes, and one argument can carry
  // extra members, as state_twice does with a second "state" key.
  std::string out = "{\"mirror_version\":";
  out += version;
  out += ",\"mirror_epoch_ms\":1700,\"uptime_ms\":-4,\"announcement_seq\":7,\"state\":";
  out += state;
  out += ",\"mirror_confidence\":";
  out += confidence;
  // An empty argument leaves the member out, while the text null writes it as null. Both forms are
  // used, and the parser takes both as no pending insert.
  if (!pending.empty()) {
    out += ",\"pending\":";
    out += pending;
  }
  // The tail follows the last member directly, so it has to begin with its own comma, as
  // resolution_tail does.
  out += tail;
  out += "}";
  return out;
}

// Makes the tail for mirror_doc. The announcement is raw JSON as well, so "null" gives a
// resolution without one, which the parser refuses.
std::string resolution_tail(std::string_view word, std::string_view announcement = kMirrorAnnounce) {
  return std::string(",\"last_resolution\":{\"resolution\":\"") + std::string(word) +
         "\",\"resolved_at_ms\":90,\"announcement\":" + std::string(announcement) + "}";
}

// The last three fields are compared only when readable is true, so refused cases leave them at
// their defaults.
struct MirrorCase {
  const char* name;
  std::string text;
  bool readable;
  bool understood = false;
  MirrorConfidence confidence = MirrorConfidence::Unresolved;
  MirrorState state = MirrorState::Pending;
};

class MirrorParseTest : public ::testing::TestWithParam<MirrorCase> {};

TEST_P(MirrorParseTest, ReadsTheDocumentStrictly) {
  const MirrorCase& c = GetParam();
  auto m = parse_pending_insert_mirror(c.text);
  ASSERT_EQ(m.has_value(), c.readable) << c.text;
  // Reached without a value only when the case expects a refusal, so there is nothing left to
  // compare.
  if (!m) return;
  EXPECT_EQ(m->understood, c.understood);
  EXPECT_EQ(m->confidence, c.confidence);
  EXPECT_EQ(m->state, c.state);
}

// Wrong kinds are refused: 3.0 or "1" for an integer, 0 for a bool. So are a missing uptime, a
// negative sequence number, a repeated key and text after the end, though trailing white space is
// fine. Unknown words are treated more mildly and letter case counts: an odd state or resolution
// makes the document not understood, while "EXACT" only makes the confidence Unresolved. Versions
// 0 and 1 are understood; version 2 is not, and its "exact" is then not taken over.
INSTANTIATE_TEST_SUITE_P(
    Documents, MirrorParseTest,
    ::testing::Values(
        MirrorCase{"understood", mirror_doc(), true, true, MirrorConfidence::Exact},
        MirrorCase{"version_zero", mirror_doc("0"), true, true, MirrorConfidence::Exact},
        MirrorCase{"version_two", mirror_doc("2"), true, false, MirrorConfidence::Unresolved},
        MirrorCase{"capital_state", mirror_doc("1", R"("Pending")"), true, false, MirrorConfidence::Unresolved,
                   MirrorState::Unknown},
        MirrorCase{"capital_confidence", mirror_doc("1", R"("pending")", R"("EXACT")"), true, true,
                   MirrorConfidence::Unresolved},
        MirrorCase{"awaiting_start", mirror_doc("1", R"("awaiting_start")"), true, true, MirrorConfidence::Exact,
                   MirrorState::AwaitingStart},
        MirrorCase{"unknown_resolution", mirror_doc("1", R"("empty")", R"("exact")", "null", resolution_tail("odd")),
                   true, false, MirrorConfidence::Unresolved, MirrorState::Empty},
        MirrorCase{"known_resolution", mirror_doc("1", R"("empty")", R"("exact")", "", resolution_tail("consumed")),
                   true, true, MirrorConfidence::Exact, MirrorState::Empty},
        MirrorCase{"resolution_announcement_null",
                   mirror_doc("1", R"("empty")", R"("exact")", "", resolution_tail("consumed", "null")), false},
        MirrorCase{"no_uptime", R"({"mirror_version":1,"mirror_epoch_ms":1,"announcement_seq":0,"state":"empty","mirror_confidence":"exact"})",
                   false},
        MirrorCase{"float_position", mirror_doc("1", R"("pending")", R"("exact")",
                                                R"({"playlist":"P","position":3.0,"end_position":3,"immediate":false,"announced_at_ms":1,"seq":1})"),
                   false},
        MirrorCase{"negative_seq", R"({"mirror_version":1,"mirror_epoch_ms":1,"uptime_ms":1,"announcement_seq":-1,"state":"empty","mirror_confidence":"exact"})",
                   false},
        MirrorCase{"extra_keys", mirror_doc("1", R"("pending")", R"("exact")", kMirrorAnnounce, R"(,"note":{"a":[1,2]})"),
                   true, true, MirrorConfidence::Exact},
        MirrorCase{"trailing_text", mirror_doc() + " x", false},
        MirrorCase{"trailing_space", mirror_doc() + " \n", true, true, MirrorConfidence::Exact},
        MirrorCase{"state_twice", mirror_doc("1", R"("pending","state":"pending")"), false},
        MirrorCase{"quoted_number", mirror_doc("\"1\""), false},
        MirrorCase{"immediate_not_bool",
                   mirror_doc("1", R"("pending")", R"("exact")",
                              R"({"playlist":"P","position":3,"end_position":3,"immediate":0,"announced_at_ms":1,"seq":1})"),
                   false},
        MirrorCase{"array", "[]", false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(MirrorParse, KeepsTheFieldsAsRead) {
  auto m = parse_pending_insert_mirror(mirror_doc("1", R"("announced")", R"("exact")", kMirrorAnnounce,
                                                  resolution_tail("immediate_played")));
  ASSERT_TRUE(m.has_value());
  const Announcement a{"Pool", 3, 3, false, 50, 7};
  EXPECT_EQ(m->pending, a);
  // Both members were built from the same announcement text, so the same value is expected inside
  // the resolution, with its time of 90 and its kind.
  EXPECT_EQ(m->last_resolution, (MirrorResolution{a, 90, ResolutionKind::ImmediatePlayed}));
  EXPECT_EQ(m->mirror_epoch_ms, 1700);
  // A negative uptime is kept as read, whereas a negative announcement_seq makes the whole
  // document unreadable.
  EXPECT_EQ(m->uptime_ms, -4);
  EXPECT_EQ(m->announcement_seq, 7u);
  EXPECT_EQ(m->state, MirrorState::Announced);
  auto null_pending = parse_pending_insert_mirror(mirror_doc("1", R"("empty")", R"("exact")", "null"));
  ASSERT_TRUE(null_pending.has_value());
  EXPECT_FALSE(null_pending->pending.has_value());
  // These names are capitalised, unlike the words in the document, so they cannot be fed back to
  // the parser: capital_state shows "Pending" read as Unknown.
  EXPECT_EQ(mirror_state_name(MirrorState::Pending), "Pending");
  EXPECT_EQ(mirror_confidence_name(MirrorConfidence::Exact), "Exact");
}

TEST(MirrorRead, FromTheFppdPluginApiOrNothing) {
  fakes::FakeFppd fppd{LW_FIXTURES_DIR "/fpp-9.5.3/api"};
  boost::asio::io_context io;
  auto client = build_fpp_client(fppd.base_url());
  // The plugin is not installed: fppd answers 404.
  EXPECT_FALSE(testing::run_real(io, read_pending_insert_mirror(client)).has_value());
  fppd.set("GET", std::string(kPendingInsertMirrorPath), fakes::Answer{.status = 200, .body = mirror_doc()});
  auto m = testing::run_real(io, read_pending_insert_mirror(client));
  ASSERT_TRUE(m.has_value());
  EXPECT_TRUE(m->understood);
  // The body is still a good one, so the status alone makes the read give nothing.
  fppd.set("GET", std::string(kPendingInsertMirrorPath), fakes::Answer{.status = 503, .body = mirror_doc()});
  EXPECT_FALSE(testing::run_real(io, read_pending_insert_mirror(client)).has_value());
  // The reverse case: a good status with a body that is not complete JSON.
  fppd.set("GET", std::string(kPendingInsertMirrorPath), fakes::Answer{.status = 200, .body = "{"});
  EXPECT_FALSE(testing::run_real(io, read_pending_insert_mirror(client)).has_value());
  // The path is written out here because the answers above are registered under the constant and
  // would follow any change to it.
  EXPECT_EQ(fppd.server().requests().back().path, "/api/plugin-apis/Lumenweft/pending-insert");
}

}  // namespace
}  // namespace lw::fpp
