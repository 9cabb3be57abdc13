/*
 * Checks the mapping between enumeration values and their wire words in both directions, using a
 * small local enumeration whose table comes from its words() overload.
 */
#include "lw/wire/words.hpp"

#include <array>

#include <gtest/gtest.h>

namespace lw::wire_words_test {

enum class Colour : unsigned char { red, dark_green };
// Argument-dependent lookup finds this overload, so it must stay in the enumeration's namespace.
// The array follows the enumerators' order: dark_green has value 1 and its word sits at index 1.
std::span<const std::string_view> words(Colour) noexcept {
  static constexpr std::array<std::string_view, 2> kWords{"red", "dark_green"};
  return kWords;
}
using wire::parse_word;
using wire::wire_word;

TEST(WireWord, FindsTheEnumerationsWordsThroughItsNamespace) {
  EXPECT_EQ(wire_word(Colour::red), "red");
  EXPECT_EQ(wire_word(Colour::dark_green), "dark_green");
}

TEST(WireWord, ValueOutsideTheTableIsABug) {
  // 7 fits the underlying unsigned char, so the cast is well defined, yet lies past the two-entry
  // table.
  const auto stray = static_cast<Colour>(7);
  EXPECT_DEBUG_DEATH(EXPECT_EQ(wire_word(stray), ""), "enumeration value without a word");
}

TEST(ParseWord, GivesTheValueOfEachWord) {
  EXPECT_EQ(parse_word<Colour>("red"), Colour::red);
  EXPECT_EQ(parse_word<Colour>("dark_green"), Colour::dark_green);
}

TEST(ParseWord, UnknownOrDifferentlyCasedWordIsNoValue) {
  EXPECT_EQ(parse_word<Colour>("blue"), std::nullopt);
  EXPECT_EQ(parse_word<Colour>("Red"), std::nullopt);
  EXPECT_EQ(parse_word<Colour>(""), std::nullopt);
}

TEST(ParseWord, TakesTheCallersComparison) {
  const auto first_letter = [](std::string_view a, std::string_view b) {
    return !a.empty() && !b.empty() && a.front() == b.front();
  };
  EXPECT_EQ(parse_word<Colour>("d", first_letter), Colour::dark_green);
}

}  // namespace lw::wire_words_test
