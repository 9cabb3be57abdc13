/*
 * Tests the two checks that guard a configuration: lint_config_text looks through a whole text and
 * returns its first finding, and check_edit_keys looks through a list of edits and returns the
 * first key that may not be set or removed. Both give an empty optional when there is nothing to
 * report. The lint cases compare the finding's full display text, so they pin line numbers and
 * wording together, while the edit cases compare the finding's type and key.
 */
#include "lw/config/lint.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace lw::config {
namespace {

struct LintCase {
  const char* name;
  std::string text;
  // nullopt means the text must pass without a finding.
  std::optional<std::string> want;  // display text of the finding
};
void PrintTo(const LintCase& c, std::ostream* os) { *os << c.name; }

class LintTest : public ::testing::TestWithParam<LintCase> {};

TEST_P(LintTest, FirstFinding) {
  const LintCase& c = GetParam();
  const auto finding = lint_config_text(c.text);
  if (!c.want) {
    // Dereferencing finding is fine in the streamed part, which runs only when the expectation has
    // failed and a finding is therefore present.
    EXPECT_FALSE(finding.has_value()) << display_config_warning(*finding);
  } else {
    ASSERT_TRUE(finding.has_value());
    EXPECT_EQ(display_config_warning(*finding), *c.want);
  }
}

// Several cases fix which finding wins when a line has more than one fault. Text after a header
// beats padding, and padding beats case, so `[ V2 ] ; note` reports only the trailing comment. A
// known section in capitals is a case finding even when it is also a repeat, while unknown
// sections have no required spelling and are compared without regard to case: [Mine] repeats
// [mine]. Keys end at the first `=` or `:`, so `player:x=Y` and `player=z` are duplicates. Lines
// count from 1 and include blank lines and comments.
INSTANTIATE_TEST_SUITE_P(
    Lint, LintTest,
    ::testing::Values(
        LintCase{"CleanFile",
                 "Token=abc\r\nV2=1\r\n\r\n[v2]\r\nplayer=fpp\r\n; comment\r\n# other\r\n[audience]\r\nplaylist=x\r\n",
                 std::nullopt},
        LintCase{"EmptyText", "", std::nullopt},
        LintCase{"SectionCaseOnLineThree", "Token=a\n\n[V2]\nplayer=fpp\n",
                 "line 3: section header must be written [v2], not [V2]"},
        LintCase{"PaddedHeaderNamesTrimmedFirst", "[ v2]\n",
                 "line 1: section header must be written [v2], not [ v2] \u2014 the padding is part of the name to "
                 "the Go reader"},
        LintCase{"CommentAfterHeaderBeatsPaddingAndCase", "x=1\n[ V2 ] ; note\n",
                 "line 2: nothing may follow the section header [ V2 ] on the same line, not even a comment"},
        LintCase{"MarkerLeftAfterHeaderIsTextAfterHeader", "[v2]=1\n",
                 "line 1: nothing may follow the section header [v2] on the same line, not even a comment"},
        LintCase{"OpenHeaderWithoutSeparatorIsBadLine", "a=1\n[v2\n",
                 "line 2 is neither a comment, a section header nor a key"},
        LintCase{"OpenHeaderWithSeparatorIsASetting", "[v2=1\n", std::nullopt},
        LintCase{"LineWithoutSeparator", "Token=a\njust words\n",
                 "line 2 is neither a comment, a section header nor a key"},
        LintCase{"KnownSectionTwiceOnceInCapitals", "[update]\nchannel=x\n[UPDATE]\n",
                 "line 3: section header must be written [update], not [UPDATE]"},
        LintCase{"UnknownSectionTwiceOnceInCapitals", "[mine]\n[Mine]\n",
                 "line 2: [Mine] appears more than once and only the first is read"},
        LintCase{"KeyCaseInV2", "[v2]\nPlayer=fpp\n",
                 "line 2: `Player` in [v2] must be written `player` \u2014 the two connectors disagree about key case"},
        LintCase{"KeyCaseIgnoredInUnknownSection", "[mine]\nPlayer=fpp\n", std::nullopt},
        LintCase{"TopLevelKeysMayHaveCapitals", "Token=a\nLogLevel=INFO\nInterface=eth0\n", std::nullopt},
        LintCase{"TopLevelDuplicateKey", "Token=a\nV2=1\nToken=b\n",
                 "line 3: `Token` appears more than once in the top-level section and only the first is read"},
        LintCase{"DuplicateKeyInSection", "[audience]\nplaylist=a\nplaylist = b\n",
                 "line 3: `playlist` appears more than once in [audience] and only the first is read"},
        LintCase{"SameKeyInTwoSectionsIsFine", "[v2]\nplayer=a\n[mine]\nplayer=b\n", std::nullopt},
        LintCase{"ColonBeforeEqualsEndsKey", "[v2]\nplayer:x=Y\nplayer=z\n",
                 "line 3: `player` appears more than once in [v2] and only the first is read"},
        LintCase{"EmptyKeyCountsAsKey", "=a\n = b\n",
                 "line 2: `` appears more than once in the top-level section and only the first is read"},
        LintCase{"CrlfLineNumbersCountBlankAndComments", "; c\r\n\r\n#x\r\n\r\nnothing here\r\n",
                 "line 5 is neither a comment, a section header nor a key"},
        LintCase{"BlankedMarkerLinesAreCounted", "Token=a\n\n\n\n\n\n\n\noops\n",
                 "line 9 is neither a comment, a section header nor a key"},
        LintCase{"LastLineWithoutLineFeed", "a=1\nbad", "line 2 is neither a comment, a section header nor a key"},
        LintCase{"UnicodeKeyCaseUsesFullLowering", "[v2]\n\u00C9t\u00E9=1\n",
                 "line 2: `\u00C9t\u00E9` in [v2] must be written `\u00E9t\u00E9` \u2014 the two connectors disagree "
                 "about key case"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Lint, FindingDoesNotQuoteTheValue) {
  // The duplicate-key message names the key and its line. Its display text may end up in a log, so
  // neither value may appear in it.
  const auto finding = lint_config_text("Token=secret-one\nToken=secret-two\n");
  ASSERT_TRUE(finding);
  EXPECT_EQ(display_config_warning(*finding).find("secret"), std::string::npos);
}

struct EditCase {
  const char* name;
  // The edit under test; its section matters, since the same key can be refused in one section and
  // accepted in the other.
  ConfigEdit edit;
  bool refused;
};
void PrintTo(const EditCase& c, std::ostream* os) { *os << c.name; }

class EditKeyTest : public ::testing::TestWithParam<EditCase> {};

TEST_P(EditKeyTest, RefusesOnlyWhatIsNotASetting) {
  const EditCase& c = GetParam();
  // An acceptable edit goes first, so a check that looked only at the start of the list would miss
  // the refused one.
  const std::vector<ConfigEdit> edits{config_edit_set(ConfigSection::TopLevel, "LogLevel", "INFO"), c.edit};
  const auto finding = check_edit_keys(edits);
  if (!c.refused) {
    EXPECT_FALSE(finding.has_value());
    // The checks below need a finding, and an accepted edit has none.
    return;
  }
  ASSERT_TRUE(finding.has_value());
  ASSERT_TRUE(std::holds_alternative<warning::NotASetting>(*finding));
  // The key comes back exactly as the edit gave it: TOKEN is matched without regard to case but
  // reported as TOKEN.
  EXPECT_EQ(std::get<warning::NotASetting>(*finding).key, c.edit.key);
}

// Two rules are covered. Some keys are refused by section, in whatever case: token at the top
// level and device_token in [v2]. Swapped round, both are ordinary settings and pass. Other keys
// are refused for their characters: a hyphen, a blank, a non-ASCII letter or an empty key.
// Removing is held to the same rules as setting, so an edit can't delete the top-level token
// either.
INSTANTIATE_TEST_SUITE_P(
    Edits, EditKeyTest,
    ::testing::Values(EditCase{"PlainV2Key", config_edit_set(ConfigSection::SectionV2, "web_port", "8089"), false},
                      EditCase{"RemoveIsCheckedToo", config_edit_remove(ConfigSection::TopLevel, "token"), true},
                      EditCase{"TokenAnyCase", config_edit_set(ConfigSection::TopLevel, "TOKEN", "x"), true},
                      EditCase{"DeviceTokenAnyCase", config_edit_set(ConfigSection::SectionV2, "Device_Token", "x"), true},
                      EditCase{"DeviceTokenAtTopLevelIsASetting",
                               config_edit_set(ConfigSection::TopLevel, "device_token", "x"), false},
                      EditCase{"TokenInV2IsASetting", config_edit_set(ConfigSection::SectionV2, "Token", "x"), false},
                      EditCase{"Hyphen", config_edit_set(ConfigSection::SectionV2, "web-port", "1"), true},
                      EditCase{"Blank", config_edit_set(ConfigSection::SectionV2, "web port", "1"), true},
                      EditCase{"Empty", config_edit_set(ConfigSection::SectionV2, "", "1"), true},
                      EditCase{"NonAscii", config_edit_set(ConfigSection::SectionV2, "pl\u00E4yer", "1"), true}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(EditKeys, ReportsTheFirstRefusedEdit) {
  // Both edits would be refused on their own, for different reasons, so the result shows that list
  // order decides.
  const std::vector<ConfigEdit> edits{config_edit_set(ConfigSection::SectionV2, "a-b", "1"),
                                      config_edit_set(ConfigSection::TopLevel, "Token", "x")};
  const auto finding = check_edit_keys(edits);
  ASSERT_TRUE(finding);
  // std::get throws if the finding is of another type, so this line checks the type as well as the
  // key.
  EXPECT_EQ(std::get<warning::NotASetting>(*finding).key, "a-b");
}

}  // namespace
}  // namespace lw::config
