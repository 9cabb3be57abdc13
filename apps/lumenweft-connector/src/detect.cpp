/*
 * Finds the show players installed on a Windows computer and ranks them. Registry keys, uninstall
 * entries and a folder under the application data each yield a finding, a player with a strong or
 * weak mark; the findings are merged to one per player, then sorted in rank_players. That also
 * sets a choice when the evidence leaves a single clear candidate, which a first run writes into
 * its configuration. The registry and the folder are parameters, and the overload without
 * arguments supplies the system's own.
 */
#include "lw/app/detect.hpp"

#include <algorithm>
#include <array>
#include <cstdlib>
#include <string_view>
#include <system_error>

#include "lw/core/text.hpp"
#include "lw/core/unicode.hpp"
#include "lw/log/log.hpp"

namespace lw::app {
namespace {

constexpr std::string_view kDetectTarget = "lumenweft_connector::detect";

using platform::RegistryRoot;

// A key that exists but cannot be opened counts as absent, since the error is dropped.
bool key_opens(const platform::Registry& registry, RegistryRoot root, std::string_view path) {
  return registry.open(root, path).has_value();
}

// The finding an uninstall entry's display name gives, if any.
std::optional<Evidence> classify_display_name(std::string_view display_name) {
  // The name is trimmed and lowered first, so the prefixes below must be in lower case. Matching a
  // prefix lets a version follow: "EZPlayer 5" is still found.
  const std::string name = core::ascii_lower(core::trim_white_space(display_name));
  const auto starts = [&name](std::string_view prefix) { return name.starts_with(prefix); };
  if (starts("ezplayer") || starts("ez player")) return Evidence{PlayerKind::Ezplayer, true};
  if (starts("light-o-rama") || starts("light o rama")) return Evidence{PlayerKind::Lor, true};
  // An uninstall entry gives Xschedule only a weak finding, even under its own name; the strong
  // one comes from its registry key in collect_player_evidence.
  if (starts("xlights") || starts("xschedule")) return Evidence{PlayerKind::Xschedule, false};
  return std::nullopt;
}

void collect_uninstall_entries(const platform::Registry& registry, std::vector<Evidence>& findings) {
  constexpr std::array<RegistryRoot, 2> kRoots{RegistryRoot::current_user, RegistryRoot::local_machine};
  constexpr std::array<std::string_view, 2> kKeys{
      "Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall",
      "Software\\WOW6432Node\\Microsoft\\Windows\\CurrentVersion\\Uninstall"};
  for (RegistryRoot root : kRoots) {
    for (std::string_view path : kKeys) {
      auto key = registry.open(root, path);
      if (!key) continue;
      for (const auto& name : (*key)->subkeys()) {
        if (!name) continue;
        auto entry = (*key)->open(*name);
        if (!entry) continue;
        platform::TextRead display = (*entry)->read_text("DisplayName");
        // Covers both a read that failed and one that gave no value; the double dereference below
        // relies on both tests.
        if (!display || !*display) continue;
        if (auto finding = classify_display_name(**display)) findings.push_back(*finding);
      }
    }
  }
}

// Each player once, in order of first finding, strengths ORed.
std::vector<Evidence> merge_findings(std::span<const Evidence> findings) {
  std::vector<Evidence> merged;
  for (const Evidence& finding : findings) {
    auto same = std::ranges::find(merged, finding.player, &Evidence::player);
    if (same == merged.end()) {
      merged.push_back(finding);
    } else {
      same->strong = same->strong || finding.strong;
    }
  }
  return merged;
}

// Lower goes first, but this only breaks ties: rank_players compares it after the Lor test and the
// strength.
int rank_of(PlayerKind player) {
  switch (player) {
    case PlayerKind::Fpp: return -1;
    case PlayerKind::Ezplayer: return 0;
    case PlayerKind::Xschedule: return 1;
    case PlayerKind::Lor: return 2;
  }
  return 3;
}

template <class T, class F>
std::string debug_list(std::span<const T> items, F&& text) {
  std::string out = "[";
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i != 0) out += ", ";
    out += text(items[i]);
  }
  out += "]";
  return out;
}

}  // namespace

std::string debug_text(PlayerKind player) {
  switch (player) {
    case PlayerKind::Fpp: return "Fpp";
    case PlayerKind::Xschedule: return "Xschedule";
    case PlayerKind::Ezplayer: return "Ezplayer";
    case PlayerKind::Lor: return "Lor";
  }
  return "Unknown";
}

std::string debug_text(const Evidence& evidence) {
  return "Evidence { player: " + debug_text(evidence.player) + ", strong: " + (evidence.strong ? "true" : "false") +
         " }";
}

