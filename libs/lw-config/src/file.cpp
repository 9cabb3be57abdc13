#include "file.hpp"

#include "lw/config/config.hpp"
#include "lw/config/warning.hpp"
#include "lw/core/own_files.hpp"

namespace lw::config::detail {

// Through the program's one way to its own files: no link is followed in a
// folder others may write (FPP's configuration folder, when the program runs
// as root), the open never waits (a FIFO at the path would otherwise hang
// the reader until someone writes to it), only a regular file is read, and
// no more than the cap (a link to /dev/zero would otherwise grow memory
// without end).
std::expected<FileSnapshot, std::error_code> read_snapshot(const std::filesystem::path& path) {
  auto file = core::open_own_file(path);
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
