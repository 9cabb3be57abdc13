/*
 * Covers the INI layer from text to document and back. read_ini splits a text into sections and
 * settings, parse_ini_text drops a byte order mark and reports lint findings ahead of that, and
 * IniDocument is queried, edited and written out again. The round-trip cases tie the two
 * directions together: what write quotes, the reader must unquote to the same value.
 */
#include "lw/config/ini.hpp"

#include <gtest/gtest.h>

#include <string>

namespace lw::config {
namespace {

TEST(IniReader, SectionsKeysAndValuesAsWritten) {
  // The first `=` or `:` ends the key, so `player : x=y` gives the value x=y. Quotes guard the
  // blanks inside them and are removed.
  const auto doc = read_ini("a = 1\r\n[v2]\r\nplayer : x=y\r\nquoted=\" spaced \"\r\nsingle='it'\r\nempty=\r\n");
  ASSERT_TRUE(doc) << display_config_warning(doc.error());
  EXPECT_EQ(doc->get(std::nullopt, "a"), "1");
  EXPECT_EQ(doc->get("v2", "player"), "x=y");
  EXPECT_EQ(doc->get("v2", "quoted"), " spaced ");
  EXPECT_EQ(doc->get("v2", "single"), "it");
  // An empty value is present and differs from a missing key, which gives nullopt; section names
  // are matched by case.
  EXPECT_EQ(doc->get("v2", "empty"), "");
  EXPECT_EQ(doc->get("v2", "missing"), std::nullopt);
  EXPECT_EQ(doc->get("V2", "player"), std::nullopt);
}

TEST(IniReader, FirstOccurrenceWins) {
  const auto doc = read_ini("[s]\nk=1\nk=2\n[s]\nk=3\n");
  ASSERT_TRUE(doc);
  EXPECT_EQ(doc->get("s", "k"), "1");
  // The repeated [s] stays a section of its own; the third one counted is the top-level section,
  // empty here.
  EXPECT_EQ(doc->sections().size(), 3u);
}

TEST(IniReader, BackslashEndsValueAndNothingIsEscaped) {
  // The last setting holds a backslash and the letter n, two characters that must not become a
  // line feed.
  const auto doc = read_ini("[v2]\nshow_dir=C:\\Shows\\\nplayer=lor\nx=a\\nb\n");
  ASSERT_TRUE(doc);
  EXPECT_EQ(doc->get("v2", "show_dir"), "C:\\Shows\\");
  EXPECT_EQ(doc->get("v2", "player"), "lor");
  EXPECT_EQ(doc->get("v2", "x"), "a\\nb");
}

TEST(IniReader, UnmatchedQuoteIsKept) {
  // Quotes come off only as a matching pair; `'x"` opens and closes with different ones and stays
  // whole.
  const auto doc = read_ini("a=\"open\nb='x\"\n");
  ASSERT_TRUE(doc);
  EXPECT_EQ(doc->get(std::nullopt, "a"), "\"open");
  EXPECT_EQ(doc->get(std::nullopt, "b"), "'x\"");
}

TEST(IniReader, RefusesAnUnclosedHeaderNamingOnlyTheLine) {
  // read_ini refuses this line although lint_config_text accepts an open header with a separator
  // as a setting. The message gives only the line number, so the text after `=` can't leak through
  // it.
  const auto doc = read_ini("a=1\n[v2=secret\n");
  ASSERT_FALSE(doc);
  EXPECT_EQ(display_config_warning(doc.error()), "failed to parse INI: line 2: section header is not closed");
}

TEST(IniText, LintFindingComesFirst) {
  // The header is valid INI, so only the lint step can refuse it, and it sees a header only once
  // the mark is gone.
  const auto doc = parse_ini_text("\xEF\xBB\xBF[V2]\n");
  ASSERT_FALSE(doc);
  EXPECT_TRUE(std::holds_alternative<warning::SectionCase>(doc.error()));
}

TEST(IniText, ByteOrderMarkIsDropped) {
  const auto doc = parse_ini_text("\xEF\xBB\xBFToken=a\n");
  ASSERT_TRUE(doc);
  EXPECT_EQ(doc->get(std::nullopt, "Token"), "a");
}

TEST(IniDocument, SetMovesKeyToEndAndCollapsesRepeats) {
  auto doc = read_ini("[v2]\na=1\nb=2\na=3\n");
  ASSERT_TRUE(doc);
  // Both old entries go and one new one is appended, so b=2 now comes first.
  doc->set("v2", "a", "9");
  EXPECT_EQ(doc->write(LineEnd::lf), "[v2]\nb=2\na=9\n");
}

TEST(IniDocument, SetCreatesMissingSectionAtTheEnd) {
  IniDocument doc;
  doc.set(std::nullopt, "LogLevel", "INFO");
  doc.set("v2", "player", "lor");
  EXPECT_EQ(doc.write(LineEnd::crlf), "LogLevel=INFO\r\n\r\n[v2]\r\nplayer=lor\r\n");
}

TEST(IniDocument, EmptySectionKeepsHeaderWithoutBlankLine) {
  auto doc = read_ini("Token=a\n[v2]\nplayer=lor\n[mine]\nx=1\n");
  ASSERT_TRUE(doc);
  doc->remove("v2", "player");
  // Removing from a section that doesn't exist changes nothing and creates no section.
  doc->remove("nowhere", "x");
  EXPECT_EQ(doc->write(LineEnd::lf), "Token=a\n[v2]\n\n[mine]\nx=1\n");
}

TEST(IniDocument, WriteOfEmptyDocumentIsEmpty) { EXPECT_EQ(IniDocument().write(LineEnd::crlf), ""); }

struct QuoteCase {
  const char* name;
  std::string value;
  // The text expected after `k=`, including the quotes the writer adds.
  std::string written;
};
void PrintTo(const QuoteCase& c, std::ostream* os) { *os << c.name; }

class ValueRoundTrip : public ::testing::TestWithParam<QuoteCase> {};

// Every value is written so that the reader gives it back unchanged.
TEST_P(ValueRoundTrip, ReadsBackTheSame) {
  const QuoteCase& c = GetParam();
  IniDocument doc;
  doc.set(std::nullopt, "k", c.value);
  const std::string text = doc.write(LineEnd::lf);
  EXPECT_EQ(text, "k=" + c.written + "\n");
  const auto back = read_ini(text);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->get(std::nullopt, "k"), c.value);
}

// The writer adds double quotes when a value starts or ends with a blank, a no-break space
// included, or is already wrapped in a matching pair. Nothing is escaped: `"x"` is written as
// `""x""`, and the reader takes off one pair to get `"x"` back. A lone quote is no pair and is
// written as it is.
INSTANTIATE_TEST_SUITE_P(
    Values, ValueRoundTrip,
    ::testing::Values(QuoteCase{"Plain", "abc", "abc"}, QuoteCase{"Empty", "", ""},
                      QuoteCase{"InnerBlank", "a b", "a b"}, QuoteCase{"LeadingBlank", " a", "\" a\""},
                      QuoteCase{"TrailingTab", "a\t", "\"a\t\""}, QuoteCase{"OnlyBlanks", "   ", "\"   \""},
                      QuoteCase{"NoBreakSpace", "a\u00A0", "\"a\u00A0\""},
                      QuoteCase{"WrappedInDoubleQuotes", "\"x\"", "\"\"x\"\""},
                      QuoteCase{"WrappedInSingleQuotes", "'x'", "\"'x'\""},
                      QuoteCase{"PairOfQuotesOnly", "\"\"", "\"\"\"\""}, QuoteCase{"LoneQuote", "\"", "\""},
                      QuoteCase{"QuoteInside", "a\"b", "a\"b"}, QuoteCase{"SeparatorsInside", "a=b:c", "a=b:c"},
                      QuoteCase{"TrailingBackslash", "C:\\x\\", "C:\\x\\"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace lw::config
