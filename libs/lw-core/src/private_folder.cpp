/*
 * Decides whether a folder is owned by the effective user and closed to writing by others, and
 * words the reason if not; check_private_folder looks up the path for why_not_private.
 */
#include "lw/core/private_folder.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace lw::core {

std::optional<std::string> why_not_private(const std::filesystem::path& dir, const struct stat& st) {
  // Root is not accepted as owner here, unlike in others_may_write.
  if (st.st_uid != ::geteuid())
    return dir.string() + " is owned by user " + std::to_string(st.st_uid) + ", not by this user (" +
           std::to_string(::geteuid()) + ")";
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0)
    return dir.string() + " may be written by other users (mode " + std::to_string((st.st_mode >> 6) & 7) +
           std::to_string((st.st_mode >> 3) & 7) + std::to_string(st.st_mode & 7) +
           "); allow only its owner (chmod 700)";
  return std::nullopt;
}

std::expected<void, std::string> check_private_folder(const std::filesystem::path& dir) {
  struct stat st {};
  // stat follows links, so the folder a link leads to is judged.
  if (::stat(dir.c_str(), &st) != 0) return std::unexpected("cannot inspect " + dir.string() + ": " + std::strerror(errno));
  if (!S_ISDIR(st.st_mode)) return std::unexpected(dir.string() + " is not a folder");
  if (auto why = why_not_private(dir, st)) return std::unexpected(std::move(*why));
  return {};
}

}  // namespace lw::core
