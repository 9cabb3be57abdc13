#pragma once
// Unsigned decimal settings as the players' files and the configuration
// write them: an optional leading "+", then digits only, no overflow.
#include <charconv>
#include <optional>
#include <string_view>
#include <system_error>

namespace lw::app {

template <class T>
std::optional<T> parse_plus_decimal(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty() || text.front() < '0' || text.front() > '9') return std::nullopt;
  T value{};
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

}  // namespace lw::app
