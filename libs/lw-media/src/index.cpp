#include "lw/media/index.hpp"

#include <dirent.h>

#include <algorithm>
#include <cerrno>
#include <future>
#include <map>
#include <memory>
#include <set>
#include <thread>
#include <type_traits>
#include <variant>

#include "listing.hpp"
#include "lw/core/io_thread.hpp"
#include "lw/core/text.hpp"
#include "save_pacing.hpp"
#include "stored_cache.hpp"
#include "lw/log/log.hpp"

namespace lw::media {
namespace {

constexpr std::string_view kTarget = "lw_media::index";

using detail::Absent;
using detail::FolderListing;
using detail::Listed;
using detail::ListedFile;
using detail::ListedName;
using detail::Unreadable;

// The file a cache key names directly inside `folder`, as a path that opens.
// Keys are the lossy UTF-8 text of a path, so the folder is compared in that
// form too, and the file is named through the folder's own bytes: a folder
// whose name is not UTF-8 (legal on Linux) is then found like any other.
// (A media file's own name is always UTF-8, so the key keeps it exactly.)
std::optional<std::string> path_in_folder(const std::string& key, const std::filesystem::path& folder) {
  if (!same_path(parent_text(key), path_text(folder.native()))) return std::nullopt;
  return join_path(folder.native(), last_component(key));
}

bool parent_is(const std::string& key, const std::filesystem::path& folder) {
  return path_in_folder(key, folder).has_value();
}

}  // namespace

namespace detail {

using CacheNode = MediaIndex::CacheNode;

// A file an outcome may carry besides its own, kept out of line: the outcome
// list holds one slot per listed file for the whole scan, and in a first scan
// no outcome carries one.
class MaybeFile {
 public:
  MaybeFile(std::optional<MediaFile> file)  // NOLINT: converts where an optional file is handed over
      : file_(file ? std::make_unique<MediaFile>(std::move(*file)) : nullptr) {}
  explicit operator bool() const { return file_ != nullptr; }
  MediaFile& operator*() const { return *file_; }

 private:
  std::unique_ptr<MediaFile> file_;
};

// What a scan makes of one listed file, folder by folder. In a named
// namespace: a scan's work record (MediaIndex::ScanWork) holds them.
//
// A file the cache vouches for is its cache entry: the hashes and the size
// are read from the entry (under the index lock) when a list is made, so a
// scan does not hold them a second time, and the path is the entry's key
// (the path's text), kept beside it only where the native path differs (a
// folder whose name is not UTF-8). Entries are erased only while a scan is
// planned, before any outcome points at one; an entry rewritten meanwhile
// (a file hashed again outside the scan) is read as it is then. Its name is
// the path's last component, which the name test (or the UTF-8 cache key it
// came from) keeps UTF-8.
struct Ready {
  const CacheNode* node;
  std::unique_ptr<std::string> other_path;

  Ready(const std::string& path, const CacheNode* cached)
      : node(cached), other_path(path == cached->first ? nullptr : std::make_unique<std::string>(path)) {}
  const std::string& path() const { return other_path ? *other_path : node->first; }
  const StoredEntry& entry() const { return node->second; }
};
// A file to hash, kept out of line: a slot of the outcome list is as large as
// its largest kind, and once the files are hashed nearly every slot is Ready.
struct PendingFile {
  std::string path;
  FileStat stat;
  MaybeFile previous;
};
struct Pending {
  std::unique_ptr<PendingFile> work;
};
struct KeepPrevious {
  MaybeFile file;
};
struct Skip {};
using FileOutcome = std::variant<Ready, Pending, KeepPrevious, Skip>;
using Outcomes = std::vector<std::vector<FileOutcome>>;

}  // namespace detail

namespace {

using detail::FileOutcome;
using detail::KeepPrevious;
using detail::Outcomes;
using detail::Pending;
using detail::Ready;
using detail::Skip;

std::uint64_t saturating_size(std::int64_t size) { return size < 0 ? 0 : std::uint64_t(size); }

constexpr std::string_view kTimeOutOfRange =
    "its modification time lies outside the years 1901 to 2038, which this system's 32-bit time cannot hold";

// A file the listing could not stat for its time (see Listed) would drop out
// of the list without a word: it becomes a problem, said once in the log,
// and kept while the file stays so. A later stat that succeeds finds the
// failure's empty time unlike its own and hashes the file again.
bool note_times_out_of_range(std::unordered_map<std::string, FileFailure>& failures,
                             const std::filesystem::path& folder, const detail::Listed& listed, core::SteadyTime now) {
  bool changed = false;
  for (const detail::ListedName& name : listed.time_out_of_range) {
    const std::string path = join_path(folder.native(), listed.seen[name]);
    FileFailure& failure = failures[path_text(path)];
    if (failure.error == kTimeOutOfRange) continue;
    failure = FileFailure{.mod_time = {}, .error = std::string(kTimeOutOfRange), .last_attempt = now, .size = 0,
                          .attempts = 1};
    log::warn(kTarget, "media file left out: its time does not fit a 32-bit time",
              {{"path", path}, {"error", failure.error}});
    changed = true;
  }
  return changed;
}

// The file one outcome stands for: a cached entry with its path, or a file
// record of its own. Its fields are read under the index lock.
// A cached entry's hashes are kept as bytes, so their texts are written into
// buffers the caller holds.
struct FileRef {
  std::string_view name;
  Ready* ready = nullptr;
  MediaFile* file = nullptr;
  // The name's first eight bytes as one number, in the name's byte order (a
  // shorter name padded with zeros, which no name holds): most names differ
  // there, and comparing it spares reading the names themselves, which lie
  // scattered over the cache's entries.
  std::uint64_t head = 0;

