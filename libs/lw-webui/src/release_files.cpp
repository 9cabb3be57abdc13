#include <atomic>
#include <cerrno>

#include <fcntl.h>
#include <unistd.h>

#include "lw/core/atomic_file.hpp"
#include "lw/core/own_files.hpp"
#include "lw/core/text.hpp"
#include "lw/core/unicode.hpp"
#include "lw/log/log.hpp"
#include "lw/platform/process.hpp"
#include "lw/webui/release.hpp"
#include "log_target.hpp"

namespace lw::webui::release {

namespace {
std::atomic<std::uint64_t> g_release_temp_counter{0};
// A version is a short line; a longer file is not a version file.
constexpr std::uint64_t kMaxVersionFileBytes = 4096;
}  // namespace

std::error_code write_file_atomically(const std::filesystem::path& target, std::string_view text) {
  // Each write has a temporary file of its own (process and counter in the
  // name), so two writers of one target never write into each other's file.
  const std::string suffix = ".tmp-write." + std::to_string(::getpid()) + "." +
                             std::to_string(g_release_temp_counter.fetch_add(1));
  std::string content(text);
  content += '\n';
  // The writer flushes the file, renames it over the target and flushes the
  // folder.
  // Readable by the plugin's scripts, which may run as another user.
  core::AtomicWriteOptions options;
  options.new_file_mode = 0644;
  return core::write_file_atomic(target, core::sibling_with_suffix(target, suffix), content, options);
}

void sync_directory(const std::optional<std::filesystem::path>& folder) {
  if (!folder) return;
  const std::string dir = folder->string();
  const int fd = ::open(folder->c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) {
    const std::string error = std::error_code(errno, std::generic_category()).message();
    log::debug(kReleaseLogTarget, "directory not opened for fsync", {{"error", error}, {"dir", dir}});
    return;
  }
  if (::fsync(fd) != 0) {
    const std::string error = std::error_code(errno, std::generic_category()).message();
    log::debug(kReleaseLogTarget, "directory fsync failed", {{"error", error}, {"dir", dir}});
  }
  ::close(fd);
}

std::optional<std::string> read_version_file(const std::filesystem::path& path) {
  // A link in a plugin folder that others may write is not followed.
  auto file = core::open_own_file(path);
  if (!file) return std::nullopt;
  auto read = file->read_all(kMaxVersionFileBytes);
  if (!read) return std::nullopt;
  const std::string& text = *read;
  if (!core::is_valid_utf8(text)) return std::nullopt;
  std::string trimmed = core::trim_white_space(text);
  if (trimmed.empty()) return std::nullopt;
  return trimmed;
}

bool path_is_file(const std::filesystem::path& path) {
  std::error_code ec;
  return std::filesystem::is_regular_file(path, ec);
}

std::expected<std::uint64_t, std::error_code> spawn_detached_restart(const std::filesystem::path& program) {
  return platform::spawn_detached(program, {"--force"});
}

}  // namespace lw::webui::release
