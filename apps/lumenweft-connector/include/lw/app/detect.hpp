#pragma once
// Which show players are installed on this computer: registry keys and
// uninstall entries, and EZPlayer's data folder. Detection only reads.
// Log target "lumenweft_connector::detect".
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "lw/config/config.hpp"
#include "lw/platform/registry.hpp"

namespace lw::app {

using config::PlayerKind;

// One finding: `strong` when it alone shows the player is installed, false
// when it only hints at it.
struct Evidence {
  PlayerKind player;
  bool strong;

  friend bool operator==(const Evidence&, const Evidence&) = default;
};

struct DetectedPlayers {
  std::vector<PlayerKind> ranked;  // best first
  std::optional<PlayerKind> choice;  // absent when no single player stands out

  friend bool operator==(const DetectedPlayers&, const DetectedPlayers&) = default;
};

// "Fpp", "Xschedule", "Ezplayer", "Lor".
std::string debug_text(PlayerKind player);
// "Evidence { player: Xschedule, strong: true }".
std::string debug_text(const Evidence& evidence);

// Each player once, in order of first finding, its strength the OR of its
// findings; then, when a player other than LOR has strong evidence, every
// weak entry is dropped.
std::vector<Evidence> merge_evidence(std::span<const Evidence> findings);

// The findings in the order they are looked for. `appdata` is the folder
// named by APPDATA (absent when unset or empty). Never fails: what cannot be
// opened or read is no evidence.
std::vector<Evidence> collect_player_evidence(const platform::Registry& registry,
                                              const std::optional<std::filesystem::path>& appdata);

// Ranks merged findings: non-LOR first, then strong first, then FPP,
// EZPlayer, xSchedule, LOR. The choice is the only non-LOR player left, when
// its evidence is strong.
DetectedPlayers rank_players(std::span<const Evidence> merged);

// Collects, merges, ranks and logs "show players found on this computer".
DetectedPlayers detect_players(const platform::Registry& registry,
                               const std::optional<std::filesystem::path>& appdata);
// The same on this system's registry and the environment's APPDATA.
DetectedPlayers detect_players();

// The folder named by APPDATA; absent when unset or empty.
std::optional<std::filesystem::path> appdata_folder();

}  // namespace lw::app
