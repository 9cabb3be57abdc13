#pragma once
// File names as the MultiSync players report them, and the show media list:
// the media files the show itself names, published for the listed-media pass.
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "lw/core/watch.hpp"

namespace lw::multisync {

// Reduces a reported name to its last component: trailing "/" and "\" are
// removed, the part after the last separator kept, Unicode White_Space
// trimmed. "C:\Show\Jingle.mp3 " gives "Jingle.mp3"; "songs\ " gives "".
std::string base_file_name(std::string_view text);

struct ShowMediaFile {
  std::string name;  // last component of path, UTF-8
  std::filesystem::path path;
};
using ShowMediaList = std::vector<ShowMediaFile>;

// Appends {name, path} unless the list already has an entry of that name
// (bytes compared: letter case and Unicode form count). True when appended.
bool add_show_media(ShowMediaList& list, std::string name, std::filesystem::path path);

// Same length and, pair by pair, the same name bytes and the same path
// (component by component, "/" and "\" alike). Order matters.
bool same_show_media(const ShowMediaList& a, const ShowMediaList& b);

// The show media watch: its sender belongs to the show-catalogue control
// task, its receivers to the listed-media pass.
using ShowMediaSender = core::WatchSender<ShowMediaList>;
using ShowMediaReceiver = core::WatchReceiver<ShowMediaList>;

// Replaces the watched list when `list` differs from it (same_show_media) and
// wakes the receivers; an equal list changes nothing and wakes nobody.
// Returns whether the value was replaced.
bool publish_show_media(ShowMediaSender& sender, ShowMediaList list);

}  // namespace lw::multisync
