#pragma once
// One listing of a media folder: absent, unreadable, or the media files it
// holds directly. Private to the index; the directory reader is a parameter
// so tests can make a listing fail part-way, as a failing disk or a network
// share does.
#include <dirent.h>

#include <algorithm>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <set>
#include <string>
#include <string_view>
#include <system_error>
#include <variant>
#include <vector>

#include "lw/media/media_file.hpp"

namespace lw::media::detail {

// A name of a listing, by its place in the listing's name text.
struct ListedName {
  std::uint32_t at = 0;
  std::uint32_t size = 0;
  std::int64_t file = -1;  // its place in Listed::files, when it is listed as a file (in the set's own copy)
};

// Names gathered into one text and then looked up: no allocation per name,
// and one sorted array of places to search. (A listing of 50000 files is
// made on every rescan, and a rescan should cost little more than a stat
// walk.)
class NameSet {
 public:
  ListedName add(std::string_view name) {
    const ListedName at{std::uint32_t(text_.size()), std::uint32_t(name.size())};
    text_ += name;
    sorted_.push_back(at);
    return at;
  }
  // The name added last is the file at `file` of the listing.
  void last_is_file(std::size_t file) { sorted_.back().file = std::int64_t(file); }
  // Call once all are in, before the first look-up.
  void seal() {
    std::sort(sorted_.begin(), sorted_.end(), [this](ListedName a, ListedName b) { return (*this)[a] < (*this)[b]; });
  }
  bool contains(std::string_view name) const {
    return std::binary_search(sorted_.begin(), sorted_.end(), name, Less{this});
  }
  std::string_view operator[](ListedName name) const { return std::string_view(text_).substr(name.at, name.size); }
  // In name byte order, once sealed.
  const std::vector<ListedName>& sorted() const { return sorted_; }

 private:
  struct Less {
    const NameSet* set;
    bool operator()(ListedName a, std::string_view b) const { return (*set)[a] < b; }
    bool operator()(std::string_view a, ListedName b) const { return a < (*set)[b]; }
  };
  std::string text_;
  std::vector<ListedName> sorted_;
};

// What a listing keeps of a regular file's stat: FileStat without the text,
// which is made only for the files that are hashed.
struct ListedStat {
  std::uint64_t size = 0;
  core::WallTime modified;
};

struct ListedFile {
  ListedName name;  // in Listed::seen
  ListedStat stat;
};

struct Absent {};
struct Unreadable {
  std::error_code error;
};

struct Listed {
  std::vector<ListedFile> files;
  NameSet seen;  // names of every entry that passed the name test (UTF-8 by that test)
  // Media files whose stat the system cannot give in its own types
  // (EOVERFLOW): with a 32-bit time_t (Debian's armhf) a modification time
  // outside 1901-2038. They are not in `files`; the index says why.
  std::vector<ListedName> time_out_of_range;
};
using FolderListing = std::variant<Absent, Unreadable, Listed>;

using ReadDir = dirent* (*)(DIR*);

// The stat of `name` in the open folder `dir_fd`, as stat_media_file gives
// it for the joined path, without building that path or the time's text;
// else the look's errno (0: not a regular file).
std::expected<ListedStat, int> stat_listed_at(int dir_fd, const char* name);
// The FileStat stat_media_file gives for the same look.
FileStat file_stat_of(const ListedStat& stat);

// A listing that fails part-way is Unreadable as a whole: a partial list
// would make the files it missed look deleted.
FolderListing list_media_dir(const std::filesystem::path& folder, ReadDir read_dir = ::readdir);

}  // namespace lw::media::detail
