/*
 * Checks how a JSON client-config envelope is read and applied to the engine settings. Reading
 * turns the text into a record or an error with a position; applying then judges the version,
 * replaces the endpoint list if a non-empty one was sent, sets the profile values that are present
 * and clamps the settings to their ranges. A refused or ignored envelope must leave the settings
 * as they were. One large table compares the settings before and after, and the single tests below
 * it cover error texts, size limits, log records and the raw record.
 */
#include "lw/timesync/envelope.hpp"

#include <string>

#include <gtest/gtest.h>

#include "lw/log/capture.hpp"

namespace lw::timesync {
namespace {

// The three results of parse_config_envelope: refused is an error, ignored is a successful result
// holding false for another version, and accepted is one holding true.
enum class Outcome { refused, ignored, accepted };

// One envelope and its effect. A row states the difference it makes rather than full settings, so
// the table does not depend on the default values of settings it does not touch.
struct EnvelopeCase {
  const char* name;
  const char* text;
  Outcome want;
  // The change the envelope makes to the starting settings (nullptr: none).
  void (*change)(EngineConfig&);
  // Settings before the envelope, beyond the defaults and one "old" endpoint.
  void (*prepare)(EngineConfig&) = nullptr;
};
void PrintTo(const EnvelopeCase& c, std::ostream* os) { *os << c.name; }

// Gives the starting list something to lose: a row that expects no change would fail if an
// envelope cleared or replaced the list.
EnvelopeEndpoint old_endpoint() { return EnvelopeEndpoint{"old", "https://old.example", std::nullopt, 1, 3}; }

// Called twice per row, for the settings under test and for the expected ones, so both begin equal
// and prepare acts on both.
EngineConfig starting(const EnvelopeCase& c) {
  EngineConfig config;
  config.endpoints = {old_endpoint()};
  if (c.prepare) c.prepare(config);
  return config;
}

// Version 0 is what an envelope without a "v" key counts as, so this is the warning for an empty
// object.
constexpr const char* unsupported_v0 = "ignoring client-config envelope: unsupported version 0 (engine supports 1)";

class EnvelopeTest : public ::testing::TestWithParam<EnvelopeCase> {};

TEST_P(EnvelopeTest, Applies) {
  const EnvelopeCase& c = GetParam();
  log::ScopedCapture capture;
  EngineConfig config = starting(c);
  EngineConfig want = starting(c);
  // The change is applied for accepted rows alone. For the other two outcomes the expected
  // settings stay at the start values, which makes the comparison below a check that nothing was
  // half applied.
  if (c.want == Outcome::accepted && c.change) c.change(want);

  auto result = parse_config_envelope(c.text, config);
  switch (c.want) {
    case Outcome::refused:
      // Dereferences the result just when it holds a value, so a wrongly accepted envelope shows
      // whether it was read as true or false.
      EXPECT_FALSE(result.has_value()) << "read as accepted=" << (result ? *result : false);
      break;
    case Outcome::ignored:
      // Must stop the test here, as the next check dereferences the result and an error has no
      // value to look at.
      ASSERT_TRUE(result.has_value()) << result.error().text();
      EXPECT_FALSE(*result);
      break;
    case Outcome::accepted:
      ASSERT_TRUE(result.has_value()) << result.error().text();
      EXPECT_TRUE(*result);
      break;
  }
  // Compares the whole settings object, so a change to a setting that the row does not mention
  // fails as well.
  EXPECT_EQ(config, want);
  // Only an envelope of another version is logged here; refusals are the caller's to log.
  std::size_t version_warnings = 0;
  for (const auto& r : capture.records()) {
    if (r.message.starts_with("ignoring client-config envelope: unsupported version")) ++version_warnings;
  }
  // An ignored envelope leads to exactly one such warning, and the other outcomes to none.
  EXPECT_EQ(version_warnings, c.want == Outcome::ignored ? 1u : 0u);
}

// In an accepted row this means that the values end where they began, even if the envelope sent
// some: a gap of 0 is lifted to what is already the default, and so are a gap of 3 and a ceiling
// of 5.
void no_change(EngineConfig&) {}

// Numbers are read strictly. A version has to be a plain integer within 32 bits, so "1", 1.0, 1e0,
// -1 and 4294967296 are refused, while a well-formed 2 is ignored. Null counts as absent for
// ttl_s, sync and profile, but is refused for the version, the endpoint list and a weight. Unknown
// keys are skipped and may repeat; a known key given twice is refused, even with the same value
// both times. Text after the closing brace is refused unless it is white space.
INSTANTIATE_TEST_SUITE_P(
    Envelope, EnvelopeTest,
    ::testing::Values(
        // Version rule.
        EnvelopeCase{"EmptyObjectIsVersionZero", "{}", Outcome::ignored, no_change},
        EnvelopeCase{"VersionOneAloneOnlyClamps", R"({"v":1})", Outcome::accepted, no_change},
        EnvelopeCase{"VersionTwoIsIgnored", R"({"v":2,"sync":{"profile":{"monitoring_interval_ms":5000}}})",
                     Outcome::ignored, no_change},
        EnvelopeCase{"VersionAsStringRefused", R"({"v":"1"})", Outcome::refused, no_change},
        EnvelopeCase{"VersionWithFractionRefused", R"({"v":1.0})", Outcome::refused, no_change},
        EnvelopeCase{"VersionWithExponentRefused", R"({"v":1e0})", Outcome::refused, no_change},
        EnvelopeCase{"NegativeVersionRefused", R"({"v":-1})", Outcome::refused, no_change},
        EnvelopeCase{"VersionBeyond32BitsRefused", R"({"v":4294967296})", Outcome::refused, no_change},
        EnvelopeCase{"VersionNullRefused", R"({"v":null})", Outcome::refused, no_change},
        // ttl_s is read strictly although nothing here uses it.
        EnvelopeCase{"TtlAsStringRefused", R"({"v":1,"ttl_s":"3600"})", Outcome::refused, no_change},
        EnvelopeCase{"TtlNullIsAbsent", R"({"v":1,"ttl_s":null})", Outcome::accepted, no_change},
        EnvelopeCase{"TtlLargestU64", R"({"v":1,"ttl_s":18446744073709551615})", Outcome::accepted, no_change},
        // Endpoints.
        EnvelopeCase{"EmptyEndpointListKeepsTheList", R"({"v":1,"sync":{"endpoints":[]}})", Outcome::accepted,
                     no_change},
        EnvelopeCase{"SyncNullIsAbsent", R"({"v":1,"sync":null})", Outcome::accepted, no_change},
        EnvelopeCase{"EndpointsNullRefused", R"({"v":1,"sync":{"endpoints":null}})", Outcome::refused, no_change},
        EnvelopeCase{"EndpointsReplaceTheListUnfiltered",
                     R"({"v":1,"sync":{"endpoints":[{"id":"a","wt":"https://elsewhere.example","weight":4,"group":2},)"
                     R"({"id":"b","ws":"wss://x.example/ws"}]}})",
                     Outcome::accepted,
                     [](EngineConfig& c) {
                       // The new list takes the place of "old" and is not merged with it. No
                       // namespace check happens at this stage, so elsewhere.example stays. The
                       // second entry shows the defaults for missing keys: weight 0 and no group.
                       c.endpoints = {EnvelopeEndpoint{"a", "https://elsewhere.example", std::nullopt, 4, 2},
                                      EnvelopeEndpoint{"b", std::nullopt, "wss://x.example/ws", 0, std::nullopt}};
                     }},
        EnvelopeCase{"EndpointWithoutIdHasEmptyId", R"({"v":1,"sync":{"endpoints":[{"ws":"wss://h/ws"}]}})",
                     Outcome::accepted,
                     [](EngineConfig& c) {
                       // A missing id is not an error and becomes an empty string.
                       c.endpoints = {EnvelopeEndpoint{"", std::nullopt, "wss://h/ws", 0, std::nullopt}};
                     }},
        EnvelopeCase{"WeightNullRefused", R"({"v":1,"sync":{"endpoints":[{"id":"a","weight":null}]}})",
                     Outcome::refused, no_change},
        EnvelopeCase{"NegativeWeightRefused", R"({"v":1,"sync":{"endpoints":[{"id":"a","weight":-1}]}})",
                     Outcome::refused, no_change},
        EnvelopeCase{"EndpointAsStringRefused", R"({"v":1,"sync":{"endpoints":["a"]}})", Outcome::refused,
                     no_change},
        EnvelopeCase{"UrlAsNumberRefused", R"({"v":1,"sync":{"endpoints":[{"id":"a","wt":5}]}})", Outcome::refused,
                     no_change},
        // The lenient group.
        EnvelopeCase{"GroupAsStringIsAbsent", R"({"v":1,"sync":{"endpoints":[{"id":"a","group":"2"}]}})",
                     Outcome::accepted, [](EngineConfig& c) { c.endpoints = {EnvelopeEndpoint{"a"}}; }},
        EnvelopeCase{"NegativeGroupIsAbsent", R"({"v":1,"sync":{"endpoints":[{"id":"a","group":-1}]}})",
                     Outcome::accepted, [](EngineConfig& c) { c.endpoints = {EnvelopeEndpoint{"a"}}; }},
        EnvelopeCase{"GroupBeyond32BitsIsAbsent", R"({"v":1,"sync":{"endpoints":[{"id":"a","group":4294967296}]}})",
                     Outcome::accepted, [](EngineConfig& c) { c.endpoints = {EnvelopeEndpoint{"a"}}; }},
        EnvelopeCase{"GroupWithFractionIsAbsent", R"({"v":1,"sync":{"endpoints":[{"id":"a","group":2.0}]}})",
                     Outcome::accepted, [](EngineConfig& c) { c.endpoints = {EnvelopeEndpoint{"a"}}; }},
        EnvelopeCase{"GroupAsObjectIsAbsent", R"({"v":1,"sync":{"endpoints":[{"id":"a","group":{"x":[1]}}]}})",
                     Outcome::accepted, [](EngineConfig& c) { c.endpoints = {EnvelopeEndpoint{"a"}}; }},
        EnvelopeCase{"LargestGroupStays", R"({"v":1,"sync":{"endpoints":[{"id":"a","group":4294967295}]}})",
                     Outcome::accepted,
                     [](EngineConfig& c) {
                       // The group is the one lenient field: a string, a negative number, a
                       // fraction, an object or 4294967296 is read as absent and the endpoint is
                       // kept. This row is the upper edge, where 4294967295 still fits into 32
                       // bits. A group key given twice is refused all the same.
                       c.endpoints = {EnvelopeEndpoint{"a", std::nullopt, std::nullopt, 0, 4294967295U}};
                     }},
        EnvelopeCase{"GroupTwiceRefused", R"({"v":1,"sync":{"endpoints":[{"id":"a","group":1,"group":"x"}]}})",
                     Outcome::refused, no_change},
        // Unknown and duplicate keys.
        EnvelopeCase{"UnknownKeysIgnoredEverywhere",
                     R"({"v":1,"x":[1,{"y":null}],"x":2,"sync":{"z":true,"endpoints":[{"id":"a","q":"r"}],)"
                     R"("profile":{"future":1.5}}})",
                     Outcome::accepted, [](EngineConfig& c) { c.endpoints = {EnvelopeEndpoint{"a"}}; }},
        EnvelopeCase{"VersionTwiceRefused", R"({"v":1,"v":1})", Outcome::refused, no_change},
        EnvelopeCase{"IdTwiceRefused", R"({"v":1,"sync":{"endpoints":[{"id":"a","id":"b"}]}})", Outcome::refused,
                     no_change},
        EnvelopeCase{"ProfileKeyTwiceRefused",
                     R"({"v":1,"sync":{"profile":{"monitoring_interval_ms":2000,"monitoring_interval_ms":2000}}})",
                     Outcome::refused, no_change},
        EnvelopeCase{"EndpointsTwiceRefused", R"({"v":1,"sync":{"endpoints":[],"endpoints":[]}})", Outcome::refused,
                     no_change},
        // Profile values and their clamps.
        EnvelopeCase{"ProfileNullIsAbsent", R"({"v":1,"sync":{"profile":null}})", Outcome::accepted, no_change},
        EnvelopeCase{"PreferWebTransportAlone", R"({"v":1,"sync":{"profile":{"prefer_webtransport":false}}})",
                     Outcome::accepted, [](EngineConfig& c) { c.prefer_webtransport = false; }},
        EnvelopeCase{"PreferWebTransportAsStringRefused",
                     R"({"v":1,"sync":{"profile":{"prefer_webtransport":"no"}}})", Outcome::refused, no_change},
        EnvelopeCase{"ProfileValueWithFractionRefused",
                     R"({"v":1,"sync":{"profile":{"monitoring_interval_ms":1500.0}}})", Outcome::refused, no_change},
        EnvelopeCase{"GapZeroBecomesTen", R"({"v":1,"sync":{"profile":{"calibration_round_gap_ms":0}}})",
                     Outcome::accepted, no_change},
        EnvelopeCase{"GapHugeBecomes5000", R"({"v":1,"sync":{"profile":{"calibration_round_gap_ms":999999}}})",
                     Outcome::accepted,
                     [](EngineConfig& c) {
                       // The gap is cut from 999999 to its upper limit, and the backoff ceiling
                       // follows because it may not lie below the gap. The envelope did not
                       // mention the ceiling at all.
                       c.calibration_round_gap_ms = 5000;
                       c.calibration_backoff_max_ms = 5000;
                     }},
        EnvelopeCase{"GapThreeCeilingFive",
                     R"({"v":1,"sync":{"profile":{"calibration_round_gap_ms":3,"calibration_backoff_max_ms":5}}})",
                     Outcome::accepted, no_change},
        EnvelopeCase{"CeilingRaisedToTheGap",
                     R"({"v":1,"sync":{"profile":{"calibration_round_gap_ms":100,"calibration_backoff_max_ms":5}}})",
                     Outcome::accepted,
                     [](EngineConfig& c) {
                       // The gap wins over a ceiling below it: 100 and 5 end as 100 and 100, not
                       // as 5 and 5.
                       c.calibration_round_gap_ms = 100;
                       c.calibration_backoff_max_ms = 100;
                     }},
        EnvelopeCase{"CeilingCappedAt30000", R"({"v":1,"sync":{"profile":{"calibration_backoff_max_ms":40000}}})",
                     Outcome::accepted, [](EngineConfig& c) { c.calibration_backoff_max_ms = 30000; }},
        EnvelopeCase{"MonitoringTenBecomes1000", R"({"v":1,"sync":{"profile":{"monitoring_interval_ms":10}}})",
                     Outcome::accepted, [](EngineConfig& c) { c.monitoring_interval_ms = 1000; }},
        EnvelopeCase{"Monitoring500Becomes1000", R"({"v":1,"sync":{"profile":{"monitoring_interval_ms":500}}})",
                     Outcome::accepted, [](EngineConfig& c) { c.monitoring_interval_ms = 1000; }},
        EnvelopeCase{"Monitoring120000Becomes60000",
                     R"({"v":1,"sync":{"profile":{"monitoring_interval_ms":120000}}})", Outcome::accepted,
                     [](EngineConfig& c) { c.monitoring_interval_ms = 60000; }},
        EnvelopeCase{"MonitoringInRangeKept", R"({"v":1,"sync":{"profile":{"monitoring_interval_ms":4000}}})",
                     Outcome::accepted, [](EngineConfig& c) { c.monitoring_interval_ms = 4000; }},
        EnvelopeCase{"ClampsReachSettingsTheEnvelopeCannotSet", R"({"v":1})", Outcome::accepted,
                     [](EngineConfig& c) {
                       // Clamping covers the settings as a whole after an accepted envelope, not
                       // just the keys it sent. Against the start values further down, 0 rises to
                       // 1000, 999999 falls to 30000, 0 rises to 1, 33 falls to 32 and 1 rises to
                       // 50.
                       c.connect_timeout_ms = 1000;
                       c.probe_timeout_cap_ms = 30000;
                       c.samples_per_round_wt = 1;
                       c.samples_per_round_ws = 32;
                       c.connect_race_stagger_ms = 50;
                     },
                     [](EngineConfig& c) {
                       // Runs on the expected settings too, so those start out of range and the
                       // change above has to name every corrected value. The two rows after this
                       // one leave a timeout of 0 in place, which shows that an ignored or refused
                       // envelope does not reach the clamping.
                       c.connect_timeout_ms = 0;
                       c.probe_timeout_cap_ms = 999999;
                       c.samples_per_round_wt = 0;
                       c.samples_per_round_ws = 33;
                       c.connect_race_stagger_ms = 1;
                     }},
        EnvelopeCase{"IgnoredVersionDoesNotClamp", R"({"v":2})", Outcome::ignored, no_change,
                     [](EngineConfig& c) { c.connect_timeout_ms = 0; }},
        EnvelopeCase{"RefusedEnvelopeDoesNotClamp", R"({"v":1,"ttl_s":-1})", Outcome::refused, no_change,
                     [](EngineConfig& c) { c.connect_timeout_ms = 0; }},
        // Positional (array) forms.
        EnvelopeCase{"ArrayFormEnvelope", R"([1,null,{"endpoints":[]}])", Outcome::accepted, no_change},
        EnvelopeCase{"ArrayFormShortEnvelope", R"([1])", Outcome::accepted, no_change},
        EnvelopeCase{"ArrayFormNested",
                     R"([1,60,[[["a","https://h",null,3,7],["b"]],[false,null,null,1500]]])", Outcome::accepted,
                     [](EngineConfig& c) {
                       // In array form a value's place stands for its key. An endpoint is id, wt,
                       // ws, weight, group, so 3 is the weight and 7 the group. Arrays may stop
                       // early, as ["b"] does, and the missing rest takes its defaults; surplus
                       // elements are refused. In the profile the two nulls leave their settings
                       // alone and 1500, in fourth place, is the monitoring interval.
                       c.endpoints = {EnvelopeEndpoint{"a", "https://h", std::nullopt, 3, 7}, EnvelopeEndpoint{"b"}};
                       c.prefer_webtransport = false;
                       c.monitoring_interval_ms = 1500;
                     }},
        EnvelopeCase{"ArrayFormSurplusRefused", R"([1,null,null,5])", Outcome::refused, no_change},
        EnvelopeCase{"EndpointArraySurplusRefused", R"({"v":1,"sync":{"endpoints":[["a",null,null,1,2,3]]}})",
                     Outcome::refused, no_change},
        // Document level.
        EnvelopeCase{"TrailingTextRefused", R"({"v":1} x)", Outcome::refused, no_change},
        EnvelopeCase{"TrailingWhiteSpaceAccepted", "{\"v\":1}\r\n\t ", Outcome::accepted, no_change},
        EnvelopeCase{"NotJsonRefused", R"({"v":1,)", Outcome::refused, no_change},
        EnvelopeCase{"TopLevelNumberRefused", "1", Outcome::refused, no_change},
        EnvelopeCase{"EmptyTextRefused", "", Outcome::refused, no_change}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(EnvelopeErrors, CarryRecordNameAndPosition) {
  auto endpoint = read_config_envelope(R"({"v":1,"sync":{"endpoints":["a"]}})");
  ASSERT_FALSE(endpoint.has_value());
  // Columns count from 1 and point at the start of the offending value: the opening bracket of the
  // list is character 28, so the quote of "a" is 29.
  EXPECT_EQ(endpoint.error().text(), R"(invalid type: string "a", expected struct EnvelopeEndpoint at line 1 column 29)");

  auto top = read_config_envelope("true");
  ASSERT_FALSE(top.has_value());
  EXPECT_NE(top.error().text().find("expected struct ConfigEnvelope"), std::string::npos) << top.error().text();

  // There is no version here, yet the answer is an error and not "ignored": the types are checked
  // while reading, before anyone looks at the version.
  auto sync = read_config_envelope(R"({"sync":5})");
  ASSERT_FALSE(sync.has_value());
  EXPECT_NE(sync.error().text().find("expected struct SyncSection"), std::string::npos) << sync.error().text();

  // Five elements are one more than a profile takes. The line break in the text lets the test see
  // that lines are counted too.
  auto profile = read_config_envelope("{\"sync\":{\n\"profile\":[1,2,3,4,5]}}");
  ASSERT_FALSE(profile.has_value());
  EXPECT_NE(profile.error().text().find("struct Profile"), std::string::npos) << profile.error().text();
  EXPECT_NE(profile.error().text().find("line 2"), std::string::npos) << profile.error().text();

  auto trailing = read_config_envelope(R"({"v":1} x)");
  ASSERT_FALSE(trailing.has_value());
  // The object ends at column 7 and a blank follows, so the position is that of the x and not that
  // of the end of the object.
  EXPECT_EQ(trailing.error().text(), "trailing characters at line 1 column 9");
}

// An envelope is read within 64 KiB and 8192 values; past either it is
// refused before any of it is built.
// An envelope of `values` values in all: three, then a list of zeros.
std::string envelope_of_values(int values) {
  std::string text = R"({"v":1,"pad":[0)";
  // The object, the version and the list are three values and the zero already in the text is the
  // fourth, hence the start at 4. Keys do not count. For 8193 the loop adds 8189 zeros. Below 4
  // the result would still hold four values.
  for (int i = 4; i < values; ++i) text += ",0";
  return text + "]}";
}

TEST(EnvelopeErrors, RefusedPastItsLimits) {
  // The text around the padding adds 16 bytes, giving 65552, which is past 65536. With just three
  // values in it, the other limit cannot be the cause.
  std::string big = R"({"v":1,"pad":")" + std::string(65536, 'a') + R"("})";
  auto too_large = read_config_envelope(big);
  ASSERT_FALSE(too_large.has_value());
  EXPECT_EQ(too_large.error().message, "document too large");

  // At two bytes per zero this is about 16 KiB, well within the size limit, so the refusal comes
  // from the number of values. The list sits under an unknown key and counts nonetheless.
  auto too_many = read_config_envelope(envelope_of_values(8193));
  ASSERT_FALSE(too_many.has_value());
  EXPECT_EQ(too_many.error().message, "too many elements");
  // The limit itself is still allowed; one value more is not.
  EXPECT_TRUE(read_config_envelope(envelope_of_values(8192)).has_value());
}

TEST(EnvelopeLog, UnsupportedVersionNamesBothVersions) {
  log::ScopedCapture capture;
  EngineConfig config;
  // False here means ignored. A refusal would be an error, not a false value.
  EXPECT_EQ(parse_config_envelope("{}", config), false);
  const auto records = capture.with_message(unsupported_v0);
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].level, log::Level::warn);
  EXPECT_EQ(records[0].target, "lwtime_sync::envelope");
}

TEST(EnvelopeLog, ParsedEndpointsAreCountedOnlyWhenTheListChanges) {
  log::ScopedCapture capture;
  EngineConfig config;
  ASSERT_TRUE(parse_config_envelope(R"({"v":1,"sync":{"endpoints":[]}})", config).value());
  // An empty list leaves the current endpoints in place, so there is no count to report. The
  // records must be checked before the second envelope adds its own.
  EXPECT_TRUE(capture.records().empty());
  ASSERT_TRUE(parse_config_envelope(R"({"v":1,"sync":{"endpoints":[{"id":"a"},{"id":"b"}]}})", config).value());
  // The number is that of the endpoints as read. The filter may still drop some of them later, as
  // the message says.
  const auto records = capture.with_message(
      "client-config envelope: 2 endpoint(s) parsed (namespace filter + final tier applied downstream)");
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].level, log::Level::debug);
  EXPECT_EQ(records[0].target, "lwtime_sync::envelope");
}

