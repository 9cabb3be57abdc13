/*
 * Splits stored paths at both kinds of separator on every platform and marks which names may be
 * joined to a folder.
 */
#include "lw/multisync/stored_path.hpp"

namespace lw::multisync {
namespace {

bool is_separator(char c) { return c == '/' || c == '\\'; }

bool is_ascii_letter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

}  // namespace

bool is_plain_name(std::string_view segment) {
  if (segment.empty() || segment == "." || segment == "..") return false;
  // A drive is refused even with text behind it, as in C:song.mp3.
  return !(segment.size() >= 2 && is_ascii_letter(segment[0]) && segment[1] == ':');
}

StoredPath parse_stored_path(std::string_view text) {
  StoredPath out;
  out.rooted = !text.empty() && is_separator(text.front());
  // "\\server\share": the two names after a doubled leading separator belong
  // to the share, not to a folder of the show.
  std::size_t unc_names = text.size() >= 2 && is_separator(text[0]) && is_separator(text[1]) ? 2 : 0;
  std::size_t i = 0;
  while (i < text.size()) {
    std::size_t j = i;
    while (j < text.size() && !is_separator(text[j])) ++j;
    const std::string_view piece = text.substr(i, j - i);
    if (!piece.empty() && piece != ".") {
      const bool in_prefix = unc_names > 0;
      if (in_prefix) --unc_names;
      // \\nas\share\a.mp3 gives three segments, of which only a.mp3 is plain. The share's names
      // stay in the list because comparison needs them.
      out.segments.push_back({piece, !in_prefix && is_plain_name(piece)});
    }
    i = j + 1;
  }
  return out;
}

bool same_stored_path(std::string_view a, std::string_view b) {
  const StoredPath pa = parse_stored_path(a);
  const StoredPath pb = parse_stored_path(b);
  if (pa.rooted != pb.rooted || pa.segments.size() != pb.segments.size()) return false;
  // Empty and "." pieces are already gone, so /show//a and \show\.\a are the same path; letter
  // case counts.
  for (std::size_t i = 0; i < pa.segments.size(); ++i)
    if (pa.segments[i].text != pb.segments[i].text) return false;
  return true;
}

}  // namespace lw::multisync
