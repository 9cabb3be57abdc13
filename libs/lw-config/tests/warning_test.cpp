/*
 * Pins down how configuration warnings read to a user and how they are told apart in code. A table
 * pairs warning values with the exact sentence expected, and one parameterised test runs each row
 * through display_config_warning. Two plain tests then check positions in the variant and the
 * split between I/O failures and other warnings.
 */
#include "lw/config/warning.hpp"

#include <gtest/gtest.h>

#include <string>

namespace lw::config {
namespace {

struct DisplayCase {
  // Becomes the suffix of the test's name, as in Warnings/DisplayTest.ShowsFixedText/BadLine, so
  // it must be unique in the table and hold only letters, digits and underscores.
  const char* name;
  ConfigWarning warning;
  std::string want;
};
// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// DisplayCase. Without it a failing row would be printed as raw bytes.
void PrintTo(const DisplayCase& c, std::ostream* os) { *os << c.name; }

class DisplayTest : public ::testing::TestWithParam<DisplayCase> {};

TEST_P(DisplayTest, ShowsFixedText) { EXPECT_EQ(display_config_warning(GetParam().warning), GetParam().want); }

// The texts are compared whole, so a change of wording must be made here too. The Read row ends in
// the generic category's message, which the platform's library words. In NotUtf8 the literal is
// split after \xff because a hex escape would otherwise swallow the following "ace"; the stray
// byte is expected back as U+FFFD.
INSTANTIATE_TEST_SUITE_P(
    Warnings, DisplayTest,
    ::testing::Values(
        DisplayCase{"Read", warning::Read{std::make_error_code(std::errc::no_such_file_or_directory)},
                    "failed to read config: No such file or directory"},
        DisplayCase{"ReadNotUtf8", warning::Read{make_error_code(ConfigErrc::not_utf8)},
                    "failed to read config: stream did not contain valid UTF-8"},
        DisplayCase{"Parse", warning::Parse{"line 2: section header is not closed"},
                    "failed to parse INI: line 2: section header is not closed"},
        DisplayCase{"BadLine", warning::BadLine{7}, "line 7 is neither a comment, a section header nor a key"},
        DisplayCase{"DuplicateSection", warning::DuplicateSection{4, "Mine"},
                    "line 4: [Mine] appears more than once and only the first is read"},
        DisplayCase{"DuplicateKey", warning::DuplicateKey{5, "the top-level section", "Token"},
                    "line 5: `Token` appears more than once in the top-level section and only the first is read"},
        DisplayCase{"PaddedHeader", warning::PaddedHeader{1, " v2"},
                    "line 1: section header must be written [v2], not [ v2] \u2014 the padding is part of the name "
                    "to the Go reader"},
        DisplayCase{"TextAfterHeader", warning::TextAfterHeader{2, "v2"},
                    "line 2: nothing may follow the section header [v2] on the same line, not even a comment"},
        DisplayCase{"SectionCase", warning::SectionCase{3, "V2"}, "line 3: section header must be written [v2], not [V2]"},
        DisplayCase{"SectionCaseUnicode", warning::SectionCase{3, "\u00C4UDIENCE"},
                    "line 3: section header must be written [\u00E4udience], not [\u00C4UDIENCE]"},
        DisplayCase{"KeyCase", warning::KeyCase{6, "[v2]", "Player"},
                    "line 6: `Player` in [v2] must be written `player` \u2014 the two connectors disagree about key case"},
        DisplayCase{"LineBreakInValue", warning::LineBreakInValue{"LogLevel"},
                    "the value for `LogLevel` contains a line break, which this file cannot hold"},
        DisplayCase{"NotASetting", warning::NotASetting{"web-port"},
                    "`web-port` is not a setting and cannot be changed here"},
        DisplayCase{"NotUtf8", warning::NotUtf8{"Inter\xff" "ace"},
                    "the value for `Inter\uFFFDace` is not valid UTF-8, which this file cannot hold"},
        DisplayCase{"TooLong", warning::TooLong{1'500'014},
                    "the file would be 1500014 bytes, longer than the 1048576 bytes a configuration may hold"}),
    [](const auto& info) { return std::string(info.param.name); });

// Inserting, removing or moving an alternative ahead of one of these shifts its index and fails
// the test: with KeyCase at 8 and NotASetting at 10, exactly one alternative lies between them.
TEST(ConfigWarning, TagsFollowVariantOrder) {
  EXPECT_EQ(ConfigWarning(warning::Read{}).index(), 0u);
  EXPECT_EQ(ConfigWarning(warning::KeyCase{}).index(), 8u);
  EXPECT_EQ(ConfigWarning(warning::NotASetting{}).index(), 10u);
}

TEST(ConfigWarning, OnlyReadIsAnIoFailureAndKeepsTheErrorKind) {
  const ConfigWarning missing = warning::Read{std::make_error_code(std::errc::no_such_file_or_directory)};
  EXPECT_TRUE(is_io_failure(missing));
  // Comparing with std::errc goes through an error condition, so it tests the kind of error, not
  // its message.
  EXPECT_EQ(std::get<warning::Read>(missing).error, std::errc::no_such_file_or_directory);
  EXPECT_FALSE(is_io_failure(warning::BadLine{1}));
}

}  // namespace
}  // namespace lw::config
