/*
 * Checks the JSON parser from both sides: which texts it refuses, with the exact message and
 * position, and what it builds from those it accepts. Syntax errors and limits are tables of
 * cases, each run by one test body; accepted documents are inspected value by value or written
 * back with to_json and compared with the source. parse returns the value or an error, while
 * parse_into fills a given Value and returns an error only on failure.
 */
#include "lw/wire/parse.hpp"
#include "test_limits.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <string>

#include "lw/wire/write.hpp"

namespace lw::wire {
namespace {

// nested(2) gives [[]], so the bracket that opens level n stands at column n.
std::string nested(std::size_t depth) {
  return std::string(depth, '[') + std::string(depth, ']');
}

std::string nested_objects(std::size_t depth) {
  std::string s;
  // Each level adds five characters before the next brace. The 128th brace therefore follows 127 *
  // 5 = 635 characters and stands at column 636, the position the Depth128Objects case expects.
  for (std::size_t i = 0; i < depth; ++i) s += "{\"a\":";
  s += "null";
  s += std::string(depth, '}');
  return s;
}

// ---- syntax errors: message and position ----

struct SyntaxCase {
  const char* name;
  // A std::string rather than a pointer, because some cases build their text, such as the nested
  // arrays and the run of 400 nines.
  std::string text;
  // The test also derives the expected ReadErrorKind from the start of this text, so rewording the
  // trailing characters message would mean changing the test body as well.
  std::string want;  // ReadError::text()
};
void PrintTo(const SyntaxCase& c, std::ostream* os) { *os << c.name; }

class SyntaxErrorTest : public ::testing::TestWithParam<SyntaxCase> {};

TEST_P(SyntaxErrorTest, RefusedWithMessageAndPosition) {
  const SyntaxCase& c = GetParam();
  Value v;
  auto error = parse_into(c.text, kTestLimits, v);
  // Stops the test here when the text was accepted, since the lines below dereference error.
  ASSERT_TRUE(error.has_value()) << "accepted: " << c.text;
  EXPECT_EQ(error->text(), c.want);
  EXPECT_TRUE(error->position.has_value());
  // Text after a complete value is the one syntax error a caller acts on.
  const ReadErrorKind want_kind = c.want.starts_with("trailing characters ") ? ReadErrorKind::trailing_characters
                                                                             : ReadErrorKind::other;
  EXPECT_EQ(error->kind, want_kind);
}

// Lines and columns count from 1. At end of text the column is the number of bytes read on the
// last line, so empty text gives column 0. Most syntax errors point at the byte that could not be
// accepted: in [1,] that is the bracket at column 4, and in [trux] the x at column 5. A number out
// of range points at its own last digit instead, so [1e400] reports column 6 and not the bracket
// at 7.
INSTANTIATE_TEST_SUITE_P(
    Parse, SyntaxErrorTest,
    ::testing::Values(
        SyntaxCase{"EmptyText", "", "EOF while parsing a value at line 1 column 0"},
        SyntaxCase{"WhitespaceOnly", " \n\t", "EOF while parsing a value at line 2 column 1"},
        SyntaxCase{"TrailingCharacters", "{} x", "trailing characters at line 1 column 4"},
        SyntaxCase{"SecondDocument", "{}{}", "trailing characters at line 1 column 3"},
        SyntaxCase{"TrailingAfterNumber", "123abc", "trailing characters at line 1 column 4"},
        SyntaxCase{"LeadingZeroTopLevel", "01", "invalid number at line 1 column 2"},
        SyntaxCase{"LeadingZeroInArray", "[01]", "invalid number at line 1 column 3"},
        SyntaxCase{"MinusWithoutDigits", "-x", "invalid number at line 1 column 2"},
        SyntaxCase{"FractionWithoutDigits", "[1.]", "invalid number at line 1 column 4"},
        SyntaxCase{"ExponentWithoutDigits", "[1e]", "invalid number at line 1 column 4"},
        SyntaxCase{"LeadingPlus", "+1", "expected value at line 1 column 1"},
        SyntaxCase{"LeadingDot", ".5", "expected value at line 1 column 1"},
        SyntaxCase{"UnknownWord", "x", "expected value at line 1 column 1"},
        SyntaxCase{"CutLiteral", "tru", "EOF while parsing a value at line 1 column 3"},
        SyntaxCase{"WrongLiteral", "[trux]", "expected ident at line 1 column 5"},
        SyntaxCase{"OpenArray", "[", "EOF while parsing a list at line 1 column 1"},
        SyntaxCase{"OpenArrayAfterValue", "[1", "EOF while parsing a list at line 1 column 2"},
        SyntaxCase{"ArrayAfterComma", "[1,", "EOF while parsing a value at line 1 column 3"},
        SyntaxCase{"OpenObject", "{", "EOF while parsing an object at line 1 column 1"},
        SyntaxCase{"ObjectAfterKey", "{\"a\"", "EOF while parsing an object at line 1 column 4"},
        SyntaxCase{"ObjectAfterColon", "{\"a\":", "EOF while parsing a value at line 1 column 5"},
        SyntaxCase{"OpenString", "\"abc", "EOF while parsing a string at line 1 column 4"},
        SyntaxCase{"ArrayTrailingComma", "[1,]", "trailing comma at line 1 column 4"},
        SyntaxCase{"ObjectTrailingComma", "{\"a\":1,}", "trailing comma at line 1 column 8"},
        SyntaxCase{"MissingArrayComma", "[1 2]", "expected `,` or `]` at line 1 column 4"},
        SyntaxCase{"MissingObjectComma", "{\"a\":1 \"b\":2}",
                   "expected `,` or `}` at line 1 column 8"},
        SyntaxCase{"MissingColon", "{\"a\" 1}", "expected `:` at line 1 column 6"},
        SyntaxCase{"KeyNotString", "{1:2}", "key must be a string at line 1 column 2"},
        SyntaxCase{"RawControlCharacter", "\"a\tb\"",
                   "control character (\\u0000-\\u001F) found while parsing a string at line 1 "
                   "column 3"},
        SyntaxCase{"BadEscape", "\"\\x\"", "invalid escape at line 1 column 3"},
        SyntaxCase{"BadHexEscape", "\"\\u12x4\"", "invalid escape at line 1 column 6"},
        SyntaxCase{"LoneTrailingSurrogate", "\"\\udc00\"",
                   "lone leading surrogate in hex escape at line 1 column 8"},
        SyntaxCase{"LeadingSurrogateAlone", "\"\\ud800\"",
                   "unexpected end of hex escape at line 1 column 8"},
        SyntaxCase{"InvalidUtf8", "\"\xff\"", "invalid unicode code point at line 1 column 2"},
        SyntaxCase{"NumberOutOfRange", "[1e400]", "number out of range at line 1 column 6"},
        SyntaxCase{"HugeIntegerOutOfRange", std::string(400, '9'),
                   "number out of range at line 1 column 400"},
        SyntaxCase{"ErrorOnSecondLine", "{\n  \"a\": tru }", "expected ident at line 2 column 11"},
        SyntaxCase{"Depth128Arrays", nested(128), "recursion limit exceeded at line 1 column 128"},
        SyntaxCase{"Depth128Objects", nested_objects(128),
                   "recursion limit exceeded at line 1 column 636"},
        SyntaxCase{"Comment", "[1 /* no */]", "expected `,` or `]` at line 1 column 4"}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- accepted documents ----

TEST(Parse, DepthOf127IsAccepted) {
  Value v;
  // Together with the Depth128 cases above this pins the edge: under kTestLimits 127 open
  // containers are read, and the 128th is refused. Arrays and objects count alike.
  EXPECT_FALSE(parse_into(nested(127), kTestLimits, v).has_value());
  EXPECT_FALSE(parse_into(nested_objects(127), kTestLimits, v).has_value());
}

TEST(Parse, WhitespaceAroundTheValueIsAccepted) {
  auto v = parse(" \r\n\t{\"a\" : [ 1 , 2 ] }\n\t ", kTestLimits);
  ASSERT_TRUE(v.has_value()) << v.error().text();
  // The compact output drops all whitespace, so equality shows that none of it leaked into a
  // value.
  EXPECT_EQ(to_json(*v), R"({"a":[1,2]})");
}

TEST(Parse, KeepsMemberOrderAndDuplicates) {
  auto v = parse(R"({"b":1,"a":2,"b":3})", kTestLimits);
  ASSERT_TRUE(v.has_value());
  const Object& o = v->as_object();
  // The parser does not merge repeated names. Code that takes members by index sees both, and
  // which one wins is left to the reader of the object.
  ASSERT_EQ(o.size(), 3u);
  EXPECT_EQ(o[0].name, "b");
  EXPECT_EQ(o[1].name, "a");
  EXPECT_EQ(o[2].name, "b");
  EXPECT_EQ(o[2].value.as_number().u64(), 3u);
  // find() gives the first occurrence.
  EXPECT_EQ(v->find("b")->as_number().u64(), 1u);
  EXPECT_EQ(v->find("c"), nullptr);
}

TEST(Parse, DecodesEscapesInKeysAndStrings) {
  auto v = parse(R"({"\u0074ype":"a\"b\\c\/d\b\f\n\r\t\u00e9\ud83d\ude00"})", kTestLimits);
  ASSERT_TRUE(v.has_value()) << v.error().text();
  ASSERT_EQ(v->as_object().size(), 1u);
  EXPECT_EQ(v->as_object()[0].name, "type");
  EXPECT_EQ(v->as_object()[0].value.as_string(), "a\"b\\c/d\b\f\n\r\t\xC3\xA9\xF0\x9F\x98\x80");
}

TEST(Parse, KeepsEachNumbersWrittenForm) {
  auto v = parse("[5, 5.0, 5e0, -0, 1E+2]", kTestLimits);
  ASSERT_TRUE(v.has_value());
  const Array& a = v->as_array();
  // The first three numbers are equal in value, and only lexical() tells them apart. The
  // exponent's capital E and plus sign survive too.
  EXPECT_EQ(a[0].as_number().lexical(), "5");
  EXPECT_EQ(a[1].as_number().lexical(), "5.0");
  EXPECT_EQ(a[2].as_number().lexical(), "5e0");
  EXPECT_EQ(a[3].as_number().lexical(), "-0");
  EXPECT_EQ(a[4].as_number().lexical(), "1E+2");
}

TEST(Parse, ValuesKnowWhereTheyBegin) {
  auto v = parse("{\n  \"a\": [true, \"x\"],\n  \"b\": {\"c\": -1.5}\n}", kTestLimits);
  ASSERT_TRUE(v.has_value());
  EXPECT_EQ(v->position(), (Position{1, 1}));
  const Value& a = v->as_object()[0].value;
  EXPECT_EQ(a.position(), (Position{2, 8}));
  EXPECT_EQ(a.as_array()[0].position(), (Position{2, 9}));
  EXPECT_EQ(a.as_array()[1].position(), (Position{2, 15}));
  const Value& b = v->as_object()[1].value;
  EXPECT_EQ(b.position(), (Position{3, 8}));
  EXPECT_EQ(b.as_object()[0].value.position(), (Position{3, 14}));
}

TEST(Parse, ScalarsAtTopLevel) {
  for (const char* text : {"null", "true", "false", "0", "-1", "\"\"", "[]", "{}"}) {
    Value v;
    EXPECT_FALSE(parse_into(text, kTestLimits, v).has_value()) << text;
    // Each text is already in the compact form to_json writes, so the round trip must return it
    // unchanged.
    EXPECT_EQ(to_json(v), text);
  }
}

// Integers read by the parser keep the kinds and values of Number's rules at
// each edge of the 64-bit ranges, and their written form.
TEST(Parse, IntegersAtTheEdgesOfTheirKinds) {
  // A non-negative integer that fits 64 bits is u64, even when i64 could hold it; a negative one
  // down to -2^63 is i64. Anything beyond falls to f64, and so does -0, because an integer cannot
  // keep the sign of zero.
  const struct {
    const char* text;
    NumberKind kind;
    double value;
  } cases[] = {
      {"0", NumberKind::u64, 0},
      {"-0", NumberKind::f64, -0.0},
      {"-1", NumberKind::i64, -1},
      {"9223372036854775807", NumberKind::u64, 9223372036854775807.0},
      {"9223372036854775808", NumberKind::u64, 9223372036854775808.0},
      {"18446744073709551615", NumberKind::u64, 18446744073709551615.0},
      {"18446744073709551616", NumberKind::f64, 18446744073709551616.0},
      {"-9223372036854775808", NumberKind::i64, -9223372036854775808.0},
      {"-9223372036854775809", NumberKind::f64, -9223372036854775809.0},
  };
  for (const auto& c : cases) {
    // Runs each number both bare and in an array, so that it ends once at the end of the text and
    // once at a bracket.
    for (const std::string& text : {std::string(c.text), "[" + std::string(c.text) + "]"}) {
      auto v = parse(text, kTestLimits);
      ASSERT_TRUE(v.has_value()) << text;
      const Number& n = (v->is_array() ? v->as_array().front() : *v).as_number();
      EXPECT_EQ(n.kind(), c.kind) << text;
      // Compared as doubles, neighbours at the edges coincide: 9223372036854775807 and
      // 9223372036854775808 both round to 2^63. The kind check separates some of these, and the
      // two extremes are checked exactly after the loop.
      EXPECT_EQ(n.f64(), c.value) << text;
      // -0.0 == 0.0 holds, so the comparison above cannot see a lost minus sign.
      EXPECT_EQ(std::signbit(n.f64()), std::signbit(c.value)) << text;
      EXPECT_EQ(n.lexical(), c.text);
    }
  }
  auto max = parse("[18446744073709551615,-9223372036854775808]", kTestLimits);
  ASSERT_TRUE(max.has_value());
  EXPECT_EQ(max->as_array()[0].as_number().u64(), 18446744073709551615u);
  EXPECT_EQ(max->as_array()[1].as_number().i64(), INT64_MIN);
}

// Containers inside containers, in every order, with long and short lists
// before, after and between them: each value and member name lands in its
// own container, in written order.
TEST(Parse, NestedContainersKeepTheirOwnValues) {
  // 5001 elements: the numbers 0 to 4999, each with a comma after it, then a string that closes
  // the list without a trailing comma.
  std::string long_list = "[";
  for (int i = 0; i < 5000; ++i) long_list += std::to_string(i) + ",";
  long_list += "\"end\"]";
  const std::string texts[] = {
      R"([0,[1,2,3]])",
      R"([[1],[2,[3,4,5,6,7,8]],9])",
      R"({"a":0,"b":[1,2,3,4,5,6,7,8,9,10,11,12],"c":{"d":[],"e":{}}})",
      R"([{"k":1,"l":[1,-2]},{"k":2,"l":[3]},{},[[[]]]])",
      R"({"x":{"y":{"z":[1,{"w":2}]},"v":3},"u":[4,5]})",
      "[" + long_list + "," + long_list + "]",
      R"({"a":1,"b":"s","list":)" + long_list + R"(,"after":[true,null]})",
      "[1,2,{\"m\":" + long_list + "},3]",
  };
  for (const std::string& text : texts) {
    auto v = parse(text, kTestLimits);
    ASSERT_TRUE(v.has_value()) << v.error().text();
    // The texts have no whitespace and use number forms that to_json reproduces, so a value placed
    // in the wrong container, lost or reordered changes the output.
    EXPECT_EQ(to_json(*v), text);
  }
}

TEST(Parse, OutputUntouchedOnError) {
  Value v("kept");
  // The failure comes after the array and its first element were read, so the check below shows
  // that a half-built result does not reach v.
  EXPECT_TRUE(parse_into("[1,", kTestLimits, v).has_value());
  EXPECT_EQ(v.as_string(), "kept");
}

// ---- limits ----

struct LimitCase {
  const char* name;
  std::string text;
  // Cases that leave out max_depth use the default of ParseLimits.
  ParseLimits limits;
  std::string want;  // ReadError::text(), or empty when the text is read
};
void PrintTo(const LimitCase& c, std::ostream* os) { *os << c.name; }

class LimitTest : public ::testing::TestWithParam<LimitCase> {};

TEST_P(LimitTest, ReadsUpToTheLimitAndRefusesPastIt) {
  const LimitCase& c = GetParam();
  Value v;
  auto error = parse_into(c.text, c.limits, v);
  if (c.want.empty()) {
    // gtest evaluates the streamed text only when the check fails, which is exactly when error
    // holds a value.
    EXPECT_FALSE(error.has_value()) << error->text();
  } else {
    ASSERT_TRUE(error.has_value()) << "accepted: " << c.text;
    EXPECT_EQ(error->text(), c.want);
    // Too many bytes and too many elements count as size limits; nesting too deep does not.
    EXPECT_EQ(is_size_limit_error(*error), c.want.find("recursion") == std::string::npos);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Parse, LimitTest,
    ::testing::Values(
        LimitCase{"ExactlyMaxBytes", "[1,2]", {.max_bytes = 5, .max_elements = 10}, ""},
        LimitCase{"OneByteOverMaxBytes", "[1,2] ", {.max_bytes = 5, .max_elements = 10},
                  "document too large at line 1 column 6"},
        // The size is refused before the text is read: its syntax is never looked at.
        LimitCase{"TooLargeBeatsSyntax", "\n\n[[[", {.max_bytes = 3, .max_elements = 10},
                  "document too large at line 3 column 2"},
        LimitCase{"EmptyLimitRefusesAnyText", "0", {.max_bytes = 0, .max_elements = 10},
                  "document too large at line 1 column 1"},
        LimitCase{"ExactlyMaxElements", R"({"a":[1,"x",null],"b":{}})", {.max_bytes = 64, .max_elements = 6}, ""},
        LimitCase{"ContainerPastMaxElements", "[[],[],[]]", {.max_bytes = 64, .max_elements = 3},
                  "too many elements at line 1 column 8"},
        LimitCase{"LiteralPastMaxElements", "[null,\n true]", {.max_bytes = 64, .max_elements = 2},
                  "too many elements at line 2 column 2"},
        LimitCase{"NumberPastMaxElements", "[1,22]", {.max_bytes = 64, .max_elements = 2},
                  "too many elements at line 1 column 6"},
        LimitCase{"StringPastMaxElements", R"(["a","bc"])", {.max_bytes = 64, .max_elements = 2},
                  "too many elements at line 1 column 9"},
        LimitCase{"MemberValuesCountNamesDoNot", R"({"a":1,"b":2})", {.max_bytes = 64, .max_elements = 2},
                  "too many elements at line 1 column 13"},
        LimitCase{"ZeroElementsRefusesEvenAScalar", "0", {.max_bytes = 64, .max_elements = 0},
                  "too many elements at line 1 column 1"},
        LimitCase{"LowerDepthLimit", "[[[]]]", {.max_bytes = 64, .max_elements = 64, .max_depth = 2},
                  "recursion limit exceeded at line 1 column 3"},
        LimitCase{"DepthExactlyAtALowerLimit", "[[]]", {.max_bytes = 64, .max_elements = 64, .max_depth = 2}, ""}),
    [](const auto& info) { return std::string(info.param.name); });

// A document at a 16 MiB cap, valid and broken near its end: both are
// answered (the time this takes is measured by bench/lw-wire).
constexpr ParseLimits kFrameLimits{.max_bytes = 16 << 20, .max_elements = 1 << 18};

// For 16 MiB the parts add up like this: 8 bytes of opening, 250406 elements of 67 bytes, an empty
// string, two spaces of padding and the two closing brackets, 16777216 bytes in all. That makes
// 250409 elements with the array and the object, under the 262144 of kFrameLimits, so only the
// byte cap is reached.
std::string long_document(std::size_t size) {
  std::string text = R"({"ids":[)";
  std::string element = R"("0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef",)";
  while (text.size() + element.size() + 2 <= size) text += element;
  // The loop leaves a comma at the end, so the list needs one more element before it can close.
  text += R"("")";
  text += std::string(size - text.size() - 2, ' ');
  text += "]}";
  return text;
}

TEST(Parse, ReadsADocumentAtA16MiBCap) {
  const std::string text = long_document(16 << 20);
  ASSERT_EQ(text.size(), std::size_t{16} << 20);
  Value v;
  auto error = parse_into(text, kFrameLimits, v);
  ASSERT_FALSE(error.has_value()) << error->text();
  EXPECT_GT(v.find("ids")->as_array().size(), 200000u);
}

TEST(Parse, RefusesADocumentAtA16MiBCapBrokenNearItsEnd) {
  std::string text = long_document(16 << 20);
  // The third byte from the end is a padding space between the last string and the bracket. Index
  // 16777213 is column 16777214, since the document is a single line.
  text[text.size() - 3] = 'x';
  Value v;
  auto error = parse_into(text, kFrameLimits, v);
  ASSERT_TRUE(error.has_value());
  EXPECT_EQ(error->text(), "expected `,` or `]` at line 1 column 16777214");
}

TEST(Parse, RefusesManySmallElementsPastTheCapWithoutBuildingThem) {
  std::string text = "[";
  // 8388606 pairs of two bytes plus the three bytes around them make 16777215, one below the byte
  // cap. The document therefore passes the size check and has to be refused for its element count.
  for (std::size_t i = 0; i < (8 << 20) - 2; ++i) text += "0,";
  text += "0]";
  Value v;
  auto error = parse_into(text, kFrameLimits, v);
  ASSERT_TRUE(error.has_value());
  EXPECT_EQ(error->message, "too many elements");
}

}  // namespace
}  // namespace lw::wire
