/*
 * Exercises read_flattened_keys, which takes a text whose section headers have turned into empty
 * settings such as `[v2]=""`, moves known keys back under their sections and logs one warning that
 * lists what it did. The last report is held in process-wide memory, so reading the same damage
 * again stays silent until a clean load empties that memory. Tests that count warnings therefore
 * call forget_last_report before they start capturing. The two lookups behind the recovery, marker
 * line to section and key to section, are checked directly as well.
 */
#include "lw/config/flattened.hpp"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "lw/log/capture.hpp"

namespace lw::config {
namespace {

// Captured events are looked up by this text, so a change to the logged wording must be made here
// too or the counts below drop to zero.
constexpr std::string_view kWarning =
    "plugin config was flattened by FPP's settings API; read these keys from the top level, and the next config "
    "save writes them back into their sections";

// A clean load empties the process-wide memory of the last report.
void forget_last_report() { ASSERT_TRUE(read_flattened_keys("Token=a\n")); }

// The markers come in two spellings, quoted-empty and bare with blanks, and the lines end in CRLF,
// so one text covers these variants.
const std::string kFlattened =
    "Token=abc\r\n"
    "[v2]=\"\"\r\n"
    "authority_url=https://auth.example\r\n"
    "player=fpp\r\n"
    "[audience] = \r\n"
    "playlist=Interactive\r\n";

TEST(Flattened, RecoversKeysIntoTheirSectionsAndReportsOnce) {
  forget_last_report();
  lw::log::ScopedCapture capture;
  const auto doc = read_flattened_keys(kFlattened);
  // The streamed text is evaluated only when the assertion fails, which is the only time
  // doc.error() holds anything.
  ASSERT_TRUE(doc) << display_config_warning(doc.error());
  // Token stays at the top level, each marker is gone, and real headers stand before the recovered
  // keys.
  EXPECT_EQ(doc->write(LineEnd::lf),
            "Token=abc\n\n[v2]\nauthority_url=https://auth.example\nplayer=fpp\n\n[audience]\nplaylist=Interactive\n");

  const auto events = capture.with_message(kWarning);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].level, lw::log::Level::warn);
  EXPECT_EQ(events[0].target, "lw_config::flattened");
  EXPECT_EQ(events[0].field("keys"),
            "recovered: [v2] authority_url, [v2] player, [audience] playlist; stale top-level copies: none; "
            "markers: [v2], [audience]");

  // Clearing the capture drops the recorded events but not the process-wide memory, so the second
  // read of the same text finds its report already held and logs nothing.
  capture.clear();
  ASSERT_TRUE(read_flattened_keys(kFlattened));
  EXPECT_EQ(capture.records().size(), 0u);
}

TEST(Flattened, CleanLoadForgetsSoALaterFlatteningIsReportedAgain) {
  forget_last_report();
  lw::log::ScopedCapture capture;
  ASSERT_TRUE(read_flattened_keys(kFlattened));
  // This clean load is what makes the count 2: without it the third read would match the held
  // report and stay silent.
  ASSERT_TRUE(read_flattened_keys("[v2]\nplayer=fpp\n"));
  ASSERT_TRUE(read_flattened_keys(kFlattened));
  EXPECT_EQ(capture.count(kWarning), 2u);
}

// A load before logging is up warns into nothing; the held report is logged
// again once it is, and a clean file leaves nothing to repeat.
TEST(Flattened, TheHeldReportIsLoggedAgainOnRequest) {
  forget_last_report();
  ASSERT_TRUE(read_flattened_keys(kFlattened));
  // Capturing starts after the read, so the single event found below can only come from
  // log_held_flattened_report.
  lw::log::ScopedCapture capture;
  log_held_flattened_report();
  const auto events = capture.with_message(kWarning);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].field("keys"),
            "recovered: [v2] authority_url, [v2] player, [audience] playlist; stale top-level copies: none; "
            "markers: [v2], [audience]");
  capture.clear();
  // The clean load empties the held report, which leaves the next request with nothing to log.
  forget_last_report();
  log_held_flattened_report();
  EXPECT_EQ(capture.records().size(), 0u);
}

TEST(Flattened, ConcurrentLoadsOfOneFlattenedFileWarnOnce) {
  forget_last_report();
  lw::log::ScopedCapture capture;
  std::vector<std::thread> loaders;
  // Eight threads with 20 reads each make 160 loads racing on the held report. Comparing with it
  // and replacing it must be one step: if two threads could both find the report new, the count
  // would exceed 1.
  for (int i = 0; i < 8; ++i)
    loaders.emplace_back([] {
      for (int k = 0; k < 20; ++k) EXPECT_TRUE(read_flattened_keys(kFlattened));
    });
  // Every loader has to end before the count is taken, and destroying a thread that is still
  // joinable would terminate the process.
  for (auto& t : loaders) t.join();
  EXPECT_EQ(capture.count(kWarning), 1u);
}

TEST(Flattened, TopLevelCopyOfASectionKeyIsStale) {
  forget_last_report();
  lw::log::ScopedCapture capture;
  // Here the [v2] header survived and holds its own player, so the top-level copy is dropped
  // rather than recovered: xschedule wins over lor.
  const auto doc = read_flattened_keys("player=lor\n[v2]\nplayer=xschedule\n");
  ASSERT_TRUE(doc);
  EXPECT_EQ(doc->get("v2", "player"), "xschedule");
  EXPECT_EQ(doc->get(std::nullopt, "player"), std::nullopt);
  const auto events = capture.with_message(kWarning);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].field("keys"), "recovered: none; stale top-level copies: [v2] player; markers: none");
}

