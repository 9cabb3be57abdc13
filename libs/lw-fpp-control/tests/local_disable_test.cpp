/*
 * Checks how the local switch that disables viewer control is loaded from its JSON file, saved and
 * announced in the log. load_local_disable gives a cell with a path and a value; the save and
 * record functions take that cell, and the tests compare it with the file's text or with a fresh
 * load. A missing or unreadable file means enabled, and a failed save leaves both cell and file as
 * they were. Tests that touch files use a temporary folder of their own.
 */
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "lw/fpp/disable.hpp"
#include "lw/log/capture.hpp"
#include "lw/test_support/temp_dir.hpp"

namespace lw::fpp {
namespace {

namespace fs = std::filesystem;

// A file that cannot be opened gives an empty string, the same as an empty file.
std::string disable_file_text(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

constexpr std::string_view kUnreadable = "local_disable.json is unreadable; viewer control stays enabled";
constexpr std::string_view kAnnounce =
    "viewer control is LOCALLY DISABLED (§13.5); reversible only at the display";

// One file content and what loading it must give: the value in the cell, whether the unreadable
// warning is logged, and the "preserved" field of the announcement.
struct DisableFileCase {
  const char* name;
  const char* text;
  LocalDisable value;
  bool unreadable;
  const char* preserved_field;  // nullptr: no announcement
};

class LocalDisableFileTest : public ::testing::TestWithParam<DisableFileCase> {};

TEST_P(LocalDisableFileTest, ReadsTheFileAsDescribed) {
  lw::test_support::TempDir dir;
  const fs::path path = dir.path() / "local_disable.json";
  // The stream is a temporary, so the text is flushed and the file closed at the end of this
  // statement, before the load reads it.
  std::ofstream(path) << GetParam().text;
  // Must exist before the load, since the load itself writes the records checked below.
  log::ScopedCapture capture;
  DisableCell cell = load_local_disable(path);
  EXPECT_EQ(cell.path, path);
  EXPECT_EQ(cell.value, GetParam().value);
  EXPECT_EQ(capture.count(kUnreadable), GetParam().unreadable ? 1u : 0u);
  auto announced = capture.with_message(kAnnounce);
  if (GetParam().preserved_field == nullptr) {
    EXPECT_TRUE(announced.empty());
  } else {
    ASSERT_EQ(announced.size(), 1u);
    EXPECT_EQ(announced[0].level, log::Level::warn);
    EXPECT_EQ(announced[0].target, "lw_fpp_control::disable");
    EXPECT_EQ(announced[0].field("preserved"), GetParam().preserved_field);
  }
  // This holds for unreadable content too, which stays on disk as it was.
  EXPECT_EQ(disable_file_text(path), GetParam().text) << "loading never rewrites the file";
}

// The array form is read by position, so [true,"d1"] equals an object with both keys. Unknown keys
// such as "x" are skipped, but a repeated key makes the file unreadable even when both values
// agree. An unreadable file always gives the default value, also where the text says disabled, and
// then nothing is announced.
INSTANTIATE_TEST_SUITE_P(
    Files, LocalDisableFileTest,
    ::testing::Values(
        DisableFileCase{"empty_object", "{}", {}, false, nullptr},
        DisableFileCase{"only_disabled", "{\"disabled\":true}", {true, std::nullopt}, false, "None"},
        DisableFileCase{"with_preserved", "{\"preserved_directive_id\":\"d7\",\"x\":[1],\"disabled\":true}",
                        {true, "d7"}, false, "Some(\"d7\")"},
        DisableFileCase{"null_id", "{\"disabled\":false,\"preserved_directive_id\":null}", {}, false, nullptr},
        DisableFileCase{"array_form", "[true,\"d1\"]", {true, "d1"}, false, "Some(\"d1\")"},
        DisableFileCase{"key_twice", "{\"disabled\":true,\"disabled\":true}", {}, true, nullptr},
        DisableFileCase{"wrong_kind", "{\"disabled\":\"yes\"}", {}, true, nullptr},
        DisableFileCase{"malformed", "{\"disabled\":", {}, true, nullptr},
        DisableFileCase{"empty_file", "", {}, true, nullptr}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(LocalDisable, MissingFileIsEnabledSilentlyAndCreatesNothing) {
  lw::test_support::TempDir dir;
  log::ScopedCapture capture;
  DisableCell cell = load_local_disable(dir.path() / "local_disable.json");
  EXPECT_EQ(cell.value, LocalDisable{});
  // Unlike an empty file, which counts as unreadable, a missing one logs nothing at all.
  EXPECT_TRUE(capture.records().empty());
  EXPECT_TRUE(fs::is_empty(dir.path()));
}

TEST(LocalDisable, SaveWritesCompactlyOnlyChangesAndKeepsTheOldValueOnFailure) {
  lw::test_support::TempDir dir;
  // The "deep" folder does not exist yet, so the first save that has something to write must
  // create it.
  const fs::path path = dir.path() / "deep" / "local_disable.json";
  DisableCell cell = load_local_disable(path);
  // False means the value was already the same and nothing was written; a failure comes back as an
  // error instead.
  EXPECT_EQ(save_local_disable(cell, LocalDisable{}), false);
  EXPECT_FALSE(fs::exists(path));
  EXPECT_EQ(save_local_disable(cell, engaged_local_disable("d1")), true);
  EXPECT_EQ(disable_file_text(path), "{\"disabled\":true,\"preserved_directive_id\":\"d1\"}");
  // The save goes through a temporary file next to the target, and a successful one must not leave
  // it behind.
  EXPECT_FALSE(fs::exists(dir.path() / "deep" / "local_disable.tmp"));
  EXPECT_EQ(save_local_disable(cell, engaged_local_disable("d1")), false);
  EXPECT_EQ(save_local_disable(cell, LocalDisable{}), true);
  // Without a preserved id the key is left out rather than written as null.
  EXPECT_EQ(disable_file_text(path), "{\"disabled\":false}");
  // A folder where the temporary file must go: the save fails, nothing moves.
  fs::create_directories(dir.path() / "deep" / "local_disable.tmp" / "x");
  // The folder in the way holds a folder of its own, so a plain remove cannot clear it.
  auto failed = save_local_disable(cell, engaged_local_disable(std::nullopt));
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(cell.value, LocalDisable{});
  EXPECT_EQ(disable_file_text(path), "{\"disabled\":false}");
  EXPECT_EQ(load_local_disable(path).value, LocalDisable{});
}

TEST(LocalDisable, EngagedValueDropsAnEmptyId) {
  EXPECT_EQ(engaged_local_disable(std::nullopt), (LocalDisable{true, std::nullopt}));
  // An empty id counts as no id, so a cell never holds an engaged value with "" from here.
  EXPECT_EQ(engaged_local_disable(""), (LocalDisable{true, std::nullopt}));
  EXPECT_EQ(engaged_local_disable("w"), (LocalDisable{true, "w"}));
}

TEST(LocalDisable, RecordingThePreservedIdNeverReDisables) {
  lw::test_support::TempDir dir;
  DisableCell cell = load_local_disable(dir.path() / "local_disable.json");
  ASSERT_EQ(save_local_disable(cell, engaged_local_disable(std::nullopt)), true);
  // The id is added only while the switch is engaged: {true, none} becomes {true, "win"}, and the
  // fresh load below shows that it reached the file.
  EXPECT_EQ(record_preserved_directive(cell, "win"), true);
  EXPECT_EQ(cell.value, (LocalDisable{true, "win"}));
  EXPECT_EQ(load_local_disable(cell.path).value, cell.value);
  // Re-enabled at the display before the shell reported its choice.
  ASSERT_EQ(save_local_disable(cell, LocalDisable{}), true);
  // The switch is off by now, so the late id is dropped; writing it as an engaged value would
  // disable viewer control again.
  EXPECT_EQ(record_preserved_directive(cell, "win"), false);
  EXPECT_EQ(cell.value, LocalDisable{});
  EXPECT_EQ(load_local_disable(cell.path).value, LocalDisable{});
}

}  // namespace
}  // namespace lw::fpp
