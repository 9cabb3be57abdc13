#pragma once
// Opening a file that must be a regular file, without ever blocking in open():
// a FIFO (or a device such as /dev/zero) put where a media file or the hash
// cache was expected would otherwise hang the opener, or feed it forever.
#include <filesystem>
#include <string>
#include <system_error>

namespace lw::media {

// The error of a path that names something other than a regular file.
const std::error_category& media_file_category() noexcept;
inline constexpr int kNotRegularFile = 1;

// A read-only descriptor of the regular file at `path` (links followed), or
// the error. The caller owns and closes the descriptor.
int open_regular_file(const std::filesystem::path& path, std::error_code& error);

// The whole content of the regular file at `path`, or the error; a file
// longer than `max_bytes` is never read whole and fails with file_too_large.
std::string read_regular_file(const std::filesystem::path& path, std::size_t max_bytes, std::error_code& error);

}  // namespace lw::media
