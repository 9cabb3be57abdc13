/*
 * Checks that the start-up clean-up removes exactly the temporaries of interrupted saves, and how
 * the state folder is chosen. The main test fills a configuration folder and a state folder with
 * leftovers and look-alikes, runs remove_stale_temporaries, then compares the returned paths, the
 * disk and the log with what it planted. A second run must find nothing, so the clean-up can be
 * repeated at every start.
 */
#include "lw/app/state_files.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>

#include "lw/log/capture.hpp"
#include "lw/test_support/temp_dir.hpp"

namespace lw::app {
namespace {

namespace fs = std::filesystem;

// An ofstream does not create folders, so the parents are made first. The stream is a temporary
// that closes at the end of the statement, so the text is on disk before the caller goes on.
void stale_put_file(const fs::path& path, std::string_view text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

// What a kill during each kind of save leaves behind goes at the next start;
// what merely looks like it (another program's file, a folder, a link) stays.
TEST(StaleTemporaries, TheTemporariesOfInterruptedSavesGoAndNothingElse) {
  test_support::TempDir dir;
  log::ScopedCapture capture;
  // The configuration in a folder that is FPP's, the state folder the program's.
  const fs::path config = dir.path() / "fpp-config" / "plugin.fpp-lumenweft";
  const fs::path state = dir.path() / "state";
  stale_put_file(config, "[v2]\ndevice_token = dt\n");
  stale_put_file(dir.path() / "fpp-config" / "plugin.fpp-lumenweft.tmp-write", "[v2]\ndevice_token = dt\n");
  stale_put_file(dir.path() / "fpp-config" / "plugin.other.tmp-write", "FPP's");
  stale_put_file(dir.path() / "fpp-config" / "settings.tmp", "FPP's");
  // Two spellings occur: directives.tmp replaces the extension, pool_items.json.tmp adds to it.
  // The last entry lies one level down, so the sweep has to reach into uploads too.
  const std::vector<fs::path> leftovers{
      state / "directives.tmp",       state / "local_disable.tmp",  state / "pool_items.json.tmp",
      state / "hash_cache.json.tmp",  state / "client-config.json.tmp", state / "connector_generation.tmp",
      state / "uploads" / "0123.json.tmp"};
  for (const fs::path& path : leftovers) stale_put_file(path, "partial");
  // notes.tmp ends like a leftover but is not one of the program's names, so a match on the suffix
  // alone would fail here.
  const std::vector<fs::path> kept{config,
                                   dir.path() / "fpp-config" / "plugin.other.tmp-write",
                                   dir.path() / "fpp-config" / "settings.tmp",
                                   state / "directives.json",
                                   state / "notes.tmp",
                                   state / "uploads" / "0123.json"};
  // This replaces the configuration's earlier text with "kept"; the checks below ask about
  // existence, not content.
  for (const fs::path& path : kept) stale_put_file(path, "kept");
  fs::create_directories(state / "hash_cache.tmp");  // a folder is nobody's temporary
  stale_put_file(dir.path() / "elsewhere.txt", "target");
  fs::create_symlink(dir.path() / "elsewhere.txt", state / "pool_items.tmp");

  std::vector<fs::path> removed = remove_stale_temporaries(config, state);

  // The seven leftovers plus the configuration's own temporary make eight. Both lists are sorted
  // because the order of the returned paths is not under test.
  std::vector<fs::path> want = leftovers;
  want.insert(want.begin(), dir.path() / "fpp-config" / "plugin.fpp-lumenweft.tmp-write");
  std::ranges::sort(removed);
  std::ranges::sort(want);
  EXPECT_EQ(removed, want);
  // symlink_status does not follow links, so even a dangling link at one of these paths would
  // count as still there.
  for (const fs::path& path : want) EXPECT_FALSE(fs::exists(fs::symlink_status(path))) << path;
  for (const fs::path& path : kept) EXPECT_TRUE(fs::exists(path)) << path;
  EXPECT_TRUE(fs::is_directory(state / "hash_cache.tmp"));
  EXPECT_TRUE(fs::is_symlink(state / "pool_items.tmp"));
  EXPECT_TRUE(fs::exists(dir.path() / "elsewhere.txt"));
  const auto logged = capture.with_message("removed a temporary file that an interrupted save left behind");
  ASSERT_EQ(logged.size(), want.size());
  EXPECT_EQ(logged[0].level, log::Level::info);
  // The log is not sorted, so this also requires the configuration folder's temporary to go before
  // those in the state folder.
  EXPECT_EQ(logged[0].field("path"), (dir.path() / "fpp-config" / "plugin.fpp-lumenweft.tmp-write").string());

  EXPECT_TRUE(remove_stale_temporaries(config, state).empty()) << "nothing more the second time";
}

TEST(StaleTemporaries, MissingFoldersAreNoFault) {
  test_support::TempDir dir;
  log::ScopedCapture capture;
  EXPECT_TRUE(remove_stale_temporaries(dir.path() / "none" / "plugin.fpp-lumenweft", dir.path() / "absent").empty());
  EXPECT_TRUE(capture.records().empty());
}

TEST(StateDirOf, TheConfiguredFolderElseTheConfigurationFolder) {
  config::ConnectorConfig conf;
  EXPECT_EQ(state_dir_of(conf), config::default_state_dir());
  conf.state_dir = "/srv/lumenweft";
  EXPECT_EQ(state_dir_of(conf), fs::path("/srv/lumenweft"));
}

}  // namespace
}  // namespace lw::app
