#include "file.hpp"

#include "lw/config/config.hpp"
#include "lw/config/warning.hpp"
#include "lw/core/read_only_file.hpp"

namespace lw::config::detail {

// Through the project's one reader of outside files: the open never waits (a
// FIFO at the path would otherwise hang the reader until someone writes to
// it), only a regular file is read, and no more than the cap (a link to
// /dev/zero would otherwise grow memory without end).
std::expected<FileSnapshot, std::error_code> read_snapshot(const std::filesystem::path& path) {
  auto file = core::ReadOnlyFile::open(path);
  if (!file) return std::unexpected(file.error().code);
  if (file->size() > kMaxConfigBytes) return std::unexpected(make_error_code(ConfigErrc::too_long));
  auto bytes = file->read_all(kMaxConfigBytes);
  if (!bytes) {
    if (bytes.error().code == std::errc::file_too_large) return std::unexpected(make_error_code(ConfigErrc::too_long));
    return std::unexpected(bytes.error().code);
  }
  FileSnapshot snap;
  snap.size = file->size();
  snap.modified = file->modified();
  snap.bytes = std::move(*bytes);
  return snap;
}

}  // namespace lw::config::detail
