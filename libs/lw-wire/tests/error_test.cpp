/*
 * Fixes the exact wording of the reader errors: how a value is described, what each error
 * constructor says, and when a position is appended. Whole strings are compared, so a change in
 * quoting or punctuation fails here. The descriptions run from a table, and the constructors have
 * tests of their own.
 */
#include "lw/wire/error.hpp"

#include <gtest/gtest.h>

#include <array>
#include <string>

namespace lw::wire {
namespace {

struct DescribeCase {
  // Becomes part of the gtest test name, so it must be unique in the table and use only letters
  // and digits.
  const char* name;
  Value value;
  const char* want;
};
void PrintTo(const DescribeCase& c, std::ostream* os) { *os << c.name; }

class DescribeTest : public ::testing::TestWithParam<DescribeCase> {};

TEST_P(DescribeTest, ShortDescription) { EXPECT_EQ(describe(GetParam().value), GetParam().want); }

INSTANTIATE_TEST_SUITE_P(
    Error, DescribeTest,
    ::testing::Values(
        DescribeCase{"Null", Value(), "null"},
        DescribeCase{"True", Value(true), "boolean `true`"},
        DescribeCase{"False", Value(false), "boolean `false`"},
        DescribeCase{"Unsigned", Value(Number::from_u64(18446744073709551615u)), "integer `18446744073709551615`"},
        DescribeCase{"Signed", Value(Number::from_i64(-3)), "integer `-3`"},
        DescribeCase{"FloatIntegral", Value(Number::from_f64(5.0)), "floating point `5.0`"},
        DescribeCase{"FloatLarge", Value(Number::from_f64(1e16)), "floating point `1e16`"},
        DescribeCase{"FloatSmall", Value(Number::from_f64(2.5e-7)), "floating point `2.5e-7`"},
        DescribeCase{"FloatMinusZero", Value(Number::from_f64(-0.0)), "floating point `-0.0`"},
        DescribeCase{"String", Value("a\"b\\c\n\x01"), "string \"a\\\"b\\\\c\\n\\u{1}\""},
        DescribeCase{"StringNonAscii", Value("\xC3\xA9"), "string \"\xC3\xA9\""},
        DescribeCase{"Array", Value(Array{Value()}), "sequence"},
        DescribeCase{"Object", Value(Object{}), "map"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Error, FieldTexts) {
  EXPECT_EQ(missing_field("media_id").message, "missing field `media_id`");
  EXPECT_EQ(duplicate_field("type").message, "duplicate field `type`");
  EXPECT_EQ(invalid_length(2, "struct SequenceRef with 3 elements").message,
            "invalid length 2, expected struct SequenceRef with 3 elements");
  EXPECT_EQ(invalid_value("map", "map with a single key", {}).message,
            "invalid value: map, expected map with a single key");
}

TEST(Error, UnknownVariantListsTheWords) {
  // The wording depends on the list's length: one word stands alone, two are joined by "or", and
  // three follow "one of" with commas.
  constexpr std::array<std::string_view, 1> one = {"a"};
  constexpr std::array<std::string_view, 2> two = {"a", "b"};
  constexpr std::array<std::string_view, 3> three = {"a", "b", "c"};
  EXPECT_EQ(unknown_variant("x", one).message, "unknown variant `x`, expected `a`");
  EXPECT_EQ(unknown_variant("x", two).message, "unknown variant `x`, expected `a` or `b`");
  EXPECT_EQ(unknown_variant("x", three).message, "unknown variant `x`, expected one of `a`, `b`, `c`");
}

TEST(Error, PositionOnlyWhenKnown) {
  Value at_place("s");
  at_place.set_position(Position{2, 7});
  // text() appends the position, which invalid_type takes from the value itself. The same value
  // without a position gives the bare message.
  EXPECT_EQ(invalid_type(at_place, "u64").text(), "invalid type: string \"s\", expected u64 at line 2 column 7");
  EXPECT_EQ(invalid_type(Value("s"), "u64").text(), "invalid type: string \"s\", expected u64");
  EXPECT_EQ(located(missing_field("a"), Position{1, 1}).text(), "missing field `a` at line 1 column 1");
  // An error that already has a position keeps it.
  EXPECT_EQ(located(invalid_type(at_place, "u64"), Position{1, 1}).position, (Position{2, 7}));
}

}  // namespace
}  // namespace lw::wire
