#pragma once
// The media index of one run: the hash cache (persisted as hash_cache.json),
// the hashing failures with their back-off, the unreadable folders and the
// problem board the status page shows. The folder scan and the lookups share
// it; its state is behind the "media index lock", which is never held while
// a folder is listed or a file is read.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <system_error>
#include <unordered_map>
#include <utility>
#include <vector>

#include "lw/core/named_mutex.hpp"
#include "lw/core/time.hpp"
#include "lw/media/hash.hpp"
#include "lw/media/media_file.hpp"
#include "lw/wire/parse.hpp"

namespace lw::media {

// One entry of hash_cache.json (camelCase keys in the file).
struct HashCacheEntry {
  std::string hash;
  std::optional<std::string> full_hash;
  std::string mod_time;
  std::int64_t file_size = 0;
  std::string last_verified;
  friend bool operator==(const HashCacheEntry&, const HashCacheEntry&) = default;
};

struct HashCache {
  std::uint32_t version = 1;
  std::map<std::string, HashCacheEntry> entries;  // key: the path's text, byte order
  friend bool operator==(const HashCache&, const HashCache&) = default;
};

// The file's text: 2-space indent, keys in declared order, no final newline.
std::string serialize_hash_cache(const HashCache& cache);
// What reading hash_cache.json may cost: 128 MiB and 2^21 values, room for
// some 340000 entries of six values each (a folder walk stops at 200000).
inline constexpr wire::ParseLimits hash_cache_limits{.max_bytes = 128u << 20, .max_elements = 1u << 21};

// Strict: a missing or duplicate known key or a wrong type refuses the whole
// text, as does a text past `limits`. A version other than 1 is returned as
// read (the loader drops it).
std::optional<HashCache> parse_hash_cache(std::string_view text,
                                          const wire::ParseLimits& limits = hash_cache_limits);
// Missing, unreadable, larger than hash_cache_limits, unparsable or of another
// version: an empty cache (rebuilt by hashing). A larger file is not read
// past the limit.
HashCache load_hash_cache(const std::filesystem::path& cache_path);
// Writes through the sibling "<name>.tmp" and renames it over the file.
// Errors read "i/o error: <text>".
[[nodiscard]] std::error_code write_hash_cache(const HashCache& cache, const std::filesystem::path& cache_path);

namespace detail {
struct StoredCache;
class StoredEntry;
}  // namespace detail

// Writes the cache as write_hash_cache does, for an owner that saves it again
// and again (during a scan): the text goes out in pieces of about kPiece
// bytes through one reused buffer, so a save holds neither the whole text
// (some 300 bytes per entry) nor a copy of the entries; every entry is
// written anew (a few milliseconds per 10000 entries).
class HashCacheWriter {
 public:
  static constexpr std::size_t kPiece = 256u << 10;
  [[nodiscard]] std::error_code write(const HashCache& cache, const std::filesystem::path& cache_path);
  // The same text from the index's own compact form of the entries.
  [[nodiscard]] std::error_code write(const detail::StoredCache& cache, const std::filesystem::path& cache_path);

 private:
  std::string buffer_;
};

struct MediaProblem {
  std::string file_name;  // a folder's ends with "/"
  std::filesystem::path path;
  std::string error;
  std::uint32_t attempts = 0;
  bool folder = false;
  friend bool operator==(const MediaProblem&, const MediaProblem&) = default;
};

struct FileFailure {
  std::string mod_time;
  std::string error;
  core::SteadyTime last_attempt;
  std::uint64_t size = 0;
  std::uint32_t attempts = 0;
};

struct FolderFailure {
  std::string last_error;
  std::uint32_t failures = 0;
};

struct ScanOptions {
  CancelCheck cancel;                                              // true ends the scan
  // Intermediate lists, each built for this call: the callee keeps it by
  // moving it, so a list handed over is never held twice. Called on the
  // scan's thread without the index lock, but with the scan lock held, and
  // it may block (the media-folder watcher waits there for room in its
  // channel): meanwhile only another scan of this index waits. So it must
  // not wait for anything that scans this index.
  std::function<void(std::vector<MediaFile>)> on_change;
  std::function<void(const std::filesystem::path&)> progress;     // just before each hash
  std::chrono::nanoseconds settle{std::chrono::seconds(5)};
  // For a caller that keeps the last list it was handed (an intermediate one
  // or a scan's result) and holds nothing else of the files: a list equal to
  // it is not made again. `held` is the fingerprint of the list it holds
  // from an earlier scan (ScanOutcome::fingerprint), none when it holds
  // none. A rescan of an unchanged library then copies no file's record,
  // and the caller never holds two equal lists at once.
  bool omit_unchanged = false;
  std::optional<std::uint64_t> held;
};

struct ScanOutcome {
  std::vector<MediaFile> files;  // one per name, sorted by name bytes; empty when `unchanged`
  std::uint64_t unsettled = 0;
  bool cancelled = false;
  // With omit_unchanged: the list equals the last one the caller was handed
  // (by this scan, or the one it held), so `files` was not made.
  bool unchanged = false;
  // The list's fingerprint (made or not), to pass back as ScanOptions::held.
  std::uint64_t fingerprint = 0;
};

// One file the listed-media pass wants a hash for, known by `label`.
struct NamedFile {
  std::string label;
  std::filesystem::path path;
};

class MediaIndex {
 public:
  // One cache entry with its key, as the scan points at it (the index keeps
  // entries in a compact form of its own).
  using CacheNode = std::pair<const std::string, detail::StoredEntry>;

