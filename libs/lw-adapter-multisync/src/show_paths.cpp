/*
 * Finds the files a show refers to by stored paths that may no longer fit this machine. A lookup
 * tries an absolute path as it stands, then its trailing names under the show folder, then its
 * bare name in the extra and media folders, and last a search of the indexed show tree. A
 * ShowPathSearch carries one scan and remembers its answers, so its media folders must be set
 * before the first lookup. Folder indexes, warn-once keys and the last reported relocations are
 * shared by the whole process, each group behind its own mutex.
 */
#include "lw/multisync/show_paths.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <map>
#include <memory>
#include <mutex>
#include <unordered_set>
#include <utility>

#include "lw/core/unicode.hpp"
#include "lw/log/log.hpp"
#include "lw/media/media_file.hpp"
#include "folder_listing.hpp"
#include "lw/multisync/fseq.hpp"
#include "lw/multisync/show_media.hpp"
#include "lw/multisync/stored_path.hpp"

namespace lw::multisync {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kShowPathsTarget = "lw_adapter_multisync::show_paths";
// An index is reused up to this age, so a file added to the show can stay unknown to the tree
// search for ten minutes.
constexpr auto kIndexMaxAge = std::chrono::seconds(600);
constexpr std::size_t kIndexesKept = 4;

std::int64_t whole_ms(core::SteadyClock::duration d) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
}

// ---- process-wide state -------------------------------------------------

struct IndexEntry {
  fs::path folder;
  std::shared_ptr<const ShowFolderIndex> index;
  // The time the walk began, not ended: files changed during a long walk are then no older than
  // the index claims.
  core::SteadyTime built_at;
};

struct IndexCache {
  std::mutex mutex;
  std::vector<IndexEntry> entries;  // oldest first
};

IndexCache& index_cache() {
  static IndexCache cache;
  return cache;
}

struct WarnOnce {
  std::mutex mutex;
  // Keys are added and not removed, so a repeated problem is warned about once in the life of the
  // process.
  std::unordered_set<std::string> seen;
};

WarnOnce& warned() {
  static WarnOnce w;
  return w;
}

using RelocationKey = std::pair<std::string, std::optional<std::string>>;  // scan label, show folder

struct RelocationMemory {
  std::mutex mutex;
  // Holds the stored paths that the latest report of each scan label and show folder contained;
  // having no show folder is a key of its own.
  std::map<RelocationKey, std::set<std::string>> last;
};

RelocationMemory& relocation_memory() {
  static RelocationMemory m;
  return m;
}

// The show folder's index: a cached one while young enough, else a new walk
// (done without holding the cache's lock).
std::shared_ptr<const ShowFolderIndex> cached_index(const fs::path& folder, const ShowIndexSettings& settings) {
  IndexCache& cache = index_cache();
  {
    const core::SteadyTime now = settings.time->steady_now();
    std::lock_guard lock(cache.mutex);
    for (const IndexEntry& e : cache.entries)
      if (e.folder == folder && now - e.built_at <= kIndexMaxAge) return e.index;
  }
  const core::SteadyTime started = settings.time->steady_now();
  auto index = std::make_shared<const ShowFolderIndex>(index_show_folder(folder, settings));
  std::lock_guard lock(cache.mutex);
  // Another caller may have missed at the same time and stored its own walk of this folder;
  // replacing that entry keeps at most one per folder.
  std::erase_if(cache.entries, [&](const IndexEntry& e) { return e.folder == folder; });
  // With four other folders cached, the front entry goes, which was stored longest ago. Callers
  // still reading its index keep it alive through their shared pointer.
  if (cache.entries.size() >= kIndexesKept) cache.entries.erase(cache.entries.begin());
  cache.entries.push_back({folder, index, started});
  return index;
}

// ---- helpers ------------------------------------------------------------

