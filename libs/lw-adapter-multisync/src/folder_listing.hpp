#pragma once
// The folder listing under list_folder_names_sorted, with the directory
// reader passed in: tests give one that hides entries' types (as some file
// systems do) or removes an entry once it has been read.
#include <dirent.h>

#include <filesystem>
#include <optional>

#include "lw/multisync/show_paths.hpp"

namespace lw::multisync::detail {

using ReadDir = dirent* (*)(DIR*);

// Each entry typed by what the folder itself says of it; only an entry the
// file system leaves untyped (DT_UNKNOWN) is looked at, without following a
// link, and left out when that look fails (it was removed meanwhile).
// nullopt when the folder cannot be opened; a read that fails midway ends
// the listing with what was read.
std::optional<FolderNames> list_folder_names_sorted(const std::filesystem::path& folder, ReadDir read_dir);

}  // namespace lw::multisync::detail
