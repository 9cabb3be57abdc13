#pragma once
// A media file as the index knows it, and the small pure rules about media
// files: the name test, the audio test, the modification-time text.
#include <array>
#include <concepts>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lw/core/time.hpp"

namespace lw::media {

// A media file's two hash texts. Every record the index makes has a full
// hash of 64 digits whose first 24 are the media id: that text is kept once,
// in the record itself (two strings past the small-string size cost some 200
// bytes of heap and string headers per file, in each list a large library
// holds). A record with other texts (a hash cache entry written by hand or by
// another version, a test's) keeps both as given, out of line.
class MediaHashes {
 public:
  MediaHashes();
  MediaHashes(std::string_view hash, std::string_view full_hash);
  MediaHashes(const MediaHashes& other);
  MediaHashes& operator=(const MediaHashes& other);
  MediaHashes(MediaHashes&&) noexcept;
  MediaHashes& operator=(MediaHashes&&) noexcept;
  ~MediaHashes();

  std::string_view hash() const;
  std::string_view full_hash() const;
  // Whether the texts are kept in the record (for tests).
  bool inline_text() const { return other_ == nullptr; }

  friend bool operator==(const MediaHashes& a, const MediaHashes& b) {
    return a.hash() == b.hash() && a.full_hash() == b.full_hash();
  }

 private:
  struct Other;
  std::array<char, 64> full_{};
  std::unique_ptr<Other> other_;  // the texts as given, when not kept inline
};

struct MediaFile {
  MediaFile() = default;
  MediaFile(std::string_view hash, std::string_view full_hash, std::string name, std::string path,
            std::uint64_t size)
      : hashes(hash, full_hash), name(std::move(name)), path(std::move(path)), size(size) {}

  // The media id: the first 24 lowercase hex digits of the SHA-256.
  std::string_view hash() const { return hashes.hash(); }
  // All 64 digits; sent as the content hash.
  std::string_view full_hash() const { return hashes.full_hash(); }

  MediaHashes hashes;
  std::string name;  // last path component, UTF-8 (ill-formed bytes replaced)
  // The path's native bytes, as the file system names the file (not always
  // UTF-8). Kept as text: a std::filesystem::path also keeps a list of its
  // components, some 300 bytes more per file, and a large library holds
  // several lists of files at once. Convert where a file system call needs it.
  std::string path;
  std::uint64_t size = 0;

  // Paths compare component by component ("a//b" equals "a/b").
  friend bool operator==(const MediaFile& a, const MediaFile& b);
};

// A list of media files that no one changes once it is made, shared by all
// who keep it (the catalogue, the file map, the listed media merged in): a
// library of 50000 files is some 10 MB per copy.
using MediaList = std::shared_ptr<const std::vector<MediaFile>>;

// One look at a file: its modification text, size and, when known, the time.
struct FileStat {
  std::string mod_time;
  std::uint64_t size = 0;
  std::optional<core::WallTime> modified;
};

// "unix:<seconds>.<nine-digit nanoseconds>"; "unix:0.0" before the epoch.
// Compared only as text, for equality.
std::string format_mod_time(core::WallTime time);

// A media file by name: a last component that is UTF-8 and does not begin
// with ".", with one of the media extensions (ASCII case-insensitive). Takes
// a path's native text (a bare name is a path of one component).
bool is_media_file(std::string_view path);
// The media extensions that are audio (used to rank audio before video).
bool is_audio_file(std::string_view path);

// The stat of a regular file (links followed), or nothing for anything else.
std::optional<FileStat> stat_media_file(const std::filesystem::path& path);
// Only its modification time: the same look without the text form, for a
// check made on every packet.
std::optional<core::WallTime> media_file_modified(const std::filesystem::path& path);

// The last component of a path's native text ("" for "/m/" or "/"), without
// copying it.
std::string_view last_component(std::string_view path);
// A path's text without its last component, as std::filesystem::path's
// parent_path() gives it for a file's path: "" for a bare name, "/" for a
// file in the root.
std::string_view parent_text(std::string_view path);
// A path's native text with `name` appended as std::filesystem::path's "/"
// does for a relative name: a separator only where the text does not end in
// one, none after an empty text.
std::string join_path(std::string_view folder, std::string_view name);

// The last component as UTF-8, or nothing when the path has none.
std::optional<std::string> file_name_text(std::string_view path);
// The path's text as UTF-8 (the hash cache's key form).
std::string path_text(std::string_view path);
// is_media_file, file_name_text and path_text for a std::filesystem::path,
// on its native text. (Only a path itself matches: a std::string or a
// literal takes the overloads above, without an ambiguous conversion.)
template <class Path>
concept FsPath = std::same_as<Path, std::filesystem::path>;
template <FsPath Path>
bool is_media_file(const Path& path) {
  return is_media_file(std::string_view(path.native()));
}
template <FsPath Path>
std::optional<std::string> file_name_text(const Path& path) {
  return file_name_text(std::string_view(path.native()));
}
template <FsPath Path>
std::string path_text(const Path& path) {
  return path_text(std::string_view(path.native()));
}

// Equality of two paths' native texts component by component, ignoring
// repeated and trailing separators and "." components.
bool same_path(std::string_view a, std::string_view b);

}  // namespace lw::media