  FileRef(std::string_view n, Ready* r, MediaFile* f) : name(n), ready(r), file(f) {
    for (std::size_t i = 0; i < sizeof head; ++i)
      head = (head << 8) | (i < name.size() ? static_cast<unsigned char>(name[i]) : 0u);
  }
  friend bool operator<(const FileRef& a, const FileRef& b) {
    return a.head != b.head ? a.head < b.head : a.name < b.name;
  }

  std::string_view hash(detail::EntryTextBuffer& buffer) const {
    return ready ? ready->entry().hash(buffer) : file->hash();
  }
  std::string_view full_hash(detail::EntryTextBuffer& buffer) const {
    return ready ? ready->entry().full_hash(buffer) : file->full_hash();
  }
  const std::string& path() const { return ready ? ready->path() : file->path; }
  std::uint64_t size() const { return ready ? saturating_size(ready->entry().file_size()) : file->size; }
  MediaFile copy() const {
    if (!ready) return *file;
    detail::EntryTextBuffer hash_text, full_text;
    return MediaFile{hash(hash_text), full_hash(full_text), std::string(name), path(),
                     size()};
  }
  MediaFile take() const {
    if (!ready) return std::move(*file);
    std::string name_text(name);  // `name` views the path, which may move out next
    std::string path_text = ready->other_path ? std::move(*ready->other_path) : ready->node->first;
    detail::EntryTextBuffer hash_text, full_text;
    return MediaFile{hash(hash_text), full_hash(full_text), std::move(name_text),
                     std::move(path_text), size()};
  }
};

// The file each outcome stands for, one per name, in name byte order: the
// first folder's (within a folder, the first listed) wins. Valid until an
// outcome changes.
std::vector<FileRef> files_by_name(Outcomes& outcomes) {
  std::size_t count = 0;
  for (const auto& folder : outcomes) count += folder.size();
  std::vector<FileRef> all;
  all.reserve(count);
  for (auto& folder : outcomes)
    for (auto& outcome : folder) {
      if (auto* r = std::get_if<Ready>(&outcome)) all.push_back({last_component(r->path()), r, nullptr});
      else if (auto* k = std::get_if<KeepPrevious>(&outcome); k && k->file)
        all.push_back({(*k->file).name, nullptr, &*k->file});
      else if (auto* p = std::get_if<Pending>(&outcome); p && p->work->previous)
        all.push_back({(*p->work->previous).name, nullptr, &*p->work->previous});
    }
  std::stable_sort(all.begin(), all.end());
  // The first of each name stays; in place, as the list may be long.
  std::size_t kept = 0;
  for (const FileRef& f : all) {
    if (kept > 0 && all[kept - 1].name == f.name) {
      log::debug(kTarget, "media file name in more than one folder; the first folder wins",
                 {{"file", std::string(f.name)}, {"cataloged", all[kept - 1].path()}, {"shadowed", f.path()}});
      continue;
    }
    all[kept++] = f;
  }
  all.erase(all.begin() + std::ptrdiff_t(kept), all.end());
  return all;
}

// A 64-bit fingerprint of a list (FNV-1a over every field), so that a scan
// tells a changed list from the one it handed over last without keeping a
// copy of it: a copy would hold every file's record once more for the whole
// scan. Two different lists share a fingerprint with a chance of 2^-64; the
// list handed over in their place is then skipped (the caller keeps the
// one it has until the next change), never a wrong one sent.
std::uint64_t fingerprint(const std::vector<FileRef>& files) {
  std::uint64_t h = 14695981039346656037ull;
  auto mix = [&h](std::string_view bytes) {
    for (const char c : bytes) h = (h ^ static_cast<unsigned char>(c)) * 1099511628211ull;
    h = (h ^ 0xffu) * 1099511628211ull;  // a separator no field byte shifts into another field
  };
  detail::EntryTextBuffer hash_text, full_text;
  for (const FileRef& f : files) {
    const std::uint64_t size = f.size();
    mix(f.name);
    mix(f.hash(hash_text));
    mix(f.full_hash(full_text));
    mix(f.path());
    mix(std::string_view(reinterpret_cast<const char*>(&size), sizeof size));
  }
  return h;
}

// Hands an intermediate list over when it is not empty and differs from the
// last one this scan handed over. The list is made under `lock` (the index
// lock: entries are read) and handed over without it; the scan lock stays
// held through the hand-over, which may block (see scan_media_dirs).
template <class Lock>
void publish_media_list(const ScanOptions& options, std::optional<std::uint64_t>& last, Outcomes& outcomes,
                        Lock&& lock) {
  if (!options.on_change) return;
  std::vector<MediaFile> list;
  {
    auto guard = lock();
    const std::vector<FileRef> chosen = files_by_name(outcomes);
    if (chosen.empty()) return;
    const std::uint64_t print = fingerprint(chosen);
    if (last == print) return;
    last = print;
    list.reserve(chosen.size());
    for (const FileRef& f : chosen) list.push_back(f.copy());
  }
  options.on_change(std::move(list));
}

// Whether a cache key names a file directly inside one folder: path_in_folder
// for many keys against one folder. Where the folder's text and the key's
// parent are both plain (no empty or "." components, no trailing separator),
// comparing components is comparing bytes, which needs no allocation; any
// other key takes the full comparison.
class FolderKeys {
 public:
  explicit FolderKeys(const std::filesystem::path& folder)
      : folder_(folder), text_(path_text(folder.native())), plain_(is_plain(text_)) {}