std::optional<fs::path> normalise_folder(const std::optional<fs::path>& folder) {
  if (!folder || folder->empty()) return std::nullopt;
  fs::path out;
  // Dropping empty and "." parts turns /show/./ into /show, so both spellings share one cache
  // entry and segments_under can compare part by part. A ".." part is kept.
  for (const fs::path& part : *folder)
    if (!part.empty() && part != ".") out /= part;
  // A folder given as "." alone has no parts left and counts as no folder.
  if (out.empty()) return std::nullopt;
  return out;
}

// The key is recorded by this call, so ask for the level once per message: the first call gives
// warn, later ones debug.
log::Level once_level(const std::string& key) { return warn_once(key) ? log::Level::warn : log::Level::debug; }

// A warn-once key: its parts joined by U+0000.
std::string key_of(std::initializer_list<std::string_view> parts) {
  std::string key;
  bool first = true;
  for (std::string_view p : parts) {
    // The joint keeps parts apart: "ab" with "c" and "a" with "bc" give different keys.
    if (!first) key += '\0';
    first = false;
    key += p;
  }
  return key;
}

// The segments must be plain names without separators, because appending an absolute path would
// replace the base and ".." would leave it.
std::optional<fs::path> first_file_in(const fs::path& base, std::span<const std::string_view> segments) {
  // The spelling as stored comes first, then NFC and NFD, so an accented name still matches when
  // the disk holds it in the other Unicode form.
  for (const std::vector<std::string>& form : name_variants(segments)) {
    fs::path candidate = base;
    for (const std::string& s : form) candidate /= s;
    if (is_show_file(candidate)) return candidate;
  }
  return std::nullopt;
}

// The candidate's segments below the show folder, or nullopt when it does
// not lie under it.
std::optional<std::vector<std::string>> segments_under(const fs::path& candidate, const fs::path& show) {
  auto c = candidate.begin();
  for (const fs::path& part : show) {
    // Whole parts are compared, so /show2/a.mp3 does not lie under /show. The show folder must be
    // normalised: a trailing slash would add an empty part that matches nothing.
    if (c == candidate.end() || *c != part) return std::nullopt;
    ++c;
  }
  std::vector<std::string> out;
  for (; c != candidate.end(); ++c)
    if (!c->empty()) out.push_back(core::to_valid_utf8(c->native()));
  return out;
}

// Step 7: the show folder's tree, by name key; the candidate whose trailing
// folders match most of the stored path wins, then the shallower one; equal
// candidates are a tie, answered with nothing.
std::optional<fs::path> search_show_tree(const ShowPathSearch& search, const StoredPath& stored) {
  const fs::path& show = *search.show_folder;
  const std::string_view last = stored.segments.back().text;
  // This pointer must live until the end of the function: best points into the index, which
  // another thread may drop from the cache meanwhile.
  const std::shared_ptr<const ShowFolderIndex> index = cached_index(show, search.index_settings);
  const auto found = index->find(show_name_key(last));
  if (found == index->end()) return std::nullopt;

  // Keys ignore case and Unicode form, so folders that differ only in these still count as
  // matching.
  std::vector<std::string> stored_keys;
  for (const StoredSegment& s : stored.segments) stored_keys.push_back(show_name_key(s.text));

  const fs::path* best = nullptr;
  std::size_t best_m = 0, best_d = 0;
  bool tie = false;
  for (const fs::path& candidate : found->second) {
    // The index can be older than the disk, so a file deleted since the walk is passed over here.
    if (!is_show_file(candidate)) continue;
    const auto segments = segments_under(candidate, show);
    if (!segments) continue;
    std::size_t m = 0;
    // Counts equal names from the file backwards. For a stored C:\Old\Audio\Song.mp3, the
    // candidate Audio/song.mp3 gives m = 2 and Misc/song.mp3 gives m = 1, so the first wins.
    while (m < stored_keys.size() && m < segments->size() &&
           stored_keys[stored_keys.size() - 1 - m] == show_name_key((*segments)[segments->size() - 1 - m]))
      ++m;
    const std::size_t d = segments->size();
    // A better candidate clears an earlier tie, since only a tie for first place matters. With m
    // equal at 1, song.mp3 at depth 1 beats Misc/song.mp3 at depth 2.
    if (!best || m > best_m || (m == best_m && d < best_d)) {
      best = &candidate;
      best_m = m;
      best_d = d;
      tie = false;
    } else if (m == best_m && d == best_d) {
      tie = true;
    }
  }
  if (tie) {
    std::string joined;
    for (const StoredSegment& s : stored.segments) {
      if (!joined.empty()) joined += '/';
      joined += s.text;
    }
    // The joined names form the key, so the same path written with either separator warns only
    // once.
    log::event(once_level(key_of({"tie", joined})), kShowPathsTarget,
               "several files in the show folder could be this one; not guessing which",
               {{"stored", joined}, {"name", last}});
    return std::nullopt;
  }
  if (!best) return std::nullopt;
  return *best;
}

