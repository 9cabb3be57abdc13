#include "lw/app/state_files.hpp"

#include <array>
#include <string>
#include <system_error>

#include "lw/core/atomic_file.hpp"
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

void remove_if_temporary(const std::filesystem::path& path, std::vector<std::filesystem::path>& removed) {
  std::error_code ec;
  // Not followed: a link of that name is not a temporary the program wrote.
  if (!std::filesystem::is_regular_file(std::filesystem::symlink_status(path, ec))) return;
  if (std::filesystem::remove(path, ec)) {
    log::info(kStateFilesTarget, "removed a temporary file that an interrupted save left behind",
              {{"path", path.string()}});
    removed.push_back(path);
  } else if (ec) {
    log::warn(kStateFilesTarget, "cannot remove a temporary file that an interrupted save left behind",
              {{"path", path.string()}, {"error", ec.message()}});
  }
}

}  // namespace

std::filesystem::path state_dir_of(const config::ConnectorConfig& config) {
  return config.state_dir.value_or(config::default_state_dir());
}

std::vector<std::filesystem::path> remove_stale_temporaries(const std::filesystem::path& config_path,
                                                            const std::filesystem::path& state_dir) {
  std::vector<std::filesystem::path> removed;
  remove_if_temporary(core::sibling_with_suffix(config_path, ".tmp-write"), removed);
  for (const std::string_view name : kStateFileNames)
    for (const std::filesystem::path& temporary : temporaries_of(state_dir / name))
      remove_if_temporary(temporary, removed);

  std::error_code ec;
  std::filesystem::directory_iterator it(state_dir / kUploadRecordsFolderName, ec);
  for (; !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.ends_with(".json.tmp")) remove_if_temporary(it->path(), removed);
  }
  return removed;
}

}  // namespace lw::app
