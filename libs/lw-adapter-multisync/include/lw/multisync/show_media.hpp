#pragma once
// File names as the MultiSync players report them, and the show media list:
// the media files the show itself names, published for the listed-media pass.
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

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

// Same length and, pair by pair, the same name bytes and the same path
// (component by component, "/" and "\" alike). Order matters.
bool same_show_media(const ShowMediaList& a, const ShowMediaList& b);

}  // namespace lw::multisync