// Reading alone gives the record as it was sent. This is where ttl_s can be seen, since applying
// an envelope puts it into no setting.
TEST(Envelope, ReadKeepsTtlAndTheWholeRecord) {
  auto envelope = read_config_envelope(
      R"({"v":1,"ttl_s":3600,"sync":{"endpoints":[{"id":"a","ws":"wss://h/ws","weight":5}],)"
      R"("profile":{"calibration_round_gap_ms":20}}})");
  ASSERT_TRUE(envelope.has_value()) << envelope.error().text();
  EXPECT_EQ(envelope->v, 1u);
  EXPECT_EQ(envelope->ttl_s, 3600u);
  ASSERT_TRUE(envelope->sync.has_value());
  EXPECT_EQ(envelope->sync->endpoints, (std::vector{EnvelopeEndpoint{"a", std::nullopt, "wss://h/ws", 5}}));
  ASSERT_TRUE(envelope->sync->profile.has_value());
  EXPECT_EQ(envelope->sync->profile->calibration_round_gap_ms, 20u);
  // A key that was not sent stays absent instead of taking a default. Applying depends on this to
  // leave such settings as they are.
  EXPECT_EQ(envelope->sync->profile->monitoring_interval_ms, std::nullopt);
}

// The table relies on this: rows that send just a version expect unchanged settings, which holds
// as long as clamping leaves the defaults alone. A new default outside its range would fail here
// first in plain form.
TEST(Envelope, DefaultsLieInsideEveryRange) {
  EngineConfig config;
  clamp_settings(config);
  EXPECT_EQ(config, EngineConfig{});
}

}  // namespace
}  // namespace lw::timesync
