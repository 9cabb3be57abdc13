#pragma once
// One listing of a media folder: absent, unreadable, or the media files it
// holds directly. Private to the index; the directory reader is a parameter
// so tests can make a listing fail part-way, as a failing disk or a network
// share does.
#include <dirent.h>

#include <algorithm>
#include <filesystem>
#include <set>
#include <string>
#include <system_error>
#include <variant>
#include <vector>

#include "lw/media/media_file.hpp"

namespace lw::media::detail {

struct ListedFile {
  std::filesystem::path path;
  FileStat stat;
};

struct Absent {};
struct Unreadable {
  std::error_code error;
};
// Path texts, gathered and then looked up: a sorted vector, which costs one
// allocation per text where a tree costs two and a walk of long shared
// prefixes at every insertion.
class PathTexts {
 public:
  void insert(std::string text) { texts_.push_back(std::move(text)); }
  // Call once all are in, before the first look-up.
  void seal() { std::sort(texts_.begin(), texts_.end()); }
  bool contains(const std::string& text) const { return std::binary_search(texts_.begin(), texts_.end(), text); }

 private:
  std::vector<std::string> texts_;
};

struct Listed {
  std::vector<ListedFile> files;
  PathTexts seen;  // path texts of every entry that passed the name test
};
using FolderListing = std::variant<Absent, Unreadable, Listed>;

using ReadDir = dirent* (*)(DIR*);

// A listing that fails part-way is Unreadable as a whole: a partial list
// would make the files it missed look deleted.
FolderListing list_media_dir(const std::filesystem::path& folder, ReadDir read_dir = ::readdir);

}  // namespace lw::media::detail
