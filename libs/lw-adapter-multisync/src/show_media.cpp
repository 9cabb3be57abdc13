#include "lw/multisync/show_media.hpp"

#include "lw/core/unicode.hpp"

namespace lw::multisync {

std::string base_file_name(std::string_view text) {
  while (!text.empty() && (text.back() == '/' || text.back() == '\\')) text.remove_suffix(1);
  const auto sep = text.find_last_of("/\\");
  if (sep != std::string_view::npos) text.remove_prefix(sep + 1);
  return core::trim_white_space(text);
}

namespace {

// Path components with either separator; empty components dropped.
std::vector<std::string_view> components(std::string_view p) {
  std::vector<std::string_view> out;
  if (!p.empty() && (p.front() == '/' || p.front() == '\\')) out.push_back("/");
  std::size_t i = 0;
  while (i <= p.size()) {
    const std::size_t j = p.find_first_of("/\\", i);
    const std::string_view part = p.substr(i, j == std::string_view::npos ? std::string_view::npos : j - i);
    if (!part.empty() && part != ".") out.push_back(part);
    if (j == std::string_view::npos) break;
    i = j + 1;
  }
  return out;
}

}  // namespace

bool same_show_media(const ShowMediaList& a, const ShowMediaList& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (a[i].name != b[i].name || components(a[i].path.native()) != components(b[i].path.native())) return false;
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
