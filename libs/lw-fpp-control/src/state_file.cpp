/*
 * Reads and replaces small text files and hands each failure back as an error code, so a caller
 * can use is_missing to tell a file that does not exist from other failures.
 */
#include "state_file.hpp"

#include "lw/core/atomic_file.hpp"
#include "lw/core/own_files.hpp"

namespace lw::fpp::detail {

std::expected<std::string, std::error_code> read_state_file(const std::filesystem::path& path, std::uint64_t cap) {
  // A link where the state folder is open to others is not followed.
  auto file = core::open_own_file(path);
  if (!file) return std::unexpected(file.error().code);
  auto text = file->read_all(cap);
  if (!text) return std::unexpected(text.error().code);
  return std::move(*text);
}

std::error_code write_state_file(const std::filesystem::path& path, std::string_view text) {
  std::error_code ec;
  // A bare file name has no parent path: no folder is created then, and ec stays clear.
  if (path.has_parent_path()) std::filesystem::create_directories(path.parent_path(), ec);
  if (ec) return ec;
  return core::write_file_atomic(path, core::sibling_with_extension(path, "tmp"), text,
                                 core::AtomicWriteOptions{.before_rename = {}, .flush = true});
}

bool is_missing(const std::error_code& ec) noexcept { return ec == std::errc::no_such_file_or_directory; }

}  // namespace lw::fpp::detail
