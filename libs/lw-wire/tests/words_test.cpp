#include "lw/wire/words.hpp"

#include <array>

#include <gtest/gtest.h>

namespace lw::wire_words_test {

enum class Colour : unsigned char { red, dark_green };
std::span<const std::string_view> words(Colour) noexcept {
  static constexpr std::array<std::string_view, 2> kWords{"red", "dark_green"};
  return kWords;
}
using wire::wire_word;

TEST(WireWord, FindsTheEnumerationsWordsThroughItsNamespace) {
  EXPECT_EQ(wire_word(Colour::red), "red");
  EXPECT_EQ(wire_word(Colour::dark_green), "dark_green");
}

}  // namespace lw::wire_words_test