std::optional<fs::path> find_show_file(const ShowPathSearch& search, std::string_view stored,
                                       std::span<const fs::path> extra_folders) {
  // Only an absolute text is taken as it stands: a relative one would
  // otherwise be looked up in our working directory.
  const fs::path as_stored(stored);
  if (as_stored.is_absolute() && is_show_file(as_stored)) return as_stored;

  const StoredPath parsed = parse_stored_path(stored);
  if (parsed.segments.empty()) return std::nullopt;
  const std::size_t n = parsed.segments.size();

  if (search.show_folder) {
    // Drops leading names one by one, longest tail first: D:\Shows\Audio\a.mp3 is tried as
    // Shows/Audio/a.mp3, then Audio/a.mp3, then a.mp3. The tail that starts with D: is not plain
    // and is skipped.
    for (std::size_t start = 0; start < n; ++start) {
      std::vector<std::string_view> tail;
      bool plain = true;
      for (std::size_t i = start; i < n && plain; ++i) {
        plain = parsed.segments[i].plain;
        tail.push_back(parsed.segments[i].text);
      }
      // One name that is not plain rules out the whole tail, so ".." or a drive is not joined to
      // the show folder; a shorter tail behind it may still be tried.
      if (!plain) continue;
      if (auto hit = first_file_in(*search.show_folder, tail)) return hit;
    }
  }

  const StoredSegment& last = parsed.segments.back();
  if (last.plain) {
    const std::string_view name[] = {last.text};
    // Only the bare name is looked up, directly in each folder and not below it. The extra folders
    // come first, so they win when both hold the name.
    for (const std::span<const fs::path> folders : {extra_folders, std::span<const fs::path>(search.media_folders)})
      for (const fs::path& folder : folders) {
        if (folder.empty()) continue;
        if (auto hit = first_file_in(folder, name)) return hit;
      }
  }

  if (!search.show_folder) return std::nullopt;
  // Comes last because it may have to walk the whole show folder, while the steps before it only
  // test single paths.
  return search_show_tree(search, parsed);
}

}  // namespace

// ---- public -------------------------------------------------------------

