#pragma once
// Splitting a text into lines the way every reader of the file counts them.
#include <string_view>
#include <vector>

namespace lw::config::detail {

struct Line {
  std::string_view content;  // without its line end
  std::string_view end;      // "\n", "\r\n" or "" for a last line without one
};

// Lines end at "\n"; a "\r" just before it belongs to the line end. A last
// line without "\n" is a line; a text ending in "\n" has no empty line after.
inline std::vector<Line> split_lines(std::string_view text) {
  std::vector<Line> lines;
  while (!text.empty()) {
    const std::size_t nl = text.find('\n');
    if (nl == std::string_view::npos) {
      lines.push_back({text, {}});
      break;
    }
    std::size_t content_end = nl;
    if (content_end > 0 && text[content_end - 1] == '\r') --content_end;
    lines.push_back({text.substr(0, content_end), text.substr(content_end, nl + 1 - content_end)});
    text.remove_prefix(nl + 1);
  }
  return lines;
}

}  // namespace lw::config::detail
