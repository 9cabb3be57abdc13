/*
 * Builds the list of media that a show can play. The xSchedule playlists, where they apply, go in
 * first, followed by the media found through sequences. For those, sequence paths are gathered
 * from the show folder and then from the media folders, repeats are dropped, and one search object
 * looks up the media of each.
 */
#include "lw/multisync/catalog.hpp"

#include <unordered_set>

#include "lw/media/media_file.hpp"
#include "lw/multisync/xschedule_playlist.hpp"

namespace lw::multisync {
namespace {

namespace fs = std::filesystem;

struct PathHash {
  std::size_t operator()(const fs::path& p) const noexcept { return fs::hash_value(p); }
};

}  // namespace

// `budget` is one count shared by reference across sub-folders and sibling media folders. Every
// entry costs one, sequence or not, so a crowded folder leaves less for those after it. A `depth`
// of 1 reads the folder's own entries but nothing below.
void collect_media_fseq_files(const fs::path& folder, std::size_t depth, std::size_t& budget,
                              std::vector<fs::path>& list) {
  if (depth == 0) return;
  // A media folder holds mostly media files: a path is made only for a
  // sub-folder and a sequence.
  const std::optional<FolderNames> names = list_folder_names_sorted(folder);
  if (!names) return;
  for (const FolderNames::Entry& e : names->entries()) {
    if (budget == 0) return;
    --budget;
    if (e.is_folder)
      collect_media_fseq_files(folder / names->name(e), depth - 1, budget, list);
    else if (has_fseq_name(names->name(e)))
      list.push_back(folder / names->name(e));
  }
}

ShowMediaList build_show_catalog(const std::optional<fs::path>& show_folder, std::span<const fs::path> media_folders,
                                 const ShowIndexSettings& settings) {
  std::vector<fs::path> fseqs;
  if (show_folder) fseqs = show_folder_fseq_files(*show_folder, settings);
  std::size_t budget = kMediaFseqBudget;
  for (const fs::path& folder : media_folders) collect_media_fseq_files(folder, kMediaFseqDepth, budget, fseqs);
  // Keep the first of equal paths: a media folder may lie inside the show folder.
  std::unordered_set<fs::path, PathHash> seen;
  // Equality is of the path as written: two spellings of one file both stay.
  std::erase_if(fseqs, [&](const fs::path& p) { return !seen.insert(p).second; });

  ShowPathSearch search = new_show_path_search(show_folder, settings);
  set_search_media_folders(search, {media_folders.begin(), media_folders.end()});
  ShowMediaList out;
  for (const fs::path& fseq : fseqs) {
    std::optional<fs::path> media = find_fseq_media(search, fseq);
    if (!media) continue;
    if (std::optional<std::string> name = media::file_name_text(*media))
      add_show_media(out, std::move(*name), std::move(*media));
  }
  report_relocations(search, "catalog");
  return out;
}

ShowMediaList load_show_catalog(std::span<const fs::path> media_folders, const std::optional<fs::path>& show_folder,
                                bool is_xschedule, const ShowIndexSettings& settings) {
  ShowMediaList out;
  // When the playlists can't be read, `out` stays empty and the sequences alone fill it.
  if (show_folder && is_xschedule)
    if (auto steps = read_xschedule_playlists(*show_folder)) out = resolve_audio_steps(*steps, show_folder, media_folders, settings);
  for (ShowMediaFile& f : build_show_catalog(show_folder, media_folders, settings))
    add_show_media(out, std::move(f.name), std::move(f.path));
  return out;
}

}  // namespace lw::multisync
