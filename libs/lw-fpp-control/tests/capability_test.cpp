/*
 * Checks how the capability record of an FPP installation is put together. The first tests feed
 * build_capability_record and to_json directly with command lists, status keys and flags. The
 * later ones run the whole probe against a fake fppd that serves stored answers, and each test
 * replaces just the answers it is about. Those tests look at the record, at the requests the fake
 * counted and at the captured log line, because which endpoints are asked is part of the
 * behaviour.
 */
#include "lw/fpp/capability.hpp"

#include <gtest/gtest.h>

#include <string>

#include "fpp_test_support.hpp"
#include "lw/fakes/fppd.hpp"
#include "lw/log/capture.hpp"

namespace lw::fpp {
namespace {

using fakes::Answer;

FppCommandArg int_arg(std::string name, std::optional<std::int64_t> max = {}, std::string type = "int") {
  return FppCommandArg{std::move(name), std::move(type), std::nullopt, max};
}

// The tests change this list by position: element 0 is the After Current command, element 1 the
// Immediate one. Only the startItem of element 0 carries the maximum.
std::vector<FppCommand> insert_commands(std::optional<std::int64_t> max) {
  return {FppCommand{"Insert Playlist After Current", {}, {int_arg("name", {}, "string"), int_arg("startItem", max), int_arg("endItem")}},
          FppCommand{"Insert Playlist Immediate", {}, {int_arg("startItem"), int_arg("endItem")}}};
}

// max is what the command list declares for startItem, limit what the record must make of it.
struct LimitCase {
  const char* name;
  std::optional<std::int64_t> max;
  std::optional<std::int64_t> limit;
};
// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of the
// type. Failures then show the case's name instead of raw bytes.
void PrintTo(const LimitCase& c, std::ostream* os) { *os << c.name; }
class CapabilityIndexLimit : public ::testing::TestWithParam<LimitCase> {};

TEST_P(CapabilityIndexLimit, FromTheAfterCurrentStartItem) {
  CapabilityRecord r = build_capability_record({}, insert_commands(GetParam().max), std::nullopt, false, false, false);
  EXPECT_TRUE(r.insert_range_commands);
  EXPECT_EQ(r.insert_index_limit, GetParam().limit);
}

// A declared maximum of exactly 100 gives no limit, while its neighbours 99 and 101 are passed on
// as they are. Zero is a real limit; a negative or absent maximum is none. GoogleTest allows only
// letters, digits and underscores in these names, hence words instead of numbers.
INSTANTIATE_TEST_SUITE_P(Values, CapabilityIndexLimit,
                         ::testing::Values(LimitCase{"Fifty", 50, 50}, LimitCase{"Hundred", 100, std::nullopt},
                                           LimitCase{"NinetyNine", 99, 99}, LimitCase{"HundredOne", 101, 101},
                                           LimitCase{"Zero", 0, 0}, LimitCase{"MinusOne", -1, std::nullopt},
                                           LimitCase{"None", std::nullopt, std::nullopt}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(CapabilityRecordBuild, InsertRangeNeedsBothCommandsWithIntArguments) {
  auto commands = insert_commands(50);
  commands.pop_back();  // no Immediate
  CapabilityRecord r = build_capability_record({}, commands, std::nullopt, false, false, false);
  EXPECT_FALSE(r.insert_range_commands);
  // The limit comes from the After Current command alone, so it stays although the range flag is
  // off.
  EXPECT_EQ(r.insert_index_limit, 50);

  commands = insert_commands(std::nullopt);
  // Puts a startItem of type "Int" ahead of the proper one. The good argument further back does
  // not help, and the type is compared with its case.
  commands[0].args.insert(commands[0].args.begin(), int_arg("startItem", {}, "Int"));
  EXPECT_FALSE(build_capability_record({}, commands, std::nullopt, false, false, false).insert_range_commands);

  commands = insert_commands(std::nullopt);
  // Argument 1 of the Immediate command is its endItem; one argument without the int type is
  // enough to turn the flag off.
  commands[1].args[1].type = "";
  EXPECT_FALSE(build_capability_record({}, commands, std::nullopt, false, false, false).insert_range_commands);
}

TEST(CapabilityRecordBuild, StatusKeysAndPendingFlags) {
  EXPECT_TRUE(build_capability_record({}, {}, std::vector<std::string>{"status_name", "current_sequence"}, false, false, false)
                  .status_sequence_identity);
  EXPECT_FALSE(build_capability_record({}, {}, std::vector<std::string>{"status_name"}, false, false, false)
                   .status_sequence_identity);
  // No status keys at all count the same as keys without current_sequence.
  EXPECT_FALSE(build_capability_record({}, {}, std::nullopt, false, false, false).status_sequence_identity);
  CapabilityRecord stock = build_capability_record({"9.5"}, {}, std::nullopt, true, true, false);
  // The members in order are version, insert range, sequence identity, item removal,
  // introspection, cancel and limit.
  EXPECT_EQ(stock, (CapabilityRecord{"9.5", false, false, true, true, true, std::nullopt}));
  // Only the last flag, the plugin's mirror, is set here: it makes pending inserts visible but
  // does not allow removing them.
  CapabilityRecord plugin = build_capability_record({}, {}, std::nullopt, false, false, true);
  EXPECT_TRUE(plugin.pending_insert_introspection);
  EXPECT_FALSE(plugin.queue_item_removal);
}

TEST(CapabilityRecordJson, MembersInOrderAndNoAbsentLimit) {
  // Compares the exact text, so a reordered member fails as well; without a limit the member is
  // left out rather than written as null.
  EXPECT_EQ(to_json(CapabilityRecord{"9.5.3", true, true, false, true, false, std::nullopt}),
            R"({"fpp_version":"9.5.3","insert_range_commands":true,"status_sequence_identity":true,)"
            R"("queue_item_removal":false,"pending_insert_introspection":true,"pending_insert_cancel":false})");
  EXPECT_EQ(to_json(CapabilityRecord{"", false, false, false, false, false, 7}),
            R"({"fpp_version":"","insert_range_commands":false,"status_sequence_identity":false,)"
            R"("queue_item_removal":false,"pending_insert_introspection":false,"pending_insert_cancel":false,)"
            R"("insert_index_limit":7})");
}

// ---- One attempt against a fake fppd serving FPP 9.5.3's answers.

class CapabilityProbe : public ::testing::Test {
 protected:
  // Must be declared before client, whose initialiser asks the running fake for its address.
  fakes::FakeFppd fppd{LW_FIXTURES_DIR "/fpp-9.5.3/api"};
  boost::asio::io_context io;
  FppClientPtr client = build_fpp_client(fppd.base_url());
  log::ScopedCapture logs;
  // Counts calls of the parser, not requests: a mirror that answers 404 leaves it at 0.
  std::size_t mirror_reads = 0;

  FppResult<CapabilityRecord> probe(bool mirror_parses = true) {
    // Ignores the body and returns the verdict the test chose, so these tests do not depend on the
    // mirror's format.
    MirrorParser parser = [this, mirror_parses](std::string_view) {
      ++mirror_reads;
      return mirror_parses;
    };
    return testing::run_real(io, probe_fpp_capability(client, parser));
  }
  std::string logged_source() const {
    // Takes the last line, since a test may probe more than once. An empty result means no such
    // line was logged, which differs from a logged "None".
    auto lines = logs.with_message("pending-insert introspection probed");
    return lines.empty() ? "" : lines.back().field("mirror_source").value_or("");
  }
};

TEST_F(CapabilityProbe, Fpp953WithoutPluginMirror) {
  auto r = probe();
  ASSERT_TRUE(r.has_value()) << r.error().text();
  EXPECT_EQ(*r, (CapabilityRecord{"9.5.3", true, true, false, false, false, std::nullopt}));
  EXPECT_EQ(logged_source(), "None");
  EXPECT_EQ(mirror_reads, 0u);  // the mirror answered 404
}

TEST_F(CapabilityProbe, PluginMirrorWhenFppdHasNoPendingPlaylist) {
  fppd.set("GET", std::string(kPluginPendingInsertPath), Answer{.body = "{}"});
  auto r = probe();
  ASSERT_TRUE(r.has_value()) << r.error().text();
  EXPECT_TRUE(r->pending_insert_introspection);
  EXPECT_FALSE(r->queue_item_removal);
  EXPECT_EQ(logged_source(), "Plugin");
  EXPECT_EQ(logs.with_message("pending-insert introspection probed").back().field("stock_pending_insert"), "false");

  // The accepted probe above already called the parser, so the count starts again for the rejected
  // one.
  mirror_reads = 0;
  auto rejected = probe(false);
  ASSERT_TRUE(rejected.has_value());
  // A mirror the parser rejects only loses the capability; the attempt itself still succeeds.
  EXPECT_FALSE(rejected->pending_insert_introspection);
  EXPECT_EQ(mirror_reads, 1u);
}

TEST_F(CapabilityProbe, StockPendingPlaylistSkipsTheMirror) {
  fppd.set("GET", "/playlists/pending", Answer{.body = "[]"});
  fppd.set("OPTIONS", "/playlists/pending", Answer{.headers = {{"Allow", "GET, DELETE"}}});
  auto r = probe();
  ASSERT_TRUE(r.has_value()) << r.error().text();
  EXPECT_TRUE(r->pending_insert_introspection);
  EXPECT_TRUE(r->queue_item_removal);
  EXPECT_TRUE(r->pending_insert_cancel);
  EXPECT_EQ(logged_source(), "Stock");
  EXPECT_EQ(fppd.count("GET", std::string(kPluginPendingInsertPath)), 0u);
}

TEST_F(CapabilityProbe, MissingCommandListDegrades) {
  // A 404 here means the command list does not exist, and the record is built without it. A 503
  // for the same path ends the attempt, as the transient-failure test shows.
  fppd.set("GET", "/commands", Answer{.status = 404});
  auto r = probe();
  ASSERT_TRUE(r.has_value()) << r.error().text();
  EXPECT_FALSE(r->insert_range_commands);
  EXPECT_FALSE(r->insert_index_limit.has_value());
  // A command without a name and with a fractional maximum must not fail the probe either.
  fppd.set("GET", "/commands", Answer{.body = "[{\"args\":[{\"max\":1.5}]}]"});
  ASSERT_TRUE(probe().has_value());
}

TEST_F(CapabilityProbe, TransientFailuresEndTheAttempt) {
  fppd.fault("GET", "/commands", Answer{.status = 503});
  auto r = probe();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().text(), "fppd returned 503 for /commands");

  fppd.fault("GET", "/fppd/status", Answer{.status = 500});
  EXPECT_FALSE(probe().has_value());

  // The same 404 that is tolerated for the command list ends the attempt here: there is no record
  // without the system information.
  fppd.fault("GET", "/system/info", Answer{.status = 404});
  auto info = probe();
  ASSERT_FALSE(info.has_value());
  EXPECT_EQ(info.error().text(), "fppd returned 404 for /system/info");
}

TEST_F(CapabilityProbe, StatusThatIsNoObjectGivesNoSequenceIdentity) {
  fppd.set("GET", "/fppd/status", Answer{.body = "[]"});
  auto r = probe();
  ASSERT_TRUE(r.has_value()) << r.error().text();
  EXPECT_FALSE(r->status_sequence_identity);
  // The key counts by its presence, so a null value, with no sequence named, still proves the
  // capability.
  fppd.set("GET", "/fppd/status", Answer{.body = R"({"current_sequence":null})"});
  EXPECT_TRUE(probe()->status_sequence_identity);
}

TEST_F(CapabilityProbe, FppdNotRunningEndsAtTheFirstRequest) {
  // The address is read while the server still runs, and a client of its own is built for it
  // afterwards. No parser is needed, because the attempt ends before the mirror.
  std::string base = fppd.base_url();
  fppd.server().stop();
  auto r = testing::run_real(io, probe_fpp_capability(build_fpp_client(base), nullptr));
  ASSERT_FALSE(r.has_value());
  // Set when the request itself failed, in contrast to an answer with an error status.
  EXPECT_NE(r.error().request(), nullptr);
  EXPECT_TRUE(r.error().text().starts_with("fppd request failed: ")) << r.error().text();
  EXPECT_EQ(logs.count("pending-insert introspection probed"), 0u);
}

// fppd's pending-playlist answers and what the attempt makes of them.
struct PendingCase {
  const char* name;
  Answer pending;  // GET /playlists/pending
  Answer options;  // OPTIONS /playlists/pending
  bool stock;
  bool deletes;
};
void PrintTo(const PendingCase& c, std::ostream* os) { *os << c.name; }
// Takes the parameter through WithParamInterface, as CapabilityProbe already brings the GoogleTest
// fixture base and the fake server.
class CapabilityPendingPlaylist : public CapabilityProbe, public ::testing::WithParamInterface<PendingCase> {};

TEST_P(CapabilityPendingPlaylist, DecidesStockAndDelete) {
  const PendingCase& c = GetParam();
  fppd.set("GET", "/playlists/pending", c.pending);
  fppd.set("OPTIONS", "/playlists/pending", c.options);
  // With the mirror gone, introspection can only come from the stock answer, which the check
  // against c.stock relies on.
  fppd.set("GET", std::string(kPluginPendingInsertPath), Answer{.status = 404});  // no plugin
  auto r = probe();
  ASSERT_TRUE(r.has_value()) << r.error().text();
  // Removing an item and cancelling a pending insert both hang on DELETE being allowed, so the two
  // flags move together.
  EXPECT_EQ(r->queue_item_removal, c.deletes);
  EXPECT_EQ(r->pending_insert_cancel, c.deletes);
  EXPECT_EQ(r->pending_insert_introspection, c.stock);  // the mirror answers 404
  EXPECT_EQ(logs.with_message("pending-insert introspection probed").back().field("stock_pending_insert"),
            c.stock ? "true" : "false");
  EXPECT_EQ(logged_source(), c.stock ? "Stock" : "None");
  // OPTIONS only after a stock answer; the mirror only without one.
  EXPECT_EQ(fppd.count("OPTIONS", "/playlists/pending"), c.stock ? 1u : 0u);
  EXPECT_EQ(fppd.count("GET", std::string(kPluginPendingInsertPath)), c.stock ? 0u : 1u);
}

// The first case offers DELETE but expects none, as OPTIONS is not asked after an empty GET body.
// The status of the OPTIONS answer does not matter: a 405 with "GET, delete" counts, in any letter
// case. A method must match as a whole word, so DELETEX does not. Only the first Allow header is
// read, and an unprintable byte in it voids the whole value, even with DELETE listed.
INSTANTIATE_TEST_SUITE_P(
    Answers, CapabilityPendingPlaylist,
    ::testing::Values(
        PendingCase{"EmptyBodyIsNoStockAnswer", Answer{.body = ""}, Answer{.headers = {{"Allow", "DELETE"}}}, false,
                    false},
        PendingCase{"NotJsonIsNoStockAnswer", Answer{.body = "pending"}, Answer{}, false, false},
        PendingCase{"ErrorStatusIsNoStockAnswer", Answer{.status = 500, .body = "[]"}, Answer{}, false, false},
        PendingCase{"JsonWithBlanksAround", Answer{.body = " \n[]\n "}, Answer{.headers = {{"Allow", "DELETE"}}},
                    true, true},
        PendingCase{"Options405WithLowerCaseDelete", Answer{.body = "{}"},
                    Answer{.status = 405, .headers = {{"Allow", "GET, delete"}}}, true, true},
        PendingCase{"OnlyGetAndPut", Answer{.body = "[]"}, Answer{.headers = {{"Allow", "GET, PUT"}}}, true, false},
        PendingCase{"DeleteWithOneMoreLetter", Answer{.body = "[]"}, Answer{.headers = {{"Allow", "GET, DELETEX"}}},
                    true, false},
        PendingCase{"NoAllowHeader", Answer{.body = "[]"}, Answer{.status = 204}, true, false},
        PendingCase{"OnlyTheFirstAllowCounts", Answer{.body = "[]"},
                    Answer{.headers = {{"Allow", "GET"}, {"Allow", "DELETE"}}}, true, false},
        PendingCase{"UnprintableAllowByte", Answer{.body = "[]"},
                    Answer{.headers = {{"Allow", "GET, DELETE, \x7F"}}}, true, false}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace lw::fpp
