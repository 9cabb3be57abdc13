/*
 * Finds a media file by name with a binary search over list positions, which the constructor sorts
 * once and cuts to one per name.
 */
#include "lw/media/file_map.hpp"

#include <algorithm>
#include <utility>

namespace lw::media {

MediaFileMap::MediaFileMap(MediaList files) : files_(std::move(files)) {
  // Without a list by_name_ stays empty, so find returns nullptr before it would dereference
  // files_.
  if (!files_) return;
  const std::vector<MediaFile>& list = *files_;
  by_name_.resize(list.size());
  for (std::uint32_t i = 0; i < by_name_.size(); ++i) by_name_[i] = i;
  std::stable_sort(by_name_.begin(), by_name_.end(),
                   [&list](std::uint32_t a, std::uint32_t b) { return list[a].name < list[b].name; });
  // Of each run of one name (in list order, the sort being stable) the last
  // stays.
  std::size_t kept = 0;
  for (const std::uint32_t at : by_name_) {
    // Names b, a, b sort to positions 1, 0, 2; then 2 overwrites 0, leaving 1, 2.
    if (kept > 0 && list[by_name_[kept - 1]].name == list[at].name) {
      by_name_[kept - 1] = at;
      continue;
    }
    by_name_[kept++] = at;
  }
  by_name_.resize(kept);
  by_name_.shrink_to_fit();
}

const MediaFile* MediaFileMap::find(std::string_view name) const {
  const auto it = std::lower_bound(by_name_.begin(), by_name_.end(), name, [this](std::uint32_t at, std::string_view n) {
    return std::string_view((*files_)[at].name) < n;
  });
  // For an absent name lower_bound stops at the next greater one, hence the comparison.
  if (it == by_name_.end() || (*files_)[*it].name != name) return nullptr;
  return &(*files_)[*it];
}

}  // namespace lw::media
