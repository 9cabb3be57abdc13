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
#include <string_view>
#include <system_error>
#include <variant>
#include <vector>

#include "lw/media/media_file.hpp"

namespace lw::media::detail {

struct ListedFile {
  std::string path;  // native text
  FileStat stat;
};

struct Absent {};
struct Unreadable {
  std::error_code error;
};
// Texts, gathered and then looked up: a sorted vector, which costs at most
// one allocation per text (none for a short name) where a tree costs two.
class TextSet {
 public:
  void insert(std::string text) { texts_.push_back(std::move(text)); }
  // Call once all are in, before the first look-up.
  void seal() { std::sort(texts_.begin(), texts_.end()); }
  bool contains(std::string_view text) const {
    return std::binary_search(texts_.begin(), texts_.end(), text, std::less<>());
  }

 private:
  std::vector<std::string> texts_;
};

struct Listed {
  std::vector<ListedFile> files;
  TextSet seen;  // names of every entry that passed the name test (UTF-8 by that test)
};
using FolderListing = std::variant<Absent, Unreadable, Listed>;

using ReadDir = dirent* (*)(DIR*);

// The stat of `name` in the open folder `dir_fd`, as stat_media_file gives
// it for the joined path, without building that path.
std::optional<FileStat> stat_media_file_at(int dir_fd, const char* name);

// A listing that fails part-way is Unreadable as a whole: a partial list
// would make the files it missed look deleted.
FolderListing list_media_dir(const std::filesystem::path& folder, ReadDir read_dir = ::readdir);

}  // namespace lw::media::detail
