#include "lw/media/listed.hpp"

#include <set>
#include <string>

namespace lw::media {

std::vector<MediaFile> filter_listed_media(const std::vector<MediaFile>& folder_files,
                                           const std::vector<MediaFile>& listed_files) {
  std::set<std::string, std::less<>> listed_names;
  for (const auto& f : listed_files) listed_names.insert(f.name);
  std::vector<MediaFile> out;
  for (const auto& f : folder_files)
    if (!listed_names.contains(f.name)) out.push_back(f);
  std::set<std::string, std::less<>> taken;
  for (const auto& f : listed_files)
    if (taken.insert(f.name).second) out.push_back(f);
  return out;
}

std::optional<MediaFile> find_listed_media(MediaIndex& index, const ListedMedia& listed, std::string_view media_id) {
  const auto paths = listed->with([&](const std::vector<MediaFile>& files) {
    std::vector<std::filesystem::path> out;
    for (const auto& f : files)
      if (f.hash() == media_id) out.push_back(f.path);
    return out;
  });
  return index.pick_candidate_media(paths, media_id);
}

bool replace_listed_media(const ListedMedia& listed, std::vector<MediaFile> files) {
  return listed->with([&](std::vector<MediaFile>& current) {
    bool changed = current.size() != files.size();
    for (std::size_t i = 0; !changed && i < files.size(); ++i) {
      const MediaFile& a = current[i];
      const MediaFile& b = files[i];
      changed = a.hashes != b.hashes || a.name != b.name || a.size != b.size ||
                !same_path(a.path, b.path);
    }
    current = std::move(files);
    return changed;
  });
}

}  // namespace lw::media
