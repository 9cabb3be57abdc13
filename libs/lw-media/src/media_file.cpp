#include "lw/media/media_file.hpp"

#include <sys/stat.h>

#include <array>
#include <string_view>
#include <vector>

#include "lw/core/text.hpp"
#include "lw/core/unicode.hpp"

namespace lw::media {

std::string format_mod_time(core::WallTime time) {
  const auto since = time.time_since_epoch();
  if (since.count() < 0) return "unix:0.0";
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(since);
  const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(since - secs).count();
  std::string frac = std::to_string(nanos);
  return "unix:" + std::to_string(secs.count()) + "." + std::string(9 - frac.size(), '0') + frac;
}

namespace {

// The extension as the file system sees it: after the last "." of the last
// component, when that "." is not its first character.
std::optional<std::string> extension_text(const std::filesystem::path& path) {
  const std::string name = path.filename().string();
  const auto dot = name.rfind('.');
  if (name.empty() || dot == std::string::npos || dot == 0) return std::nullopt;
  const std::string ext = name.substr(dot + 1);
  if (!core::is_valid_utf8(ext)) return std::nullopt;
  return core::ascii_lower(ext);
}

bool extension_in(const std::filesystem::path& path, std::initializer_list<std::string_view> set) {
  const auto ext = extension_text(path);
  if (!ext) return false;
  for (std::string_view e : set)
    if (*ext == e) return true;
  return false;
}

std::optional<struct stat> stat_regular(const std::filesystem::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  return st;
}

core::WallTime modified_of(const struct stat& st) {
  return core::WallTime{std::chrono::duration_cast<core::WallClock::duration>(
      std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec))};
}

}  // namespace

bool is_media_file(const std::filesystem::path& path) {
  const std::string name = path.filename().string();
  if (name.empty() || name == "." || name == ".." || !core::is_valid_utf8(name) || name.front() == '.') return false;
  return extension_in(path, {"au", "flac", "mpeg", "mp3", "ogg", "m4a", "m4p", "wav", "wma", "aac", "mp4", "avi",
                             "mov", "mkv", "mpg"});
}

bool is_audio_file(const std::filesystem::path& path) {
  return extension_in(path, {"au", "flac", "mp3", "ogg", "m4a", "m4p", "wav", "wma", "aac"});
}

std::optional<FileStat> stat_media_file(const std::filesystem::path& path) {
  const std::optional<struct stat> st = stat_regular(path);
  if (!st) return std::nullopt;
  const core::WallTime modified = modified_of(*st);
  return FileStat{format_mod_time(modified), std::uint64_t(st->st_size), modified};
}

std::optional<core::WallTime> media_file_modified(const std::filesystem::path& path) {
  const std::optional<struct stat> st = stat_regular(path);
  if (!st) return std::nullopt;
  return modified_of(*st);
}

std::optional<std::string> file_name_text(const std::filesystem::path& path) {
  const std::string name = path.filename().string();
  if (name.empty() || name == "." || name == "..") return std::nullopt;
  return core::to_valid_utf8(name);
}

std::string path_text(const std::filesystem::path& path) { return core::to_valid_utf8(path.native()); }

namespace {

std::vector<std::string> components(const std::filesystem::path& p) {
  std::vector<std::string> out;
  const std::string& s = p.native();
  if (!s.empty() && s.front() == '/') out.emplace_back("/");
  std::size_t i = 0;
  while (i < s.size()) {
    const std::size_t j = s.find('/', i);
    const std::string part = s.substr(i, j == std::string::npos ? std::string::npos : j - i);
    // A leading "." is kept ("./a" differs from "a"), a later one is not.
    if (!part.empty() && !(part == "." && !(out.empty() && i == 0))) out.push_back(part);
    if (j == std::string::npos) break;
    i = j + 1;
  }
  return out;
}

}  // namespace

bool same_path(const std::filesystem::path& a, const std::filesystem::path& b) {
  return components(a) == components(b);
}

}  // namespace lw::media