TEST(Flattened, MarkerAloneIsReported) {
  forget_last_report();
  lw::log::ScopedCapture capture;
  // No key needs moving, yet the markers alone cause the warning. Both spellings name the same
  // section and each is listed, so [update] appears twice.
  const auto doc = read_flattened_keys("Token=a\n[update]=\n[update]=\"\"\n");
  ASSERT_TRUE(doc);
  const auto events = capture.with_message(kWarning);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].field("keys"), "recovered: none; stale top-level copies: none; markers: [update], [update]");
}

TEST(Flattened, UnknownAndTopLevelKeysStay) {
  forget_last_report();
  // Only channel is in the key table, so it alone moves, into an [update] section that is created
  // at the end. The lookup respects case, and names it doesn't know stay where they were.
  const auto doc = read_flattened_keys("token=a\nV2=1\nmine=x\nchannel=beta\n");
  ASSERT_TRUE(doc);
  EXPECT_EQ(doc->get(std::nullopt, "token"), "a");
  EXPECT_EQ(doc->get(std::nullopt, "V2"), "1");
  EXPECT_EQ(doc->get(std::nullopt, "mine"), "x");
  EXPECT_EQ(doc->get("update", "channel"), "beta");
  EXPECT_EQ(doc->sections().back().name, "update");
}

TEST(Flattened, FindingLineCountsBlankedMarkers) {
  forget_last_report();
  lw::log::ScopedCapture capture;
  const auto doc = read_flattened_keys("Token=a\nV2=1\nLogLevel=x\n[v2]=\"\"\nplayer=fpp\na=1\nb=2\nc=3\nnot a setting\n");
  ASSERT_FALSE(doc);
  EXPECT_EQ(display_config_warning(doc.error()), "line 9 is neither a comment, a section header nor a key");
  EXPECT_EQ(capture.records().size(), 0u);
}

TEST(Flattened, BackslashAtLineEndKeepsNextSettingSeparate) {
  forget_last_report();
  // In the file the value ends in one backslash directly before the line feed. Treating that as a
  // line continuation would swallow the player setting into show_dir.
  const auto doc = read_flattened_keys("[v2]\nshow_dir=C:\\Shows\\\nplayer=lor\n");
  ASSERT_TRUE(doc);
  EXPECT_EQ(doc->get("v2", "show_dir"), "C:\\Shows\\");
  EXPECT_EQ(doc->get("v2", "player"), "lor");
}

struct MarkerCase {
  const char* name;
  const char* line;
  // Holds the section name the marker stands for, or nullopt when the line must not be taken for a
  // marker.
  std::optional<std::string_view> want;
};
// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// MarkerCase; failures then show the case name.
void PrintTo(const MarkerCase& c, std::ostream* os) { *os << c.name; }

class MarkerTest : public ::testing::TestWithParam<MarkerCase> {};

TEST_P(MarkerTest, Recognises) { EXPECT_EQ(flattened_marker_section(GetParam().line), GetParam().want); }

// A marker is an exact lower-case known section name in brackets, then `=` and either nothing or a
// pair of double quotes. Blanks may surround the parts but not pad the name inside the brackets.
// The case names become test names, so they must be unique and hold no blanks or hyphens.
INSTANTIATE_TEST_SUITE_P(
    Markers, MarkerTest,
    ::testing::Values(MarkerCase{"EmptyValue", "[v2]=", "v2"}, MarkerCase{"QuotedEmpty", "[audience]=\"\"", "audience"},
                      MarkerCase{"Blanks", "  [update]  =  \"\"  ", "update"},
                      MarkerCase{"ValueAfter", "[v2]=1", std::nullopt},
                      MarkerCase{"SingleQuotes", "[v2]=''", std::nullopt},
                      MarkerCase{"PaddedName", "[ v2]=", std::nullopt}, MarkerCase{"Capitals", "[V2]=", std::nullopt},
                      MarkerCase{"OtherSection", "[mine]=", std::nullopt},
                      MarkerCase{"PlainHeader", "[v2]", std::nullopt}, MarkerCase{"Setting", "v2=", std::nullopt}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Flattened, MarkerWithValueIsRefusedAsTextAfterHeader) {
  // With the value 1 the line is no marker, so it isn't blanked and is judged as a header with
  // text behind it.
  const auto doc = read_flattened_keys("[v2]=1\n");
  ASSERT_FALSE(doc);
  EXPECT_TRUE(std::holds_alternative<warning::TextAfterHeader>(doc.error()));
}

TEST(Flattened, KeySectionTable) {
  EXPECT_EQ(flattened_key_section("heartbeat_interval_ms"), "v2");
  EXPECT_EQ(flattened_key_section("playlist"), "audience");
  EXPECT_EQ(flattened_key_section("base_url"), "update");
  EXPECT_EQ(flattened_key_section("web_hosts"), "v2");
  EXPECT_EQ(flattened_key_section("Player"), std::nullopt);
  EXPECT_EQ(flattened_key_section("Token"), std::nullopt);
  // Pins the size of the key table, so adding or removing a section key means updating this
  // number.
  std::size_t total = 0;
  for (const auto& s : section_keys()) total += s.keys.size();
  EXPECT_EQ(total, 22u);
}

}  // namespace
}  // namespace lw::config
