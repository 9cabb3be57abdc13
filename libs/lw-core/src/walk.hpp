#pragma once
// The walk of lw/core/own_files.hpp, shared with the atomic writer.
#include <sys/stat.h>

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>

#include "lw/core/own_files.hpp"

namespace lw::core::detail {

// What stands where a file should be: the value of a refusal is the kind,
// plus the flags below.
enum PlaceKind : int {
  kDirectory = 1,
  kFifo,
  kCharacterDevice,
  kBlockDevice,
  kSocket,
  kSymbolicLink,
  kNothing,  // a link that leads nowhere
  kOtherKind,
  kLinkInOpenFolder,  // a link in a folder that other users may change
  kOtherNames,        // a file with other hard links, in such a folder
};
constexpr int kKindMask = 0x0f;
constexpr int kThroughLink = 0x10;  // a symbolic link leads to it
constexpr int kAtTemp = 0x20;       // in the temp file's place
constexpr int kFolderPlace = 0x40;  // where a folder should be
constexpr int kOnTheWay = 0x80;     // on the way to the file, not at it

std::error_code refusal(int value);
int kind_of(mode_t mode);
std::error_code last_error();

// Whether a link at the walk's last name is followed by the rule, or is
// itself what the caller means (a removal).
enum class AtLastName { follow, keep };

struct WalkOptions {
  AtLastName at_last = AtLastName::follow;
  bool folder = false;  // the caller looks for a folder (for the refusals' words)
};

// Where a walk ended: the folder that holds the last name, open, and what
// is at that name now.
struct Walked {
  UniqueFd folder;
  std::string name;
  std::optional<struct stat> found;  // not followed; nullopt: nothing there
  bool folder_open = false;          // others may write `folder`
  bool through_link = false;         // a followed link led here
};

// Walks `path` by the rule. Refusals as the header says; a missing folder on
// the way is the system's error (through a link: kNothing). The last name
// may be missing (found empty) unless a link led to it.
std::expected<Walked, std::error_code> walk_to(const std::filesystem::path& path, WalkOptions options = {});

}  // namespace lw::core::detail
