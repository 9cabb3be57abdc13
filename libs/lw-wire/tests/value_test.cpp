/*
 * Checks the JSON value types: how a number's written form decides its kind, and how numbers and
 * values are copied, compared and inspected. A table feeds texts to Number::from_lexical and
 * checks kind, double value, sign and kept text. The remaining tests push written forms through
 * copies and moves, build numbers directly, and pin down equality and the accessors.
 */
#include "lw/wire/value.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <string>

namespace lw::wire {
namespace {

// For a refused text only name, text and ok matter; the test returns before it looks at kind and
// value, so those entries are fillers.
struct LexicalCase {
  const char* name;
  const char* text;
  bool ok;
  NumberKind kind;
  double value;  // compared as f64()
};
void PrintTo(const LexicalCase& c, std::ostream* os) { *os << c.name; }

class NumberLexicalTest : public ::testing::TestWithParam<LexicalCase> {};

TEST_P(NumberLexicalTest, KindFollowsTheWrittenForm) {
  const LexicalCase& c = GetParam();
  Number n;
  // Fatal, because after an unexpected refusal n would not hold the number that the later checks
  // describe.
  ASSERT_EQ(Number::from_lexical(c.text, n), c.ok) << c.text;
  if (!c.ok) return;
  EXPECT_EQ(n.kind(), c.kind);
  EXPECT_EQ(n.f64(), c.value);
  // Needed beside the equality check because -0.0 == 0.0 is true; without it a lost minus sign on
  // "-0" or "-1e-400" would pass unnoticed.
  EXPECT_EQ(std::signbit(n.f64()), std::signbit(c.value));
  EXPECT_EQ(n.lexical(), c.text);
}

constexpr auto U = NumberKind::u64;
constexpr auto I = NumberKind::i64;
constexpr auto F = NumberKind::f64;

// Kind depends on spelling as well as range: "5" is u64, but "5.0" and "5e0" are f64. Integers
// outside the 64-bit ranges fall back to f64. As doubles, 18446744073709551615 and
// 18446744073709551616 both round to 2^64, so there the kind is what tells the cases apart.
// Underflow gives a signed zero while overflow is refused. Range is judged on the whole number,
// not the exponent alone: 0.0001e310 is 1e306 and fits.
INSTANTIATE_TEST_SUITE_P(
    Value, NumberLexicalTest,
    ::testing::Values(
        LexicalCase{"Zero", "0", true, U, 0}, LexicalCase{"Five", "5", true, U, 5},
        LexicalCase{"U64Max", "18446744073709551615", true, U, 18446744073709551615.0},
        LexicalCase{"TwoToThe64IsFloat", "18446744073709551616", true, F, 18446744073709551616.0},
        LexicalCase{"MinusOne", "-1", true, I, -1},
        LexicalCase{"I64Min", "-9223372036854775808", true, I, -9223372036854775808.0},
        LexicalCase{"BelowI64MinIsFloat", "-9223372036854775809", true, F, -9223372036854775808.0},
        LexicalCase{"MinusZeroIsFloat", "-0", true, F, -0.0},
        LexicalCase{"FractionIsFloat", "5.0", true, F, 5},
        LexicalCase{"ExponentIsFloat", "5e0", true, F, 5},
        LexicalCase{"CapitalExponentWithSign", "1E+2", true, F, 100},
        LexicalCase{"MinusZeroFraction", "-0.0", true, F, -0.0},
        LexicalCase{"UnderflowIsZero", "1e-400", true, F, 0.0},
        LexicalCase{"NegativeUnderflowIsMinusZero", "-1e-400", true, F, -0.0},
        LexicalCase{"ZeroWithHugeExponent", "0e400", true, F, 0.0},
        LexicalCase{"SmallestSubnormal", "5e-324", true, F, 5e-324},
        LexicalCase{"CorrectlyRounded", "0.30000000000000004", true, F, 0.30000000000000004},
        LexicalCase{"OverflowRefused", "1e400", false, F, 0},
        LexicalCase{"NegativeOverflowRefused", "-1e400", false, F, 0},
        LexicalCase{"SmallMantissaLargeExponentFits", "0.0001e310", true, F, 1e306},
        LexicalCase{"LeadingZeroRefused", "01", false, F, 0},
        LexicalCase{"PlusRefused", "+1", false, F, 0},
        LexicalCase{"BareDotRefused", "1.", false, F, 0},
        LexicalCase{"EmptyRefused", "", false, F, 0},
        LexicalCase{"SpaceRefused", " 1", false, F, 0},
        LexicalCase{"InfinityWordRefused", "inf", false, F, 0}),
    [](const auto& info) { return std::string(info.param.name); });

// The largest double is about 1.8e308, so a 1 with 309 zeros is refused although it has no
// exponent, while 308 zeros still fit and give an f64.
TEST(Value, IntegerTooLongForADoubleRefused) {
  Number n;
  EXPECT_FALSE(Number::from_lexical("1" + std::string(309, '0'), n));
  ASSERT_TRUE(Number::from_lexical("1" + std::string(308, '0'), n));
  EXPECT_EQ(n.kind(), NumberKind::f64);
  EXPECT_EQ(n.f64(), 1e308);
}

// The written form is held in the number up to 22 bytes and on the heap
// beyond: either way it survives every copy, move and assignment, and a
// number read over another (or refused) leaves no stale text.
TEST(Value, WrittenFormSurvivesCopiesAndMoves) {
  const std::string texts[] = {"7", "-1.2345678901234567e+3" /* 22 bytes */,
                               "-1.23456789012345678e+3" /* 23 */, "1" + std::string(300, '0')};
  for (const std::string& text : texts) {
    Number n;
    ASSERT_TRUE(Number::from_lexical(text, n)) << text;
    const Number copy(n);
    EXPECT_EQ(copy.lexical(), text);
    // Starts from a number without a written form, so the assignment has to bring the text along.
    Number assigned = Number::from_u64(1);
    assigned = copy;
    EXPECT_EQ(assigned.lexical(), text);
    const Number& self = assigned;
    // Assigns the number to itself through an alias. An assignment that released its own storage
    // before copying would lose the longer texts here.
    assigned = self;
    EXPECT_EQ(assigned.lexical(), text);
    Number moved(std::move(assigned));
    EXPECT_EQ(moved.lexical(), text);
    Number move_assigned;
    // Gives the target a 101-byte text first, so the move has to replace one long form with
    // another, or with a short one.
    ASSERT_TRUE(Number::from_lexical("1" + std::string(100, '0'), move_assigned));
    move_assigned = std::move(moved);
    EXPECT_EQ(move_assigned.lexical(), text);
    EXPECT_EQ(move_assigned, n);
    // Read over, and a refused text leaves the number as it was.
    ASSERT_TRUE(Number::from_lexical("12", move_assigned));
    EXPECT_EQ(move_assigned.lexical(), "12");
    // n still holds the loop's text, so this shows that a refused read leaves the previous number
    // in place.
    EXPECT_FALSE(Number::from_lexical("1e400", n));
    EXPECT_EQ(n.lexical(), text);
    const Value in_value(copy);
    EXPECT_EQ(Value(in_value).as_number().lexical(), text);
  }
}

// A non-negative i64 is stored as u64, so 5 gets the same kind whichever way it is built; i64 is
// left for negative numbers. Built numbers carry no written form, hence the empty lexical().
TEST(Value, BuiltNumbers) {
  EXPECT_EQ(Number::from_i64(5).kind(), NumberKind::u64);
  EXPECT_EQ(Number::from_i64(5).u64(), 5u);
  EXPECT_EQ(Number::from_i64(-5).kind(), NumberKind::i64);
  EXPECT_EQ(Number::from_f64(2.5).kind(), NumberKind::f64);
  EXPECT_TRUE(Number::from_u64(1).lexical().empty());
}

// Equality ignores the position but not the kind of number, the sign of zero or the order of
// members. Code that wants 1 to equal 1.0, or objects to match in any member order, cannot rely on
// this operator.
TEST(Value, EqualityIsStructural) {
  Value a(Object{Member{"x", Value(Array{Value(), Value(true), Value("s")})}});
  Value b = a;
  b.set_position(Position{3, 4});
  EXPECT_EQ(a, b);
  Value c(Object{Member{"x", Value(Array{Value(), Value(false), Value("s")})}});
  EXPECT_NE(a, c);
  EXPECT_NE(Value(Number::from_u64(1)), Value(Number::from_f64(1.0)));
  EXPECT_NE(Value(Number::from_f64(0.0)), Value(Number::from_f64(-0.0)));
  EXPECT_NE(Value(Object{Member{"a", Value()}, Member{"b", Value()}}),
            Value(Object{Member{"b", Value()}, Member{"a", Value()}}));
}

TEST(Value, KindsAndAccessors) {
  EXPECT_EQ(Value().kind(), Kind::null);
  EXPECT_EQ(Value(nullptr).kind(), Kind::null);
  EXPECT_EQ(Value(true).kind(), Kind::boolean);
  EXPECT_EQ(Value("x").kind(), Kind::string);
  EXPECT_EQ(Value(Array{}).kind(), Kind::array);
  EXPECT_EQ(Value(Object{}).kind(), Kind::object);
  EXPECT_EQ(Value(Number::from_u64(1)).kind(), Kind::number);
  // Looking up a member on something other than an object yields a null pointer instead of
  // failing, even when the string equals the name sought.
  EXPECT_EQ(Value("x").find("x"), nullptr);
  EXPECT_FALSE(Value().position().known());
}

}  // namespace
}  // namespace lw::wire
