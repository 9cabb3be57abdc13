/*
 * Runs frames of JSON text through `parse_control_message` and checks either the record that comes
 * out or the exact error text. Small string builders join a shared envelope with the members under
 * test, so each case shows just what sets it apart. Tables of cases feed parameterised tests,
 * while plain tests cover `parse_json_document`, the mapping reader and frames of about 16 MiB. In
 * the expected texts, errors about syntax, size, the top-level value or the tag carry a line and
 * column, while errors about a record's members carry none. Columns are counted by hand from the
 * builders' output, so a change to a builder's text moves them.
 */
#include "lw/uplink/inbound.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>

namespace lw::uplink {
namespace {

// The envelope members shared by the builders, 27 bytes with no comma at either end. Each builder
// adds its own commas around it, and several expected columns depend on this length.
const std::string E = R"("schema":1,"display_id":"d")";

// One frame: either an exact error text (with position where it has one) or
// a check of the record read.
struct Frame {
  const char* name;
  std::string text;
  std::string error;  // empty: the frame must read
  // Left empty for a refused frame. An empty `std::function` throws when called, so a case with an
  // empty `error` must come with a check.
  std::function<void(const ControlMessage&)> check = {};
};
// GoogleTest finds this overload by argument lookup and prints the case name in failures; without
// it the struct would be dumped as raw bytes.
void PrintTo(const Frame& c, std::ostream* os) { *os << c.name; }

// Leaves `error` empty, which is what tells the test body to expect a record and run `check` on
// it.
Frame ok(const char* name, std::string text, std::function<void(const ControlMessage&)> check) {
  return Frame{name, std::move(text), "", std::move(check)};
}
// `error` must not be empty here: an empty text would mark the frame as one that must read, and
// the test would then call the empty check.
Frame refused(const char* name, std::string text, std::string error) {
  return Frame{name, std::move(text), std::move(error), {}};
}

// Gives the alternative `T` of the message as a reference into `m`, valid as long as `m` lives. A
// wrong alternative is first reported with the type that was read, then `std::get` throws and ends
// the test. `EXPECT_TRUE` is needed because the `ASSERT_` macros work only in functions returning
// void.
template <class T>
const T& as(const ControlMessage& m) {
  EXPECT_TRUE(std::holds_alternative<T>(m)) << "read as " << message_type(m);
  return std::get<T>(m);
}
// Goes one level deeper than `as`: the message must be a `SourcePlayDirective`, and its `action`
// variant must hold `T`. The play, cancel, release and clear commands share that one message type
// and differ only in this variant.
template <class T>
const T& action(const ControlMessage& m) {
  const auto& directive = as<SourcePlayDirective>(m);
  EXPECT_TRUE(std::holds_alternative<T>(directive.action)) << "action index " << directive.action.index();
  return std::get<T>(directive.action);
}

// `more` goes in after the envelope, so it must be empty or begin with a comma. Without it the
// frame is 72 bytes long: 44 up to the envelope, 27 for the envelope and the closing brace. That
// is why the `x` after one space in TrailingCharacters is reported at column 74.
std::string media_ready(const std::string& more = "") {
  return R"({"type":"source_media_ready","media_id":"m",)" + E + more + "}";
}
// The enclosing object is one level itself, so `arrays` brackets reach depth `arrays` + 1. With
// 126 the depth is 127, which reads. With 127 the last opening bracket makes depth 128; 76 bytes
// stand before the first bracket, so the error is at column 76 + 127 = 203.
std::string nested(std::size_t arrays) {
  return R"({"type":"source_media_ready","media_id":"m",)" + E + R"(,"x":)" + std::string(arrays, '[') +
         std::string(arrays, ']') + "}";
}
std::string disconnect(const std::string& members) { return R"({"type":"source_disconnect",)" + E + members + "}"; }
// Leaves out `expires_at_ms`, so each case supplies it in `members` and can give it a bad form
// without making a duplicate.
std::string upload(const std::string& members) {
  return R"({"type":"source_upload_request",)" + E + R"(,"media_id":"m","upload_url":"https://u")" + members + "}";
}
// `reason` is pasted as raw JSON, not as text to be quoted. Callers pass their own quotes, an
// object or a number, and may go on with further members, as in
// `"recovery","rebaseline_request_id":"r1"`.
std::string resync(const std::string& reason) {
  return R"({"type":"source_resync_request",)" + E + R"(,"reason":)" + reason + "}";
}
// `ids` is raw JSON as well, which lets the cases put null or a string where the array belongs.
std::string media_status(const std::string& ids) {
  return R"({"type":"source_media_status",)" + E + R"(,"ready_media_ids":)" + ids + "}";
}
// A complete policy object holding only its three required members. It is a value without a key,
// so the same text can stand under the right key, under a misspelt one, or twice in one frame.
const std::string kPolicy = R"({"heartbeat_interval_ms":1000,"freshness_slack_ms":250,"max_holdover_ms":5000})";
std::string config(const std::string& members) { return R"({"type":"source_config",)" + E + members + "}"; }
// Adds `members` inside the policy object, before its closing brace, whereas `config` adds them
// beside the policy. The text must begin with a comma.
std::string policy_with(const std::string& members) {
  return config(R"(,"timeline_policy":{"heartbeat_interval_ms":1000,"freshness_slack_ms":250,"max_holdover_ms":5000)" +
                members + "}");
}
// Puts the action word in quotes, so cases that need a numeric action, or none, write their frame
// out by hand. The command's own members lie flat beside `type` and the envelope, not in a nested
// object.
std::string command(const std::string& action_word, const std::string& members) {
  return R"({"type":"source_play_directive",)" + E + R"(,"action":")" + action_word + "\"" + members + "}";
}
// Begins with a comma and ends without one, so it can follow the action word directly and take
// more members after it. `origin_ref` has to stay last: the case that drops it cuts the string at
// that key.
const std::string kPlayRequired =
    R"(,"directive_id":"d1","media_id":"m","source_item_id":"i","expected_sequence_name":"S",)"
    R"("sequence_ref":{"playlist_name":"P","playlist_revision":3,"index":1},"enact":"after_current",)"
    R"("expires_at_lw_ms":1700000000000,"reason":"jukebox_request","origin_ref":"o")";
// Appends `members` to the required ones. Repeating a required key here therefore gives a
// duplicate; to change a required value use `play_replacing`.
std::string play(const std::string& members, const std::string& base = kPlayRequired) {
  return command("play", base + members);
}
// The required members with one replaced.
std::string play_replacing(const std::string& key, const std::string& value) {
  std::string base = kPlayRequired;
  const std::string needle = "\"" + key + "\":";
  const auto at = base.find(needle);
  auto end = at + needle.size();
  int depth = 0;
  // Commas inside a nested value do not end it. For `sequence_ref` the brace raises `depth` to 1,
  // its two inner commas are passed over, and the scan stops at the comma before `enact`. The last
  // member has no comma after it, so the scan runs to the end of the string. Quotes are not
  // tracked, so the base values must hold no commas or brackets within strings.
  while (end < base.size() && !(depth == 0 && base[end] == ',')) {
    if (base[end] == '{' || base[end] == '[') ++depth;
    if (base[end] == '}' || base[end] == ']') --depth;
    ++end;
  }
  // The comma that ended the scan is not part of the replaced range, so the members after it stay
  // correctly separated.
  base.replace(at, end - at, needle + value);
  return command("play", base);
}

// The list as it appears in the error for an unknown tag; words and order have to match exactly.
// It is a plain pointer, so each use starts from a `std::string` to make `+` join text.
const char* kTypes =
    "one of `source_config`, `source_resync_request`, `source_upload_request`, `source_media_ready`, "
    "`source_media_status`, `source_disconnect`, `source_play_directive`";

class InboundFrame : public ::testing::TestWithParam<Frame> {};

// Runs one table row. `error` alone decides the branch, and in both branches the `ASSERT_` line
// comes first so that neither the record nor the error is used when it is not there.
TEST_P(InboundFrame, ReadsToRecordOrExactError) {
  const Frame& f = GetParam();
  auto result = parse_control_message(f.text);
  if (f.error.empty()) {
    ASSERT_TRUE(result.has_value()) << result.error().text();
    // `result` owns the record, so the references that `as` and `action` hand out inside the check
    // stay valid until it returns.
    f.check(*result);
  } else {
    ASSERT_FALSE(result.has_value()) << "read as " << message_type(*result);
    // Compares the whole text with its position, if it has one, so a right message at a wrong
    // column fails too.
    EXPECT_EQ(result.error().text(), f.error);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Frame, InboundFrame,
    ::testing::Values(
        // ---- top level and tag
        refused("EmptyText", "", "EOF while parsing a value at line 1 column 0"),
        refused("WhitespaceOnly", " \t\r\n", "EOF while parsing a value at line 2 column 0"),
        refused("StringAtTopLevel", R"( "source_config")",
                "invalid type: string \"source_config\", expected internally tagged enum ControlMessage at line 1 column 2"),
        refused("NumberAtTopLevel", "5", "invalid type: integer `5`, expected internally tagged enum ControlMessage at line 1 column 1"),
        refused("NullAtTopLevel", "null", "invalid type: null, expected internally tagged enum ControlMessage at line 1 column 1"),
        refused("OtherCharacter", "x", "expected value at line 1 column 1"),
        refused("EmptyObject", "{}", "missing field `type` at line 1 column 1"),
        refused("EmptyArray", "[]", "missing field `type` at line 1 column 1"),
        refused("ArrayFormNeverYieldsAMessage", R"(["source_disconnect","bye",0])",
                "invalid type: sequence, expected struct SourceDisconnect"),
        refused("ArrayFormUnknownTag", R"(["nope"])", std::string("unknown variant `nope`, expected ") + kTypes + " at line 1 column 2"),
        refused("TagIsANumber", R"({"type":5})", "invalid type: integer `5`, expected variant identifier at line 1 column 9"),
        refused("TagInOtherCase", R"({"type":"Source_Media_Ready"})",
                std::string("unknown variant `Source_Media_Ready`, expected ") + kTypes + " at line 1 column 9"),
        refused("PingIsNoMessage", R"({"type":"ping"})", std::string("unknown variant `ping`, expected ") + kTypes + " at line 1 column 9"),
        refused("TagTwice", R"({"type":"source_media_ready","media_id":"m","type":"source_media_ready"})",
                "duplicate field `type` at line 1 column 52"),
        ok("TagLast", R"({"display_id":"d","schema":1,"media_id":"m","type":"source_media_ready"})",
           [](const ControlMessage& m) {
             // The tag may come after the members it governs, so the order of members must not
             // change the record. The extra parentheses around the expected value keep the commas
             // inside its braces from splitting the macro's arguments.
             EXPECT_EQ(as<SourceMediaReady>(m), (SourceMediaReady{ControlEnvelope{1, "d"}, "m"}));
           }),
        ok("EscapedTagName", R"({"t\u0079pe":"source_media_ready","media_id":"m",)" + E + "}",
           [](const ControlMessage& m) { EXPECT_EQ(as<SourceMediaReady>(m).media_id, "m"); }),
        refused("ForeignMemberDoesNotStandIn", R"({"type":"source_media_ready","ready_media_ids":[],)" + E + "}",
                "missing field `media_id`"),
        ok("TrailingWhitespace", media_ready() + " \r\n\t ", [](const ControlMessage& m) { as<SourceMediaReady>(m); }),
        refused("TrailingCharacters", media_ready() + " x", "trailing characters at line 1 column 74"),
        refused("UnreadableRecordBeforeTrailingCharacters", R"({"type":"source_media_ready",)" + E + "} x",
                "missing field `media_id`"),
        ok("Depth127", nested(126), [](const ControlMessage& m) { as<SourceMediaReady>(m); }),
        refused("Depth128", nested(127), "recursion limit exceeded at line 1 column 203"),
        refused("SyntaxErrorInsideMember", R"({"type":"source_media_ready","media_id":01})", "invalid number at line 1 column 42"),
        // ---- envelope
        refused("MissingSchema", R"({"type":"source_media_ready","media_id":"m","display_id":"d"})", "missing field `schema`"),
        refused("MissingDisplayId", R"({"type":"source_media_ready","media_id":"m","schema":1})", "missing field `display_id`"),
        refused("MissingBothNamesSchema", R"({"type":"source_media_ready","media_id":"m"})", "missing field `schema`"),
        ok("SchemaMaximum", R"({"type":"source_media_ready","media_id":"m","schema":4294967295,"display_id":""})",
           [](const ControlMessage& m) {
             // 4294967295 is 2^32 - 1, the largest value a u32 holds; one more is refused as an
             // invalid value, not as a wrong type. An empty `display_id` counts as present. When
             // both envelope members are missing, the error names `schema`.
             EXPECT_EQ(as<SourceMediaReady>(m).envelope, (ControlEnvelope{4294967295u, ""}));
           }),
        ok("SchemaZero", R"({"type":"source_media_ready","media_id":"m","schema":0,"display_id":"x"})",
           [](const ControlMessage& m) { EXPECT_EQ(as<SourceMediaReady>(m).envelope.schema, 0u); }),
        refused("SchemaAboveU32", R"({"type":"source_media_ready","media_id":"m","schema":4294967296,"display_id":"d"})",
                "invalid value: integer `4294967296`, expected u32"),
        refused("SchemaNegative", R"({"type":"source_media_ready","media_id":"m","schema":-1,"display_id":"d"})",
                "invalid value: integer `-1`, expected u32"),
        refused("SchemaFraction", R"({"type":"source_media_ready","media_id":"m","schema":1.0,"display_id":"d"})",
                "invalid type: floating point `1.0`, expected u32"),
        refused("SchemaExponent", R"({"type":"source_media_ready","media_id":"m","schema":1e0,"display_id":"d"})",
                "invalid type: floating point `1.0`, expected u32"),
        refused("SchemaString", R"({"type":"source_media_ready","media_id":"m","schema":"1","display_id":"d"})",
                "invalid type: string \"1\", expected u32"),
        refused("SchemaTwice", media_ready(R"(,"schema":1)"), "duplicate field `schema`"),
        ok("UnknownMemberTwiceIsIgnored", media_ready(R"(,"x":1,"x":{"y":2})"),
           [](const ControlMessage& m) { as<SourceMediaReady>(m); }),
        refused("KnownMemberTwice", media_ready(R"(,"media_id":"m")"), "duplicate field `media_id`"),
        // ---- source_disconnect
        ok("DisconnectRetryZero", disconnect(R"(,"reason":"maintenance","retry_after_ms":0)"),
           [](const ControlMessage& m) {
             // Zero is a real value here, while leaving the member out or sending null is refused.
             // Both kinds of refusal are needed to show that `retry_after_ms` does not quietly
             // become 0.
             EXPECT_EQ(as<SourceDisconnect>(m), (SourceDisconnect{ControlEnvelope{1, "d"}, "maintenance", 0}));
           }),
        refused("DisconnectRetryAbsent", disconnect(R"(,"reason":"r")"), "missing field `retry_after_ms`"),
        refused("DisconnectRetryNull", disconnect(R"(,"reason":"r","retry_after_ms":null)"), "invalid type: null, expected u64"),
        // ---- source_upload_request
        ok("UploadNullOptionals",
           upload(R"(,"expires_at_ms":5,"source_content_hash":null,"upload_protocol":null,"part_size_bytes":null)"),
           [](const ControlMessage& m) {
             const auto& u = as<SourceUploadRequest>(m);
             EXPECT_EQ(u.expires_at_ms, 5u);
             // For an optional member null reads the same as absence. The expression is true as
             // soon as one of the three holds a value, so a single check covers them all.
             EXPECT_FALSE(u.source_content_hash || u.upload_protocol || u.part_size_bytes);
           }),
        ok("UploadParts", upload(R"(,"expires_at_ms":5,"upload_protocol":"lw.upload.v1","part_size_bytes":8388608)"),
           [](const ControlMessage& m) {
             const auto& u = as<SourceUploadRequest>(m);
             // Comparing an optional with a plain value is false when the optional is empty, so
             // this also proves that the member was read.
             EXPECT_EQ(u.upload_protocol, "lw.upload.v1");
             EXPECT_EQ(u.part_size_bytes, 8388608u);
           }),
        refused("UploadPartSizeAsDigits", upload(R"(,"expires_at_ms":5,"part_size_bytes":"5")"),
                "invalid type: string \"5\", expected u64"),
        refused("UploadExpiresExponent", upload(R"(,"expires_at_ms":1e3)"), "invalid type: floating point `1000.0`, expected u64"),
        refused("UploadExpiresMinusZero", upload(R"(,"expires_at_ms":-0)"), "invalid type: floating point `-0.0`, expected u64"),
        // ---- source_resync_request
        ok("ResyncRecovery", resync(R"("recovery","rebaseline_request_id":"r1")"),
           [](const ControlMessage& m) {
             // Resync reasons are forgiving about words: one that is not known, written in
             // capitals or empty reads as `unknown`. The enum words of play, release and the
             // timeline policy are refused in such cases instead. The leniency covers words only;
             // a number, an array or an object with the wrong number of keys is still an error.
             EXPECT_EQ(as<SourceResyncRequest>(m).reason, ResyncReason::recovery);
             EXPECT_EQ(as<SourceResyncRequest>(m).rebaseline_request_id, "r1");
           }),
        ok("ResyncCapitalsAreUnknown", resync(R"("RECOVERY")"),
           [](const ControlMessage& m) { EXPECT_EQ(as<SourceResyncRequest>(m).reason, ResyncReason::unknown); }),
        ok("ResyncWordUnknown", resync(R"("unknown","rebaseline_request_id":null)"),
           [](const ControlMessage& m) {
             // The word `unknown` gives the same value as an unrecognised word, so the record does
             // not show which of the two was sent.
             EXPECT_EQ(as<SourceResyncRequest>(m).reason, ResyncReason::unknown);
             EXPECT_FALSE(as<SourceResyncRequest>(m).rebaseline_request_id);
           }),
        ok("ResyncEmptyText", resync(R"("")"),
           [](const ControlMessage& m) { EXPECT_EQ(as<SourceResyncRequest>(m).reason, ResyncReason::unknown); }),
        ok("ResyncObjectWithNull", resync(R"({"pool_resync":null})"),
           [](const ControlMessage& m) { EXPECT_EQ(as<SourceResyncRequest>(m).reason, ResyncReason::pool_resync); }),
        ok("ResyncObjectWithEmptyObject", resync(R"({"pool_resync":{}})"),
           [](const ControlMessage& m) { EXPECT_EQ(as<SourceResyncRequest>(m).reason, ResyncReason::pool_resync); }),
        refused("ResyncObjectWithNumber", resync(R"({"pool_resync":1})"), "invalid type: integer `1`, expected unit"),
        refused("ResyncEmptyObject", resync("{}"), "invalid value: map, expected map with a single key"),
        refused("ResyncTwoMembers", resync(R"({"pool_resync":null,"recovery":null})"),
                "invalid value: map, expected map with a single key"),
        refused("ResyncArray", resync(R"(["pool_resync"])"), "invalid type: sequence, expected string or map"),
        refused("ResyncNumber", resync("3"), "invalid type: integer `3`, expected string or map"),
        // ---- source_media_status
        ok("MediaStatusEmpty", media_status("[]"),
           [](const ControlMessage& m) { EXPECT_TRUE(as<SourceMediaStatus>(m).ready_media_ids.empty()); }),
        ok("MediaStatusIds", media_status(R"(["a","b"])"),
           [](const ControlMessage& m) {
             // The array may be empty, but it must be an array of strings: null in its place is
             // refused, unlike null for an optional member.
             EXPECT_EQ(as<SourceMediaStatus>(m).ready_media_ids, (std::vector<std::string>{"a", "b"}));
           }),
        refused("MediaStatusNull", media_status("null"), "invalid type: null, expected a sequence"),
        refused("MediaStatusString", media_status(R"("a")"), "invalid type: string \"a\", expected a sequence"),
        refused("MediaStatusNumberInside", media_status("[1]"), "invalid type: integer `1`, expected a string"),
        // ---- source_config
        refused("ConfigWithoutPolicy", config(""), "missing field `timeline_policy`"),
        refused("ConfigPolicyNull", config(R"(,"timeline_policy":null)"), "invalid type: null, expected struct TimelinePolicy"),
        refused("PolicyWithoutHeartbeat", config(R"(,"timeline_policy":{"freshness_slack_ms":1,"max_holdover_ms":2})"),
                "missing field `heartbeat_interval_ms`"),
        refused("PolicyWithoutSlack", config(R"(,"timeline_policy":{"heartbeat_interval_ms":1,"max_holdover_ms":2})"),
                "missing field `freshness_slack_ms`"),
        refused("PolicyWithoutHoldover", config(R"(,"timeline_policy":{"heartbeat_interval_ms":1,"freshness_slack_ms":2})"),
                "missing field `max_holdover_ms`"),
        ok("PolicyWithoutOptionals", config(R"(,"timeline_policy":)" + kPolicy),
           [](const ControlMessage& m) {
             const auto& c = as<SourceConfig>(m);
             // The initialiser follows the member order of `TimelinePolicy`: heartbeat 1000, slack
             // 250 and holdover 5000 are the third to fifth values, and the rest are optional. The
             // array form further down uses the same order.
             EXPECT_EQ(c.timeline_policy, (TimelinePolicy{std::nullopt, std::nullopt, 1000, 250, 5000, std::nullopt}));
             EXPECT_FALSE(c.media_mapping);
             EXPECT_FALSE(c.preload_policy);
           }),
        ok("PolicyNullThreshold", policy_with(R"(,"correction_threshold_ms":null,"client_freq_bound_ppm":2)"),
           [](const ControlMessage& m) {
             const auto& p = as<SourceConfig>(m).timeline_policy;
             EXPECT_FALSE(p.correction_threshold_ms);
             // `ASSERT_TRUE` can be used because the lambda returns void. It leaves the lambda
             // before the next line dereferences an empty optional.
             ASSERT_TRUE(p.client_freq_bound_ppm);
             // The integer 2 is accepted for this floating-point member. The reverse does not
             // hold: a heartbeat of 1500.0 is refused although its fraction is zero.
             EXPECT_EQ(*p.client_freq_bound_ppm, 2.0);
           }),
        ok("HeartbeatBelowFloorIsReadAsGiven",
           config(R"(,"timeline_policy":{"heartbeat_interval_ms":100,"freshness_slack_ms":0,"max_holdover_ms":0})"),
           [](const ControlMessage& m) { EXPECT_EQ(as<SourceConfig>(m).timeline_policy.heartbeat_interval_ms, 100u); }),
        refused("HeartbeatFraction",
                config(R"(,"timeline_policy":{"heartbeat_interval_ms":1500.0,"freshness_slack_ms":0,"max_holdover_ms":0})"),
                "invalid type: floating point `1500.0`, expected u64"),
        refused("HeartbeatNegative",
                config(R"(,"timeline_policy":{"heartbeat_interval_ms":-1,"freshness_slack_ms":0,"max_holdover_ms":0})"),
                "invalid value: integer `-1`, expected u64"),
        ok("KindAsString", policy_with(R"(,"default_timeline_kind":"show_relative")"),
           [](const ControlMessage& m) {
             // An enum value may be a plain string or an object with a single key whose value is
             // null or an empty object. The cases after this one cover both object forms.
             EXPECT_EQ(as<SourceConfig>(m).timeline_policy.default_timeline_kind, TimelineKind::show_relative);
           }),
        ok("KindAsObject", policy_with(R"(,"default_timeline_kind":{"show_relative":null})"),
           [](const ControlMessage& m) {
             EXPECT_EQ(as<SourceConfig>(m).timeline_policy.default_timeline_kind, TimelineKind::show_relative);
           }),
        ok("KindAsObjectWithEmptyObject", policy_with(R"(,"default_timeline_kind":{"item_relative":{}})"),
           [](const ControlMessage& m) {
             // The empty object counts as no content here. `media_mapping` is stricter about its
             // `mode`, where the same form causes the mapping to be dropped.
             EXPECT_EQ(as<SourceConfig>(m).timeline_policy.default_timeline_kind, TimelineKind::item_relative);
           }),
        refused("KindInOtherCase", policy_with(R"(,"default_timeline_kind":"Show_Relative")"),
                "unknown variant `Show_Relative`, expected `item_relative` or `show_relative`"),
        ok("MappingWithUnknownModeIsDropped",
           config(R"(,"timeline_policy":)" + kPolicy + R"(,"media_mapping":{"mapping_seq":1,"mode":"remote"})"),
           [](const ControlMessage& m) { EXPECT_FALSE(as<SourceConfig>(m).media_mapping); }),
        ok("MappingNull", config(R"(,"timeline_policy":)" + kPolicy + R"(,"media_mapping":null)"),
           [](const ControlMessage& m) { EXPECT_FALSE(as<SourceConfig>(m).media_mapping); }),
        ok("MappingNumber", config(R"(,"media_mapping":5,"timeline_policy":)" + kPolicy),
           [](const ControlMessage& m) { EXPECT_FALSE(as<SourceConfig>(m).media_mapping); }),
        ok("MappingNegativeOffset",
           config(R"(,"timeline_policy":)" + kPolicy +
                  R"(,"media_mapping":{"mapping_seq":1,"mode":"local","timecode_offset_ms":-5})"),
           [](const ControlMessage& m) { EXPECT_FALSE(as<SourceConfig>(m).media_mapping); }),
        ok("MappingModeWithEmptyObjectIsDropped",
           config(R"(,"timeline_policy":)" + kPolicy + R"(,"media_mapping":{"mapping_seq":1,"mode":{"local":{}}})"),
           [](const ControlMessage& m) { EXPECT_FALSE(as<SourceConfig>(m).media_mapping); }),
        ok("MappingValid",
           config(R"(,"timeline_policy":)" + kPolicy +
                  R"(,"media_mapping":{"mapping_seq":2,"mode":{"show_position":null},"frame_rate":"29.97NDF",)"
                  R"("show_ref":["show",3],"x":1})"),
           [](const ControlMessage& m) {
             // A mapping that cannot be read is dropped and the rest of the config still reads, as
             // the cases before this one show for a number, an unknown mode and a negative offset.
             // So this case has to compare every field: a check that only asked for success would
             // pass without any mapping. It also shows `show_ref` given as an array and the
             // unknown member `x` passed over.
             EXPECT_EQ(as<SourceConfig>(m).media_mapping,
                       (CommandedMediaMapping{2, MappingMode::show_position, std::nullopt, std::nullopt,
                                              FrameRate::fps_29_97_ndf, ShowRef{"show", 3}}));
           }),
        ok("MappingArrayForm",
           config(R"(,"timeline_policy":)" + kPolicy + R"(,"media_mapping":[4,"cloud","m",10,"24",null])"),
           [](const ControlMessage& m) {
             // Array elements are taken by position in the order of the initialiser, and null
             // fills an optional place. Leniency ends at the key itself: `media_mapping` given
             // twice is a duplicate error even when the first value would have been dropped.
             EXPECT_EQ(as<SourceConfig>(m).media_mapping,
                       (CommandedMediaMapping{4, MappingMode::cloud, "m", 10, FrameRate::fps_24, std::nullopt}));
           }),
        refused("MappingTwiceEvenWhenFirstWasDropped",
                config(R"(,"media_mapping":5,"media_mapping":null,"timeline_policy":)" + kPolicy),
                "duplicate field `media_mapping`"),
        ok("PreloadEmptyObject", config(R"(,"timeline_policy":)" + kPolicy + R"(,"preload_policy":{})"),
           [](const ControlMessage& m) { EXPECT_EQ(as<SourceConfig>(m).preload_policy, PreloadPolicy{}); }),
        ok("PreloadNull", config(R"(,"timeline_policy":)" + kPolicy + R"(,"preload_policy":null)"),
           [](const ControlMessage& m) { EXPECT_FALSE(as<SourceConfig>(m).preload_policy); }),
        ok("PreloadArrayForm", config(R"(,"timeline_policy":)" + kPolicy + R"(,"preload_policy":[true,3,null])"),
           [](const ControlMessage& m) {
             // `preload_policy` may be null or empty, but it is not lenient the way
             // `media_mapping` is: a wrong type inside it refuses the whole frame.
             EXPECT_EQ(as<SourceConfig>(m).preload_policy, (PreloadPolicy{true, 3, std::nullopt}));
           }),
        refused("PreloadSendCandidatesString", config(R"(,"timeline_policy":)" + kPolicy + R"(,"preload_policy":{"send_candidates":"yes"})"),
                "invalid type: string \"yes\", expected a boolean"),
        refused("PolicyTwice", config(R"(,"timeline_policy":)" + kPolicy + R"(,"timeline_policy":)" + kPolicy),
                "duplicate field `timeline_policy`"),
        refused("PolicyKeyInCapitals", config(R"(,"Timeline_policy":)" + kPolicy), "missing field `timeline_policy`"),
        ok("PolicyArrayForm", config(R"(,"timeline_policy":[null,null,1000,250,5000,null],"x":{"y":1})"),
           [](const ControlMessage& m) {
             // The array form needs all six places, with null for each optional left out; five or
             // seven elements are refused by length. In the object form the optional members may
             // simply be missing.
             EXPECT_EQ(as<SourceConfig>(m).timeline_policy,
                       (TimelinePolicy{std::nullopt, std::nullopt, 1000, 250, 5000, std::nullopt}));
           }),
        refused("PolicyArrayOfFive", config(R"(,"timeline_policy":[null,null,1000,250,5000])"),
                "invalid length 5, expected struct TimelinePolicy with 6 elements"),
        refused("PolicyArrayOfSeven", config(R"(,"timeline_policy":[null,null,1000,250,5000,null,null])"),
                "invalid length 7, expected struct TimelinePolicy with 6 elements"),
        refused("ConfigPolicyErrorBeforeEnvelope", R"({"type":"source_config","timeline_policy":5})",
                "invalid type: integer `5`, expected struct TimelinePolicy"),
        // ---- commands
        ok("Cancel", command("cancel", R"(,"command_id":"c","target_directive_id":"d1","reason":"")"),
           [](const ControlMessage& m) {
             // An empty `reason` is accepted, but it has to be there and be a string. Keys that
             // belong to other commands, such as `enact` and `scope`, are ignored even when their
             // values would be wrong there.
             EXPECT_EQ(action<fpp::CancelCommand>(m), (fpp::CancelCommand{"c", "d1", ""}));
             // The envelope sits on the directive and not in the command, so it is checked
             // separately from `action`.
             EXPECT_EQ(as<SourcePlayDirective>(m).envelope, (ControlEnvelope{1, "d"}));
           }),
        refused("CancelWithoutReason", command("cancel", R"(,"command_id":"c","target_directive_id":"d1")"),
                "missing field `reason`"),
        refused("CancelReasonNull", command("cancel", R"(,"command_id":"c","target_directive_id":"d1","reason":null)"),
                "invalid type: null, expected a string"),
        refused("CancelReasonNumber", command("cancel", R"(,"command_id":"c","target_directive_id":"d1","reason":1)"),
                "invalid type: integer `1`, expected a string"),
        ok("CancelIgnoresOtherCommandsKeys",
           command("cancel", R"(,"command_id":"c","target_directive_id":"d","reason":"r","enact":"x","scope":1)"),
           [](const ControlMessage& m) { EXPECT_EQ(action<fpp::CancelCommand>(m).reason, "r"); }),
        refused("CommandIdTwice", command("cancel", R"(,"command_id":"c","command_id":"c","target_directive_id":"d","reason":"r")"),
                "duplicate field `command_id`"),
        refused("ReleaseAtBoundary", command("release", R"(,"command_id":"c","target_directive_id":"d","enact":"at_boundary")"),
                "unknown variant `at_boundary`, expected `immediate` or `after_current`"),
        refused("ReleaseCapitalised", command("release", R"(,"command_id":"c","target_directive_id":"d","enact":"Immediate")"),
                "unknown variant `Immediate`, expected `immediate` or `after_current`"),
        ok("ReleaseObjectForm",
           command("release", R"(,"command_id":"c","target_directive_id":"d","enact":{"after_current":null})"),
           [](const ControlMessage& m) {
             // Release knows just `immediate` and `after_current`. The word `at_boundary`, valid
             // for a play directive, is refused here, so the two enums must not be merged.
             EXPECT_EQ(action<fpp::ReleaseCommand>(m), (fpp::ReleaseCommand{"c", "d", fpp::ReleaseEnact::after_current}));
           }),
        refused("ClearScopeWithoutEncoreHold",
                command("clear_directives", R"(,"command_id":"c","scope":{"include_committed_winner":true},"reason":"r")"),
                "missing field `include_encore_hold`"),
        refused("ClearScopeEncoreHoldNull",
                command("clear_directives",
                        R"(,"command_id":"c","scope":{"include_committed_winner":true,"include_encore_hold":null},"reason":"r")"),
                "invalid type: null, expected a boolean"),
        refused("ClearScopeEncoreHoldZero",
                command("clear_directives",
                        R"(,"command_id":"c","scope":{"include_committed_winner":true,"include_encore_hold":0},"reason":"r")"),
                "invalid type: integer `0`, expected a boolean"),
        ok("ClearScopeArray", command("clear_directives", R"(,"command_id":"c","scope":[true,false],"reason":"r")"),
           [](const ControlMessage& m) {
             // The two flags are positional in the array form, and different values are used so
             // that swapped flags would show. In the object form neither null nor 0 stands in for
             // `false`.
             EXPECT_EQ(action<fpp::ClearDirectivesCommand>(m),
                       (fpp::ClearDirectivesCommand{"c", fpp::ClearScope{true, false}, "r"}));
           }),
        refused("ClearScopeArrayOfOne", command("clear_directives", R"(,"command_id":"c","scope":[true],"reason":"r")"),
                "invalid length 1, expected struct ClearScope with 2 elements"),
        // ---- play directives
        ok("PlayMinimal", play(""),
           [](const ControlMessage& m) {
             const auto& d = action<fpp::PlayDirective>(m);
             EXPECT_EQ(d.directive_id, "d1");
             // Follows the order name, revision, index, so 3 is the revision and 1 the index. The
             // values differ so that mixing them up would fail.
             EXPECT_EQ(d.sequence_ref, (fpp::SequenceRef{"P", 3, 1}));
             EXPECT_EQ(d.expires_at_lw_ms, 1700000000000);
             EXPECT_FALSE(d.target_boundary || d.boundary || d.not_before_lw_ms);
           }),
        ok("PlayNullOptionals", play(R"(,"target_boundary":null,"boundary":null,"not_before_lw_ms":null)"),
           [](const ControlMessage& m) {
             const auto& d = action<fpp::PlayDirective>(m);
             // Null gives the same result as leaving the members out in PlayMinimal. A null still
             // counts as the member being present, though: sending `not_before_lw_ms` twice as
             // null is a duplicate.
             EXPECT_FALSE(d.target_boundary || d.boundary || d.not_before_lw_ms);
           }),
        ok("PlayAllOptionals",
           play(R"(,"target_boundary":[9,"t","s",-4],"boundary":{"kind":{"playlist_end":{}},"playlist_name":"P","ttl_ms":60},)"
                R"("not_before_lw_ms":-7)"),
           [](const ControlMessage& m) {
             const auto& d = action<fpp::PlayDirective>(m);
             // The first and last numbers of a target boundary differ in sign rules: -4 is fine at
             // the end, while -1 in the first place is refused as not a u64.
             EXPECT_EQ(d.target_boundary, (fpp::TargetBoundary{9, "t", "s", -4}));
             EXPECT_EQ(d.boundary, (fpp::HoldBoundary{fpp::HoldBoundaryKind::playlist_end, "P", 60}));
             // The directive's own times are signed 64-bit values, so negative ones are read as
             // given. For `expires_at_lw_ms`, 2^63 = 9223372036854775808 is one past the range and
             // is refused.
             EXPECT_EQ(d.not_before_lw_ms, -7);
           }),
        refused("PlaySequenceRefNull", play_replacing("sequence_ref", "null"), "invalid type: null, expected struct SequenceRef"),
        refused("PlaySourceItemNull", play_replacing("source_item_id", "null"), "invalid type: null, expected a string"),
        ok("PlaySourceItemEmpty", play_replacing("source_item_id", R"("")"),
           [](const ControlMessage& m) { EXPECT_EQ(action<fpp::PlayDirective>(m).source_item_id, ""); }),
        ok("PlayAtBoundaryWithoutTarget", play_replacing("enact", R"("at_boundary")"),
           [](const ControlMessage& m) { EXPECT_EQ(action<fpp::PlayDirective>(m).enact, fpp::EnactMode::at_boundary); }),
        ok("PlayImmediateWithHold",
           play_replacing("enact", R"("immediate")").insert(1, R"("boundary":["playlist_end","P",1],)"),
           [](const ControlMessage& m) {
             // `insert(1, ...)` places the extra member right after the opening brace, ahead of
             // `type`, so its text ends with a comma instead of starting with one. The reader
             // takes members one at a time and does not judge combinations: `immediate` with a
             // hold boundary reads, and so does `at_boundary` without a target boundary.
             const auto& d = action<fpp::PlayDirective>(m);
             EXPECT_EQ(d.enact, fpp::EnactMode::immediate);
             EXPECT_EQ(d.boundary, (fpp::HoldBoundary{fpp::HoldBoundaryKind::playlist_end, "P", 1}));
           }),
        ok("PlayUnknownKeysIgnored", play_replacing("sequence_ref", R"({"x":{"y":[1]},"playlist_name":"P","playlist_revision":1,"index":2})").insert(1, R"("extra":{"a":1},)"),
           [](const ControlMessage& m) { EXPECT_EQ(action<fpp::PlayDirective>(m).sequence_ref, (fpp::SequenceRef{"P", 1, 2})); }),
        refused("PlayDirectiveIdTwice", play(R"(,"directive_id":"d1")"), "duplicate field `directive_id`"),
        refused("PlayOptionalTwice", play(R"(,"not_before_lw_ms":null,"not_before_lw_ms":null)"), "duplicate field `not_before_lw_ms`"),
        refused("ActionTwice", play(R"(,"action":"play")"), "duplicate field `action`"),
        ok("ActionLast", R"({"type":"source_play_directive",)" + E + kPlayRequired + R"(,"action":"play"})",
           [](const ControlMessage& m) { action<fpp::PlayDirective>(m); }),
        ok("ActionAsIndex", R"({"type":"source_play_directive",)" + E + kPlayRequired + R"(,"action":0})",
           [](const ControlMessage& m) { action<fpp::PlayDirective>(m); }),
        ok("ActionIndexThreeIsClear",
           R"({"type":"source_play_directive",)" + E + R"(,"action":3,"command_id":"c","scope":[false,true],"reason":"r"})",
           [](const ControlMessage& m) { action<fpp::ClearDirectivesCommand>(m); }),
        refused("ActionIndexFour", R"({"type":"source_play_directive",)" + E + kPlayRequired + R"(,"action":4})",
                "invalid value: integer `4`, expected variant index 0 <= i < 4"),
        refused("ActionNegative", R"({"type":"source_play_directive",)" + E + kPlayRequired + R"(,"action":-1})",
                "invalid type: integer `-1`, expected variant identifier"),
        refused("ActionCapitalised", command("Play", kPlayRequired),
                "unknown variant `Play`, expected one of `play`, `cancel`, `release`, `clear_directives`"),
        refused("ActionMissing", R"({"type":"source_play_directive",)" + E + kPlayRequired + "}", "missing field `action`"),
        refused("PlayEnvelopeBeforeAction", R"({"type":"source_play_directive","display_id":"d"})", "missing field `schema`"),
        refused("PlayMissingOriginRef", command("play", kPlayRequired.substr(0, kPlayRequired.find(",\"origin_ref\""))),
                "missing field `origin_ref`"),
        ok("PlayExpiresNegative", play_replacing("expires_at_lw_ms", "-1"),
           [](const ControlMessage& m) { EXPECT_EQ(action<fpp::PlayDirective>(m).expires_at_lw_ms, -1); }),
        refused("PlayExpiresAboveI64", play_replacing("expires_at_lw_ms", "9223372036854775808"),
                "invalid value: integer `9223372036854775808`, expected i64"),
        refused("PlayExpiresFraction", play_replacing("expires_at_lw_ms", "1.5"), "invalid type: floating point `1.5`, expected i64"),
        refused("PlayExpiresExponent", play_replacing("expires_at_lw_ms", "1e3"), "invalid type: floating point `1000.0`, expected i64"),
        refused("PlayRevisionNegative", play_replacing("sequence_ref", R"({"playlist_name":"P","playlist_revision":-1,"index":0})"),
                "invalid value: integer `-1`, expected u64"),
        refused("PlayIndexNegative", play_replacing("sequence_ref", R"(["P",0,-2])"), "invalid value: integer `-2`, expected u64"),
        refused("PlayEpochNegative", play(R"(,"target_boundary":[-1,"t","s",0])"), "invalid value: integer `-1`, expected u64"),
        refused("PlayTtlNegative", play(R"(,"boundary":["playlist_end","P",-1])"), "invalid value: integer `-1`, expected u64"),
        ok("PlayEnactObjectNull", play_replacing("enact", R"({"immediate":null})"),
           [](const ControlMessage& m) { EXPECT_EQ(action<fpp::PlayDirective>(m).enact, fpp::EnactMode::immediate); }),
        ok("PlayEnactObjectEmptyObject", play_replacing("enact", R"({"immediate":{}})"),
           [](const ControlMessage& m) { EXPECT_EQ(action<fpp::PlayDirective>(m).enact, fpp::EnactMode::immediate); }),
        refused("PlayEnactObjectWithOne", play_replacing("enact", R"({"immediate":1})"), "invalid type: integer `1`, expected unit"),
        refused("PlayEnactObjectTwoKeys", play_replacing("enact", R"({"immediate":null,"at_boundary":null})"),
                "invalid value: map, expected map with a single key"),
        refused("PlayEnactEmptyObject", play_replacing("enact", "{}"), "invalid value: map, expected map with a single key"),
        refused("PlayEnactCapitalised", play_replacing("enact", R"("Immediate")"),
                "unknown variant `Immediate`, expected one of `after_current`, `immediate`, `at_boundary`"),
        refused("PlayReasonUnknown", play_replacing("reason", R"("request")"),
                "unknown variant `request`, expected one of `jukebox_request`, `vote_winner`, `encore_winner`, `psa`, `operator`"),
        ok("PlaySequenceRefArray", play_replacing("sequence_ref", R"(["Pool",18446744073709551615,0])"),
           [](const ControlMessage& m) {
             // 18446744073709551615 is 2^64 - 1, the largest u64, so a revision must not pass
             // through a signed or floating-point type on its way. As with the other array forms,
             // the length must match exactly, here three elements.
             EXPECT_EQ(action<fpp::PlayDirective>(m).sequence_ref, (fpp::SequenceRef{"Pool", 18446744073709551615ULL, 0}));
           }),
        refused("PlaySequenceRefArrayOfTwo", play_replacing("sequence_ref", R"(["P",1])"),
                "invalid length 2, expected struct SequenceRef with 3 elements"),
        refused("PlaySequenceRefArrayOfFour", play_replacing("sequence_ref", R"(["P",1,2,3])"),
                "invalid length 4, expected struct SequenceRef with 3 elements"),
        refused("PlayTargetBoundaryString", play(R"(,"target_boundary":"t")"),
                "invalid type: string \"t\", expected struct TargetBoundary"),
        refused("PlayHoldKindOther", play(R"(,"boundary":{"kind":"show_end","playlist_name":"P","ttl_ms":1})"),
                "unknown variant `show_end`, expected `playlist_end`")),
    [](const auto& info) { return std::string(info.param.name); });

// Pins the spelling of the names that `debug_name` gives. They need not follow the enumerator:
// `operator_request` is logged as `Operator`.
TEST(Inbound, ResyncReasonsHaveLogNames) {
  EXPECT_EQ(debug_name(ResyncReason::pool_resync), "PoolResync");
  EXPECT_EQ(debug_name(ResyncReason::operator_request), "Operator");
  EXPECT_EQ(debug_name(ResyncReason::unknown), "Unknown");
}

// The cancel command lacks `reason`, so it is good JSON but not a good record. A caller can still
// get `command_id` and `type` from the text by parsing it as a plain document.
TEST(Inbound, JsonDocumentOfARefusedFrameGivesItsIds) {
  const std::string frame = command("cancel", R"(,"command_id":"c9","target_directive_id":"d")");
  ASSERT_FALSE(parse_control_message(frame).has_value());
  auto doc = parse_json_document(frame);
  ASSERT_TRUE(doc.has_value());
  // `find` returns a pointer that can be null, so this must stop the test before the next line
  // follows it.
  ASSERT_NE(doc->find("command_id"), nullptr);
  EXPECT_EQ(doc->find("command_id")->as_string(), "c9");
  EXPECT_EQ(doc->find("type")->as_string(), "source_play_directive");
}

// Uses bare arrays, so brackets and levels are the same number: 127 read and 128 do not. `nested`
// reaches the same limit with one bracket fewer because of its outer object.
TEST(Inbound, JsonDocumentKeepsTheNestingLimit) {
  EXPECT_TRUE(parse_json_document(std::string(127, '[') + std::string(127, ']')).has_value());
  auto deep = parse_json_document(std::string(128, '[') + std::string(128, ']'));
  ASSERT_FALSE(deep.has_value());
  // Looks at `message` alone, which leaves the position out; `text()` would add the line and
  // column.
  EXPECT_EQ(deep.error().message, "recursion limit exceeded");
}

// The function is called directly here, with values that are not objects. It answers with an empty
// optional and has no error to give, which is how a config with a null mapping can still read.
TEST(Inbound, LenientMappingNeverFails) {
  EXPECT_FALSE(read_media_mapping_leniently(wire::Value(nullptr)).has_value());
  EXPECT_FALSE(read_media_mapping_leniently(wire::Value("x")).has_value());
}

}  // namespace
}  // namespace lw::uplink