// Once a player other than Lor has strong evidence, the weak entries go: strong Ezplayer with weak
// Xschedule leaves Ezplayer alone. Strong Lor does not have that effect, so weak Xschedule stays
// beside it. Merging first matters, because a player found both weakly and strongly must count as
// one strong entry.
std::vector<Evidence> merge_evidence(std::span<const Evidence> findings) {
  std::vector<Evidence> merged = merge_findings(findings);
  const bool strong_player = std::ranges::any_of(
      merged, [](const Evidence& e) { return e.strong && e.player != PlayerKind::Lor; });
  if (strong_player) std::erase_if(merged, [](const Evidence& e) { return !e.strong; });
  return merged;
}

std::vector<Evidence> collect_player_evidence(const platform::Registry& registry,
                                              const std::optional<std::filesystem::path>& appdata) {
  std::vector<Evidence> findings;
  // The xLights key is looked at only when the xSchedule key does not open, and then gives the
  // same player a weak mark.
  if (key_opens(registry, RegistryRoot::current_user, "Software\\xSchedule")) {
    findings.push_back({PlayerKind::Xschedule, true});
  } else if (key_opens(registry, RegistryRoot::current_user, "Software\\xLights")) {
    findings.push_back({PlayerKind::Xschedule, false});
  }
  if (key_opens(registry, RegistryRoot::current_user, "Software\\Light-O-Rama\\Shared") ||
      key_opens(registry, RegistryRoot::local_machine, "Software\\Light-O-Rama\\Shared") ||
      key_opens(registry, RegistryRoot::local_machine, "Software\\WOW6432Node\\Light-O-Rama\\Shared")) {
    findings.push_back({PlayerKind::Lor, true});
  }
  collect_uninstall_entries(registry, findings);
  if (appdata) {
    // With an error code passed in, a folder that is missing or cannot be examined reads as false
    // instead of throwing.
    std::error_code ec;
    if (std::filesystem::is_directory(*appdata / "EZPlayer", ec)) findings.push_back({PlayerKind::Ezplayer, true});
  }
  return findings;
}

// Sorts Lor behind the others whatever its strength, then strong before weak, then by rank_of. The
// choice is stricter than the ranking: Lor is left out, and exactly one strong candidate must
// remain. Strong Lor with weak Xschedule ranks Xschedule, Lor and chooses nothing; strong Ezplayer
// with strong Lor chooses Ezplayer; strong Ezplayer with strong Xschedule chooses nothing.
DetectedPlayers rank_players(std::span<const Evidence> merged) {
  std::vector<Evidence> sorted = merge_evidence(merged);
  std::ranges::stable_sort(sorted, [](const Evidence& a, const Evidence& b) {
    const bool a_lor = a.player == PlayerKind::Lor;
    const bool b_lor = b.player == PlayerKind::Lor;
    if (a_lor != b_lor) return !a_lor;
    if (a.strong != b.strong) return a.strong;
    return rank_of(a.player) < rank_of(b.player);
  });
  DetectedPlayers result;
  for (const Evidence& e : sorted) result.ranked.push_back(e.player);

  std::vector<Evidence> candidates = merge_evidence(merged);
  std::erase_if(candidates, [](const Evidence& e) { return e.player == PlayerKind::Lor; });
  if (candidates.size() == 1 && candidates.front().strong) result.choice = candidates.front().player;
  return result;
}

DetectedPlayers detect_players(const platform::Registry& registry,
                               const std::optional<std::filesystem::path>& appdata) {
  const std::vector<Evidence> findings = collect_player_evidence(registry, appdata);
  // The plain merge (each player once) is what the log shows; ranking then
  // applies the weak-entry filter.
  const std::vector<Evidence> merged = merge_findings(findings);
  DetectedPlayers result = rank_players(merged);
  const std::string evidence_text =
      debug_list<Evidence>(merged, [](const Evidence& e) { return debug_text(e); });
  const std::string ranked_text =
      debug_list<PlayerKind>(result.ranked, [](PlayerKind p) { return debug_text(p); });
  const std::string choice_text = result.choice ? "Some(" + debug_text(*result.choice) + ")" : "None";
  log::info(kDetectTarget, "show players found on this computer",
            {{"evidence", evidence_text}, {"ranked", ranked_text}, {"first_run", choice_text}});
  return result;
}

// An empty variable is treated as unset; an empty path would make the EZPlayer check relative to
// the working directory.
std::optional<std::filesystem::path> appdata_folder() {
  const char* value = std::getenv("APPDATA");
  if (value == nullptr || *value == '\0') return std::nullopt;
  return std::filesystem::path(value);
}

DetectedPlayers detect_players() { return detect_players(platform::system_registry(), appdata_folder()); }

}  // namespace lw::app
