#pragma once
// Whether a folder is private to the user this process runs as: owned by
// that user, and writable by nobody else. Whoever else may write a folder
// can plant files and symbolic links in it, so the program keeps its
// configuration, lock and logs only in such a folder, and follows no link in
// any folder that others may write (lw/core/own_files.hpp).
#include <sys/stat.h>

#include <expected>
#include <filesystem>
#include <optional>
#include <string>

namespace lw::core {

// Why others may change what the folder described by `st` holds, as a text
// for the user that names `dir` ("/x may be written by other users (mode
// 777); allow only its owner (chmod 700)", "/x is owned by user 1001, not by
// this user (0)"); nullopt when it is private.
std::optional<std::string> why_not_private(const std::filesystem::path& dir, const struct stat& st);

// The same for the folder at `dir` (links on the way followed); also refuses
// what is not a folder or cannot be looked at. Blocking.
[[nodiscard]] std::expected<void, std::string> check_private_folder(const std::filesystem::path& dir);

}  // namespace lw::core
