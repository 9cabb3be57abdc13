#include "lw/webui/router.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "lw/config/config.hpp"
#include "web_test_support.hpp"

namespace lw::webui {
namespace {

// On an FPP box the configuration is FPP's plugin settings file, in FPP's
// media folder, which FPP's own settings page (PHP, as another user) reads
// and writes as well. A save from this page must leave it usable to FPP:
// its owner, group and mode stay as they were.
struct FppBoxSaveCase {
  const char* name;
  const char* route;
  const char* body;
  const char* want;  // LogLevel after the save
};
void PrintTo(const FppBoxSaveCase& c, std::ostream* os) { *os << c.name; }

class FppBoxSaveTest : public ::testing::TestWithParam<FppBoxSaveCase> {};

constexpr uid_t kFppWebUid = 33;  // www-data on Debian, as FPP's PHP runs
constexpr gid_t kFppWebGid = 33;

TEST_P(FppBoxSaveTest, KeepsTheSharedFilesOwnerGroupAndMode) {
  if (::geteuid() != 0) GTEST_SKIP() << "giving the file to another user takes root";
  const FppBoxSaveCase& c = GetParam();
  test_support::TempDir dir;
  // A tree standing for FPP's media folder.
  const std::filesystem::path fpp_config = dir.path() / "media" / "config";
  std::filesystem::create_directories(fpp_config);
  WebState state = testing::state_in(dir.path());
  state.config_path = fpp_config / "plugin.fpp-lumenweft";
  state.context.emplace();
  testing::write_file(state.config_path, "LogLevel=INFO\n[v2]\nplayer=fpp\n");
  ASSERT_EQ(::chown(state.config_path.c_str(), kFppWebUid, kFppWebGid), 0);
  ASSERT_EQ(::chmod(state.config_path.c_str(), 0664), 0);

  const Response r = build_router(std::move(state)).handle(testing::post(c.route, c.body));
  ASSERT_EQ(r.status, 200) << r.body;

  const std::filesystem::path file = fpp_config / "plugin.fpp-lumenweft";
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, kFppWebUid);
  EXPECT_EQ(st.st_gid, kFppWebGid);
  EXPECT_EQ(st.st_mode & 07777, 0664u);
  const auto saved = config::read_config(file);
  ASSERT_TRUE(saved.has_value());
  EXPECT_EQ(saved->LogLevel, std::optional<std::string>(c.want));
  EXPECT_FALSE(std::filesystem::exists(fpp_config / "plugin.fpp-lumenweft.tmp-write"));
}

INSTANTIATE_TEST_SUITE_P(
    Saves, FppBoxSaveTest,
    ::testing::Values(FppBoxSaveCase{"SettingsPage", "/api/config", R"({"log_level":"debug"})", "DEBUG"},
                      FppBoxSaveCase{"LogLevel", "/api/log-level", R"({"logLevel":"WARN"})", "WARN"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace lw::webui
