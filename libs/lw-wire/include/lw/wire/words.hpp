#pragma once
// Enumerations whose wire form is a word. Next to each enumeration E
// (numbered 0..N-1) its component declares one table,
// `std::span<const std::string_view> words(E) noexcept`, listing the words in
// declaration order; that table alone serves both directions:
//   wire_word(value)        the word of a value (found through E's namespace);
//   parse_word<E>(text)     the value of a word, or nullopt;
//   read_enum / enum_reader (read.hpp) a JSON member.
// Other per-value texts (log names) are tables too, read with table_entry.
#include <cassert>
#include <cstddef>
#include <functional>
#include <optional>
#include <span>
#include <string_view>

namespace lw::wire {

// A value outside the enumeration is a bug (a cast from an unchecked number):
// debug builds stop on it, release builds write an empty word rather than read
// past the table.
template <class E>
std::string_view wire_word(E value) noexcept {
  const std::span<const std::string_view> table = words(E{});
  const auto index = static_cast<std::size_t>(value);
  assert(index < table.size() && "enumeration value without a word");
  return index < table.size() ? table[index] : std::string_view{};
}

// The value whose word equals `text` under `equal` (exact bytes by default),
// or nullopt when no word does.
template <class E, class Equal = std::equal_to<>>
std::optional<E> parse_word(std::string_view text, Equal equal = {}) {
  const std::span<const std::string_view> table = words(E{});
  for (std::size_t i = 0; i < table.size(); ++i)
    if (equal(text, table[i])) return static_cast<E>(i);
  return std::nullopt;
}

// The entry of a per-value table (names for log lines, say) for `value`, or
// `fallback` when the value lies outside it.
template <class E>
std::string_view table_entry(std::span<const std::string_view> table, E value,
                             std::string_view fallback) noexcept {
  const auto index = static_cast<std::size_t>(value);
  return index < table.size() ? table[index] : fallback;
}

}  // namespace lw::wire
