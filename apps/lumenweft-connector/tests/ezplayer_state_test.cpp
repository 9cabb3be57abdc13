/*
 * Exercises the shared EZPlayer state: folder paths are compared under one normalized form,
 * setters write the state to a watch, and the state is then turned into the status JSON. The
 * update tests hold both ends of a watch and call `mark_seen()` between steps, so each
 * `has_changed()` speaks for the calls since the last mark. The last test feeds the same kind of
 * state from reported shows and checks what reaches the log and the media catalog's own watch.
 */
#include "lw/app/ezplayer_state.hpp"

#include <gtest/gtest.h>

#include "lw/log/capture.hpp"
#include "lw/test_support/temp_dir.hpp"
#include "lw/wire/write.hpp"

namespace ezplayer_state_test {

using lw::app::EzplayerState;
using lw::app::PathCase;
using namespace std::chrono_literals;

// ---- show state

TEST(NormalizePath, Keys) {
  // Three steps show here: slashes become backslashes, letters are lowered, and the trailing
  // separator goes.
  EXPECT_EQ(lw::app::normalize_path_separators(PathCase::insensitive, "C:/Shows/Xmas/"), "c:\\shows\\xmas");
  // The sensitive form keeps the case, and both trailing backslashes are dropped, not just one.
  EXPECT_EQ(lw::app::normalize_path_separators(PathCase::sensitive, "C:\\Shows\\\\"), "C:\\Shows");
  // A path made of separators alone shrinks to the empty string.
  EXPECT_EQ(lw::app::normalize_path_separators(PathCase::sensitive, "\\/\\"), "");
  // Lowering reaches beyond ASCII: É becomes é, so a plain byte-wise `tolower` would fail this
  // line.
  EXPECT_EQ(lw::app::normalize_path_separators(PathCase::insensitive, "C:/ÉTÉ"), "c:\\été");
  EXPECT_TRUE(lw::app::same_folder("C:\\Shows\\Xmas", "c:/shows/xmas/"));
}

// The two names differ as text, so equality has to come from resolving the link on disk. A folder
// that does not exist compares as different and raises no error.
TEST(SameFolder, ResolvesLinks) {
  lw::test_support::TempDir dir;
  std::filesystem::create_directory(dir.path() / "real");
  std::filesystem::create_directory_symlink(dir.path() / "real", dir.path() / "link");
  EXPECT_TRUE(lw::app::same_folder(dir.path() / "real", dir.path() / "link"));
  EXPECT_FALSE(lw::app::same_folder(dir.path() / "real", dir.path() / "missing"));
}

TEST(EzplayerStateUpdates, WakeReadersOnlyOnChange) {
  auto [publisher, reader] = lw::core::Watch<EzplayerState>::make({});
  // A fresh state already holds port 0, so writing 0 again must not wake the reader.
  lw::app::publish_ezplayer_port(publisher, 0);
  EXPECT_FALSE(reader.has_changed());
  lw::app::publish_ezplayer_port(publisher, 8080);
  EXPECT_TRUE(reader.has_changed());
  reader.mark_seen();
  lw::app::mark_ezplayer_reachable(publisher);
  EXPECT_TRUE(reader.has_changed());
  reader.mark_seen();
  lw::app::mark_ezplayer_reachable(publisher);
  EXPECT_FALSE(reader.has_changed());
  // The return value tells the caller whether the show is new; the later call with the same folder
  // in another spelling returns false.
  EXPECT_TRUE(lw::app::set_ezplayer_open_show(publisher, std::filesystem::path("C:\\Shows\\A")));
  reader.mark_seen();
  EXPECT_FALSE(lw::app::set_ezplayer_open_show(publisher, std::filesystem::path("c:/shows/a/")));
  EXPECT_FALSE(reader.has_changed()) << "the same folder written differently is no change";
  // This call drops `open_show` and `reached` but keeps `last_open_show`, so the show folder stays
  // known after EZPlayer goes away. Repeating it finds nothing left to drop and stays silent.
  lw::app::update_ezplayer_state(publisher);
  EXPECT_TRUE(reader.has_changed());
  reader.mark_seen();
  const EzplayerState after = reader.get();
  EXPECT_FALSE(after.open_show);
  EXPECT_FALSE(after.reached);
  EXPECT_EQ(after.last_open_show, std::filesystem::path("C:\\Shows\\A"));
  lw::app::update_ezplayer_state(publisher);
  EXPECT_FALSE(reader.has_changed());
  // The override was already empty here, yet the reader wakes: unlike the setters above, this one
  // does not compare first.
  lw::app::publish_ezplayer_show_folder(publisher, std::nullopt);
  EXPECT_TRUE(reader.has_changed()) << "the override always publishes";
}

struct ShowStatusCase {
  const char* name;
  EzplayerState state;
  std::string json;
};

class ShowStatusTable : public testing::TestWithParam<ShowStatusCase> {};

// The JSON is compared as text, so key order and the explicit nulls count as much as the values.
TEST_P(ShowStatusTable, Builds) {
  EXPECT_EQ(lw::wire::to_json(lw::app::player_show_status(GetParam().state)), GetParam().json);
}

// The rows fix how fields are derived. `show_dir` is the override if set, else `last_open_show`,
// else null; an open show alone does not fill it. Without `reached` the state is "unreachable"
// whatever else is known. `mismatch` needs an override that is a different folder from the open
// show, so "c:/a" against "C:\A" is none.
INSTANTIATE_TEST_SUITE_P(
    States, ShowStatusTable,
    testing::Values(
        ShowStatusCase{"Initial", {},
                       R"({"mismatch":false,"open_folder":null,"show_dir":null,"show_dir_override":null,"state":"unreachable","web_port":0})"},
        ShowStatusCase{"UnreachableEvenWithOpenShow", {.open_show = "C:\\A", .ezplayer_port = 3000},
                       R"({"mismatch":false,"open_folder":"C:\\A","show_dir":null,"show_dir_override":null,"state":"unreachable","web_port":3000})"},
        ShowStatusCase{"NoShow", {.last_open_show = "C:\\A", .reached = true},
                       R"({"mismatch":false,"open_folder":null,"show_dir":"C:\\A","show_dir_override":null,"state":"no_show","web_port":0})"},
        ShowStatusCase{"Mismatch",
                       {.open_show = "C:\\A", .last_open_show = "C:\\A", .override_folder = "D:\\B", .reached = true},
                       R"({"mismatch":true,"open_folder":"C:\\A","show_dir":"D:\\B","show_dir_override":"D:\\B","state":"open","web_port":0})"},
        ShowStatusCase{"SameFolderOtherCase",
                       {.open_show = "C:\\A", .override_folder = "c:/a", .reached = true},
                       R"({"mismatch":false,"open_folder":"C:\\A","show_dir":"c:/a","show_dir_override":"c:/a","state":"open","web_port":0})"}),
    [](const auto& info) { return info.param.name; });


// A number is not turned into the text "3", and blank text counts as no folder, just like a null
// pointer.
TEST(ShowFolderValue, TakesTrimmedTextOnly) {
  const lw::wire::Value padded(" C:\\Show ");
  EXPECT_EQ(lw::app::show_folder_from_value(&padded), std::filesystem::path("C:\\Show"));
  const lw::wire::Value blank("  ");
  EXPECT_EQ(lw::app::show_folder_from_value(&blank), std::nullopt);
  const lw::wire::Value number(lw::wire::Number::from_u64(3));
  EXPECT_EQ(lw::app::show_folder_from_value(&number), std::nullopt);
  EXPECT_EQ(lw::app::show_folder_from_value(nullptr), std::nullopt);
}

TEST(ReportOpenShow, NewShowsAreLoggedAndFedToTheCatalogOnce) {
  auto [publisher, reader] = lw::core::Watch<EzplayerState>::make({});
  auto [folder_sender, folder_reader] = lw::core::Watch<lw::multisync::EzplayerState>::make({});
  lw::app::publish_ezplayer_show_folder(publisher, std::filesystem::path("D:\\Other"));
  // Capturing starts after the override is published, so the counts below cover the reports alone.
  lw::log::ScopedCapture capture;
  lw::app::report_ezplayer_no_show(publisher, &folder_sender, std::filesystem::path("C:\\A"));
  // Another spelling of the folder already reported: the catalog keeps the first spelling, C:\A.
  lw::app::report_ezplayer_no_show(publisher, &folder_sender, std::filesystem::path("c:/a/"));
  EXPECT_EQ(folder_reader.get().show_folder, std::filesystem::path("C:\\A"));
  folder_reader.mark_seen();
  // Closing the show is logged but not passed to the catalog, which keeps C:\A. Reopening that
  // show is therefore neither a catalog change nor a second "has show" line.
  lw::app::report_ezplayer_no_show(publisher, &folder_sender, std::nullopt);
  lw::app::report_ezplayer_no_show(publisher, &folder_sender, std::filesystem::path("C:\\A"));
  EXPECT_FALSE(folder_reader.has_changed()) << "the same show again is not written again";
  EXPECT_EQ(capture.count("ezplayer: EZPlayer has show C:\\A open"), 1u);
  EXPECT_EQ(capture.count("ezplayer: EZPlayer has no show open. Open your show in EZPlayer"), 1u);
  const auto mismatch = capture.with_message(
      "ezplayer: [v2] show_dir is D:\\Other, but EZPlayer has C:\\A open; the media catalog uses D:\\Other. Clear "
      "show_dir to follow EZPlayer, or open that show in EZPlayer");
  ASSERT_EQ(mismatch.size(), 1u);
  EXPECT_EQ(mismatch[0].field("show_dir"), "D:\\Other");
  EXPECT_EQ(mismatch[0].field("ezplayer"), "C:\\A");
  EXPECT_EQ(reader.get().open_show, std::filesystem::path("C:\\A"));
}

}  // namespace ezplayer_state_test
