#pragma once
// Failure texts of the uploads, pieced together from texts and numbers.
#include <concepts>
#include <string>
#include <string_view>

namespace lw::media::detail {

inline void append_piece(std::string& out, std::string_view piece) { out += piece; }
template <std::integral N>
  requires(!std::same_as<N, char> && !std::same_as<N, bool>)
void append_piece(std::string& out, N n) {
  out += std::to_string(n);
}

template <class... Pieces>
std::string upload_text(const Pieces&... pieces) {
  std::string out;
  (append_piece(out, pieces), ...);
  return out;
}

}  // namespace lw::media::detail
