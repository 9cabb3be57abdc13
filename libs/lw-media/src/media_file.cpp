/*
 * Turns paths and stat results into the values that describe a media file. The name tests work on
 * path text alone and share last_component and extension_text, while the stat functions all go
 * through stat_regular, so they agree that only a regular file counts. Listing code can stat
 * relative to an open folder and put off formatting the time until file_stat_of. MediaHashes
 * stores the usual hash pair inline and allocates only for other pairs, and file equality builds
 * on it and on same_path.
 */
#include "lw/media/media_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cerrno>
#include <cstring>
#include <expected>
#include <string_view>
#include <vector>

#include "lw/core/text.hpp"
#include "lw/core/unicode.hpp"
#include "listing.hpp"

namespace lw::media {

// Gives seconds, a dot and nanoseconds padded to nine digits. A time before 1970 becomes
// "unix:0.0", which differs from the epoch itself, "unix:0.000000000".
std::string format_mod_time(core::WallTime time) {
  const auto since = time.time_since_epoch();
  if (since.count() < 0) return "unix:0.0";
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(since);
  const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(since - secs).count();
  // Made once per listed file in a scan: one buffer, one allocation.
  char text[48] = "unix:";
  char* end = std::to_chars(text + 5, text + sizeof text, secs.count()).ptr;
  *end++ = '.';
  char* frac = end;
  end = std::to_chars(frac, text + sizeof text, nanos).ptr;
  // The digits are written first, then shifted right to make room for zeros: 5 s and 42 ns give
  // "42", pad 7, and so "unix:5.000000042". The ranges can overlap, hence memmove.
  const std::ptrdiff_t pad = 9 - (end - frac);
  std::memmove(frac + pad, frac, std::size_t(end - frac));
  std::memset(frac, '0', std::size_t(pad));
  return std::string(text, std::size_t(end + pad - text));
}

namespace {

// The extension as the file system sees it: after the last "." of the last
// component, when that "." is not its first character.
std::optional<std::string_view> extension_text(std::string_view path) {
  const std::string_view name = last_component(path);
  const auto dot = name.rfind('.');
  // ".mp3" has no extension, while "a." has an empty one, which matches no entry of the sets
  // below.
  if (name.empty() || dot == std::string_view::npos || dot == 0) return std::nullopt;
  return name.substr(dot + 1);
}

// `set` holds lowercase ASCII, so an extension that matches one is ASCII too
// (no UTF-8 check needed).
bool extension_in(std::string_view path, std::initializer_list<std::string_view> set) {
  const auto ext = extension_text(path);
  if (!ext) return false;
  for (std::string_view e : set)
    if (core::ascii_iequals(*ext, e)) return true;
  return false;
}

// The stat of a regular file, else the look's errno (0: something else is
// there).
std::expected<struct stat, int> stat_regular(int dir_fd, const char* path) {
  // Flag 0 follows symbolic links, so a link to a regular file passes. A failed call sets a
  // nonzero errno, which leaves 0 free to mean "not a regular file".
  struct stat st {};
  if (::fstatat(dir_fd, path, &st, 0) != 0) return std::unexpected(errno);
  if (!S_ISREG(st.st_mode)) return std::unexpected(0);
  return st;
}

// tv_nsec counts forward from tv_sec even before 1970: -1 s with 500000000 ns is half a second
// before the epoch, so the plain sum is right.
core::WallTime modified_of(const struct stat& st) {
  return core::WallTime{std::chrono::duration_cast<core::WallClock::duration>(
      std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec))};
}

}  // namespace

bool is_media_file(std::string_view path) {
  const std::string_view name = last_component(path);
  // Only the last component must be valid UTF-8 and not hidden; the folders above it are not
  // tested.
  if (name.empty() || name == "." || name == ".." || !core::is_valid_utf8(name) || name.front() == '.') return false;
  return extension_in(path, {"au", "flac", "mpeg", "mp3", "ogg", "m4a", "m4p", "wav", "wma", "aac", "mp4", "avi",
                             "mov", "mkv", "mpg"});
}

// Looks at the extension alone: ".x.mp3" passes here, though is_media_file turns it down as
// hidden.
bool is_audio_file(std::string_view path) {
  return extension_in(path, {"au", "flac", "mp3", "ogg", "m4a", "m4p", "wav", "wma", "aac"});
}

namespace detail {

std::expected<ListedStat, int> stat_listed_at(int dir_fd, const char* name) {
  const std::expected<struct stat, int> st = stat_regular(dir_fd, name);
  if (!st) return std::unexpected(st.error());
  return ListedStat{std::uint64_t(st->st_size), modified_of(*st)};
}

FileStat file_stat_of(const ListedStat& stat) { return FileStat{format_mod_time(stat.modified), stat.size, stat.modified}; }

}  // namespace detail

