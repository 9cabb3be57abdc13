/*
 * Checks the two readers of outside text: a decimal parser that takes one optional plus sign, and
 * a file reader that takes a size limit. Both give nullopt for input they refuse, so a test
 * compares the result directly with the wanted value or with nullopt.
 */
#include "lw/app/text_input.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "lw/test_support/temp_dir.hpp"

namespace text_input_test {

struct DecimalCase {
  const char* name;
  std::string text;
  std::optional<std::uint16_t> value;
};

class DecimalTable : public testing::TestWithParam<DecimalCase> {};

TEST_P(DecimalTable, Parses) {
  EXPECT_EQ(lw::app::parse_plus_decimal<std::uint16_t>(GetParam().text), GetParam().value);
}

// 65535 is the largest uint16_t, so 65536 must give nullopt and not wrap round to 0.
INSTANTIATE_TEST_SUITE_P(
    Texts, DecimalTable,
    testing::Values(DecimalCase{"Zero", "0", 0}, DecimalCase{"Plus", "+8080", 8080}, DecimalCase{"Max", "65535", 65535},
                    DecimalCase{"Overflow", "65536", std::nullopt}, DecimalCase{"Minus", "-1", std::nullopt},
                    DecimalCase{"LonePlus", "+", std::nullopt}, DecimalCase{"DoublePlus", "++1", std::nullopt},
                    DecimalCase{"Empty", "", std::nullopt}, DecimalCase{"Trailing", "80x", std::nullopt},
                    DecimalCase{"Space", " 80", std::nullopt}),
    [](const auto& info) { return info.param.name; });

TEST(ReadUtf8File, RefusesWhatIsNotWholeUtf8Text) {
  lw::test_support::TempDir dir;
  std::ofstream(dir.path() / "ok") << "h\xC3\xA9";
  std::ofstream(dir.path() / "bad") << "h\xFF";
  EXPECT_EQ(lw::app::read_utf8_file(dir.path() / "ok", 100), "h\xC3\xA9");
  // The text is three bytes long (h, then two for é): a limit of 2 refuses the file instead of
  // cutting it inside the character.
  EXPECT_EQ(lw::app::read_utf8_file(dir.path() / "ok", 2), std::nullopt);
  EXPECT_EQ(lw::app::read_utf8_file(dir.path() / "bad", 100), std::nullopt);
  EXPECT_EQ(lw::app::read_utf8_file(dir.path() / "missing", 100), std::nullopt);
  // The path of a directory is refused like a missing file.
  EXPECT_EQ(lw::app::read_utf8_file(dir.path(), 100), std::nullopt);
}

}  // namespace text_input_test
