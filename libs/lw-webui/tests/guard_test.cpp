#include "lw/webui/guard.hpp"

#include <atomic>
#include <memory>

#include <gtest/gtest.h>

#include "lw/log/capture.hpp"
#include "lw/webui/router.hpp"
#include "web_test_support.hpp"

namespace lw::webui {
namespace {

using testing::post;

struct GuardCase {
  const char* name;
  std::vector<Header> headers;  // replace the page's own (see testing::post)
  bool refused;                 // on a state-changing route
};
void PrintTo(const GuardCase& c, std::ostream* os) { *os << c.name; }

// Headers of a request, starting from what a command-line client sends.
std::vector<Header> with(std::vector<Header> extra) {
  std::vector<Header> h{{"Content-Type", "application/json"}};
  h.insert(h.end(), extra.begin(), extra.end());
  return h;
}

const GuardCase kGuardCases[] = {
    {"CommandLineClient", with({{"Host", "localhost:8089"}}), false},
    {"PageItself", with({{"Host", "localhost:8089"}, {"Origin", "http://localhost:8089"}, {"Sec-Fetch-Site", "same-origin"}}),
     false},
    {"TypedAddress", with({{"Host", "127.0.0.1:8089"}, {"Sec-Fetch-Site", "none"}}), false},
    {"Ipv6Loopback", with({{"Host", "[::1]:8089"}, {"Origin", "http://[::1]:8089"}}), false},
    {"MachineAddress", with({{"Host", "192.0.2.10:8089"}, {"Origin", "http://192.0.2.10:8089"}}), false},
    {"MachineNameAnyCase", with({{"Host", "ShowPC:8089"}, {"Origin", "http://showpc:8089"}}), false},
    {"AbsentHost", with({}), true},
    {"CrossSite", with({{"Host", "localhost:8089"}, {"Sec-Fetch-Site", "cross-site"}}), true},
    {"CrossSiteCapitalised", with({{"Host", "localhost:8089"}, {"Sec-Fetch-Site", "Cross-Site"}}), true},
    {"SameSiteOtherPort",
     with({{"Host", "localhost:8089"}, {"Origin", "http://localhost:9000"}, {"Sec-Fetch-Site", "same-site"}}), true},
    {"OtherPortWithoutFetchMetadata", with({{"Host", "localhost:8089"}, {"Origin", "http://localhost:9000"}}), true},
    {"OriginMismatchHttps", with({{"Host", "localhost:8089"}, {"Origin", "https://localhost:8089"}}), true},
    {"OriginNull", with({{"Host", "localhost:8089"}, {"Origin", "null"}}), true},
    {"ForeignHostRebinding", with({{"Host", "attacker.example:8089"}, {"Origin", "http://attacker.example:8089"},
                                   {"Sec-Fetch-Site", "same-origin"}}),
     true},
    {"ForeignHostSuffix", with({{"Host", "localhost.attacker.example:8089"}}), true},
    {"HostWithBadPort", with({{"Host", "localhost:80x"}}), true},
    {"NonVisibleFetchSite", with({{"Host", "localhost:8089"}, {"Sec-Fetch-Site", "same-origin\x01"}}), true},
    {"NonVisibleHost", with({{"Host", "localhost\x7f:8089"}}), true},
    {"NonVisibleOrigin", with({{"Host", "localhost:8089"}, {"Origin", "http://localhost:8089\xc3\xa9"}}), true},
};

class GuardTest : public ::testing::TestWithParam<GuardCase> {
 protected:
  GuardTest() : state_(testing::state_in(dir_.path())) {
    state_.allowed_hosts.add("192.0.2.10");
    state_.allowed_hosts.add("showpc");
    state_.context.emplace();
    state_.context->restart_hook = [this] { ++restarts_; };
  }
  test_support::TempDir dir_;
  WebState state_;
  std::atomic<int> restarts_{0};
};

TEST_P(GuardTest, StateChangingRouteRefusesWhatAnotherPageSends) {
  const GuardCase& c = GetParam();
  Router router = build_router(state_);
  log::ScopedCapture capture;
  const Response r = router.handle(Request{"POST", "/api/restart", c.headers, "{}"});
  if (c.refused) {
    EXPECT_EQ(r.status, 403);
    EXPECT_EQ(r.body, R"({"error":"cross_site_request"})");
    EXPECT_EQ(restarts_.load(), 0);
    auto lines = capture.with_message("refused: cross-site request");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].level, log::Level::warn);
    EXPECT_EQ(lines[0].field("route"), "/api/restart");
  } else {
    EXPECT_EQ(r.status, 202) << r.body;
    EXPECT_EQ(restarts_.load(), 1);
  }
  EXPECT_EQ(r.header("access-control-allow-origin"), nullptr);
}

TEST_P(GuardTest, ReadRouteAnswersWhateverTheHeaders) {
  const GuardCase& c = GetParam();
  Router router = build_router(state_);
  const Response r = router.handle(Request{"GET", "/api/status", c.headers, {}});
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.header("access-control-allow-origin"), nullptr);
}

INSTANTIATE_TEST_SUITE_P(Guard, GuardTest, ::testing::ValuesIn(kGuardCases),
                         [](const auto& info) { return std::string(info.param.name); });

// Every route that changes something, and its refusal before any work.
class GuardedRouteTest : public ::testing::TestWithParam<const char*> {};

TEST_P(GuardedRouteTest, CrossSiteRequestIsRefusedBeforeTheHandler) {
  test_support::TempDir dir;
  WebState state = testing::state_in(dir.path());
  testing::write_file(state.config_path, "Token=old\n");
  Request request = post(GetParam(), R"({"token":"new","interface":"eth0","logLevel":"WARN","disabled":true})");
  request.headers[2].value = "cross-site";
  const Response r = build_router(state).handle(request);
  EXPECT_EQ(r.status, 403);
  EXPECT_EQ(testing::read_file(state.config_path), "Token=old\n");
}

INSTANTIATE_TEST_SUITE_P(Guard, GuardedRouteTest,
                         ::testing::Values("/api/save-token", "/api/save-network", "/api/log-level",
                                           "/api/upload-support", "/api/viewer-control", "/api/rollback",
                                           "/api/provision/start", "/api/link/recheck", "/api/config",
                                           "/api/restart"));

TEST(Guard, BodylessPostNeedsJsonContentType) {
  test_support::TempDir dir;
  WebState state = testing::state_in(dir.path());
  state.link_hooks = LinkHooks{[] { return LinkSummary{.session_state = "unlinked", .unlinked = true}; },
                               [] { return std::optional<std::uint64_t>(); }};
  Router router = build_router(state);
  for (const char* type : {"text/plain", "application/x-www-form-urlencoded", "multipart/form-data"}) {
    Request request = post("/api/link/recheck", "");
    request.headers[3].value = type;
    const Response r = router.handle(request);
    EXPECT_EQ(r.status, 415) << type;
    EXPECT_EQ(r.body, "Expected request with `Content-Type: application/json`");
  }
  EXPECT_EQ(router.handle(post("/api/link/recheck", "")).status, 200);
}

TEST(Guard, MachineListHoldsLoopbackNames) {
  const HostAllowList list = HostAllowList::for_this_machine();
  EXPECT_TRUE(list.allows("localhost:8089"));
  EXPECT_TRUE(list.allows("127.0.0.1"));
  EXPECT_TRUE(list.allows("[::1]:1"));
  EXPECT_FALSE(list.allows("[::1"));
  EXPECT_FALSE(list.allows(":8089"));
  EXPECT_FALSE(list.allows("example.com"));
}

}  // namespace
}  // namespace lw::webui
