/*
 * Pins the JSON reading and writing of the directive store file. Table-driven cases feed text to
 * parse_store_file and compare either the text that to_json writes back or the exact error
 * message, so key order, defaults and wording are part of what is checked. Three tables cover text
 * that survives unchanged, text that is read leniently and rewritten in canonical form, and text
 * that is refused. The remaining tests look at one directive read by itself, error positions, the
 * caller's size limits and the state helpers.
 */
#include "lw/fpp/directive.hpp"

#include <gtest/gtest.h>

#include <string>

#include "lw/wire/parse.hpp"

namespace lw::fpp {
namespace {

// ---- Byte-exact round trips: text -> record -> the same text.

struct RoundTrip {
  // Becomes the suffix of the generated test name, so it must be unique in its table and hold only
  // letters, digits and underscores.
  const char* name;
  std::string text;
};
// GoogleTest finds this overload by argument-dependent lookup; without it a failing case would be
// printed as the raw bytes of the struct.
void PrintTo(const RoundTrip& c, std::ostream* os) { *os << c.name; }

// Keys stand in the order to_json writes them, and the optional target_boundary, boundary and
// not_before_lw_ms are left out. Other cases splice this text into records, and one cuts off its
// last character, so it must go on ending with the closing brace of the object.
const std::string kDirective =
    R"({"directive_id":"d1","media_id":"m1","source_item_id":"i1","expected_sequence_name":"Song.fseq",)"
    R"("sequence_ref":{"playlist_name":"Pool","playlist_revision":3,"index":7},"enact":"after_current",)"
    R"("expires_at_lw_ms":-1,"reason":"operator","origin_ref":"o\"1"})";
// Carries the optional members too, with integers at the ends of their ranges:
// 18446744073709551615 is 2^64-1, 9223372036854775807 is 2^63-1 and -9223372036854775808 is -2^63.
// A detour through double would lose digits here. The empty media_id and origin_ref must come back
// as "" and not vanish like an absent optional.
const std::string kFullDirective =
    R"({"directive_id":"d2","media_id":"","source_item_id":"i","expected_sequence_name":"S",)"
    R"("sequence_ref":{"playlist_name":"P","playlist_revision":18446744073709551615,"index":0},)"
    R"("enact":"at_boundary","expires_at_lw_ms":9223372036854775807,"reason":"vote_winner","origin_ref":"",)"
    R"("target_boundary":{"authority_epoch":4,"timeline_id":"t","source_timeline_instance_id":"s",)"
    R"("boundary_lw_ms":-9223372036854775808},"boundary":{"kind":"playlist_end","playlist_name":"P","ttl_ms":60000},)"
    R"("not_before_lw_ms":1700000000000})";

class DirectiveRoundTrip : public ::testing::TestWithParam<RoundTrip> {};

TEST_P(DirectiveRoundTrip, StoreFileTextIsWrittenBackByteForByte) {
  auto parsed = parse_store_file(GetParam().text);
  ASSERT_TRUE(parsed.has_value()) << parsed.error().text();
  // Comparing text and not fields also catches a changed key order, added whitespace or an
  // optional written as null.
  EXPECT_EQ(to_json(*parsed), GetParam().text);
}

