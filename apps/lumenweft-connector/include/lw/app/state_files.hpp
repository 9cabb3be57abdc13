#pragma once
// The files the program keeps in its state folder, and the removal of the
// temporaries that a save killed midway leaves beside them (and beside the
// configuration file). A temporary of the configuration holds a copy of its
// credentials, so none is left lying about.
#include <filesystem>
#include <string_view>
#include <vector>

#include "lw/config/config.hpp"

namespace lw::app {

// In the state folder.
inline constexpr std::string_view kDirectivesFileName = "directives.json";
inline constexpr std::string_view kPoolItemsFileName = "pool_items.json";
inline constexpr std::string_view kLocalDisableFileName = "local_disable.json";
inline constexpr std::string_view kHashCacheFileName = "hash_cache.json";
inline constexpr std::string_view kConnectorGenerationFileName = "connector_generation";
// The client configuration's cache.
inline constexpr std::string_view kClientConfigCacheName = "client-config.json";
// The folder of the upload resume records: every file in it is the program's.
inline constexpr std::string_view kUploadRecordsFolderName = "uploads";

// Removes the temporaries of a save that never finished: the configuration
// file's "<file>.tmp-write", the temporaries of the state files above
// ("<name>.tmp", "<name>.json.tmp", "<name>.tmp-write", and the name with
// ".tmp" appended) in `state_dir`, and "*.json.tmp" in its uploads folder.
// Only regular files with these exact names go: the configuration's folder
// may be another program's (FPP's config folder), and a folder or link of
// such a name is nobody's temporary. Call it once at start, holding the
// single-instance lock and before anything saves. Each removal is logged
// (info, "removed a temporary file that an interrupted save left behind",
// {path}); a removal that fails is logged at warn with its error. Blocking.
// Returns the paths removed.
std::vector<std::filesystem::path> remove_stale_temporaries(const std::filesystem::path& config_path,
                                                            const std::filesystem::path& state_dir);

// The state folder of `config`: [v2] state_dir, else the configuration folder.
std::filesystem::path state_dir_of(const config::ConnectorConfig& config);

}  // namespace lw::app
