#pragma once
// The hash cache as the index keeps it in memory: one compact record per
// entry instead of five strings.
//
// A library of 50000 files keeps 50000 entries for the life of the program,
// and a scan holds them beside two lists of files (the one the caller kept
// and the one being made). As five strings (three of them past the
// small-string size) an entry costs some 450 bytes of heap; as digest bytes
// and numbers some 200, its key included. An entry is kept compact only when
// every field is in the form the index itself writes (a full hash of 64
// lowercase hex digits whose first 24 are the short hash, and times as
// format_mod_time writes them), so that its text, read back from the
// numbers, is byte for byte the text it was made from; any other entry (one
// written by hand, or by another version) keeps its fields as read.
#include <array>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "lw/core/time.hpp"
#include "lw/media/index.hpp"

namespace lw::media::detail {

// Room for the longest text a compact entry gives back (the full hash).
struct EntryTextBuffer {
  char text[64];
};

// An entry's fields as texts, viewing the text they were read from.
struct EntryFields {
  std::string_view hash;
  std::optional<std::string_view> full_hash;
  std::string_view mod_time;
  std::int64_t file_size = 0;
  std::string_view last_verified;
};

class StoredEntry {
 public:
  StoredEntry() = default;
  explicit StoredEntry(const EntryFields& fields);
  explicit StoredEntry(const HashCacheEntry& entry);

  HashCacheEntry expand() const;
  EntryFields fields(EntryTextBuffer& hash, EntryTextBuffer& full, EntryTextBuffer& mod_time,
                     EntryTextBuffer& verified) const;

  bool has_full_hash() const { return odd_ ? odd_->full_hash.has_value() : true; }
  std::int64_t file_size() const { return odd_ ? odd_->file_size : file_size_; }
  // The texts; a compact entry writes them into `buffer`, valid while it lives.
  std::string_view hash(EntryTextBuffer& buffer) const;
  // Only when has_full_hash().
  std::string_view full_hash(EntryTextBuffer& buffer) const;
  bool hash_is(std::string_view hash) const;
  bool mod_time_is(std::string_view mod_time) const;
  // Whether format_mod_time(time) is the entry's modification text, without
  // making that text.
  bool mod_time_is(core::WallTime time) const;
  // Whether it is kept as numbers (for tests).
  bool compact() const { return odd_ == nullptr; }

 private:
  std::array<unsigned char, 32> digest_{};
  std::int64_t file_size_ = 0;
  std::int64_t mod_seconds_ = 0;
  std::int64_t verified_seconds_ = 0;
  std::uint32_t mod_nanos_ = 0;
  std::uint32_t verified_nanos_ = 0;
  std::unique_ptr<HashCacheEntry> odd_;  // the fields as read, when not compact
};

struct StoredCache {
  std::uint32_t version = 1;
  std::map<std::string, StoredEntry> entries;  // key: the path's text, byte order
};

StoredCache to_stored(const HashCache& cache);
HashCache to_hash_cache(const StoredCache& cache);

// load_hash_cache into the stored form, without building the file's entries
// as strings first.
StoredCache load_stored_cache(const std::filesystem::path& cache_path);
// What serialize_hash_cache writes for the same entries.
std::string serialize_stored_cache(const StoredCache& cache);

}  // namespace lw::media::detail
