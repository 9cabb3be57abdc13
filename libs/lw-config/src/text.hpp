#pragma once
// Text helpers of the configuration component (ASCII case and UTF-8
// validity are lw/core/text.hpp's).
#include <string>
#include <string_view>

namespace lw::config::detail {

// Without leading and trailing Unicode White_Space. A view into the text, so
// the loader never copies the file for trimming; bytes that do not decode
// are kept as they are.
std::string_view trim(std::string_view text) noexcept;
// Full Unicode lower-case mapping.
std::string to_lower(std::string_view text);

inline constexpr std::string_view kBom = "\xEF\xBB\xBF";
inline std::string_view strip_bom(std::string_view text) noexcept {
  if (text.starts_with(kBom)) text.remove_prefix(kBom.size());
  return text;
}

}  // namespace lw::config::detail