  bool holds(const std::string& key) const {
    const std::size_t slash = key.rfind('/');
    if (plain_ && slash != std::string::npos && slash > 0) {
      const std::string_view parent = std::string_view(key).substr(0, slash);
      const std::string_view name = std::string_view(key).substr(slash + 1);
      if (is_plain(parent) && !name.empty() && name != "." && name != "..") return parent == text_;
    }
    return parent_is(key, folder_);
  }

 private:
  static bool is_plain(std::string_view text) {
    if (text.empty() || text.back() == '/') return false;
    for (std::size_t i = 0; i < text.size();) {
      const std::size_t end = std::min(text.find('/', i), text.size());
      const std::string_view part = text.substr(i, end - i);
      if ((part.empty() && i != 0) || part == ".") return false;
      i = end + 1;
    }
    return true;
  }

  const std::filesystem::path& folder_;
  std::string text_;
  bool plain_;
};

// A native path's cache key (path_text), without a copy when the path is
// UTF-8 already, as nearly every path is: looked up once per listed file.
class KeyText {
 public:
  explicit KeyText(const std::string& path) : path_(path) {
    if (!core::is_valid_utf8(path)) converted_ = core::to_valid_utf8(path);
  }
  const std::string& get() const { return converted_ ? *converted_ : path_; }

