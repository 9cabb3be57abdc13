/*
 * Checks the text helpers: ASCII case folding, the short form of a duration, stepping through,
 * checking and repairing UTF-8, and quoting text for a log. The simple helpers get direct checks,
 * while repair and quoting are driven by tables of named rows, with one test body run once per
 * row. No state passes from one test to the next.
 */
#include "lw/core/text.hpp"

#include <gtest/gtest.h>

namespace lw::core {
namespace {

// ---- ASCII case -------------------------------------------------------------

TEST(AsciiCase, FoldsOnlyAsciiLetters) {
  EXPECT_EQ(ascii_lower("MiXeD-09_Z"), "mixed-09_z");
  EXPECT_EQ(ascii_lower("\u00C9T\u00C9"), "\u00C9t\u00C9");  // non-ASCII bytes kept as they are
  EXPECT_EQ(ascii_lower('@'), '@');  // the byte before 'A'
  EXPECT_EQ(ascii_lower('['), '[');  // the byte after 'Z'
}

TEST(AsciiCase, EqualityIgnoresAsciiCaseOnly) {
  EXPECT_TRUE(ascii_iequals("Token", "tOKEN"));
  EXPECT_TRUE(ascii_iequals("", ""));
  EXPECT_FALSE(ascii_iequals("Token", "Tokens"));
  // The two letters are the bytes C3 89 and C3 A9, which differ only by 0x20, so a comparison that
  // ignored that bit in every byte would wrongly call them equal.
  EXPECT_FALSE(ascii_iequals("\u00C9", "\u00E9"));
  EXPECT_FALSE(ascii_iequals("@", "`"));  // 0x40 and 0x60 differ by the case bit but are no letters
}

TEST(DurationText, WholeSecondsOrMilliseconds) {
  using namespace std::chrono_literals;
  EXPECT_EQ(duration_text(0s), "0s");
  EXPECT_EQ(duration_text(600s), "600s");
  // Milliseconds appear only when whole seconds leave a remainder: 1500ms keeps its unit, while 2s
  // + 400us counts as 2000ms and so prints as "2s".
  EXPECT_EQ(duration_text(1500ms), "1500ms");
  EXPECT_EQ(duration_text(999ms), "999ms");
  EXPECT_EQ(duration_text(2s + 400us), "2s");  // below a millisecond is dropped
}

TEST(Utf8Step, GivesTheCodePointOfAValidSequence) {
  const Utf8Step step = next_utf8("\u20AC!", 0);
  EXPECT_TRUE(step.valid);
  EXPECT_EQ(step.size, 3u);
  EXPECT_EQ(step.code_point, U'\u20AC');
}

// ---- UTF-8 repair -----------------------------------------------------------

struct Utf8Case {
  const char* name;
  std::string bytes;
  std::string want;
};
void PrintTo(const Utf8Case& c, std::ostream* os) { *os << c.name; }

class Utf8Lossy : public ::testing::TestWithParam<Utf8Case> {};

TEST_P(Utf8Lossy, ReplacesEachMaximalInvalidSequenceOnce) {
  EXPECT_EQ(to_valid_utf8(GetParam().bytes), GetParam().want);
  // Repair must change the text exactly when the check calls it invalid, so the two functions have
  // to agree on what they accept.
  EXPECT_EQ(is_valid_utf8(GetParam().bytes), GetParam().bytes == GetParam().want);
}

#define R "\xEF\xBF\xBD"
// A lead byte and the continuations that still fit it share one replacement; a byte that cannot
// continue starts anew. F0 9F 98 at the end gives one, but after E0 only A0 to BF may follow, so
// E0 80 AF gives three. The names become test names and must be unique.
INSTANTIATE_TEST_SUITE_P(
    Table, Utf8Lossy,
    ::testing::Values(
        Utf8Case{"Empty", "", ""}, Utf8Case{"Ascii", "plain text", "plain text"},
        Utf8Case{"NulIsValid", std::string("a\0b", 3), std::string("a\0b", 3)},
        Utf8Case{"ValidTwoThreeFourByte", "\u00E9\u20AC\U0001D11E", "\u00E9\u20AC\U0001D11E"},
        Utf8Case{"LargestCodePoint", "\xF4\x8F\xBF\xBF", "\xF4\x8F\xBF\xBF"},
        Utf8Case{"LoneContinuation", "\x80", R}, Utf8Case{"TwoLoneContinuations", "\x80\xBF", R R},
        Utf8Case{"TruncatedTwoByteAtEnd", "a\xC3", "a" R},
        Utf8Case{"TruncatedThreeByteBeforeAscii", "\xE2\x82" "A", R "A"},
        Utf8Case{"TruncatedFourByteIsOne", "\xF0\x9F\x98", R},
        Utf8Case{"BadSecondByteKeepsFollowingAscii", "\xE2\x28\xA1", R "(" R},
        Utf8Case{"OverlongTwoByte", "\xC0\xAF", R R}, Utf8Case{"OverlongThreeByte", "\xE0\x80\xAF", R R R},
        Utf8Case{"OverlongFourByte", "\xF0\x8F\xBF\xBF", R R R R},
        Utf8Case{"Surrogate", "\xED\xA0\x80", R R R},
        Utf8Case{"AboveLargestCodePoint", "\xF4\x90\x80\x80", R R R R},
        Utf8Case{"F5Lead", "\xF5\x80", R R}, Utf8Case{"FFByte", "\xFF", R},
        Utf8Case{"ValidAfterInvalid", "\xFF\u00E9", R "\u00E9"},
        // The Unicode Standard's own example of maximal subparts.
        Utf8Case{"StandardExample", "\x61\xF1\x80\x80\xE1\x80\xC2\x62\x80\x63\x80\xBF\x64",
                 "a" R R R "b" R "c" R R "d"}),
    [](const auto& info) { return std::string(info.param.name); });
#undef R


struct DebugQuoteCase {
  const char* name;
  std::string text;
  std::string want;
  // Quotes and backslashes count too: their row has no control or blank, yet keeps the default.
  bool marked = true;  // has_control_or_blank: what makes a log field need quotes
};
void PrintTo(const DebugQuoteCase& c, std::ostream* os) { *os << c.name; }

class DebugQuoted : public ::testing::TestWithParam<DebugQuoteCase> {};

TEST_P(DebugQuoted, EscapesEveryControlCharacter) {
  std::string out = "x=";
  append_debug_quoted(out, GetParam().text);
  EXPECT_EQ(out, "x=" + GetParam().want);
  EXPECT_EQ(has_control_or_blank(GetParam().text), GetParam().marked);
}

INSTANTIATE_TEST_SUITE_P(
    Table, DebugQuoted,
    ::testing::Values(
        DebugQuoteCase{"Plain", "show.mp3", "\"show.mp3\"", false},
        DebugQuoteCase{"Blank", "two words", "\"two words\""},
        DebugQuoteCase{"QuoteAndBackslash", "a\"b\\c", "\"a\\\"b\\\\c\""},
        DebugQuoteCase{"LineBreaksAndTab", "a\r\n\tb", "\"a\\r\\n\\tb\""},
        DebugQuoteCase{"Nul", std::string("a\0b", 3), "\"a\\0b\""},
        DebugQuoteCase{"EscapeAndDelete", "\x1b[2J\x7f", "\"\\u{1b}[2J\\u{7f}\""},
        DebugQuoteCase{"C0Low", "\x01", "\"\\u{1}\""},
        // U+0080..U+009F are controls too; U+009B is a one-character CSI.
        DebugQuoteCase{"C1Csi", "\u009B31m", "\"\\u{9b}31m\""},
        DebugQuoteCase{"C1First", "\u0080", "\"\\u{80}\""},
        DebugQuoteCase{"C1Last", "\u009F", "\"\\u{9f}\""},
        DebugQuoteCase{"NoBreakSpaceIsNotControl", "a\u00A0b", "\"a\u00A0b\"", false},
        DebugQuoteCase{"LoneC2LeadPasses", "\xC2", "\"\xC2\"", false},
        DebugQuoteCase{"NonAscii", "Fran\u00E7ais\u20AC", "\"Fran\u00E7ais\u20AC\"", false}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace lw::core
