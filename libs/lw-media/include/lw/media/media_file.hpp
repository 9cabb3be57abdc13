#pragma once
// A media file as the index knows it, and the small pure rules about media
// files: the name test, the audio test, the modification-time text.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "lw/core/time.hpp"

namespace lw::media {

struct MediaFile {
  std::string hash;       // media id: the first 24 lowercase hex digits of the SHA-256
  std::string full_hash;  // all 64 digits; sent as the content hash
  std::string name;       // last path component, UTF-8 (ill-formed bytes replaced)
  std::filesystem::path path;
  std::uint64_t size = 0;

  // Paths compare component by component ("a//b" equals "a/b").
  friend bool operator==(const MediaFile&, const MediaFile&) = default;
};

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
// with ".", with one of the media extensions (ASCII case-insensitive).
bool is_media_file(const std::filesystem::path& path);
// The media extensions that are audio (used to rank audio before video).
bool is_audio_file(const std::filesystem::path& path);

// The stat of a regular file (links followed), or nothing for anything else.
std::optional<FileStat> stat_media_file(const std::filesystem::path& path);
// Only its modification time: the same look without the text form, for a
// check made on every packet.
std::optional<core::WallTime> media_file_modified(const std::filesystem::path& path);

// The last component as UTF-8, or nothing when the path has none.
std::optional<std::string> file_name_text(const std::filesystem::path& path);
// The path's text as UTF-8 (the hash cache's key form).
std::string path_text(const std::filesystem::path& path);
// Equality component by component, ignoring repeated and trailing separators
// and "." components.
bool same_path(const std::filesystem::path& a, const std::filesystem::path& b);

}  // namespace lw::media
