#pragma once
// Failure texts of the uploads, joined from texts and numbers.
#include <concepts>
#include <string>
#include <string_view>

namespace lw::media::detail {

inline void append_fragment(std::string& out, std::string_view fragment) { out += fragment; }
template <std::integral N>
  requires(!std::same_as<N, char> && !std::same_as<N, bool>)
void append_fragment(std::string& out, N n) {
  out += std::to_string(n);
}

template <class... Fragments>
std::string upload_text(const Fragments&... fragments) {
  std::string out;
  (append_fragment(out, fragments), ...);
  return out;
}

}  // namespace lw::media::detail
