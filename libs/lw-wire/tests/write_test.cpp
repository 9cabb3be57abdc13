/*
 * Pins the exact bytes the JSON writer produces, in compact and pretty style, and reads some of
 * them back through the parser to show that no value is lost. Float and escape rules are
 * table-driven; the later tests drive a Writer through begin, member and end calls, or render a
 * parsed value with to_json. Expected texts are compared whole, so a change in spacing, member
 * order or number layout fails here.
 */
#include "lw/wire/write.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "lw/wire/parse.hpp"
#include "test_limits.hpp"

namespace lw::wire {
namespace {

// ---- floats ----

struct FloatCase {
  const char* name;
  double value;
  const char* want;
};
// GoogleTest picks this up by argument-dependent lookup and prints the case's name instead of its
// raw bytes.
void PrintTo(const FloatCase& c, std::ostream* os) { *os << c.name; }

// Empty on purpose: it lets both float tests below run over one table, so a new row is checked for
// layout and for reading back.
class FloatFormatTest : public ::testing::TestWithParam<FloatCase> {};

TEST_P(FloatFormatTest, ShortestDigitsInTheWireLayout) {
  const FloatCase& c = GetParam();
  EXPECT_EQ(format_f64(c.value), c.want);
  // The Writer must give the same text as the free function, so the two routes cannot drift apart.
  Writer w;
  w.f64(c.value);
  EXPECT_EQ(w.text(), c.want);
}

TEST_P(FloatFormatTest, ReadsBackToTheSameDouble) {
  const FloatCase& c = GetParam();
  auto v = parse(format_f64(c.value), kTestLimits);
  ASSERT_TRUE(v.has_value());
  // JSON has no NaN or infinity, so these are written as null and the number checks below do not
  // apply to them.
  if (!std::isfinite(c.value)) {
    EXPECT_TRUE(v->is_null());
    return;
  }
  // The ".0" on whole values matters here: 3.0 written as "3" would read back as an integer kind.
  EXPECT_EQ(v->as_number().kind(), NumberKind::f64);
  EXPECT_EQ(v->as_number().f64(), c.value);
  // -0.0 == 0.0 holds, so the comparison above cannot notice a lost sign.
  EXPECT_EQ(std::signbit(v->as_number().f64()), std::signbit(c.value));
}

// Neighbouring rows mark where the layout switches: 1e15 is still written out while 1e16 takes an
// exponent, and 1e-5 is written out while 1e-6 is not. 1234567890123456.7 is stored as
// 1234567890123456.75, because doubles of that size are 0.25 apart, and its shortest text ends in
// .8.
INSTANTIATE_TEST_SUITE_P(
    Write, FloatFormatTest,
    ::testing::Values(
        FloatCase{"Three", 3.0, "3.0"}, FloatCase{"One", 1.0, "1.0"},
        FloatCase{"TenToThe15", 1e15, "1000000000000000.0"},
        FloatCase{"TenToThe16", 1e16, "1e+16"},
        FloatCase{"TwoPointFiveTimesTenToMinus7", 2.5e-7, "2.5e-7"},
        FloatCase{"TenToMinus5", 1e-5, "0.00001"},
        FloatCase{"TenToMinus6", 1e-6, "1e-6"},
        FloatCase{"Zero", 0.0, "0.0"},
        FloatCase{"MinusZero", -0.0, "-0.0"},
        FloatCase{"NaN", std::numeric_limits<double>::quiet_NaN(), "null"},
        FloatCase{"Infinity", std::numeric_limits<double>::infinity(), "null"},
        FloatCase{"MinusInfinity", -std::numeric_limits<double>::infinity(), "null"},
        FloatCase{"SmallestSubnormal", 5e-324, "5e-324"},
        FloatCase{"Largest", 1.7976931348623157e308, "1.7976931348623157e+308"},
        FloatCase{"PointOnePlusPointTwo", 0.1 + 0.2, "0.30000000000000004"},
        FloatCase{"Negative", -12.34, "-12.34"},
        FloatCase{"SmallFixed", 0.0001234, "0.0001234"},
        FloatCase{"FixedWithFractionNearTop", 1234567890123456.7, "1234567890123456.8"},
        FloatCase{"ExponentWithDigits", 1.5e300, "1.5e+300"},
        FloatCase{"Integral2Pow53", 9007199254740992.0, "9007199254740992.0"},
        FloatCase{"TwoToThe64", 18446744073709551616.0, "1.8446744073709552e+19"}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- escapes ----

struct EscapeCase {
  const char* name;
  // A std::string rather than a char pointer, so that a row can hold a NUL byte.
  std::string text;
  std::string want;
};
void PrintTo(const EscapeCase& c, std::ostream* os) { *os << c.name; }

class EscapeTest : public ::testing::TestWithParam<EscapeCase> {};

TEST_P(EscapeTest, WritesTheWireEscapes) {
  const EscapeCase& c = GetParam();
  std::string out;
  append_quoted(out, c.text);
  EXPECT_EQ(out, c.want);
}

// Ill-formed UTF-8 becomes U+FFFD (EF BF BD): the overlong pair C0 AF gives two, the surrogate ED
// A0 80 three, a lone trailing C3 one. Literals such as "a\xff" "b" are split because a hex escape
// would otherwise swallow the b as another digit.
INSTANTIATE_TEST_SUITE_P(
    Write, EscapeTest,
    ::testing::Values(
        EscapeCase{"Plain", "abc", "\"abc\""}, EscapeCase{"Empty", "", "\"\""},
        EscapeCase{"Quote", "a\"b", R"("a\"b")"}, EscapeCase{"Backslash", "a\\b", R"("a\\b")"},
        EscapeCase{"Backspace", "\b", R"("\b")"}, EscapeCase{"Tab", "\t", R"("\t")"},
        EscapeCase{"LineFeed", "\n", R"("\n")"}, EscapeCase{"FormFeed", "\f", R"("\f")"},
        EscapeCase{"CarriageReturn", "\r", R"("\r")"},
        EscapeCase{"Nul", std::string(1, '\0'), R"("\u0000")"},
        EscapeCase{"Unit1F", "\x1f", R"("\u001f")"}, EscapeCase{"Escape1B", "\x1b", R"("\u001b")"},
        EscapeCase{"Delete7FUnchanged", "\x7f", "\"\x7f\""},
        EscapeCase{"SlashUnchanged", "a/b", "\"a/b\""},
        EscapeCase{"NonAsciiUnchanged", "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", "\"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\""},
        EscapeCase{"LineSeparatorUnchanged", "\xE2\x80\xA8", "\"\xE2\x80\xA8\""},
        EscapeCase{"QuoteBackslashTabUnit", "\"\\\t\x1f", R"("\"\\\t\u001f")"},
        EscapeCase{"InvalidByteReplaced", "a\xff" "b", "\"a\xEF\xBF\xBD" "b\""},
        EscapeCase{"CutSequenceReplaced", "a\xC3", "\"a\xEF\xBF\xBD\""},
        EscapeCase{"OverlongReplaced", "\xC0\xAF", "\"\xEF\xBF\xBD\xEF\xBF\xBD\""},
        EscapeCase{"SurrogateReplaced", "\xED\xA0\x80", "\"\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\""}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Write, KeysAreEscapedLikeTexts) {
  Writer w;
  w.begin_object();
  w.member("a\"\n", 1);
  w.end_object();
  EXPECT_EQ(w.text(), R"({"a\"\n":1})");
}

// ---- records, omission, open maps ----

TEST(Write, MembersInWrittenOrderAbsentOptionalsLeftOut) {
  Writer w;
  w.begin_object();
  w.member("type", "source_timeline_update");
  w.member("schema", std::uint32_t{1});
  // An empty optional drops the key and its comma too; the empty vector under "none" is still
  // written, as [].
  w.member("timeline_kind", std::optional<std::string>());
  w.member("timeline_position_ms", std::uint64_t{18446744073709551615u});
  // Written as a subtraction because 9223372036854775808 does not fit a signed 64-bit literal, and
  // the minus sign is applied only afterwards.
  w.member("offset", std::int64_t{-9223372036854775807 - 1});
  w.member("rate", 1.0);
  w.member("media", std::optional<std::string>("m"));
  w.member("ok", true);
  w.member("ids", std::vector<std::string>{"a", "b"});
  w.member("none", std::vector<std::string>{});
  w.key("nested");
  w.begin_object();
  w.end_object();
  w.end_object();
  EXPECT_EQ(w.text(),
            R"({"type":"source_timeline_update","schema":1,"timeline_position_ms":18446744073709551615,)"
            R"("offset":-9223372036854775808,"rate":1.0,"media":"m","ok":true,"ids":["a","b"],"none":[],"nested":{}})");
}

TEST(Write, OpenMapsInByteOrderRecursively) {
  OpenMap further;
  further["b"] = Value(Number::from_u64(1));
  further["B"] = Value("upper");
  further["\xC3\xA9"] = Value(true);  // above every ASCII byte
  // Members are stored as z, y and d, c to show that sorting reaches objects nested inside arrays;
  // array elements keep their places.
  further["a"] = Value(Object{Member{"z", Value()}, Member{"y", Value(Array{Value(Object{
                                                         Member{"d", Value(Number::from_i64(-2))},
                                                         Member{"c", Value(Number::from_f64(0.5))}})})}});
  Writer w;
  w.begin_object();
  w.member("state", "ok");
  // Sorting covers just the map's own members: "state" was written earlier and stays ahead of "B".
  // Upper-case B (0x42) precedes a (0x61) in byte order.
  w.further_members(further);
  w.end_object();
  EXPECT_EQ(w.text(), "{\"state\":\"ok\",\"B\":\"upper\",\"a\":{\"y\":[{\"c\":0.5,\"d\":-2}],\"z\":null},"
                      "\"b\":1,\"\xC3\xA9\":true}");
}

TEST(Write, EmptyOpenMapAddsNothing) {
  Writer w;
  w.begin_object();
  w.member("state", "ok");
  // An empty map must not leave a comma behind "ok".
  w.further_members({});
  w.end_object();
  EXPECT_EQ(w.text(), R"({"state":"ok"})");
}

TEST(Write, StoredOrderKeptUnlessSorted) {
  // The repeated "b" survives parsing. Sorting must keep equal keys in their stored order, so 1
  // still comes before 0.
  auto v = parse(R"({"b":1,"a":{"d":1,"c":2},"b":0})", kTestLimits);
  ASSERT_TRUE(v.has_value());
  EXPECT_EQ(to_json(*v), R"({"b":1,"a":{"d":1,"c":2},"b":0})");
  Writer w;
  w.value_sorted(*v);
  EXPECT_EQ(w.text(), R"({"a":{"c":2,"d":1},"b":1,"b":0})");
}

TEST(Write, ParsedNumbersByKind) {
  // -0 comes out as -0.0, since an integer could not carry the sign. 18446744073709551616 is one
  // above the unsigned 64-bit maximum, so it is written as a double, and 1e2 becomes 100.0.
  auto v = parse("[0,-0,5.0,1e2,-7,18446744073709551616,1E-7]", kTestLimits);
  ASSERT_TRUE(v.has_value());
  EXPECT_EQ(to_json(*v), "[0,-0.0,5.0,100.0,-7,1.8446744073709552e+19,1e-7]");
}

// ---- pretty ----

TEST(Write, PrettyLayout) {
  Writer w(Style::pretty);
  w.begin_object();
  w.member("version", 1);
  w.key("entries");
  w.begin_object();
  w.key("/m/a.mp3");
  w.begin_object();
  w.member("hash", "abc");
  // The absent member must leave neither a blank line nor a stray comma between "hash" and
  // "fileSize".
  w.member("fullHash", std::optional<std::string>());
  w.member("fileSize", std::int64_t{42});
  w.end_object();
  w.end_object();
  w.member("list", std::vector<std::string>{"x", "y"});
  // Empty containers close on the same line, without a line break or indentation inside.
  w.member("empty_list", std::vector<std::string>{});
  w.key("empty_map");
  w.begin_object();
  w.end_object();
  w.end_object();
  EXPECT_EQ(w.text(),
            "{\n"
            "  \"version\": 1,\n"
            "  \"entries\": {\n"
            "    \"/m/a.mp3\": {\n"
            "      \"hash\": \"abc\",\n"
            "      \"fileSize\": 42\n"
            "    }\n"
            "  },\n"
            "  \"list\": [\n"
            "    \"x\",\n"
            "    \"y\"\n"
            "  ],\n"
            "  \"empty_list\": [],\n"
            "  \"empty_map\": {}\n"
            "}");
}

TEST(Write, PrettyArraysOfContainers) {
  // Covers containers as direct array elements: a filled one opens on its own indented line, while
  // empty ones stay on one line.
  auto v = parse(R"([{"a":1,"b":[true]},[],{}])", kTestLimits);
  ASSERT_TRUE(v.has_value());
  EXPECT_EQ(to_json(*v, Style::pretty),
            "[\n"
            "  {\n"
            "    \"a\": 1,\n"
            "    \"b\": [\n"
            "      true\n"
            "    ]\n"
            "  },\n"
            "  [],\n"
            "  {}\n"
            "]");
}

TEST(Write, PrettyEmptyDocumentObject) {
  // An empty object at the top level follows the same rule as a nested one, and no newline is
  // added after it.
  EXPECT_EQ(to_json(Value(Object{}), Style::pretty), "{}");
  auto v = parse(R"({"version":1,"entries":{}})", kTestLimits);
  ASSERT_TRUE(v.has_value());
  EXPECT_EQ(to_json(*v, Style::pretty), "{\n  \"version\": 1,\n  \"entries\": {}\n}");
}

TEST(Write, PrettyOutputReadsBackToTheSameValue) {
  // In this raw literal \n is a JSON escape: it is decoded to a line feed and must be escaped
  // again on output.
  auto v = parse(R"({"a":[1,{"b":[[],{}]},"x\n"],"c":-0.5,"d":null,"e":false})", kTestLimits);
  ASSERT_TRUE(v.has_value());
  auto again = parse(to_json(*v, Style::pretty), kTestLimits);
  ASSERT_TRUE(again.has_value());
  // Compares the values, not the texts, because the pretty whitespace differs from the input.
  EXPECT_EQ(*again, *v);
}

}  // namespace
}  // namespace lw::wire
