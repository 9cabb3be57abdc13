/*
 * Runs the search for installed show players against a registry held in memory and a temporary
 * APPDATA folder, so the result does not depend on the machine running the tests. Registry keys,
 * uninstall names and the EZPlayer folder each give a finding that is strong or weak for one
 * player. Findings for the same player are merged, then ranked, and a player is chosen for the
 * first run if the evidence is clear enough. The table checks ranking and choice, the log tests
 * check the line that reports them, and the last test checks merging by itself.
 */
#include "lw/app/detect.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <system_error>

#include "lw/log/capture.hpp"
#include "lw/test_support/temp_dir.hpp"

namespace detect_test {

using lw::app::DetectedPlayers;
using lw::app::Evidence;
using lw::config::PlayerKind;
using lw::platform::MemoryRegistry;
using lw::platform::RegistryRoot;

constexpr RegistryRoot kHkcu = RegistryRoot::current_user;
constexpr RegistryRoot kHklm = RegistryRoot::local_machine;
constexpr const char* kUninstall = "Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall";
// On 64-bit Windows, 32-bit programs register under WOW6432Node, so an installed player may appear
// in this list instead of the one above.
constexpr const char* kUninstall32 = "Software\\WOW6432Node\\Microsoft\\Windows\\CurrentVersion\\Uninstall";

// Detection goes by the DisplayName value; the id just keeps the entries under one base apart.
void uninstall_entry(MemoryRegistry& registry, RegistryRoot root, const std::string& base, const std::string& id,
                     const std::string& display_name) {
  registry.set_text(root, base + "\\" + id, "DisplayName", display_name);
}

// How the machine of a row is set up: the registry, and an APPDATA folder
// that may hold "EZPlayer" as a folder or as a file.
enum class EzFolder { none, directory, file };

// One machine and what must be found on it. An empty choice means that the evidence does not
// settle on a player, even if ranked has entries.
struct DetectCase {
  const char* name;
  std::function<void(MemoryRegistry&)> setup;
  EzFolder ez_folder;
  std::vector<PlayerKind> ranked;
  std::optional<PlayerKind> choice;
};

class DetectTable : public testing::TestWithParam<DetectCase> {};

TEST_P(DetectTable, RanksAndChooses) {
  const DetectCase& row = GetParam();
  MemoryRegistry registry;
  // Rows without registry content pass nullptr, and calling an empty std::function would throw.
  if (row.setup) row.setup(registry);
  lw::test_support::TempDir appdata;
  if (row.ez_folder == EzFolder::directory) std::filesystem::create_directory(appdata.path() / "EZPlayer");
  if (row.ez_folder == EzFolder::file) std::ofstream(appdata.path() / "EZPlayer") << "not a folder";

  lw::log::ScopedCapture capture;
  const DetectedPlayers found = lw::app::detect_players(registry, appdata.path());
  EXPECT_EQ(found.ranked, row.ranked);
  EXPECT_EQ(found.choice, row.choice);
  ASSERT_EQ(capture.count("show players found on this computer"), 1u);
  // The summary is the sole record, so entries that cannot be read are skipped without a line of
  // their own.
  EXPECT_EQ(capture.records().size(), 1u);
}

// An xSchedule key is strong evidence, while an xLights key or an xSchedule uninstall name is
// weak. A strong EZPlayer finding removes a weak xSchedule one, but a strong Light-O-Rama finding
// leaves it in the ranking. A choice needs exactly one strong player besides Light-O-Rama, which
// is ranked last and is not chosen even when alone. Uninstall names are trimmed, compared without
// regard to letter case and matched from their start.
INSTANTIATE_TEST_SUITE_P(
    Machines, DetectTable,
    testing::Values(
        DetectCase{"XscheduleKeyOnly", [](MemoryRegistry& r) { r.add_key(kHkcu, "Software\\xSchedule"); },
                   EzFolder::none, {PlayerKind::Xschedule}, PlayerKind::Xschedule},
        DetectCase{"XlightsKeyOnlyIsWeak", [](MemoryRegistry& r) { r.add_key(kHkcu, "Software\\xLights"); },
                   EzFolder::none, {PlayerKind::Xschedule}, std::nullopt},
        DetectCase{"XscheduleKeyAndXlightsUninstallMerge",
                   [](MemoryRegistry& r) {
                     // Both findings stand for Xschedule, so they merge into one entry, and the
                     // strong key makes it strong.
                     r.add_key(kHkcu, "Software\\xSchedule");
                     uninstall_entry(r, kHklm, kUninstall, "xLights", "xLights 2024.05");
                   },
                   EzFolder::none, {PlayerKind::Xschedule}, PlayerKind::Xschedule},
        DetectCase{"StrongEzplayerDropsWeakXschedule",
                   [](MemoryRegistry& r) { uninstall_entry(r, kHkcu, kUninstall, "xs", "xSchedule"); },
                   EzFolder::directory, {PlayerKind::Ezplayer}, PlayerKind::Ezplayer},
        DetectCase{"StrongEzplayerAndStrongXschedule",
                   [](MemoryRegistry& r) { r.add_key(kHkcu, "Software\\xSchedule"); }, EzFolder::directory,
                   {PlayerKind::Ezplayer, PlayerKind::Xschedule}, std::nullopt},
        DetectCase{"StrongLorAlone", [](MemoryRegistry& r) { r.add_key(kHklm, "Software\\Light-O-Rama\\Shared"); },
                   EzFolder::none, {PlayerKind::Lor}, std::nullopt},
        DetectCase{"LorFromWow64Key",
                   [](MemoryRegistry& r) { r.add_key(kHklm, "Software\\WOW6432Node\\Light-O-Rama\\Shared"); },
                   EzFolder::none, {PlayerKind::Lor}, std::nullopt},
        DetectCase{"StrongLorKeepsWeakXschedule",
                   [](MemoryRegistry& r) {
                     // The Light-O-Rama key is strong and the xLights key weak. Both players stay
                     // in the ranking, but neither can be chosen.
                     r.add_key(kHkcu, "Software\\Light-O-Rama\\Shared");
                     r.add_key(kHkcu, "Software\\xLights");
                   },
                   EzFolder::none, {PlayerKind::Xschedule, PlayerKind::Lor}, std::nullopt},
        DetectCase{"StrongLorAndStrongXschedule",
                   [](MemoryRegistry& r) {
                     // Light-O-Rama is found by its 32-bit uninstall name here. Although both
                     // players are strong, Xschedule is still chosen.
                     uninstall_entry(r, kHkcu, kUninstall32, "lor", "Light-O-Rama S6");
                     r.add_key(kHkcu, "Software\\xSchedule");
                   },
                   EzFolder::none, {PlayerKind::Xschedule, PlayerKind::Lor}, PlayerKind::Xschedule},
        DetectCase{"PaddedEzPlayerNameMatches",
                   [](MemoryRegistry& r) { uninstall_entry(r, kHklm, kUninstall32, "ez", "  EZ Player 0.6  "); },
                   EzFolder::none, {PlayerKind::Ezplayer}, PlayerKind::Ezplayer},
        DetectCase{"EzplayerAfterOtherWordsDoesNotMatch",
                   [](MemoryRegistry& r) { uninstall_entry(r, kHklm, kUninstall, "ez", "Tools for EZPlayer"); },
                   EzFolder::none, {}, std::nullopt},
        DetectCase{"LightORamaSpelledWithSpaces",
                   [](MemoryRegistry& r) { uninstall_entry(r, kHkcu, kUninstall, "l", "LIGHT O RAMA Showtime"); },
                   EzFolder::none, {PlayerKind::Lor}, std::nullopt},
        DetectCase{"EzplayerAsAFileIsNoFinding", nullptr, EzFolder::file, {}, std::nullopt},
        DetectCase{"UnreadableEntriesAreSkipped",
                   [](MemoryRegistry& r) {
                     // The same error strikes at three points: listing a subkey, opening one and
                     // reading its name. The search has to go on to "ok", whose uninstall name is
                     // weak evidence and gives no choice. If "closed" were read after all,
                     // Ezplayer would turn up in the ranking.
                     const std::error_code denied = std::make_error_code(std::errc::permission_denied);
                     r.add_unreadable_subkey(kHkcu, kUninstall, denied);
                     uninstall_entry(r, kHkcu, kUninstall, "closed", "EZPlayer");
                     r.set_open_error(kHkcu, std::string(kUninstall) + "\\closed", denied);
                     r.set_value_error(kHkcu, std::string(kUninstall) + "\\odd", "DisplayName", denied);
                     uninstall_entry(r, kHkcu, kUninstall, "ok", "xSchedule");
                   },
                   EzFolder::none, {PlayerKind::Xschedule}, std::nullopt},
        DetectCase{"NothingFound", nullptr, EzFolder::none, {}, std::nullopt}),
    [](const testing::TestParamInfo<DetectCase>& info) { return info.param.name; });

TEST(DetectLog, NamesTheMergedEvidenceTheRankingAndTheChoice) {
  MemoryRegistry registry;
  registry.add_key(kHkcu, "Software\\xLights");
  registry.add_key(kHkcu, "Software\\Light-O-Rama\\Shared");
  uninstall_entry(registry, kHkcu, kUninstall, "x", "xLights");
  lw::log::ScopedCapture capture;
  // Without an APPDATA folder the search for EZPlayer's folder has nowhere to look, and the
  // registry findings stand alone.
  lw::app::detect_players(registry, std::nullopt);
  const auto records = capture.with_message("show players found on this computer");
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].level, lw::log::Level::info);
  EXPECT_EQ(records[0].target, "lumenweft_connector::detect");
  // The xLights key and the xLights uninstall name appear as one weak entry, which shows that the
  // line is written from the merged evidence.
  EXPECT_EQ(records[0].field("evidence"),
            "[Evidence { player: Xschedule, strong: false }, Evidence { player: Lor, strong: true }]");
  EXPECT_EQ(records[0].field("ranked"), "[Xschedule, Lor]");
  EXPECT_EQ(records[0].field("first_run"), "None");
}

// Finding nothing is logged too, with empty lists, so the log shows that the search ran.
TEST(DetectLog, EmptyMachineStillLogs) {
  MemoryRegistry registry;
  lw::log::ScopedCapture capture;
  lw::app::detect_players(registry, std::nullopt);
  const auto records = capture.with_message("show players found on this computer");
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].field("evidence"), "[]");
  EXPECT_EQ(records[0].field("ranked"), "[]");
  EXPECT_EQ(records[0].field("first_run"), "None");
}

// Xschedule is first weak, then strong: it keeps its first place and ends up strong. Ezplayer is
// left out because it stays weak while Xschedule is strong.
TEST(MergeEvidence, KeepsFirstOrderAndOrsStrength) {
  const std::vector<Evidence> findings{{PlayerKind::Xschedule, false},
                                       {PlayerKind::Lor, true},
                                       {PlayerKind::Xschedule, true},
                                       {PlayerKind::Ezplayer, false}};
  EXPECT_EQ(lw::app::merge_evidence(findings),
            (std::vector<Evidence>{{PlayerKind::Xschedule, true}, {PlayerKind::Lor, true}}));
}

}  // namespace detect_test
