/*
 * Checks trimming, lower-casing, normalisation and UTF-8 repair on text beyond ASCII. A table runs
 * trimming and lower-casing separately on the same input, so each expected value shows one change
 * alone. A loop over all ASCII characters then compares the results for plain and for accented
 * text.
 */
#include "lw/core/unicode.hpp"

#include <gtest/gtest.h>

namespace lw::core {
namespace {

struct Case {
  const char* name;
  std::string input, trimmed, lower;
};
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class UnicodeTest : public ::testing::TestWithParam<Case> {};

TEST_P(UnicodeTest, TrimAndLower) {
  const Case& c = GetParam();
  EXPECT_EQ(trim_white_space(c.input), c.trimmed);
  EXPECT_EQ(to_lower(c.input), c.lower);
}

// Lower-casing may change the number of code points: U+0130 becomes "i" plus the combining dot
// U+0307.
INSTANTIATE_TEST_SUITE_P(
    Unicode, UnicodeTest,
    ::testing::Values(Case{"AsciiBlanks", " \tFPP\r\n", "FPP", " \tfpp\r\n"},
                      Case{"NoBreakAndIdeographicSpace", "\u00A0\u3000xSchedule\u2003", "xSchedule",
                           "\u00A0\u3000xschedule\u2003"},
                      Case{"InnerBlanksStay", "  a  b  ", "a  b", "  a  b  "},
                      Case{"OnlyWhiteSpace", "\u2028 \u0085", "", "\u2028 \u0085"},
                      Case{"Empty", "", "", ""},
                      Case{"FullLowerCasing", "\u1E9E\u0130\u00C0", "\u1E9E\u0130\u00C0", "\u00DFi\u0307\u00E0"},
                      Case{"ZeroWidthIsNotWhiteSpace", "\u200Bx", "\u200Bx", "\u200Bx"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Unicode, NormalisationRoundTrip) {
  EXPECT_EQ(to_nfd("\u00E9"), "e\u0301");
  EXPECT_EQ(to_nfc("e\u0301"), "\u00E9");
  EXPECT_EQ(to_nfc("plain"), "plain");
}

// Plain ASCII text takes a short path; a trailing non-ASCII letter sends the
// same characters through ICU, so both must agree on every ASCII character.
TEST(Unicode, AsciiTextAgreesWithTheFullTables) {
  // Each check appends the accent, already in its expected form, to the ASCII result and compares
  // that with the whole string converted at once. It works because the accent is lower case, is
  // not white space and does not combine with the "x" or letter before it.
  const std::string accent = "\u00E9";
  int blanks = 0;
  for (int code = 0; code < 0x80; ++code) {
    const std::string c(1, char(code));
    SCOPED_TRACE(code);
    EXPECT_EQ(to_lower(c + "A" + c) + accent, to_lower(c + "A" + c + accent));
    const bool blank = trim_white_space(c + accent) == accent;
    blanks += blank;
    EXPECT_EQ(trim_white_space(c + "x" + c), blank ? "x" : c + "x" + c);
    EXPECT_EQ(to_nfd(c + "x") + "e\u0301", to_nfd(c + "x" + accent));
    EXPECT_EQ(to_nfc(c + "x") + accent, to_nfc(c + "x" + "e\u0301"));
  }
  EXPECT_EQ(blanks, 6);  // tab, line feed, vertical tab, form feed, carriage return, space
}

TEST(Unicode, InvalidUtf8) {
  EXPECT_TRUE(is_valid_utf8("h\u00E9"));
  EXPECT_FALSE(is_valid_utf8("\xC3"));
  EXPECT_FALSE(is_valid_utf8("\xED\xA0\x80"));  // a surrogate
  // Trimming also repairs: the blanks go and the invalid byte comes back as U+FFFD.
  EXPECT_EQ(trim_white_space(" \xFF "), "\uFFFD");
  EXPECT_EQ(to_valid_utf8("song\xFF.mp3"), "song\uFFFD.mp3");
  EXPECT_EQ(to_valid_utf8("plain \u00E9"), "plain \u00E9");
}

}  // namespace
}  // namespace lw::core
