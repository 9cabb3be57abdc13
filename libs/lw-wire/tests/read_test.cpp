/*
 * Checks the readers that turn a parsed Value into a C++ type, and the exact message when the
 * value does not fit. Most cases are table rows: the JSON text is parsed, a wrapper runs one
 * reader and renders its result or error as a string, and that string is compared. This lets
 * readers with different result types share one test body. Positions, lists with a given element
 * reader and maps have separate tests below.
 */
#include "lw/wire/read.hpp"

#include <gtest/gtest.h>

#include <array>
#include <functional>
#include <string>

#include "lw/wire/parse.hpp"
#include "test_limits.hpp"

namespace lw::wire {
namespace {

Value parsed(std::string_view text) {
  auto v = parse(text, kTestLimits);
  // A text that does not parse is recorded as a failure, but the test goes on with a null value,
  // so a typing mistake in a row may also show up as a second, misleading mismatch.
  EXPECT_TRUE(v.has_value()) << text;
  return v.value_or(Value());
}

// Each reader's outcome as one text: the value, or "error: <message>".
template <class T>
std::string outcome(const ReadResult<T>& r) {
  // Uses message and not text(), so the table's expected strings carry no position.
  if (!r) return "error: " + r.error().message;
  if constexpr (std::is_same_v<T, std::string>) {
    // The quotes keep a text apart from other outcomes: the string 5 would show as "5" and the
    // number as 5.
    return "\"" + *r + "\"";
  } else if constexpr (std::is_same_v<T, bool>) {
    return *r ? "true" : "false";
  } else if constexpr (std::is_same_v<T, std::vector<std::string>>) {
    std::string s = "[";
    // The bracket is already in s, so the first element gets no comma. Elements are shown without
    // quotes: ["a","b"] becomes [a,b].
    for (const auto& e : *r) s += (s.size() > 1 ? "," : "") + e;
    return s + "]";
  } else if constexpr (std::is_same_v<T, double>) {
    char buf[64];
    // 17 significant digits tell any two doubles apart. The price is that 2.5e-7 shows as
    // 2.4999999999999999e-07.
    std::snprintf(buf, sizeof buf, "%.17g", *r);
    return buf;
  } else {
    return std::to_string(*r);
  }
}

// The order must match kResyncWords, because kResync uses the enumerator as an index into that
// list. unknown comes last and has no word of its own.
enum class ScoredResync { takeover_probe, recovery, operator_, pool_resync, unknown };
constexpr std::array<std::string_view, 4> kResyncWords = {"takeover_probe", "recovery", "operator",
                                                          "pool_resync"};
constexpr std::array<std::string_view, 3> kEnactWords = {"after_current", "immediate",
                                                         "at_boundary"};
// These two lists exist for their lengths: the error for an unknown word is phrased differently
// for one, two and more words.
constexpr std::array<std::string_view, 2> kTwoWords = {"audio", "av"};
constexpr std::array<std::string_view, 1> kOneWord = {"playlist_end"};

using ReaderFn = std::function<std::string(const Value&)>;
// Each wrapper hides the reader's own result type behind a string, so all of them fit the one
// reader column of the table.
const ReaderFn kText = [](const Value& v) { return outcome(read_text(v)); };
// The written form decides the kind of error. 4294967296 and -1 are integers outside the range and
// give "invalid value"; 1.0 and 1e0 are floats and give "invalid type" although they equal 1. Both
// floats are described as `1.0`, from the value and not from the source text.
const ReaderFn kU32 = [](const Value& v) { return outcome(read_u32(v)); };
// Integers outside the 64-bit ranges have already become floats in the parser, so
// 18446744073709551616 is refused as a floating point number, while -5 is still refused as an
// integer.
const ReaderFn kU64 = [](const Value& v) { return outcome(read_u64(v)); };
// Accepts numbers of kind u64 as long as they fit: 9223372036854775807 is read, and one more gives
// "invalid value". -0 is refused because the parser keeps it as a float.
const ReaderFn kI64 = [](const Value& v) { return outcome(read_i64(v)); };
// The one number reader here that takes integers as well as floats. A number too small for a
// double, such as 1e-400, reads as 0 without an error.
const ReaderFn kF64 = [](const Value& v) { return outcome(read_f64(v)); };
const ReaderFn kBool = [](const Value& v) { return outcome(read_bool(v)); };
// An error inside the list describes the bad element, not the list: ["a",1] reports integer `1`,
// expected a string.
const ReaderFn kTexts = [](const Value& v) { return outcome(read_text_list(v)); };
// Takes a bare word or an object whose single key is the word, with null or {} as its value. The
// checks run in that order: the shape, then the number of keys, then the word, then the value.
// {"later":5} is therefore reported as an unknown variant and not for its 5.
const ReaderFn kEnact = [](const Value& v) {
  auto r = read_enum_index(v, kEnactWords);
  // The reader returns an index into the word list it was given, so the lookup must use the same
  // list.
  return r ? std::string(kEnactWords[*r]) : "error: " + r.error().message;
};
const ReaderFn kEnactNullOnly = [](const Value& v) {
  // With the option off, null is the one value accepted under the key; {} then fails with
  // "expected unit".
  auto r = read_enum_index(v, kEnactWords, EnumOptions{.unit_may_be_empty_object = false});
  return r ? std::string(kEnactWords[*r]) : "error: " + r.error().message;
};
const ReaderFn kTwo = [](const Value& v) {
  auto r = read_enum_index(v, kTwoWords);
  return r ? std::string(kTwoWords[*r]) : "error: " + r.error().message;
};
const ReaderFn kOne = [](const Value& v) {
  auto r = read_enum_index(v, kOneWord);
  return r ? std::string(kOneWord[*r]) : "error: " + r.error().message;
};
const ReaderFn kResync = [](const Value& v) {
  // The fallback covers unknown words only. A value of the wrong shape, such as an array or a
  // number under the key, is still an error.
  auto r = read_enum_or(v, kResyncWords, ScoredResync::unknown);
  if (!r) return "error: " + r.error().message;
  // Must be tested before the lookup: unknown has index 4, one past the four words. The capital
  // letter shows that the fallback was taken, since the input word "unknown" is not in the list
  // and falls back as well.
  return *r == ScoredResync::unknown ? std::string("Unknown")
                                     : std::string(kResyncWords[static_cast<std::size_t>(*r)]);
};

struct RuleCase {
  const char* name;
  ReaderFn reader;
  const char* json;
  const char* want;
};
// gtest calls this to show the parameter; a row is then reported by its name instead of as raw
// bytes.
void PrintTo(const RuleCase& c, std::ostream* os) { *os << c.name; }

class ValueRuleTest : public ::testing::TestWithParam<RuleCase> {};

TEST_P(ValueRuleTest, ReadsOrRefusesWithExactText) {
  const RuleCase& c = GetParam();
  // The JSON is printed on a mismatch, because the wanted and actual strings often do not show the
  // input.
  EXPECT_EQ(c.reader(parsed(c.json)), c.want) << c.json;
}

// Rows are grouped by reader. Matching is exact throughout: digit strings are not numbers, 1 is
// not a boolean, null is not an empty list, and enumeration words are case-sensitive.
INSTANTIATE_TEST_SUITE_P(
    Read, ValueRuleTest,
    ::testing::Values(
        // text
        RuleCase{"TextString", kText, R"("a\nb")", "\"a\nb\""},
        RuleCase{"TextEmpty", kText, R"("")", "\"\""},
        RuleCase{"TextFromInteger", kText, "5", "error: invalid type: integer `5`, expected a string"},
        RuleCase{"TextFromFloat", kText, "5.5", "error: invalid type: floating point `5.5`, expected a string"},
        RuleCase{"TextFromBool", kText, "true", "error: invalid type: boolean `true`, expected a string"},
        RuleCase{"TextFromNull", kText, "null", "error: invalid type: null, expected a string"},
        RuleCase{"TextFromArray", kText, "[]", "error: invalid type: sequence, expected a string"},
        RuleCase{"TextFromObject", kText, "{}", "error: invalid type: map, expected a string"},
        // u32 (schema)
        RuleCase{"U32Max", kU32, "4294967295", "4294967295"},
        RuleCase{"U32Zero", kU32, "0", "0"},
        RuleCase{"U32AboveMax", kU32, "4294967296", "error: invalid value: integer `4294967296`, expected u32"},
        RuleCase{"U32Negative", kU32, "-1", "error: invalid value: integer `-1`, expected u32"},
        RuleCase{"U32WithFraction", kU32, "1.0", "error: invalid type: floating point `1.0`, expected u32"},
        RuleCase{"U32WithExponent", kU32, "1e0", "error: invalid type: floating point `1.0`, expected u32"},
        RuleCase{"U32FromDigitString", kU32, R"("1")", "error: invalid type: string \"1\", expected u32"},
        RuleCase{"U32FromNull", kU32, "null", "error: invalid type: null, expected u32"},
        RuleCase{"U32FromBool", kU32, "false", "error: invalid type: boolean `false`, expected u32"},
        // u64
        RuleCase{"U64Max", kU64, "18446744073709551615", "18446744073709551615"},
        RuleCase{"U64Beyond64BitsIsFloat", kU64, "18446744073709551616",
                 "error: invalid type: floating point `1.8446744073709552e19`, expected u64"},
        RuleCase{"U64Negative", kU64, "-5", "error: invalid value: integer `-5`, expected u64"},
        RuleCase{"U64MinusZeroIsFloat", kU64, "-0", "error: invalid type: floating point `-0.0`, expected u64"},
        RuleCase{"U64FiveDotZero", kU64, "5.0", "error: invalid type: floating point `5.0`, expected u64"},
        RuleCase{"U64FiveEZero", kU64, "5e0", "error: invalid type: floating point `5.0`, expected u64"},
        RuleCase{"U64BelowI64MinIsFloat", kU64, "-9223372036854775809",
                 "error: invalid type: floating point `-9.223372036854776e18`, expected u64"},
        RuleCase{"U64FromDigitString", kU64, R"("12")", "error: invalid type: string \"12\", expected u64"},
        // i64
        RuleCase{"I64Min", kI64, "-9223372036854775808", "-9223372036854775808"},
        RuleCase{"I64Max", kI64, "9223372036854775807", "9223372036854775807"},
        RuleCase{"I64MinusOne", kI64, "-1", "-1"},
        RuleCase{"I64AboveMax", kI64, "9223372036854775808",
                 "error: invalid value: integer `9223372036854775808`, expected i64"},
        RuleCase{"I64U64Max", kI64, "18446744073709551615",
                 "error: invalid value: integer `18446744073709551615`, expected i64"},
        RuleCase{"I64Beyond64Bits", kI64, "18446744073709551616",
                 "error: invalid type: floating point `1.8446744073709552e19`, expected i64"},
        RuleCase{"I64BelowMin", kI64, "-9223372036854775809",
                 "error: invalid type: floating point `-9.223372036854776e18`, expected i64"},
        RuleCase{"I64MinusZero", kI64, "-0", "error: invalid type: floating point `-0.0`, expected i64"},
        RuleCase{"I64Exponent", kI64, "1e3", "error: invalid type: floating point `1000.0`, expected i64"},
        RuleCase{"I64FromString", kI64, R"("-1")", "error: invalid type: string \"-1\", expected i64"},
        // f64
        RuleCase{"F64FromInteger", kF64, "3", "3"},
        RuleCase{"F64FromNegativeInteger", kF64, "-3", "-3"},
        RuleCase{"F64FromFraction", kF64, "2.5e-7", "2.4999999999999999e-07"},
        RuleCase{"F64Underflow", kF64, "1e-400", "0"},
        RuleCase{"F64FromString", kF64, R"("1.5")", "error: invalid type: string \"1.5\", expected f64"},
        // bool
        RuleCase{"BoolTrue", kBool, "true", "true"},
        RuleCase{"BoolFalse", kBool, "false", "false"},
        RuleCase{"BoolFromInteger", kBool, "1", "error: invalid type: integer `1`, expected a boolean"},
        RuleCase{"BoolFromString", kBool, R"("true")", "error: invalid type: string \"true\", expected a boolean"},
        RuleCase{"BoolFromNull", kBool, "null", "error: invalid type: null, expected a boolean"},
        // list of texts
        RuleCase{"TextsEmpty", kTexts, "[]", "[]"},
        RuleCase{"TextsTwo", kTexts, R"(["a","b"])", "[a,b]"},
        RuleCase{"TextsNull", kTexts, "null", "error: invalid type: null, expected a sequence"},
        RuleCase{"TextsString", kTexts, R"("a")", "error: invalid type: string \"a\", expected a sequence"},
        RuleCase{"TextsWithNumber", kTexts, R"(["a",1])", "error: invalid type: integer `1`, expected a string"},
        // enumerations
        RuleCase{"EnumWord", kEnact, R"("immediate")", "immediate"},
        RuleCase{"EnumObjectNull", kEnact, R"({"immediate":null})", "immediate"},
        RuleCase{"EnumObjectEmptyObject", kEnact, R"({"at_boundary":{}})", "at_boundary"},
        RuleCase{"EnumNullOnlyRefusesEmptyObject", kEnactNullOnly, R"({"at_boundary":{}})",
                 "error: invalid type: map, expected unit"},
        RuleCase{"EnumNullOnlyAcceptsNull", kEnactNullOnly, R"({"at_boundary":null})", "at_boundary"},
        RuleCase{"EnumObjectNumberValue", kEnact, R"({"immediate":5})",
                 "error: invalid type: integer `5`, expected unit"},
        RuleCase{"EnumObjectNonEmptyObjectValue", kEnact, R"({"immediate":{"a":1}})",
                 "error: invalid type: map, expected unit"},
        RuleCase{"EnumEmptyObject", kEnact, "{}", "error: invalid value: map, expected map with a single key"},
        RuleCase{"EnumTwoKeys", kEnact, R"({"immediate":null,"at_boundary":null})",
                 "error: invalid value: map, expected map with a single key"},
        RuleCase{"EnumArray", kEnact, R"(["immediate"])", "error: invalid type: sequence, expected string or map"},
        RuleCase{"EnumNumber", kEnact, "1", "error: invalid type: integer `1`, expected string or map"},
        RuleCase{"EnumNull", kEnact, "null", "error: invalid type: null, expected string or map"},
        RuleCase{"EnumWrongCase", kEnact, R"("Immediate")",
                 "error: unknown variant `Immediate`, expected one of `after_current`, `immediate`, `at_boundary`"},
        RuleCase{"EnumUnknownInObjectBeforeUnitCheck", kEnact, R"({"later":5})",
                 "error: unknown variant `later`, expected one of `after_current`, `immediate`, `at_boundary`"},
        RuleCase{"EnumTwoWordsList", kTwo, R"("video")", "error: unknown variant `video`, expected `audio` or `av`"},
        RuleCase{"EnumOneWordList", kOne, R"("PLAYLIST_END")",
                 "error: unknown variant `PLAYLIST_END`, expected `playlist_end`"},
        RuleCase{"EnumFallbackWord", kResync, R"("pool_resync")", "pool_resync"},
        RuleCase{"EnumFallbackCapitals", kResync, R"("RECOVERY")", "Unknown"},
        RuleCase{"EnumFallbackUnknownWord", kResync, R"("unknown")", "Unknown"},
        RuleCase{"EnumFallbackEmptyText", kResync, R"("")", "Unknown"},
        RuleCase{"EnumFallbackObjectNull", kResync, R"({"pool_resync":null})", "pool_resync"},
        RuleCase{"EnumFallbackObjectEmpty", kResync, R"({"pool_resync":{}})", "pool_resync"},
        RuleCase{"EnumFallbackObjectNumber", kResync, R"({"pool_resync":1})",
                 "error: invalid type: integer `1`, expected unit"},
        RuleCase{"EnumFallbackArray", kResync, R"(["pool_resync"])",
                 "error: invalid type: sequence, expected string or map"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Read, ErrorsCarryTheValuesPosition) {
  // The parsed document is a temporary that ends with this statement, so r can be used below only
  // because it holds the error itself and not a reference into the document.
  auto r = read_u32(parsed("[\n  1.0]").as_array()[0]);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().text(), "invalid type: floating point `1.0`, expected u32 at line 2 column 3");
}

TEST(Read, ValuesBuiltInCodeGiveErrorsWithoutPosition) {
  // This value never went through the parser and has no position, so text() must equal the bare
  // message.
  auto r = read_text(Value(Number::from_u64(5)));
  ASSERT_FALSE(r.has_value());
  EXPECT_FALSE(r.error().position.has_value());
  EXPECT_EQ(r.error().text(), "invalid type: integer `5`, expected a string");
}

TEST(Read, ListOfRecordsStopsAtFirstBadElement) {
  // The element reader is passed in, and its error comes back as it is. Both -3 and "x" are
  // unreadable as u64; the message shows that the earlier one is reported.
  auto r = read_list(parsed("[1, 2, -3, \"x\"]"), read_u64);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message, "invalid value: integer `-3`, expected u64");
  auto ok = read_list(parsed("[1, 2]"), read_u64);
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ(*ok, (std::vector<std::uint64_t>{1, 2}));
}

TEST(Read, MapSeesRepeatedKeysInOrderSoTheLaterWins) {
  std::map<std::string, std::int64_t> m;
  auto r = read_map(parsed(R"({"b":1,"a":2,"b":3})"),
                    [&](std::string_view key, const Value& v) -> ReadResult<void> {
                      auto n = read_i64(v);
                      if (!n) return std::unexpected(n.error());
                      // insert_or_assign lets the second b replace the first, giving 3. With
                      // insert the first would stay, which is the choice Value::find makes.
                      m.insert_or_assign(std::string(key), *n);
                      return {};
                    });
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(m, (std::map<std::string, std::int64_t>{{"a", 2}, {"b", 3}}));
  // This callback accepts everything, so the error can only come from read_map's own check of the
  // value's type.
  auto not_map = read_map(parsed("[]"), [](std::string_view, const Value&) -> ReadResult<void> { return {}; });
  ASSERT_FALSE(not_map.has_value());
  EXPECT_EQ(not_map.error().message, "invalid type: sequence, expected a map");
}

}  // namespace
}  // namespace lw::wire