namespace lw::uplink {
namespace {

// A bad tag is the error as soon as it is met, even when the text goes wrong
// after it; a good tag leaves the syntax error standing.
struct Early {
  // Also used as the test's name suffix, so it must be unique within the table and made of letters
  // and digits.
  const char* name;
  std::string text;
  std::string error;
};
void PrintTo(const Early& c, std::ostream* os) { *os << c.name; }
// A fixture of its own, because each row here is refused and needs no check function.
class InboundEarlyTag : public ::testing::TestWithParam<Early> {};

// Each text is also cut short or broken somewhere, so the expected error shows which problem was
// met first: the tag or the syntax.
TEST_P(InboundEarlyTag, ReportsTheFirstErrorMet) {
  auto result = parse_control_message(GetParam().text);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().text(), GetParam().error);
}

// Columns again mark the start of the tag's value. In SecondTagThenEof the first member and its
// comma take 28 bytes and `"type":` another 7, so the second value starts at 36. GoodTagThenEof
// has nothing wrong with its tag, so the end of its 28 bytes is reported instead. A `type` inside
// a nested object is not the tag, and a tag name written with an escape still is. An unfinished
// number such as `-` or `7.` is a syntax error and never becomes a tag value.
INSTANTIATE_TEST_SUITE_P(
    Frame, InboundEarlyTag,
    ::testing::Values(
        Early{"UnknownTagThenEof", R"({"type":"nope",)", std::string("unknown variant `nope`, expected ") + kTypes + " at line 1 column 9"},
        Early{"NumberTagThenGarbage", R"({"a":1, "type" : 5,"b":})", "invalid type: integer `5`, expected variant identifier at line 1 column 18"},
        Early{"ObjectTagThenEof", R"({"type":{"x":)", "invalid type: map, expected variant identifier at line 1 column 9"},
        Early{"ArrayFormUnknownTagThenEof", "[ \"nope\",", std::string("unknown variant `nope`, expected ") + kTypes + " at line 1 column 3"},
        Early{"SecondTagThenEof", R"({"type":"source_disconnect","type":"x",)", "duplicate field `type` at line 1 column 36"},
        Early{"GoodTagThenEof", R"({"type":"source_disconnect",)", "EOF while parsing a value at line 1 column 28"},
        Early{"NestedTypeIsNoTag", R"({"x":{"type":"nope"},)", "EOF while parsing a value at line 1 column 21"},
        Early{"TagOnSecondLine", "{\n \"type\": \"ping\" ,\n ]", std::string("unknown variant `ping`, expected ") + kTypes + " at line 2 column 10"},
        Early{"EscapedTagNameThenEof", R"({"t\u0079pe":"nope",)", std::string("unknown variant `nope`, expected ") + kTypes + " at line 1 column 14"},
        Early{"LiteralTagThenEof", R"({"type":true,)", "invalid type: boolean `true`, expected variant identifier at line 1 column 9"},
        // A number is complete once the byte after it is read, even when that
        // byte is the wrong one, and at the end of the text: a tag followed by
        // nothing is judged like the same tag followed by anything.
        Early{"NumberTagEndedByTheBadByte", R"({"type":5x)", "invalid type: integer `5`, expected variant identifier at line 1 column 9"},
        Early{"NumberTagAtTheEnd", R"({"type":7)", "invalid type: integer `7`, expected variant identifier at line 1 column 9"},
        Early{"ArrayFormNumberTagAtTheEnd", "[7", "invalid type: integer `7`, expected variant identifier at line 1 column 2"},
        Early{"ArrayFormNumberTagThenComma", "[7,", "invalid type: integer `7`, expected variant identifier at line 1 column 2"},
        Early{"UnfinishedNumberTagAtTheEnd", R"({"type":-)", "invalid number at line 1 column 9"},
        Early{"UnfinishedFractionTagAtTheEnd", R"({"type":7.)", "invalid number at line 1 column 10"},
        // Nothing after a complete top-level value is a tag.
        Early{"TextAfterATopLevelNumber", R"(01{"type":"nope"})", "invalid number at line 1 column 2"}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- limits

struct Limited {
  const char* name;
  std::string text;
  // Passed on to both parsing functions, so that they can be compared under the same limits.
  wire::ParseLimits limits;
  std::string error;
};
void PrintTo(const Limited& c, std::ostream* os) { *os << c.name; }
class InboundLimits : public ::testing::TestWithParam<Limited> {};

// Sends the same text and limits through both entry points and expects the same error text from
// each. The limits therefore have to act while the JSON is being read, before records come into
// play.
TEST_P(InboundLimits, RefusesPastTheCallersLimits) {
  const Limited& c = GetParam();
  auto result = parse_control_message(c.text, c.limits);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().text(), c.error);
  auto document = parse_json_document(c.text, c.limits);
  ASSERT_FALSE(document.has_value());
  EXPECT_EQ(document.error().text(), c.error);
}

// A size error names the first byte past the limit: 20 bytes allowed gives column 21. For too many
// elements, column 24 is the comma before the third array element. In the depth case the object is
// level 1, the outer array level 2, and the inner bracket at column 34 would be level 3.
// Designated initialisers have to follow the member order of `ParseLimits`; a `max_depth` left out
// keeps its default.
INSTANTIATE_TEST_SUITE_P(
    Frame, InboundLimits,
    ::testing::Values(
        // Past a size limit the tag is not looked at.
        Limited{"TooLargeWithABadTag", R"({"type":"nope","schema":1})", {.max_bytes = 20, .max_elements = 100},
                "document too large at line 1 column 21"},
        Limited{"TooManyElementsWithABadTag", R"({"type":"nope","x":[1,2,3]})", {.max_bytes = 100, .max_elements = 4},
                "too many elements at line 1 column 24"},
        Limited{"LowerDepthLimit", R"({"type":"source_disconnect","x":[[]]})",
                {.max_bytes = 100, .max_elements = 100, .max_depth = 2}, "recursion limit exceeded at line 1 column 34"}),
    [](const auto& info) { return std::string(info.param.name); });

// Frames at the 16 MiB cap: each is answered, and by its own rule.
std::string status_frame(std::size_t size) {
  std::string text = R"({"type":"source_media_status",)" + E + R"(,"ready_media_ids":[)";
  // Each id takes 129 bytes with quotes and comma. Such long ids keep the element count near
  // 130,000 at the cap, so the frame tests the byte limit and not the element limit.
  const std::string id = "\"" + std::string(126, 'm') + "\",";
  while (text.size() + id.size() + 4 <= size) text += id;
  // The loop leaves at least 4 bytes free: two for this empty id, which ends the list without a
  // trailing comma, and two for `]}`.
  text += R"("")";
  // Spaces fill what is left up to the last two bytes. At the cap that is 16777214 - 16777174 = 40
  // spaces.
  text += std::string(size - text.size() - 2, ' ');
  text += "]}";
  return text;
}

// These plain tests share the name of the parameterised fixture but do not use it. GoogleTest
// registers the table's cases under `Frame/InboundLimits`, so the two suites stay apart.
TEST(InboundLimits, ReadsAFrameAtTheCap) {
  const std::string frame = status_frame(kControlFrameMaxBytes);
  // Checks the builder first, since a frame even one byte short would no longer test the limit
  // itself.
  ASSERT_EQ(frame.size(), kControlFrameMaxBytes);
  auto result = parse_control_message(frame);
  ASSERT_TRUE(result.has_value()) << result.error().text();
  // By the sizes above, 130,055 long ids and the empty one are expected, so the bound leaves room
  // for small changes to the envelope.
  EXPECT_GT(std::get<SourceMediaStatus>(*result).ready_media_ids.size(), 100000u);
}

TEST(InboundLimits, RefusesAFrameAtTheCapBrokenNearItsEnd) {
  std::string frame = status_frame(kControlFrameMaxBytes);
  // The last two bytes are `]}`, so this overwrites the last padding space. The `x` then follows a
  // complete element, where only a comma or a closing bracket may stand.
  frame[frame.size() - 3] = 'x';
  auto result = parse_control_message(frame);
  ASSERT_FALSE(result.has_value());
  // Index size - 3 is 16777213, and columns count from 1, hence 16777214. The number is written
  // out, so it must change together with `kControlFrameMaxBytes`.
  EXPECT_EQ(result.error().text(), "expected `,` or `]` at line 1 column 16777214");
}

// Two bytes per element put more than eight million numbers in the frame. Numbers would also be
// refused as media ids, but the element limit has to stop the parse before any record is read.
TEST(InboundLimits, RefusesAFrameOfManySmallElements) {
  std::string frame = R"({"type":"source_media_status",)" + E + R"(,"ready_media_ids":[)";
  while (frame.size() + 4 <= kControlFrameMaxBytes) frame += "0,";
  // The opening text has 77 bytes, an odd number, so steps of two stop 3 bytes below the cap and
  // this ending fills it exactly. With an even length the frame would end one byte past the cap
  // and fail as too large instead.
  frame += "0]}";
  auto result = parse_control_message(frame);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().message, "too many elements");
}

// The added byte is a space, which may follow a frame, so only the size can be the reason for
// refusal. The column is the cap plus one, 16777216 + 1.
TEST(InboundLimits, RefusesAFrameOneBytePastTheCap) {
  const std::string frame = status_frame(kControlFrameMaxBytes) + " ";
  auto result = parse_control_message(frame);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().text(), "document too large at line 1 column 16777217");
}

}  // namespace
}  // namespace lw::uplink
