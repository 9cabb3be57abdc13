#pragma once
// Enumerations whose wire form is a word: a component declares, next to each
// enumeration E (numbered 0..N-1), `std::span<const std::string_view>
// words(E) noexcept` listing the words in declaration order, and writes a
// value with wire_word(value) (found through the enumeration's namespace).
#include <cstddef>
#include <span>
#include <string_view>

namespace lw::wire {

template <class E>
std::string_view wire_word(E value) noexcept {
  return words(E{})[static_cast<std::size_t>(value)];
}

}  // namespace lw::wire
