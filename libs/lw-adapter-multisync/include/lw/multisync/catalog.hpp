#pragma once
// The show media list of a MultiSync player: the media files its xSchedule
// playlists name, then those its sequence (FSEQ) files name, found on disk.
// Blocking file-system work without state of its own; run it in the
// blocking pool. Never fails: every problem costs one file or folder (the
// show-folder search and the playlist reader log it).
#include <cstddef>
#include <filesystem>
#include <optional>
#include <span>
#include <vector>

#include "lw/multisync/show_media.hpp"
#include "lw/multisync/show_paths.hpp"

namespace lw::multisync {

// The media folders' walk in one build: 3 levels, 20000 entries in all.
inline constexpr std::size_t kMediaFseqDepth = 3;
inline constexpr std::size_t kMediaFseqBudget = 20000;

// Playlist entries first (only with a show folder and `is_xschedule`), then
// the FSEQ entries whose name is not listed yet.
ShowMediaList load_show_catalog(std::span<const std::filesystem::path> media_folders,
                                const std::optional<std::filesystem::path>& show_folder, bool is_xschedule,
                                const ShowIndexSettings& settings = {});

// The media named by the show folder's FSEQ files (from its cached index)
// and by the FSEQ files of the media folders, at most one per name.
ShowMediaList build_show_catalog(const std::optional<std::filesystem::path>& show_folder,
                                 std::span<const std::filesystem::path> media_folders,
                                 const ShowIndexSettings& settings = {});

// Appends the ".fseq" files of `folder` (sorted, depth first, not following
// folder links) to `list`, down `depth` levels, each entry costing one unit
// of `budget`; stops where the budget runs out. Unlistable folders are
// skipped silently.
void collect_media_fseq_files(const std::filesystem::path& folder, std::size_t depth, std::size_t& budget,
                              std::vector<std::filesystem::path>& list);

}  // namespace lw::multisync