std::optional<FileStat> stat_media_file(const std::filesystem::path& path) {
  // AT_FDCWD resolves a relative path against the working directory, as plain stat would.
  const auto stat = detail::stat_listed_at(AT_FDCWD, path.c_str());
  if (!stat) return std::nullopt;
  return detail::file_stat_of(*stat);
}

std::optional<core::WallTime> media_file_modified(const std::filesystem::path& path) {
  const std::expected<struct stat, int> st = stat_regular(AT_FDCWD, path.c_str());
  if (!st) return std::nullopt;
  return modified_of(*st);
}

// A path ending in "/" gives an empty name. The result is a view into `path` and lives no longer
// than its text.
std::string_view last_component(std::string_view path) {
  const std::size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

std::string_view parent_text(std::string_view path) {
  const std::size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return {};
  // The root keeps its slash: "/a" gives "/", "a/b" gives "a", and a bare "a" gives an empty text.
  return path.substr(0, slash == 0 ? 1 : slash);
}

std::string join_path(std::string_view folder, std::string_view name) {
  std::string out;
  out.reserve(folder.size() + 1 + name.size());
  out += folder;
  // An empty folder gets no slash, since that would turn a relative name into an absolute path.
  if (!folder.empty() && folder.back() != '/') out += '/';
  out += name;
  return out;
}

std::optional<std::string> file_name_text(std::string_view path) {
  const std::string_view name = last_component(path);
  if (name.empty() || name == "." || name == "..") return std::nullopt;
  return core::to_valid_utf8(name);
}

std::string path_text(std::string_view path) {
  return core::is_valid_utf8(path) ? std::string(path) : core::to_valid_utf8(path);
}

namespace {

// Repeated and trailing slashes vanish as empty parts: "//a/./b/" gives "/", "a", "b". A ".." is
// kept as it is, because dropping it with its parent could be wrong across a symbolic link.
std::vector<std::string_view> components(std::string_view s) {
  std::vector<std::string_view> out;
  if (!s.empty() && s.front() == '/') out.emplace_back("/");
  std::size_t i = 0;
  while (i < s.size()) {
    const std::size_t j = s.find('/', i);
    const std::string_view part = s.substr(i, j == std::string_view::npos ? std::string_view::npos : j - i);
    // A leading "." is kept ("./a" differs from "a"), a later one is not.
    if (!part.empty() && !(part == "." && !(out.empty() && i == 0))) out.push_back(part);
    if (j == std::string::npos) break;
    i = j + 1;
  }
  return out;
}

}  // namespace

// Compares text only, without looking at the disk. Equal texts are settled first, which spares
// building two vectors.
bool same_path(std::string_view a, std::string_view b) { return a == b || components(a) == components(b); }

// Holds a pair that does not fit the inline form, such as one with uppercase digits or an id that
// is not the start of the full hash.
struct MediaHashes::Other {
  std::string hash;
  std::string full_hash;
};

namespace {

constexpr std::size_t kMediaIdDigits = 24;

bool lowercase_hex(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

}  // namespace

// Kept inline: a full hash of 64 lowercase hex digits and the id its first 24.
// An empty record reads as two empty texts (a NUL where the first digit goes).
MediaHashes::MediaHashes(std::string_view hash, std::string_view full_hash) {
  if (hash.empty() && full_hash.empty()) return;
  if (full_hash.size() == full_.size() && hash.size() == kMediaIdDigits && full_hash.starts_with(hash) &&
      lowercase_hex(full_hash)) {
    std::memcpy(full_.data(), full_hash.data(), full_.size());
    return;
  }
  other_ = std::make_unique<Other>(Other{std::string(hash), std::string(full_hash)});
}

MediaHashes::MediaHashes(const MediaHashes& other)
    : full_(other.full_), other_(other.other_ ? std::make_unique<Other>(*other.other_) : nullptr) {}

MediaHashes& MediaHashes::operator=(const MediaHashes& other) {
  // The copy is complete before anything is replaced, so a failed allocation leaves this object as
  // it was.
  if (this != &other) *this = MediaHashes(other);
  return *this;
}

// These are defaulted here rather than where Other is incomplete, because destroying `other_`
// needs the whole type.
MediaHashes::MediaHashes() = default;
MediaHashes::MediaHashes(MediaHashes&&) noexcept = default;
MediaHashes& MediaHashes::operator=(MediaHashes&&) noexcept = default;
MediaHashes::~MediaHashes() = default;

// The view points into this object or its Other, so it must not outlive the object or an
// assignment to it.
std::string_view MediaHashes::hash() const {
  if (other_) return other_->hash;
  return full_[0] == '\0' ? std::string_view() : std::string_view(full_.data(), kMediaIdDigits);
}

std::string_view MediaHashes::full_hash() const {
  if (other_) return other_->full_hash;
  return full_[0] == '\0' ? std::string_view() : std::string_view(full_.data(), full_.size());
}

bool operator==(const MediaFile& a, const MediaFile& b) {
  return a.hashes == b.hashes && a.name == b.name && a.size == b.size && same_path(a.path, b.path);
}

}  // namespace lw::media
