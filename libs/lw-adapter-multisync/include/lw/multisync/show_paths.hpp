#pragma once
// Finding the file that a show stores a name for (an FSEQ header's media
// name, a playlist item's file, a sequence named in a sync packet) on this
// computer's disk. The stored names often come from another computer or
// drive, differ in letter case or Unicode form, or are bare names.
//
// The search tries, in order: the stored text itself when it is an absolute
// path here; the show folder joined with ever shorter trailing parts of the
// stored path; the file name in given folders and the media folders; finally
// the show folder's whole tree by file name, ignoring letter case and Unicode
// form, choosing the candidate whose folders best match the stored path and
// refusing to guess between equal ones. A relative stored text is never
// resolved against the working directory.
//
// Everything here is blocking file-system work (run it in the blocking pool
// or on a task that may block). A ShowPathSearch is used by one thread; the
// process-wide state (show-folder index cache, warn-once set, relocation
// memory) is thread-safe, each behind its own mutex, never held while a
// folder is walked or a file read.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "lw/core/time.hpp"

namespace lw::multisync {

// How a show folder is indexed. Defaults: 200000 entries, 15 s per walk,
// indexes reused while at most 600 s old, 4 folders remembered.
struct ShowIndexSettings {
  core::TimeSource* time = &core::real_time();
  std::size_t max_entries = 200000;
  std::chrono::milliseconds max_walk = std::chrono::seconds(15);
};

// show_name_key of a file name -> the paths of the show folder's entries with
// that key, in walk order (sorted names, depth first).
using ShowFolderIndex = std::unordered_map<std::string, std::vector<std::filesystem::path>>;

struct ShowPathSearch {
  // Normalised ("." components, doubled and trailing separators removed);
  // nullopt when there is none or it was empty.
  std::optional<std::filesystem::path> show_folder;
  std::vector<std::filesystem::path> media_folders;
  ShowIndexSettings index_settings;
  // Answers within this search, "not found" included.
  std::unordered_map<std::string, std::optional<std::filesystem::path>> results;
  // Stored names answered with a path whose text differs from them.
  std::set<std::string> relocations;
};

ShowPathSearch new_show_path_search(std::optional<std::filesystem::path> show_folder,
                                    ShowIndexSettings settings = {});
void set_search_media_folders(ShowPathSearch& search, std::vector<std::filesystem::path> media_folders);

// The file the stored text means, or nullopt. A file here is a regular file
// after following links (never a folder, FIFO or device). Answers, "not
// found" included, are kept for the life of the search. Logs a relocation at
// debug level and an ambiguity (tie) at warn level once per process. The
// answer may be any kind of file: callers that want media check the name.
std::optional<std::filesystem::path> relocate_show_files(ShowPathSearch& search, std::string_view stored,
                                                         std::span<const std::filesystem::path> extra_folders = {});

// Walks the show folder (not following folder links; skipping "backup" in any
// ASCII case directly in it, and folders whose name begins with "."). Stops
// at the limits with a warning and returns what it indexed so far.
ShowFolderIndex index_show_folder(const std::filesystem::path& show_folder, const ShowIndexSettings& settings = {});

// Every ".fseq" file (ASCII case ignored) of the show folder's cached index,
// sorted by path.
std::vector<std::filesystem::path> show_folder_fseq_files(const std::filesystem::path& show_folder,
                                                          const ShowIndexSettings& settings = {});

// The media file the FSEQ file names, found on disk (also in the FSEQ file's
// own folder). Only a media file by extension is answered. Logs its reason
// when there is none (warn once per file and failure, then debug).
std::optional<std::filesystem::path> find_fseq_media(ShowPathSearch& search, const std::filesystem::path& fseq);

// The media of one playlist sequence item: the audio override when it is set
// (the FSEQ file is then not read), else the media its FSEQ file names.
std::optional<std::filesystem::path> resolve_fseq_entry(ShowPathSearch& search, std::string_view fseq_text,
                                                        std::optional<std::string_view> audio_override);

// Logs, once per scan, that stored names were found elsewhere: info when the
// set differs from the last report of this scan label and show folder, else
// debug. `scan` is "catalog" or "playlists".
void report_relocations(const ShowPathSearch& search, std::string_view scan);

// True the first time `key` is seen in this process.
bool warn_once(std::string_view key);

// NFC, then full Unicode lower case: names that differ only in letter case or
// Unicode form get the same key.
std::string show_name_key(std::string_view text);

// The segments unchanged, in NFC and in NFD, leaving out forms equal to an
// earlier one.
std::vector<std::vector<std::string>> name_variants(std::span<const std::string_view> segments);

// Whether the path's last component has the extension "fseq" (ASCII case
// ignored; a leading dot does not start an extension).
bool has_fseq_extension(const std::filesystem::path& path);
// The same test of a bare name.
bool has_fseq_name(std::string_view name);

// Regular file after following links.
bool is_show_file(const std::filesystem::path& path);

struct FolderEntry {
  std::filesystem::path path;
  bool is_folder = false;  // a folder itself, not a link to one
};
// One folder's entries (without recursion), sorted by name as bytes, each
// typed by the folder's own record of it (no look at the entry itself,
// except where the file system does not record types: an entry that is gone
// by then is left out). nullopt when it cannot be listed.
std::optional<std::vector<FolderEntry>> list_folder_sorted(const std::filesystem::path& folder);

// The same listing as names only, gathered in one text: for a walk of a
// folder that may hold tens of thousands of media files and makes a path
// only for the few entries it uses (a std::filesystem::path of each entry
// costs some 300 bytes, 15 MB for 50000 files).
class FolderNames {
 public:
  struct Entry {
    std::uint32_t at = 0;
    std::uint32_t size = 0;
    bool is_folder = false;  // a folder itself, not a link to one
  };
  void add(std::string_view name, bool is_folder);
  void sort();
  const std::vector<Entry>& entries() const { return entries_; }
  std::string_view name(const Entry& e) const { return std::string_view(text_).substr(e.at, e.size); }

 private:
  std::string text_;
  std::vector<Entry> entries_;
};
std::optional<FolderNames> list_folder_names_sorted(const std::filesystem::path& folder);

}  // namespace lw::multisync