  // The hash cache of `cache_path` (any failure: an empty cache), read at
  // its first need, not here: by the first scan beside its listing, or by a
  // look-up or a hash outside a scan. Nothing is read while the lock is held.
  explicit MediaIndex(std::filesystem::path cache_path, core::TimeSource& time = core::real_time());
  ~MediaIndex();
  MediaIndex(const MediaIndex&) = delete;
  MediaIndex& operator=(const MediaIndex&) = delete;

  // Lists the folders (in order), hashes what is new or changed once it has
  // settled, keeps the cache and the board, and returns one file per name.
  // Blocking; scans of one index run one at a time (the scan lock, held
  // through the whole scan, options.on_change included; the index lock is
  // held only for steps that touch the state, never while a folder is
  // listed, a file read or a list handed over).
  //
  // The cache file is saved after every ten results (or at the first result
  // once 30 s have passed) and at the end, and intermediate lists go out on
  // the same rule; both are held back until ten times the last one's
  // duration has passed (at most 60 s), so that saving and publishing take at
  // most a tenth of a scan of a large library. A kill during the scan
  // therefore loses at most the results since the last save: fewer than ten,
  // or those of max(30 s, 10 x the last save's duration) of hashing, never of
  // more than 60 s; the file on disk is always whole (atomic rename).
  ScanOutcome scan_media_dirs(const std::vector<std::filesystem::path>& folders, const ScanOptions& options);

  // The file directly in one of `folders` whose content has `media_id`, from
  // the files the cache has seen (first folder first, then by path); every
  // candidate is looked at again so a changed file is not served. Blocking.
  std::optional<MediaFile> lookup_media_file(std::string_view media_id,
                                             const std::vector<std::filesystem::path>& folders);
  // The first of `paths` that hashes to `media_id` now.
  std::optional<MediaFile> pick_candidate_media(const std::vector<std::filesystem::path>& paths,
                                                std::string_view media_id);
  // The file's current entry, hashing it when the cache cannot vouch for it.
  std::optional<MediaFile> hash_file_now(const std::filesystem::path& path);
  // Each file that exists and hashes, named by its label, in input order;
  // nothing when cancelled.
  std::optional<std::vector<MediaFile>> hash_named_files(const std::vector<NamedFile>& files,
                                                         const CancelCheck& cancel);

  // Writes the cache when it has unsaved changes.
  void save_hash_cache();
  std::vector<MediaProblem> media_problems_snapshot() const;

  // For tests and the status page.
  HashCache hash_cache_copy() const;
  bool dirty() const;
  const std::filesystem::path& cache_path() const { return cache_path_; }

 private:
  struct State;  // index.cpp
  enum class DecisionKind { Reuse, BackOff, Hash };
  struct Decision {
    DecisionKind kind;
    const CacheNode* node = nullptr;  // the entry reused (it has a full hash)
  };

  // Paths here are native texts. Entry pointers stay valid until the next
  // scan is planned (the only place entries are erased).
  struct ModTime;  // a stat's modification time, as its text or as the time (index.cpp)
  // Where the last look-up of a walk in key order found its entry (index.cpp).
  struct CacheCursor;
  Decision check_hash_cache(State& s, const std::string& path, std::uint64_t size, const ModTime& mod_time,
                            CacheCursor* cursor = nullptr);
  // The entry under `key` when it has a full hash.
  const detail::StoredEntry* vouching_entry(const State& s, const std::string& key) const;
  std::optional<MediaFile> cached_media_file(const State& s, const std::string& path) const;
  // The entry written for a hashed file, or null (a failure, or no name).
  const CacheNode* record_hash_result(State& s, const std::string& path, const FileStat& stat,
                                      const HashResult& result);
  void save_locked(State& s);
  void publish_problems(const State& s);
  // Reads the cache file unless it was read, under read_lock_; takes the
  // index lock only to check and to keep what it read.
  void read_cache() const;
  // One scan's listings and what each listed file needs (index.cpp).
  struct ScanWork;
  // Under the index lock: per folder, what each listed file needs (its
  // cached entry, a back-off, a wait until it settles, or a hash) and the
  // folder's failure record; publishes the problem board when it changed.
  void plan_scan_locked(ScanWork& work, const ScanOptions& options);
  // Hashes the pending files in folder order until cancelled, saving the
  // cache and handing over intermediate lists at a paced rate.
  void hash_pending(ScanWork& work, const ScanOptions& options);
  std::optional<MediaFile> hash_one(const std::string& path, const FileStat& stat,
                                    const CancelCheck& cancel, bool* cancelled);

  const std::filesystem::path cache_path_;
  core::TimeSource& time_;
  HashCacheWriter writer_;  // under the "media index lock", like the state
  mutable core::NamedMutex mutex_{"media index lock"};
  const std::unique_ptr<State> state_;
  std::mutex scan_lock_;  // one scan at a time; held while a scan hands a list over (on_change)
  mutable std::mutex read_lock_;  // held while the cache file is read (read_cache)
  mutable std::shared_mutex board_mutex_;  // the "media problem board lock"
  std::vector<MediaProblem> board_;        // in path order
};

}  // namespace lw::media
