#include "lw/fakes/fppd.hpp"

#include <gtest/gtest.h>

#include <stdexcept>

#include "client.hpp"

namespace lw::fakes {
namespace {

const std::string kFppdFixtures = LW_FIXTURES_DIR "/fpp-9.5.3/api";

testing::Fetched fppd_get(FakeFppd& fppd, std::string target) {
  return testing::fetch(fppd.server().port(), {.target = std::move(target)});
}

TEST(FppdFixture, StatusLineHeadersAndBody) {
  Answer ok = fppd_fixture_answer(kFppdFixtures, "cmd-start");
  EXPECT_EQ(ok.status, 200u);
  EXPECT_EQ(ok.body, "Playlist Starting");
  EXPECT_TRUE(ok.keep_alive);
  ASSERT_FALSE(ok.headers.empty());
  EXPECT_EQ(ok.headers[0], (std::pair<std::string, std::string>{"Access-Control-Allow-Origin", "*"}));

  Answer refused = fppd_fixture_answer(kFppdFixtures, "playlists-pending-options");
  EXPECT_EQ(refused.status, 501u);
  EXPECT_FALSE(refused.keep_alive);  // its "Connection: close"
  for (const auto& [name, value] : refused.headers) EXPECT_NE(name, "Connection");

  EXPECT_THROW(fppd_fixture_answer(kFppdFixtures, "no-such-answer"), std::runtime_error);
}

TEST(FakeFppdServer, RoutesFaultsAndTheSimpleSystemInfo) {
  FakeFppd fppd(kFppdFixtures);
  EXPECT_EQ(fppd.base_url(), fppd.server().url("/api"));
  fppd.fault("GET", "/fppd/status", Answer{.status = 503});
  fppd.set("GET", "/settings/AudioOutput", Answer{.body = R"({"value":"hdmi"})"});

  auto first = fppd_get(fppd, "/api/fppd/status");
  EXPECT_EQ(first.status, 503u);
  auto second = fppd_get(fppd, "/api/fppd/status");
  EXPECT_EQ(second.status, 200u);
  EXPECT_NE(second.body.find("\"status_name\":\"idle\""), std::string::npos);
  EXPECT_EQ(fppd.count("GET", "/fppd/status"), 2u);

  EXPECT_NE(fppd_get(fppd, "/api/system/info").body.find("Utilization"), std::string::npos);
  EXPECT_EQ(fppd_get(fppd, "/api/system/info?simple").body.find("Utilization"), std::string::npos);
  EXPECT_EQ(fppd_get(fppd, "/api/settings/AudioOutput").body, R"({"value":"hdmi"})");
  EXPECT_EQ(fppd_get(fppd, "/api/playlists/pending").status, 404u);
  EXPECT_EQ(fppd_get(fppd, "/api/nothing/here").status, 404u);
}

}  // namespace
}  // namespace lw::fakes