bool is_show_file(const fs::path& path) {
  struct stat st {};
  // stat follows symbolic links, so a link to a regular file counts; a broken link, a folder or a
  // path that cannot be examined does not.
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

void FolderNames::add(std::string_view name, bool is_folder) {
  // Names lie end to end in text_: adding "a.mp3" and then "b" gives offsets 0 and 5. Offset and
  // length are kept in 32 bits, which bounds the total text of one folder.
  entries_.push_back({std::uint32_t(text_.size()), std::uint32_t(name.size()), is_folder});
  text_ += name;
}

void FolderNames::sort() {
  // Only the entries move; text_ keeps its order, so their offsets stay right.
  std::sort(entries_.begin(), entries_.end(), [this](const Entry& a, const Entry& b) { return name(a) < name(b); });
}

namespace detail {

std::optional<FolderNames> list_folder_names_sorted(const fs::path& folder, ReadDir read_dir) {
  DIR* dir = ::opendir(folder.c_str());
  // nullopt means the folder could not be opened; an empty folder gives an empty list instead.
  if (dir == nullptr) return std::nullopt;
  FolderNames out;
  for (;;) {
    // The end and a failed read both end the listing with what was read.
    errno = 0;
    const dirent* entry = read_dir(dir);
    if (entry == nullptr) break;
    const std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    // The folder's own record says what each entry is: a media folder of
    // tens of thousands of files is listed without a look at each of them.
    if (entry->d_type != DT_UNKNOWN) {
      // A symbolic link has a type of its own, so a link to a folder is listed as no folder. The
      // index walk therefore does not enter it and cannot run in circles through links.
      out.add(name, entry->d_type == DT_DIR);
      continue;
    }
    struct stat st {};
    // For file systems that do not report a type. Not following links gives the same answer as the
    // branch above, and an entry that cannot be examined is left out.
    if (::fstatat(::dirfd(dir), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0) out.add(name, S_ISDIR(st.st_mode));
  }
  ::closedir(dir);
  out.sort();
  return out;
}

}  // namespace detail

std::optional<FolderNames> list_folder_names_sorted(const fs::path& folder) {
  return detail::list_folder_names_sorted(folder, ::readdir);
}

std::optional<std::vector<FolderEntry>> list_folder_sorted(const fs::path& folder) {
  const std::optional<FolderNames> names = list_folder_names_sorted(folder);
  if (!names) return std::nullopt;
  std::vector<FolderEntry> out;
  out.reserve(names->entries().size());
  for (const FolderNames::Entry& e : names->entries()) out.push_back({folder / names->name(e), e.is_folder});
  return out;
}

bool has_fseq_name(std::string_view name) {
  const auto dot = name.rfind('.');
  // The dot and four letters make 5: "show.FSEQ" has 9 characters and its dot at 4, and 9 - 4 = 5.
  // A bare ".fseq" has its dot at 0 and is refused.
  if (dot == std::string_view::npos || dot == 0 || name.size() - dot != 5) return false;
  std::string ext(name.substr(dot + 1));
  for (char& c : ext)
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
  return ext == "fseq";
}

bool has_fseq_extension(const fs::path& path) { return has_fseq_name(path.filename().native()); }

// Different files can share a key, such as Song.mp3 and song.mp3, which is why the index holds a
// list of paths per key.
std::string show_name_key(std::string_view text) { return core::to_lower(core::to_nfc(text)); }

std::vector<std::vector<std::string>> name_variants(std::span<const std::string_view> segments) {
  std::vector<std::vector<std::string>> forms;
  std::vector<std::string> as_is, nfc, nfd;
  for (std::string_view s : segments) {
    as_is.emplace_back(s);
    nfc.push_back(core::to_nfc(s));
    nfd.push_back(core::to_nfd(s));
  }
  // ASCII names are alike in all three forms, so one form is left and the disk is asked once. Each
  // form applies to all segments together; mixed forms are not tried.
  for (auto* form : {&as_is, &nfc, &nfd})
    if (std::find(forms.begin(), forms.end(), *form) == forms.end()) forms.push_back(std::move(*form));
  return forms;
}

bool warn_once(std::string_view key) {
  WarnOnce& w = warned();
  std::lock_guard lock(w.mutex);
  // The insertion itself tells whether the key was new, so two threads with the same key cannot
  // both get true.
  return w.seen.emplace(key).second;
}

ShowPathSearch new_show_path_search(std::optional<fs::path> show_folder, ShowIndexSettings settings) {
  ShowPathSearch search;
  search.show_folder = normalise_folder(show_folder);
  search.index_settings = settings;
  return search;
}

void set_search_media_folders(ShowPathSearch& search, std::vector<fs::path> media_folders) {
  search.media_folders = std::move(media_folders);
}

std::optional<fs::path> relocate_show_files(ShowPathSearch& search, std::string_view stored,
                                            std::span<const fs::path> extra_folders) {
  if (stored.empty()) return std::nullopt;
  std::string key(stored);
  // The same stored text can lead to another file beside another fseq, so the extra folders are
  // part of the key.
  for (const fs::path& f : extra_folders) {
    key += '\0';
    key += media::path_text(f);
  }
  // Misses are remembered too: a stored nullopt is returned here without a second search.
  if (const auto hit = search.results.find(key); hit != search.results.end()) return hit->second;

  std::optional<fs::path> answer = find_show_file(search, stored, extra_folders);
  // An answer equal to the stored text was found where it was stored, so it is no relocation.
  if (answer && answer->native() != stored) {
    search.relocations.emplace(stored);
    log::debug(kShowPathsTarget, "found show file under the show folder instead of its stored path",
               {{"stored", stored}, {"using", media::path_text(*answer)}});
  }
  search.results.emplace(std::move(key), answer);
  return answer;
}

ShowFolderIndex index_show_folder(const fs::path& show_folder, const ShowIndexSettings& settings) {
  const core::SteadyTime started = settings.time->steady_now();
  ShowFolderIndex index;
  std::size_t entries = 0;
  std::vector<fs::path> stack{show_folder};
  bool stopped = false;
  while (!stack.empty() && !stopped) {
    const fs::path folder = std::move(stack.back());
    stack.pop_back();
    const std::optional<std::vector<FolderEntry>> listed = list_folder_sorted(folder);
    // A folder that cannot be listed is skipped and the walk goes on; if it is the show folder
    // itself, the index is empty.
    if (!listed) continue;

    std::vector<fs::path> sub_folders;
    for (const FolderEntry& e : *listed) {
      ++entries;
      const auto elapsed = settings.time->steady_now() - started;
      // Checked per entry, so one long listing is not interrupted. With max_entries at 3, the
      // fourth entry stops the walk and is not indexed; what was gathered before it is still
      // returned.
      if (entries > settings.max_entries || elapsed > settings.max_walk) {
        log::warn(kShowPathsTarget, "show folder is too large to search fully for media",
                  {{"show_dir", media::path_text(show_folder)}, {"entries", entries}, {"elapsed_ms", whole_ms(elapsed)}});
        stopped = true;
        break;
      }
      const std::string name = e.path.filename().native();
      if (e.is_folder) {
        std::string lower = name;
        for (char& c : lower)
          if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
        // Applies only directly below the show folder and in any ASCII case; a folder such as
        // Audio/Backup is walked.
        if (folder == show_folder && lower == "backup") continue;  // xLights' own backups of the show
        // Folders with a leading dot are left out, but files with one are indexed.
        if (!name.empty() && name.front() == '.') continue;
        sub_folders.push_back(e.path);
      } else {
        // The key is made from repaired text, while the path keeps the bytes on disk so that it
        // can still be opened.
        index[show_name_key(core::to_valid_utf8(name))].push_back(e.path);
      }
    }
    // Pushed in reverse so that the first name comes off the stack first: with A and B found, A
    // and all below it are walked before B.
    if (!stopped) stack.insert(stack.end(), sub_folders.rbegin(), sub_folders.rend());
  }
  log::debug(kShowPathsTarget, "indexed show folder",
             {{"show_dir", media::path_text(show_folder)},
              {"entries", entries},
              {"elapsed_ms", whole_ms(settings.time->steady_now() - started)}});
  return index;
}

std::vector<fs::path> show_folder_fseq_files(const fs::path& show_folder, const ShowIndexSettings& settings) {
  const std::optional<fs::path> folder = normalise_folder(show_folder);
  if (!folder) return {};
  // Uses the same cached index as the tree search, so an fseq copied in later can be missing until
  // that index ages out.
  const std::shared_ptr<const ShowFolderIndex> index = cached_index(*folder, settings);
  std::vector<fs::path> out;
  for (const auto& [key, paths] : *index)
    for (const fs::path& p : paths)
      if (has_fseq_extension(p)) out.push_back(p);
  // The index groups files by name key, so sorting is needed to return them in path order.
  std::sort(out.begin(), out.end());
  return out;
}

std::optional<fs::path> find_fseq_media(ShowPathSearch& search, const fs::path& fseq) {
  const std::string fseq_text = media::path_text(fseq);
  const auto read = read_fseq_media_name(fseq);
  if (!read) {
    log::event(once_level(key_of({"read", fseq_text})), kShowPathsTarget,
               "unable to read the media path from the fseq; skipping",
               {{"fseq", fseq_text}, {"error", read.error().text}});
    return std::nullopt;
  }
  // The outer result tells whether the file could be read, the inner one whether it names media. A
  // sequence without audio is normal and is not worth a warning.
  if (!*read) {
    log::debug(kShowPathsTarget, "fseq names no media (a sequence without audio)", {{"fseq", fseq_text}});
    return std::nullopt;
  }
  const std::string& media_name = **read;
  std::vector<fs::path> extra;
  // The fseq's own folder is tried after the show folder's tails but before the media folders.
  if (fseq.has_parent_path()) extra.push_back(fseq.parent_path());
  std::optional<fs::path> found = relocate_show_files(search, media_name, extra);
  // The header may name any file: only media files are taken.
  if (found && !media::is_media_file(*found)) found.reset();
  if (!found)
    log::event(once_level(key_of({"media", fseq_text, media_name})), kShowPathsTarget,
               "unable to find the media file for the fseq; skipping", {{"fseq", fseq_text}, {"media", media_name}});
  return found;
}

std::optional<fs::path> resolve_fseq_entry(ShowPathSearch& search, std::string_view fseq_text,
                                           std::optional<std::string_view> audio_override) {
  // A non-empty override decides alone: when its file is missing, the media named inside the fseq
  // is not used instead. An empty override counts as none.
  if (audio_override && !audio_override->empty()) {
    std::optional<fs::path> found = relocate_show_files(search, *audio_override);
    if (found && !media::is_media_file(*found)) found.reset();
    if (!found)
      log::event(once_level(key_of({"override", fseq_text, *audio_override})), kShowPathsTarget,
                 "audio file override set for fseq, but the audio file was not found; skipping",
                 {{"fseq", fseq_text}, {"override_path", *audio_override}});
    return found;
  }
  std::optional<fs::path> fseq;
  const std::string base = base_file_name(fseq_text);
  // A file of this name directly in the show folder wins even when the stored path exists too, and
  // is not recorded as a relocation.
  if (search.show_folder && is_plain_name(base) && is_show_file(*search.show_folder / base))
    fseq = *search.show_folder / base;
  else
    fseq = relocate_show_files(search, fseq_text);
  if (!fseq) {
    log::event(once_level(key_of({"fseq", fseq_text})), kShowPathsTarget, "unable to find fseq file; skipping",
               {{"fseq", fseq_text}});
    return std::nullopt;
  }
  return find_fseq_media(search, *fseq);
}

void report_relocations(const ShowPathSearch& search, std::string_view scan) {
  std::optional<std::string> show;
  if (search.show_folder) show = media::path_text(*search.show_folder);
  RelocationMemory& memory = relocation_memory();
  bool same;
  {
    std::lock_guard lock(memory.mutex);
    // A first report creates an empty set here, so a first scan without relocations counts as
    // unchanged.
    auto& last = memory.last[RelocationKey{std::string(scan), show}];
    same = last == search.relocations;
    if (!same) last = search.relocations;
  }
  // Returns only after the memory is updated, so relocations that vanish and come back are news
  // again: scans with {a}, {a}, {} and {a} log info, debug, nothing and info.
  if (search.relocations.empty()) return;
  const log::Level level = same ? log::Level::debug : log::Level::info;
  log::event(level, kShowPathsTarget,
             same ? "the same show files as last scan were found under the show folder instead of their stored paths"
                  : "some show files were found under the show folder instead of their stored paths",
             {{"count", search.relocations.size()}, {"scan", scan}, {"show_dir", show}});
}

}  // namespace lw::multisync
