/*
 * Merges a folder's media files with a separately listed set, a listed file taking the place of
 * folder files with its name, and rebuilds the folder's list from the record of what was replaced.
 * The shared list is reached through `with`, to look up a media id or swap the content.
 */
#include "lw/media/listed.hpp"

#include <set>
#include <string>

namespace lw::media {

std::vector<MediaFile> filter_listed_media(const std::vector<MediaFile>& folder_files,
                                           const std::vector<MediaFile>& listed_files) {
  std::vector<ReplacedFile> replaced;
  return merge_listed_media(folder_files, listed_files, replaced);
}

std::vector<MediaFile> merge_listed_media(std::vector<MediaFile> folder_files, const std::vector<MediaFile>& listed_files,
                                          std::vector<ReplacedFile>& replaced) {
  std::set<std::string_view> listed_names;
  for (const auto& f : listed_files) listed_names.insert(f.name);
  replaced.clear();
  // Kept files move down in place: no second list of them is made.
  std::size_t kept = 0;
  for (std::size_t i = 0; i < folder_files.size(); ++i) {
    if (listed_names.contains(folder_files[i].name)) {
      // `i` is the place in the folder list before compaction, so `replaced` is in ascending
      // order, which unmerge_listed_media relies on.
      replaced.push_back({i, std::move(folder_files[i])});
      continue;
    }
    if (kept != i) folder_files[kept] = std::move(folder_files[i]);
    ++kept;
  }
  folder_files.resize(kept);
  std::set<std::string_view> taken;
  // Of listed files sharing a name, the first one wins.
  for (const auto& f : listed_files)
    if (taken.insert(f.name).second) folder_files.push_back(f);
  return folder_files;
}

// Folder a, b, c with b listed merges to a, c, b' and replaced {1, b}. With `folder_kept` 2 this
// emits a, then b at place 1, then c, and never reads b'. `folder_kept` must not exceed
// merged.size().
std::vector<MediaFile> unmerge_listed_media(const std::vector<MediaFile>& merged, std::size_t folder_kept,
                                            const std::vector<ReplacedFile>& replaced) {
  std::vector<MediaFile> out;
  out.reserve(folder_kept + replaced.size());
  std::size_t next_kept = 0;
  for (const ReplacedFile& r : replaced) {
    while (out.size() < r.at && next_kept < folder_kept) out.push_back(merged[next_kept++]);
    out.push_back(r.file);
  }
  while (next_kept < folder_kept) out.push_back(merged[next_kept++]);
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
    // Order counts: the same files in another order are a change. Equal sizes, checked first, keep
    // current[i] in range.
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
