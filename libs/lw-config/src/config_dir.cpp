// Where the configuration lives, and the checks that make it safe to use.
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <system_error>

#include "lw/config/config.hpp"
#include "lw/core/private_folder.hpp"

namespace lw::config {
namespace {

std::optional<std::string> env_not_empty(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || *value == '\0') return std::nullopt;
  return std::string(value);
}

std::filesystem::path home_dir() {
  if (auto home = env_not_empty("HOME")) return *home;
  if (const passwd* entry = ::getpwuid(::geteuid()); entry && entry->pw_dir && *entry->pw_dir) return entry->pw_dir;
  // No home at all (a bare service account): a folder named after the user
  // id; prepare_config_dir refuses it should somebody else own it.
  return std::filesystem::path("/tmp") / ("lumenweft-" + std::to_string(::geteuid()));
}

}  // namespace

std::filesystem::path config_dir() {
  if (auto v = env_not_empty("LOCALAPPDATA")) return std::filesystem::path(*v) / "lumenweft";
  if (auto v = env_not_empty("APPDATA")) return std::filesystem::path(*v) / "lumenweft";
  // A relative XDG_CONFIG_HOME is invalid and ignored, as the base directory rules say.
  if (auto v = env_not_empty("XDG_CONFIG_HOME"); v && v->front() == '/') return std::filesystem::path(*v) / "lumenweft";
  return home_dir() / ".config" / "lumenweft";
}

std::expected<void, std::string> prepare_config_dir(const std::filesystem::path& dir) {
  std::error_code ec;
  if (dir.has_parent_path()) std::filesystem::create_directories(dir.parent_path(), ec);
  if (ec) return std::unexpected("cannot create " + dir.parent_path().string() + ": " + ec.message());
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST)
    return std::unexpected("cannot create " + dir.string() + ": " + std::strerror(errno));
  return core::check_private_folder(dir);
}

}  // namespace lw::config