// MinimalRecord shows that the two false flags and a zero accepted_at_lw_ms are written out, while
// an absent detail is not. In FullRecord, ack c2 has just its two required members next to the
// fully filled c1. KeysInByteOrder puts "B" (0x42) before "a" (0x61); an order that ignored case
// would swap them.
INSTANTIATE_TEST_SUITE_P(
    Directive, DirectiveRoundTrip,
    ::testing::Values(
        RoundTrip{"Empty", R"({"directives":{},"acks":{},"ack_times":{}})"},
        RoundTrip{"MinimalRecord", R"({"directives":{"d1":{"directive":)" + kDirective +
                                       R"(,"state":"accepted","cancel_refused":false,"cancel_requested":false,)"
                                       R"("accepted_at_lw_ms":0}},"acks":{},"ack_times":{}})"},
        RoundTrip{"FullRecord",
                  R"({"directives":{"d2":{"directive":)" + kFullDirective +
                      R"(,"state":"enacted","cancel_refused":true,"cancel_requested":true,"detail":"expired",)"
                      R"("accepted_at_lw_ms":-5,"observed_sequence_at_insert":"A.fseq","enacted_identity":)"
                      R"({"source_item_id":"i","sequence_name":"S","playlist_name":"P","playlist_revision":2}}},)"
                      R"("acks":{"c1":{"action":"clear_directives","result":"no_op","target_directive_id":"d",)"
                      R"("resulting_state":"superseded","cleared":["a","b"],"detail":"x"},)"
                      R"("c2":{"action":"release","result":"unknown_directive"}},"ack_times":{"c1":-3,"c2":4}})"},
        RoundTrip{"KeysInByteOrder",
                  R"({"directives":{},"acks":{"B":{"action":"cancel","result":"applied"},)"
                  R"("a":{"action":"cancel","result":"irrevocable"}},"ack_times":{"B":1,"a":2}})"}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- Readings that normalise: input -> the text written back.

struct Normalise {
  const char* name;
  std::string input;
  // Full text expected from to_json, which may differ from the input in members, order and
  // whitespace.
  std::string written;
};
void PrintTo(const Normalise& c, std::ostream* os) { *os << c.name; }

class DirectiveNormalise : public ::testing::TestWithParam<Normalise> {};

TEST_P(DirectiveNormalise, ReadsAndWritesTheCanonicalForm) {
  auto parsed = parse_store_file(GetParam().input);
  ASSERT_TRUE(parsed.has_value()) << parsed.error().text();
  EXPECT_EQ(to_json(*parsed), GetParam().written);
}

// Built from kDirective during static initialisation, which runs in order of definition within a
// file, so it has to stay below kDirective.
const std::string kRecordMinimalOut =
    R"({"directives":{"d1":{"directive":)" + kDirective +
    R"(,"state":"held","cancel_refused":false,"cancel_requested":false,"accepted_at_lw_ms":0}},"acks":{},"ack_times":{}})";

// Several inputs reach the same output by different routes. An array stands for an object by
// position: [directive,"held"] fills the first two of a record's eight members and the rest take
// defaults. The substr call drops the closing brace of kDirective so that "extra" lands inside the
// directive itself. A repeated map key such as "d1" is allowed and the later value wins, so
// "failed" gives way to "held"; a repeated struct member is refused instead, as the refusal table
// shows.
INSTANTIATE_TEST_SUITE_P(
    Directive, DirectiveNormalise,
    ::testing::Values(
        Normalise{"EmptyObjectGetsThreeMaps", " {} \n", R"({"directives":{},"acks":{},"ack_times":{}})"},
        Normalise{"EmptyArrayIsAStoreFile", "[]", R"({"directives":{},"acks":{},"ack_times":{}})"},
        Normalise{"DefaultsAreWrittenBack", R"({"directives":{"d1":{"state":"held","directive":)" + kDirective + "}}}",
                  kRecordMinimalOut},
        Normalise{"NullDetailDisappears",
                  R"({"directives":{"d1":{"directive":)" + kDirective + R"(,"state":"held","detail":null}}})",
                  kRecordMinimalOut},
        Normalise{"UnknownKeysAtEveryDepthAreDropped",
                  R"({"x":1,"directives":{"d1":{"y":[1,{"z":2}],"directive":)" +
                      kDirective.substr(0, kDirective.size() - 1) +
                      R"(,"extra":{"a":1}},"state":"held"}}})",
                  kRecordMinimalOut},
        Normalise{"RecordArrayFormWithTwoElements", R"({"directives":{"d1":[)" + kDirective + R"(,"held"]}})",
                  kRecordMinimalOut},
        Normalise{"EnumObjectFormWithNull",
                  R"({"directives":{"d1":{"directive":)" + kDirective + R"(,"state":{"held":null}}}})",
                  kRecordMinimalOut},
        Normalise{"SameIdTwiceKeepsTheLater",
                  R"({"directives":{"d1":{"directive":)" + kDirective + R"(,"state":"failed"},"d1":{"directive":)" +
                      kDirective + R"(,"state":"held"}}})",
                  kRecordMinimalOut},
        Normalise{"AckObjectWithTwoFieldsActionFirst", R"({"acks":{"c":{"result":"no_op","x":[1],"action":"cancel"}}})",
                  R"({"directives":{},"acks":{"c":{"action":"cancel","result":"no_op"}},"ack_times":{}})"},
        Normalise{"AckWithTwoFields", R"({"acks":{"c":["release","applied"]}})",
                  R"({"directives":{},"acks":{"c":{"action":"release","result":"applied"}},"ack_times":{}})"}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- Refusals: input -> exact message.

struct Refusal {
  const char* name;
  std::string input;
  // Compared with the error's message member alone; the line and column are held apart from it.
  std::string message;
};
void PrintTo(const Refusal& c, std::ostream* os) { *os << c.name; }

// Wraps the given members in a directive inside record "d"; the four closing braces end the
// directive, the record, the map and the document. Callers may pass a single bad member, because a
// bad value is reported before the members that are missing: a lone "expires_at_lw_ms":1.0 yields
// the type error and not a missing directive_id.
std::string record_with(const std::string& directive_members) {
  return R"({"directives":{"d":{"state":"held","directive":{)" + directive_members + "}}}}";
}
// Deliberately without expires_at_lw_ms and origin_ref, which the cases add or omit themselves.
// The sequence_ref uses the positional array form.
const std::string kRequired =
    R"("directive_id":"d","media_id":"m","source_item_id":"i","expected_sequence_name":"s",)"
    R"("sequence_ref":["P",1,2],"enact":"immediate","reason":"psa")";

class DirectiveRefusal : public ::testing::TestWithParam<Refusal> {};

// One bad member anywhere leaves no partial store: the result holds an error and no value.
TEST_P(DirectiveRefusal, FailsTheWholeDocument) {
  auto parsed = parse_store_file(GetParam().input);
  ASSERT_FALSE(parsed.has_value());
  EXPECT_EQ(parsed.error().message, GetParam().message);
  EXPECT_TRUE(parsed.error().position.has_value()) << "a store file error carries its position";
}

// Integers are judged by how they are written: 1.0 and 1e3 count as floating point though their
// values are whole, and the message shows 1e3 as 1000.0. A well-formed integer outside the range,
// such as 9223372036854775808 (one above the i64 maximum), is an invalid value and not an invalid
// type. For arrays the length is reported ahead of the element types: [1] as a record complains of
// length 1, not that 1 is no directive. That length message names the full member count, 8, even
// though two elements are enough.
INSTANTIATE_TEST_SUITE_P(
    Directive, DirectiveRefusal,
    ::testing::Values(
        Refusal{"EmptyFile", "", "EOF while parsing a value"},
        Refusal{"TrailingText", "{} x", "trailing characters"},
        Refusal{"DirectivesTwice", R"({"directives":{},"directives":{}})", "duplicate field `directives`"},
        Refusal{"MissingOriginRef", record_with(kRequired + R"(,"expires_at_lw_ms":1)"), "missing field `origin_ref`"},
        Refusal{"NullOptionalIsFineButNullRequiredIsNot",
                record_with(kRequired + R"(,"expires_at_lw_ms":1,"origin_ref":null,"boundary":null)"),
                "invalid type: null, expected a string"},
        Refusal{"NegativeRevision",
                record_with(R"("sequence_ref":{"playlist_name":"P","playlist_revision":-1,"index":0})"),
                "invalid value: integer `-1`, expected u64"},
        Refusal{"FractionInInteger", record_with(R"("expires_at_lw_ms":1.0)"),
                "invalid type: floating point `1.0`, expected i64"},
        Refusal{"ExponentInInteger", record_with(R"("expires_at_lw_ms":1e3)"),
                "invalid type: floating point `1000.0`, expected i64"},
        Refusal{"IntegerInString", record_with(R"("expires_at_lw_ms":"5")"),
                "invalid type: string \"5\", expected i64"},
        Refusal{"SignedOutOfRange", record_with(R"("expires_at_lw_ms":9223372036854775808)"),
                "invalid value: integer `9223372036854775808`, expected i64"},
        Refusal{"HoldWithoutKind", record_with(R"("boundary":{"playlist_name":"P","ttl_ms":1})"),
                "missing field `kind`"},
        Refusal{"HoldKindInCapitals", record_with(R"("boundary":{"kind":"PLAYLIST_END","playlist_name":"P","ttl_ms":1})"),
                "unknown variant `PLAYLIST_END`, expected `playlist_end`"},
        Refusal{"UnknownEnact", record_with(R"("enact":"later")"),
                "unknown variant `later`, expected one of `after_current`, `immediate`, `at_boundary`"},
        Refusal{"EnumObjectWithEmptyObjectValue", record_with(R"("enact":{"immediate":{}})"),
                "invalid type: map, expected unit"},
        Refusal{"DirectiveIdTwice", record_with(R"("directive_id":"a","directive_id":"a")"),
                "duplicate field `directive_id`"},
        Refusal{"ShortSequenceRef", record_with(R"("sequence_ref":["P",1])"),
                "invalid length 2, expected struct SequenceRef with 3 elements"},
        Refusal{"LongTargetBoundary", record_with(R"("target_boundary":[1,"t","s",2,3])"),
                "invalid length 5, expected struct TargetBoundary with 4 elements"},
        Refusal{"DirectiveArrayNeedsEveryElement", R"({"directives":{"d":[[1],"held"]}})",
                "invalid length 1, expected struct PlayDirective with 12 elements"},
        Refusal{"RecordArrayNeedsTwo", R"({"directives":{"d":[1]}})",
                "invalid length 1, expected struct DirectiveRecord with 8 elements"},
        Refusal{"AckArrayTooLong", R"({"acks":{"c":["cancel","applied",null,null,null,null,null]}})",
                "invalid length 7, expected struct CommandAck with 6 elements"},
        Refusal{"AckNotARecord", R"({"acks":{"c":5}})", "invalid type: integer `5`, expected struct CommandAck"},
        Refusal{"ClearedNotTexts", R"({"acks":{"c":{"action":"cancel","result":"applied","cleared":[1]}}})",
                "invalid type: integer `1`, expected a string"},
        Refusal{"BooleanAsNumber", R"({"directives":{"d":{"state":"held","cancel_refused":0}}})",
                "invalid type: integer `0`, expected a boolean"},
        Refusal{"AckTimeAsFloat", R"({"ack_times":{"c":1.5}})", "invalid type: floating point `1.5`, expected i64"},
        Refusal{"StoreNotAnObject", R"("x")", "invalid type: string \"x\", expected struct StoreFile"}),
    [](const auto& info) { return std::string(info.param.name); });

// Calls read_play_directive on a parsed value directly, without a store file around it. Absent
// optionals must stay empty and not turn into default objects, since to_json would then write them
// out.
TEST(Directive, OptionalPartsAbsentStayAbsent) {
  auto value = wire::parse(kDirective, store_file_limits);
  ASSERT_TRUE(value.has_value());
  auto d = read_play_directive(*value);
  ASSERT_TRUE(d.has_value()) << d.error().text();
  EXPECT_FALSE(d->target_boundary.has_value());
  EXPECT_FALSE(d->boundary.has_value());
  EXPECT_FALSE(d->not_before_lw_ms.has_value());
  EXPECT_EQ(d->expires_at_lw_ms, -1);
  // The wire word is "operator", a C++ keyword that cannot name an enumerator, hence the different
  // spelling.
  EXPECT_EQ(d->reason, DirectiveReason::operator_choice);
  EXPECT_EQ(d->origin_ref, "o\"1");
}

TEST(Directive, ErrorTextEndsWithLineAndColumn) {
  auto parsed = parse_store_file("{\n\"acks\":{\"c\":{\"action\":\"cancel\",\"result\":\"nope\"}}}");
  ASSERT_FALSE(parsed.has_value());
  EXPECT_EQ(parsed.error().text(),
            "unknown variant `nope`, expected one of `applied`, `irrevocable`, `no_op`, `unknown_directive` "
            "at line 2 column 41");
}

// The text is 47 bytes long. With a limit of 46 the error names column 47, the first byte over. It
// holds five JSON values: the root, its three maps and the number 1. So a limit of 4 refuses it.
TEST(Directive, StoreFileRefusedPastTheCallersLimits) {
  const std::string text = R"({"directives":{},"acks":{},"ack_times":{"c":1}})";
  auto too_large = parse_store_file(text, {.max_bytes = text.size() - 1, .max_elements = 100});
  ASSERT_FALSE(too_large.has_value());
  EXPECT_EQ(too_large.error().text(), "document too large at line 1 column 47");
  auto too_many = parse_store_file(text, {.max_bytes = text.size(), .max_elements = 4});
  ASSERT_FALSE(too_many.has_value());
  EXPECT_EQ(too_many.error().message, "too many elements");
  // Both limits are inclusive: exactly 47 bytes and exactly 5 elements still pass.
  EXPECT_TRUE(parse_store_file(text, {.max_bytes = text.size(), .max_elements = 5}).has_value());
}

// A failed directive is inactive just like an enacted one, so is_active is more than a check that
// enactment has not happened yet.
TEST(Directive, ActiveStatesAreThoseBeforeEnacted) {
  EXPECT_TRUE(is_active(DirectiveState::inserted));
  EXPECT_FALSE(is_active(DirectiveState::enacted));
  EXPECT_FALSE(is_active(DirectiveState::failed));
  EXPECT_EQ(wire_word(DirectiveState::superseded), "superseded");
  EXPECT_EQ(wire_word(AckResult::unknown_directive), "unknown_directive");
}

}  // namespace
}  // namespace lw::fpp
