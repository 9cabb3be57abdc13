#pragma once
// A media list indexed by file name: how a player's file name becomes the
// media-folder or listed entry of that name.
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "lw/media/media_file.hpp"

namespace lw::media {

// File name (exact bytes, letter case counts) to the entry of that name in
// one MediaList: where entries share a name, the later one of the list. It
// indexes the list instead of copying its entries (4 bytes per file, where
// a copy of a file's record is some 300), and shares the list with whoever
// else holds it. Pure: no lock, no I/O; immutable once built.
class MediaFileMap {
 public:
  MediaFileMap() = default;
  // `files` null: an empty map.
  explicit MediaFileMap(MediaList files);

  // The entry of that name, valid while this map (or a copy) lives.
  const MediaFile* find(std::string_view name) const;
  bool empty() const { return by_name_.empty(); }
  std::size_t size() const { return by_name_.size(); }
  // Calls `f` with every entry the map names, in name byte order.
  template <class F>
  void for_each(F&& f) const {
    for (const std::uint32_t at : by_name_) f((*files_)[at]);
  }

 private:
  MediaList files_;
  std::vector<std::uint32_t> by_name_;  // positions in files_, one per name, in name order
};

}  // namespace lw::media
