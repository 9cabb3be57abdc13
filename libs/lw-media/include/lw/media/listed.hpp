#pragma once
// The media files the show itself names (xSchedule and EZPlayer), with the
// hashes the index gave them: the result of the last listed-media pass.
#include <memory>
#include <string_view>
#include <vector>

#include "lw/core/named_mutex.hpp"
#include "lw/media/index.hpp"
#include "lw/media/media_file.hpp"

namespace lw::media {

// Shared by the pass (the only writer), the catalogue refresh and the media
// lookup; behind the "listed media lock".
using ListedMedia = std::shared_ptr<core::Guarded<std::vector<MediaFile>>>;
inline ListedMedia new_listed_media() {
  return std::make_shared<core::Guarded<std::vector<MediaFile>>>("listed media lock");
}

// Every media-folder file whose name no listed file has, in order, then the
// listed files keeping the first of each name: a listed file replaces a
// media-folder file of the same name. Names compare as bytes.
std::vector<MediaFile> filter_listed_media(const std::vector<MediaFile>& folder_files,
                                           const std::vector<MediaFile>& listed_files);

// A media-folder file a listed file replaced, and its place in the folder
// list.
struct ReplacedFile {
  std::size_t at = 0;
  MediaFile file;
};
// The same list, made by moving the folder files (a large library's list is
// not copied); the folder files it leaves out go to `replaced`, in order.
std::vector<MediaFile> merge_listed_media(std::vector<MediaFile> folder_files, const std::vector<MediaFile>& listed_files,
                                          std::vector<ReplacedFile>& replaced);
// The folder list `merged` was made from: its first `folder_kept` files with
// the replaced ones put back in their places.
std::vector<MediaFile> unmerge_listed_media(const std::vector<MediaFile>& merged, std::size_t folder_kept,
                                            const std::vector<ReplacedFile>& replaced);

// The listed file with `media_id`, looked at again so that a file changed
// since the last pass is not served under its old id. Blocking.
std::optional<MediaFile> find_listed_media(MediaIndex& index, const ListedMedia& listed, std::string_view media_id);

// Stores `files` and tells whether they differ from what was stored
// (length, or at some position hash, full hash, name, size or path).
bool replace_listed_media(const ListedMedia& listed, std::vector<MediaFile> files);

}  // namespace lw::media
