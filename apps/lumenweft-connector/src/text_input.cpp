/*
 * Loads a file as UTF-8 text, with nullopt for any failure, and cuts text by characters.
 */
#include "lw/app/text_input.hpp"

#include <utility>

#include "lw/core/read_only_file.hpp"
#include "lw/core/text.hpp"

namespace lw::app {

std::optional<std::string> read_utf8_file(const std::filesystem::path& path, std::uint64_t cap) {
  auto file = core::ReadOnlyFile::open(path);
  if (!file) return std::nullopt;
  auto text = file->read_all(cap);
  if (!text || !core::is_valid_utf8(*text)) return std::nullopt;
  return std::move(*text);
}

std::string first_chars(std::string_view text, std::size_t limit) {
  std::size_t at = 0;
  // Steps over whole sequences, so no character is split: limit 2 on "aéb" moves `at` to 1, then
  // 3, and returns "aé".
  for (std::size_t count = 0; at < text.size() && count < limit; ++count) at += core::next_utf8(text, at).size;
  return std::string(text.substr(0, at));
}

}  // namespace lw::app
