/*
 * Builds, compares and publishes a show's media list, in which each name appears once and the
 * first file added under it stays.
 */
#include "lw/multisync/show_media.hpp"

#include "lw/core/unicode.hpp"
#include "lw/multisync/stored_path.hpp"

namespace lw::multisync {

std::string base_file_name(std::string_view text) {
  while (!text.empty() && (text.back() == '/' || text.back() == '\\')) text.remove_suffix(1);
  const auto sep = text.find_last_of("/\\");
  // Both separators count on every platform, so C:\Show\a.mp3 gives a.mp3; text made of separators
  // alone gives an empty name.
  if (sep != std::string_view::npos) text.remove_prefix(sep + 1);
  return core::trim_white_space(text);
}

bool add_show_media(ShowMediaList& list, std::string name, std::filesystem::path path) {
  for (const ShowMediaFile& f : list)
    if (f.name == name) return false;
  list.push_back({std::move(name), std::move(path)});
  return true;
}

bool same_show_media(const ShowMediaList& a, const ShowMediaList& b) {
  if (a.size() != b.size()) return false;
  // Compared position by position, so the same files in another order count as a change and are
  // published again.
  for (std::size_t i = 0; i < a.size(); ++i)
    if (a[i].name != b[i].name || !same_stored_path(a[i].path.native(), b[i].path.native())) return false;
  return true;
}

bool publish_show_media(ShowMediaSender& sender, ShowMediaList list) {
  return sender.send_if_modified([&](ShowMediaList& current) {
    if (same_show_media(current, list)) return false;
    current = std::move(list);
    return true;
  });
}

}  // namespace lw::multisync
