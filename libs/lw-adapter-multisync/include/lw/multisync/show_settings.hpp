#pragma once
// What the show-file side of the MultiSync adapter takes from the adapter's
// configuration: where the show lives and which player it serves.
#include <filesystem>
#include <optional>
#include <vector>

#include "lw/core/watch.hpp"

namespace lw::multisync {

// What EZPlayer's status follower publishes; only the open show folder is
// read here (nullopt while EZPlayer has reported none).
struct EzplayerState {
  std::optional<std::filesystem::path> show_folder;

  friend bool operator==(const EzplayerState&, const EzplayerState&) = default;
};
using EzplayerStateReceiver = core::WatchReceiver<EzplayerState>;

struct ShowSettings {
  // The configured show folder (show_dir, or xSchedule's own setting).
  std::optional<std::filesystem::path> show_folder;
  // EZPlayer's state, for EZPlayer only; consulted only when no show folder
  // is configured.
  std::optional<EzplayerStateReceiver> ezplayer;
  std::vector<std::filesystem::path> media_folders;
  // The player is xSchedule: its playlists are read.
  bool is_xschedule = false;
};

}  // namespace lw::multisync
