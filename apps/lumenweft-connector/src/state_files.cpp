#include "lw/app/state_files.hpp"

#include <sys/stat.h>

#include <array>
#include <string>
#include <system_error>

#include "lw/core/atomic_file.hpp"
#include "lw/core/own_files.hpp"
#include "lw/log/log.hpp"

namespace lw::app {

namespace {

constexpr std::string_view kStateFilesTarget = log::kProgramTarget;

constexpr std::array<std::string_view, 6> kStateFileNames{kDirectivesFileName,  kPoolItemsFileName,
                                                          kLocalDisableFileName, kHashCacheFileName,
                                                          kConnectorGenerationFileName, kClientConfigCacheName};

// Every name a save of `target` may give its temporary, whichever way its
// writer names it: all are derived from the program's own file name.
std::array<std::filesystem::path, 4> temporaries_of(const std::filesystem::path& target) {
  return {core::sibling_with_extension(target, "tmp"), core::sibling_with_extension(target, "json.tmp"),
          core::sibling_with_suffix(target, ".tmp"), core::sibling_with_suffix(target, ".tmp-write")};
}

// Removes `name` from `folder` when it is a regular file there: a link or a
// folder of that name is nobody's temporary, and the removal goes by the
// folder's descriptor, so nothing outside it is named.
void remove_if_temporary(const core::OwnFolder& folder, const std::string& name,
                         std::vector<std::filesystem::path>& removed) {
  const auto st = folder.status(name);
  if (!st || !*st || !S_ISREG((*st)->st_mode)) return;
  const std::filesystem::path path = folder.path() / name;
  if (const std::error_code ec = folder.remove(name); !ec) {
    log::info(kStateFilesTarget, "removed a temporary file that an interrupted save left behind",
              {{"path", path.string()}});
    removed.push_back(path);
  } else if (ec != std::errc::no_such_file_or_directory) {
    log::warn(kStateFilesTarget, "cannot remove a temporary file that an interrupted save left behind",
              {{"path", path.string()}, {"error", ec.message()}});
  }
}

std::filesystem::path folder_of(const std::filesystem::path& path) {
  return path.has_parent_path() ? path.parent_path() : std::filesystem::path(".");
}

}  // namespace

std::filesystem::path state_dir_of(const config::ConnectorConfig& config) {
  return config.state_dir.value_or(config::default_state_dir());
}

std::vector<std::filesystem::path> remove_stale_temporaries(const std::filesystem::path& config_path,
                                                            const std::filesystem::path& state_dir) {
  std::vector<std::filesystem::path> removed;
  if (auto folder = core::OwnFolder::open(folder_of(config_path)))
    remove_if_temporary(*folder, core::sibling_with_suffix(config_path, ".tmp-write").filename().string(), removed);
  if (auto folder = core::OwnFolder::open(state_dir)) {
    for (const std::string_view name : kStateFileNames)
      for (const std::filesystem::path& temporary : temporaries_of(state_dir / name))
        remove_if_temporary(*folder, temporary.filename().string(), removed);
  }
  // An `uploads` that is a link where others may write the state folder is
  // not followed.
  if (auto folder = core::OwnFolder::open(state_dir / kUploadRecordsFolderName)) {
    if (auto names = folder->names()) {
      for (const std::string& name : *names)
        if (name.ends_with(".json.tmp")) remove_if_temporary(*folder, name, removed);
    }
  }
  return removed;
}

}  // namespace lw::app