 private:
  const std::string& path_;
  std::optional<std::string> converted_;
};

}  // namespace

namespace detail {

// Each file is looked at through the open folder (fstatat) and kept as its
// name's place in one text and its stat's numbers: a cached rescan of a large
// folder costs little more than a stat walk.
FolderListing list_media_dir(const std::filesystem::path& folder, ReadDir read_dir) {
  DIR* dir = ::opendir(folder.c_str());
  if (!dir) {
    if (errno == ENOENT) return Absent{};
    return Unreadable{{errno, std::system_category()}};
  }
  Listed listed;
  for (;;) {
    // readdir() tells the end from a failure only through errno.
    errno = 0;
    const dirent* entry = read_dir(dir);
    if (!entry) {
      const int error = errno;
      ::closedir(dir);
      if (error != 0) return Unreadable{{error, std::system_category()}};
      listed.seen.seal();
      return listed;
    }
    const std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    if (!is_media_file(name)) continue;
    const ListedName at = listed.seen.add(name);
    if (const auto stat = stat_listed_at(::dirfd(dir), entry->d_name)) {
      listed.seen.last_is_file(listed.files.size());
      listed.files.push_back({at, *stat});
    } else if (stat.error() == EOVERFLOW) {
      listed.time_out_of_range.push_back(at);
    }
  }
}

}  // namespace detail

struct MediaIndex::State {
  std::unordered_map<std::string, FileFailure> failures;  // key: path text
  detail::StoredCache hash_cache;
  std::map<std::string, FolderFailure> folder_failures;  // key: folder path text
  bool dirty = false;
  bool cache_read = false;  // hash_cache holds the file's entries (or the file had none)
  // Why the last save failed, until one succeeds: a save refused by what is
  // in the file's place (a planted link) fails again on every scan, and is
  // said once.
  std::optional<std::string> save_failure;
};

MediaIndex::MediaIndex(std::filesystem::path cache_path, core::TimeSource& time)
    : cache_path_(std::move(cache_path)), time_(time), state_(std::make_unique<State>()) {}

void MediaIndex::read_cache() const {
  // A first need that comes while another reads waits for that read.
  const std::lock_guard reading(read_lock_);
  {
    auto guard = mutex_.lock();
    if (state_->cache_read) return;
  }
  detail::StoredCache cache = detail::load_stored_cache(cache_path_);
  auto guard = mutex_.lock();
  state_->hash_cache = std::move(cache);
  state_->cache_read = true;
}

MediaIndex::~MediaIndex() = default;

namespace {

// The record of a file the entry vouches for (it has a full hash), when the
// path has a last component.
std::optional<MediaFile> file_of(const detail::StoredEntry& e, std::string path) {
  auto name = file_name_text(path);
  if (!name || !e.has_full_hash()) return std::nullopt;
  detail::EntryTextBuffer hash_text, full_text;
  return MediaFile{e.hash(hash_text), e.full_hash(full_text), std::move(*name),
                   std::move(path), saturating_size(e.file_size())};
}

bool has_file_name(std::string_view path) {
  const std::string_view name = last_component(path);
  return !name.empty() && name != "." && name != "..";
}

}  // namespace

const detail::StoredEntry* MediaIndex::vouching_entry(const State& s, const std::string& key) const {
  const auto it = s.hash_cache.entries.find(key);
  return it == s.hash_cache.entries.end() || !it->second.has_full_hash() ? nullptr : &it->second;
}

std::optional<MediaFile> MediaIndex::cached_media_file(const State& s, const std::string& path) const {
  const detail::StoredEntry* e = vouching_entry(s, path_text(path));
  return e ? file_of(*e, path) : std::nullopt;
}

// A listing keeps the time and makes its text only where it is kept or shown.
struct MediaIndex::ModTime {
  const std::string* text = nullptr;  // the stat's text, when made
  core::WallTime time;                // otherwise the time it is made from

