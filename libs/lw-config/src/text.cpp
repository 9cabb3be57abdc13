#include "text.hpp"

#include "lw/core/text.hpp"
#include "lw/core/unicode.hpp"


namespace lw::config::detail {
namespace {

// Length of the white space code point at text[i], or 0.
std::size_t white_at(std::string_view text, std::size_t i) noexcept {
  const core::Utf8Step step = core::next_utf8(text, i);
  return step.valid && core::is_white_space(step.code_point) ? step.size : 0;
}

}  // namespace

std::string_view trim(std::string_view text) noexcept {
  std::size_t begin = 0;
  while (begin < text.size()) {
    const std::size_t n = white_at(text, begin);
    if (n == 0) break;
    begin += n;
  }
  std::size_t end = text.size();
  while (end > begin) {
    // Step back to the start of the last code point.
    std::size_t start = end - 1;
    while (start > begin && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80 && end - start < 4) --start;
    const std::size_t n = white_at(text, start);
    if (n == 0 || start + n != end) break;
    end = start;
  }
  return text.substr(begin, end - begin);
}

std::string to_lower(std::string_view text) { return lw::core::to_lower(text); }

}  // namespace lw::config::detail
