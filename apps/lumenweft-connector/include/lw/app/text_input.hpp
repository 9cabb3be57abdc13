#pragma once
// Reading the players' files and settings: whole UTF-8 text files, and
// unsigned decimal numbers as they write them.
#include <charconv>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

namespace lw::app {

// The whole file as text; nothing when it cannot be opened or read, is not a
// regular file, is longer than `cap` bytes or is not valid UTF-8. Blocking.
std::optional<std::string> read_utf8_file(const std::filesystem::path& path, std::uint64_t cap);

// The first `limit` characters (UTF-8 sequences) of `text`.
std::string first_chars(std::string_view text, std::size_t limit);

// An optional leading "+", then digits only, no overflow.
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