  bool matches(const detail::StoredEntry& e) const { return text ? e.mod_time_is(*text) : e.mod_time_is(time); }
  bool matches(const std::string& other) const { return text ? *text == other : format_mod_time(time) == other; }
};

struct MediaIndex::CacheCursor {
  std::map<std::string, detail::StoredEntry>::iterator at;
};

namespace {

// The entry under `key`. A walk that looks up keys in ascending order finds
// each next one a step or two past the last, where a search from the root
// compares the long common prefix of a folder's keys some 16 times.
template <class Map, class Cursor>
typename Map::iterator find_entry(Map& entries, const std::string& key, Cursor* cursor) {
  if (!cursor) return entries.find(key);
  auto it = cursor->at;
  for (int step = 0; step < 4 && it != entries.end() && it->first < key; ++step) ++it;
  if (it == entries.end() || it->first != key) {
    it = entries.lower_bound(key);
    cursor->at = it;
    return it != entries.end() && it->first == key ? it : entries.end();
  }
  cursor->at = it;
  return it;
}

}  // namespace

MediaIndex::Decision MediaIndex::check_hash_cache(State& s, const std::string& path, std::uint64_t size,
                                                  const ModTime& mod_time, CacheCursor* cursor) {
  const KeyText key_text(path);
  const std::string& key = key_text.get();
  if (const auto it = find_entry(s.hash_cache.entries, key, cursor); it != s.hash_cache.entries.end()) {
    const detail::StoredEntry& e = it->second;
    if (e.file_size() >= 0 && std::uint64_t(e.file_size()) == size && mod_time.matches(e) && e.has_full_hash() &&
        has_file_name(path))
      return {DecisionKind::Reuse, &*it};
  }
  if (s.failures.empty()) return {DecisionKind::Hash};
  const auto failure = s.failures.find(key);
  if (failure == s.failures.end()) return {DecisionKind::Hash};
  if (failure->second.size != size || !mod_time.matches(failure->second.mod_time)) {
    s.failures.erase(failure);
    publish_problems(s);
    return {DecisionKind::Hash};
  }
  const auto since = time_.steady_now() - failure->second.last_attempt;
  if (failure->second.attempts > 2 && std::chrono::duration_cast<std::chrono::seconds>(since).count() <= 299)
    return {DecisionKind::BackOff};
  return {DecisionKind::Hash};
}

const MediaIndex::CacheNode* MediaIndex::record_hash_result(State& s, const std::string& path, const FileStat& stat,
                                                            const HashResult& result) {
  if (!has_file_name(path)) return nullptr;
  const std::string key = path_text(path);
  if (const auto* hashed = std::get_if<Hashed>(&result)) {
    if (s.failures.erase(key) > 0) publish_problems(s);
    auto node = s.hash_cache.entries.try_emplace(key).first;
    const std::string verified = format_mod_time(time_.wall_now());
    node->second = detail::StoredEntry(detail::EntryFields{std::string_view(hashed->hex).substr(0, 24), hashed->hex,
                                                           stat.mod_time, std::int64_t(hashed->bytes), verified});
    s.dirty = true;
    return &*node;
  }
  if (const auto* failed = std::get_if<HashFailed>(&result)) {
    auto [it, inserted] = s.failures.try_emplace(key);
    FileFailure& f = it->second;
    if (inserted) {
      f.mod_time = stat.mod_time;
      f.size = stat.size;
    }
    ++f.attempts;
    f.last_attempt = time_.steady_now();
    f.error = failed->error.message();
    log::warn(kTarget, "failed to hash media file",
              {{"path", path}, {"attempts", f.attempts}, {"error", f.error}});
    publish_problems(s);
  }
  return nullptr;
}

void MediaIndex::save_locked(State& s) {
  if (!s.dirty) return;
  if (const std::error_code ec = writer_.write(s.hash_cache, cache_path_)) {
    std::string error = "i/o error: " + ec.message();
    if (s.save_failure == error) return;
    log::warn(kTarget, "hash cache save failed", {{"path", cache_path_.string()}, {"error", error}});
    s.save_failure = std::move(error);
    return;
  }
  s.save_failure.reset();
  s.dirty = false;
}

void MediaIndex::save_hash_cache() {
  auto guard = mutex_.lock();
  save_locked(*state_);
}

void MediaIndex::publish_problems(const State& s) {
  std::map<std::filesystem::path, MediaProblem> ordered;
  for (const auto& [key, f] : s.failures) {
    const std::filesystem::path path(key);
    ordered[path] = MediaProblem{file_name_text(key).value_or(""), path, f.error, f.attempts, false};
  }
  for (const auto& [key, f] : s.folder_failures) {
    const std::filesystem::path path(key);
    // "/m/music/" is named by "music", like "/m/music".
    const auto last = file_name_text(path.has_filename() ? path.native() : path.parent_path().native());
    ordered[path] = MediaProblem{(last ? *last : path_text(key)) + "/", path, f.last_error, f.failures, true};
  }
  std::vector<MediaProblem> board;
  board.reserve(ordered.size());
  for (auto& [path, problem] : ordered) board.push_back(std::move(problem));
  std::unique_lock lock(board_mutex_);
  board_ = std::move(board);
}

std::vector<MediaProblem> MediaIndex::media_problems_snapshot() const {
  std::shared_lock lock(board_mutex_);
  return board_;
}

HashCache MediaIndex::hash_cache_copy() const {
  read_cache();
  auto guard = mutex_.lock();
  return detail::to_hash_cache(state_->hash_cache);
}

bool MediaIndex::dirty() const {
  auto guard = mutex_.lock();
  return state_->dirty;
}

// One scan: the folders' listings and what each listed file needs, the
// scan's outcome, and the last list handed over.
struct MediaIndex::ScanWork {
  const std::vector<std::filesystem::path>& folders;
  std::vector<FolderListing> listings;
  Outcomes outcomes;
  ScanOutcome result;
  bool any_pending = false;
  std::optional<std::uint64_t> last_published;
};

ScanOutcome MediaIndex::scan_media_dirs(const std::vector<std::filesystem::path>& folders,
                                        const ScanOptions& options) {
  // Held across the intermediate lists' hand-over (publish_media_list), which
  // may block on the caller's channel: deliberate, since a second scan of
  // this index (the only other taker of the lock) must wait for this one
  // anyway, and the receiver of the lists never scans. The hand-over is no
  // wake under a kit lock: neither the index lock nor any lock a woken
  // task's frame could take is held.
  const std::lock_guard scan(scan_lock_);
  ScanWork work{.folders = folders, .listings = {}, .outcomes = Outcomes(folders.size())};
  if (options.omit_unchanged) work.last_published = options.held;
  {
    // The first scan of a run reads the cache file beside the listing, which
    // needs none of it: a large library's cache takes about a third of a
    // cached rescan's listing to read. The reading thread is joined here;
    // when no thread can be started, the cache is read at get().
    std::future<void> reading;
    if (auto guard = mutex_.lock(); !state_->cache_read)
      reading = std::async(std::launch::async | std::launch::deferred, [this, caller = std::this_thread::get_id()] {
        // Read at get() on the scan's own thread, which keeps its name.
        if (std::this_thread::get_id() != caller) core::name_this_thread("lw-cache-read");
        read_cache();
      });
    work.listings.reserve(folders.size());
    for (const auto& folder : folders) work.listings.push_back(detail::list_media_dir(folder));
    if (reading.valid()) reading.get();
  }
  {
    auto guard = mutex_.lock();
    plan_scan_locked(work, options);
  }
  // What the outcomes did not take from the listings (the names seen, the
  // emptied entries) is not needed while the files are hashed.
  std::vector<FolderListing>().swap(work.listings);
  if (work.any_pending)
    publish_media_list(options, work.last_published, work.outcomes, [this] { return mutex_.lock(); });
  hash_pending(work, options);
  auto guard = mutex_.lock();
  save_locked(*state_);
  // The result is made from the cache's entries, under the lock.
  std::vector<FileRef> chosen = files_by_name(work.outcomes);
  work.result.fingerprint = fingerprint(chosen);
  if (options.omit_unchanged && work.last_published == work.result.fingerprint) {
    work.result.unchanged = true;
    return std::move(work.result);
  }
  work.result.files.reserve(chosen.size());
  for (const FileRef& f : chosen) work.result.files.push_back(f.take());
  return std::move(work.result);
}

void MediaIndex::plan_scan_locked(ScanWork& work, const ScanOptions& options) {
  State& s = *state_;
  const core::WallTime decision_time = time_.wall_now();
  bool rebuild = false;
  // Every folder's record and stale entries first: an outcome points at its
  // cache entry, and a folder listed twice must not erase an entry that an
  // outcome of its first listing already holds.
  for (std::size_t i = 0; i < work.folders.size(); ++i) {
    const std::filesystem::path& folder = work.folders[i];
    const std::string folder_key = path_text(folder.native());
    if (std::holds_alternative<Absent>(work.listings[i])) {
      log::debug(kTarget, "media dir absent", {{"dir", folder.string()}});
      if (s.folder_failures.erase(folder_key) > 0) rebuild = true;
    } else if (const auto* unreadable = std::get_if<Unreadable>(&work.listings[i])) {
      const std::string text = unreadable->error.message();
      FolderFailure& failure = s.folder_failures[folder_key];
      if (text != failure.last_error)
        log::warn(kTarget, "media dir can't be listed; keeping its last known files",
                  {{"dir", folder.string()}, {"error", text}});
      failure.last_error = text;
      ++failure.failures;
      rebuild = true;
    } else {
      const auto& listed = std::get<Listed>(work.listings[i]);
      if (s.folder_failures.erase(folder_key) > 0) {
        log::info(kTarget, "media dir readable again", {{"dir", folder.string()}});
        rebuild = true;
      }
      const std::size_t entries_before = s.hash_cache.entries.size();
      const FolderKeys in_folder(folder);
      // A key in the folder names its file by its last component, as the
      // listing's names do.
      auto gone = [&](const auto& kv) {
        return in_folder.holds(kv.first) && !listed.seen.contains(last_component(kv.first));
      };
      std::erase_if(s.hash_cache.entries, gone);
      if (s.hash_cache.entries.size() != entries_before) s.dirty = true;
      const std::size_t failures_before = s.failures.size();
      std::erase_if(s.failures, gone);
      if (s.failures.size() != failures_before) rebuild = true;
      if (note_times_out_of_range(s.failures, folder, listed, time_.steady_now())) rebuild = true;
    }
  }
  for (std::size_t i = 0; i < work.folders.size(); ++i) {
    std::vector<FileOutcome>& outcomes = work.outcomes[i];
    if (std::holds_alternative<Unreadable>(work.listings[i])) {
      for (const CacheNode& node : s.hash_cache.entries)
        if (auto path = path_in_folder(node.first, work.folders[i]);
            path && node.second.has_full_hash() && has_file_name(*path))
          outcomes.push_back(Ready(std::move(*path), &node));
      continue;
    }
    const auto* listed = std::get_if<Listed>(&work.listings[i]);
    if (!listed) continue;
    outcomes.reserve(listed->files.size());
    // Each file's path is made in one reused buffer; it is kept only where
    // it differs from its cache key or the file is to be hashed.
    std::string path;
    auto path_of = [&](const ListedFile& file) -> const std::string& {
      path.assign(work.folders[i].native());
      if (!path.empty() && path.back() != '/') path += '/';
      path += listed->seen[file.name];
      return path;
    };
    // The cache is looked at in name order (the folder's keys' order), the
    // outcomes made in listing order.
    std::vector<Decision> decisions(listed->files.size(), Decision{DecisionKind::Hash});
    CacheCursor cursor{s.hash_cache.entries.begin()};
    for (const ListedName& name : listed->seen.sorted()) {
      if (name.file < 0) continue;
      const ListedFile& file = listed->files[std::size_t(name.file)];
      decisions[std::size_t(name.file)] = check_hash_cache(
          s, path_of(file), file.stat.size, ModTime{.text = nullptr, .time = file.stat.modified}, &cursor);
    }
    for (std::size_t f = 0; f < listed->files.size(); ++f) {
      const ListedFile& file = listed->files[f];
      path_of(file);
      const Decision d = decisions[f];
      if (d.kind == DecisionKind::Reuse) {
        outcomes.push_back(Ready(path, d.node));
      } else if (d.kind == DecisionKind::BackOff) {
        outcomes.push_back(Skip{});
      } else {
        auto previous = cached_media_file(s, path);
        const core::WallTime modified = file.stat.modified;
        if (modified <= decision_time && decision_time - modified < options.settle) {
          log::debug(kTarget, "media file still being written; hashing it once it settles", {{"path", path}});
          ++work.result.unsettled;
          outcomes.push_back(KeepPrevious{std::move(previous)});
        } else {
          outcomes.push_back(Pending{std::make_unique<detail::PendingFile>(
              detail::PendingFile{path, detail::file_stat_of(file.stat), std::move(previous)})});
          work.any_pending = true;
        }
      }
    }
  }
  if (rebuild) publish_problems(s);
}

void MediaIndex::hash_pending(ScanWork& work, const ScanOptions& options) {
  std::size_t last_pending_folder = 0;
  for (std::size_t i = 0; i < work.outcomes.size(); ++i)
    for (const auto& o : work.outcomes[i])
      if (std::holds_alternative<Pending>(o)) last_pending_folder = i;

  // Both the cache file and the list grow with the library, so their
  // rewrites are paced to stay a bounded share of the scan (save_pacing.hpp).
  detail::RewritePacer save_pacer(time_.steady_now()), publish_pacer(time_.steady_now());
  auto publish = [&] {
    const core::SteadyTime started = time_.steady_now();
    publish_media_list(options, work.last_published, work.outcomes, [this] { return mutex_.lock(); });
    publish_pacer.rewritten(started, time_.steady_now());
  };
  ScanOutcome& result = work.result;
  for (std::size_t i = 0; i < work.outcomes.size() && !result.cancelled; ++i) {
    bool folder_had_pending = false;
    for (FileOutcome& outcome : work.outcomes[i]) {
      auto* slot = std::get_if<Pending>(&outcome);
      if (!slot) continue;
      detail::PendingFile* pending = slot->work.get();
      folder_had_pending = true;
      if (options.cancel && options.cancel()) {
        result.cancelled = true;
        break;
      }
      if (options.progress) options.progress(pending->path);
      const HashResult hashed = sha256_file(pending->path, options.cancel);
      if (std::holds_alternative<HashCancelled>(hashed)) {
        result.cancelled = true;
        break;
      }
      const auto now_stat = stat_media_file(pending->path);
      if (!now_stat) {
        outcome = Skip{};
      } else if (now_stat->size != pending->stat.size || now_stat->mod_time != pending->stat.mod_time) {
        ++result.unsettled;
        outcome = KeepPrevious{std::move(pending->previous)};
      } else {
        auto guard = mutex_.lock();
        const CacheNode* node = record_hash_result(*state_, pending->path, pending->stat, hashed);
        if (node) outcome = Ready(pending->path, node);
        else outcome = Skip{};
        save_pacer.record();
        if (const core::SteadyTime now = time_.steady_now(); save_pacer.due(now)) {
          save_locked(*state_);
          save_pacer.rewritten(now, time_.steady_now());
        }
      }
      publish_pacer.record();
      if (publish_pacer.due(time_.steady_now())) publish();
    }
    if (folder_had_pending && !result.cancelled && i != last_pending_folder) publish();
  }
}

std::optional<MediaFile> MediaIndex::hash_one(const std::string& path, const FileStat& stat,
                                              const CancelCheck& cancel, bool* cancelled) {
  read_cache();
  {
    auto guard = mutex_.lock();
    const Decision d = check_hash_cache(*state_, path, stat.size, ModTime{.text = &stat.mod_time, .time = {}});
    if (d.kind == DecisionKind::Reuse) return file_of(d.node->second, path);
    if (d.kind == DecisionKind::BackOff) return std::nullopt;
  }
  const HashResult hashed = sha256_file(path, cancel);
  if (std::holds_alternative<HashCancelled>(hashed)) {
    if (cancelled) *cancelled = true;
    return std::nullopt;
  }
  auto guard = mutex_.lock();
  const CacheNode* node = record_hash_result(*state_, path, stat, hashed);
  return node ? file_of(node->second, path) : std::nullopt;
}

std::optional<MediaFile> MediaIndex::hash_file_now(const std::filesystem::path& path) {
  const auto stat = stat_media_file(path);
  if (!stat) return std::nullopt;
  return hash_one(path.native(), *stat, nullptr, nullptr);
}

std::optional<std::vector<MediaFile>> MediaIndex::hash_named_files(const std::vector<NamedFile>& files,
                                                                   const CancelCheck& cancel) {
  std::vector<MediaFile> out;
  for (const NamedFile& named : files) {
    if (cancel && cancel()) return std::nullopt;
    const auto stat = stat_media_file(named.path);
    if (!stat) continue;
    bool cancelled = false;
    auto file = hash_one(named.path.native(), *stat, cancel, &cancelled);
    if (cancelled) return std::nullopt;
    if (!file) continue;
    file->name = named.label;
    out.push_back(std::move(*file));
  }
  return out;
}

std::optional<MediaFile> MediaIndex::pick_candidate_media(const std::vector<std::filesystem::path>& paths,
                                                          std::string_view media_id) {
  for (const auto& path : paths)
    if (auto file = hash_file_now(path); file && file->hash() == media_id) return file;
  return std::nullopt;
}

std::optional<MediaFile> MediaIndex::lookup_media_file(std::string_view media_id,
                                                       const std::vector<std::filesystem::path>& folders) {
  std::vector<std::pair<std::size_t, std::string>> candidates;
  read_cache();
  {
    auto guard = mutex_.lock();
    for (const auto& [key, entry] : state_->hash_cache.entries) {
      if (!entry.hash_is(media_id)) continue;
      for (std::size_t i = 0; i < folders.size(); ++i)
        if (auto path = path_in_folder(key, folders[i])) {
          candidates.emplace_back(i, std::move(*path));
          break;
        }
    }
  }
  std::stable_sort(candidates.begin(), candidates.end());
  std::vector<std::filesystem::path> paths;
  for (auto& [i, path] : candidates) paths.push_back(std::move(path));
  return pick_candidate_media(paths, media_id);
}

}  // namespace lw::media
