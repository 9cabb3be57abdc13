/*
 * Calls the router directly with hand-built requests and checks which it refuses for their Host,
 * Origin, Sec-Fetch-Site, repeated headers or Content-Type. Router tests set names, hooks or
 * interfaces on a WebState over a temporary folder, build a router from it, then check the status
 * and, where it matters, the body, the log lines, the settings file or a restart counter. The
 * state is filled in before build_router takes it, and a log capture is opened before the request
 * whose lines it should hold. Tests that change a header by position rely on testing::post putting
 * Host, Origin, Sec-Fetch-Site and Content-Type at 0 to 3. A few tests ask a HostAllowList
 * directly, without a router.
 */
#include "lw/webui/guard.hpp"

#include <unistd.h>

#include <atomic>
#include <cctype>
#include <utility>
#include <memory>

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "lw/core/virtual_time.hpp"
#include "lw/log/capture.hpp"
#include "lw/webui/router.hpp"
#include "web_test_support.hpp"

namespace lw::webui {
namespace {

using testing::post;

// origin_host: the cross-site refusal that names the Origin's host and the
// setting that admits it.
enum class Verdict { allowed, cross_site, origin_host, unknown_host };

// One set of headers with two expected answers, since the same headers go to a POST that changes
// something and to GETs that only read.
struct GuardCase {
  const char* name;
  std::vector<Header> headers;  // replace the page's own (see testing::post)
  // Takes all four verdicts; the Origin and the fetch metadata count here as well as the Host.
  Verdict post;                 // on a state-changing route
  // In the table this is either allowed or unknown_host: a read is judged by its Host alone, so
  // the read test treats whatever is not allowed as an unknown host.
  Verdict read;                 // on a read route
};
// GoogleTest finds this overload by the argument's type and prints the row's name in failures
// instead of the raw bytes of the struct.
void PrintTo(const GuardCase& c, std::ostream* os) { *os << c.name; }

// Headers of a request, starting from what a command-line client sends.
std::vector<Header> with(std::vector<Header> extra) {
  // Content-Type is there in each row, so a POST is not turned away for its type before the
  // headers under test are judged. Host is not added, which lets AbsentHost pass an empty list and
  // really send none.
  std::vector<Header> h{{"Content-Type", "application/json"}};
  h.insert(h.end(), extra.begin(), extra.end());
  return h;
}

// Short names for the verdict pairs in the table below: the first of a pair is for the POST, the
// second for the GETs.
constexpr Verdict kAllowed = Verdict::allowed;
constexpr Verdict kCrossSite = Verdict::cross_site;
constexpr Verdict kUnknownHost = Verdict::unknown_host;
constexpr Verdict kOriginHost = Verdict::origin_host;

// Neighbouring rows often differ in one header, which shows what decides. SameSiteOtherPort and
// OtherPortWithoutFetchMetadata send the same Host and the same Origin on port 9000; with
// Sec-Fetch-Site: same-site the POST is refused, without it the accepted name in the Origin lets
// it through. A row expecting origin_host must use fpp.example.com, the name the test looks for. A
// row expecting unknown_host must carry port 8089 or be listed in expect_unknown_host_refusal.
const GuardCase kGuardCases[] = {
    {"CommandLineClient", with({{"Host", "localhost:8089"}}), kAllowed, kAllowed},
    {"PageItself", with({{"Host", "localhost:8089"}, {"Origin", "http://localhost:8089"}, {"Sec-Fetch-Site", "same-origin"}}),
     kAllowed, kAllowed},
    {"TypedAddress", with({{"Host", "127.0.0.1:8089"}, {"Sec-Fetch-Site", "none"}}), kAllowed, kAllowed},
    {"Ipv6Loopback", with({{"Host", "[::1]:8089"}, {"Origin", "http://[::1]:8089"}}), kAllowed, kAllowed},
    // Any IP literal: an address the machine gained after start, or one the
    // list never held; a rebinding attack needs a DNS name.
    {"AddressNotKnownAtStart", with({{"Host", "192.0.2.77:8089"}, {"Origin", "http://192.0.2.77:8089"}}), kAllowed,
     kAllowed},
    {"Ipv6LinkAddress", with({{"Host", "[fe80::1c2d:3eff:fe4f:5a6b]:8089"}}), kAllowed, kAllowed},
    {"Ipv4WithoutPort", with({{"Host", "10.0.0.5"}}), kAllowed, kAllowed},
    {"MachineNameAnyCase", with({{"Host", "ShowPC:8089"}, {"Origin", "http://showpc:8089"}}), kAllowed, kAllowed},
    {"MachineNameTrailingDot", with({{"Host", "showpc.:8089"}}), kAllowed, kAllowed},
    {"AbsentHost", with({}), kUnknownHost, kUnknownHost},
    {"CrossSite", with({{"Host", "localhost:8089"}, {"Sec-Fetch-Site", "cross-site"}}), kCrossSite, kAllowed},
    {"CrossSiteCapitalised", with({{"Host", "localhost:8089"}, {"Sec-Fetch-Site", "Cross-Site"}}), kCrossSite,
     kAllowed},
    {"SameSiteOtherPort",
     with({{"Host", "localhost:8089"}, {"Origin", "http://localhost:9000"}, {"Sec-Fetch-Site", "same-site"}}),
     kCrossSite, kAllowed},
    // Without fetch metadata (an old browser) the Origin decides: an accepted
    // name on any port, as a proxy in front of the page gives.
    {"OtherPortWithoutFetchMetadata", with({{"Host", "localhost:8089"}, {"Origin", "http://localhost:9000"}}),
     kAllowed, kAllowed},
    // A TLS front end: the page's origin is https, its name one this server
    // answers to.
    {"HttpsOriginOfAnAllowedName", with({{"Host", "localhost:8089"}, {"Origin", "https://localhost:8089"}}), kAllowed,
     kAllowed},
    {"HttpsProxiedFromMdnsName",
     with({{"Host", "127.0.0.1:8089"}, {"Origin", "https://fpp.local"}, {"Sec-Fetch-Site", "same-origin"}}), kAllowed,
     kAllowed},
    {"HttpsOriginOfAPublicSite", with({{"Host", "127.0.0.1:8089"}, {"Origin", "HTTPS://fpp.example.com:443"}}),
     kOriginHost, kAllowed},
    {"OtherSchemeOrigin", with({{"Host", "localhost:8089"}, {"Origin", "ftp://localhost:8089"}}), kCrossSite,
     kAllowed},
    {"OriginNull", with({{"Host", "localhost:8089"}, {"Origin", "null"}}), kCrossSite, kAllowed},
    {"ForeignHostRebinding", with({{"Host", "attacker.example:8089"}, {"Origin", "http://attacker.example:8089"},
                                   {"Sec-Fetch-Site", "same-origin"}}),
     kUnknownHost, kUnknownHost},
    {"ForeignHostSuffix", with({{"Host", "localhost.attacker.example:8089"}}), kUnknownHost, kUnknownHost},
    {"NumericLookingName", with({{"Host", "192.0.2.10.attacker.example:8089"}}), kUnknownHost, kUnknownHost},
    {"MachineNameUnderForeignDomain", with({{"Host", "showpc.attacker.example:8089"}}), kUnknownHost, kUnknownHost},
    {"HostWithBadPort", with({{"Host", "localhost:80x"}}), kUnknownHost, kUnknownHost},
    {"UnbracketedIpv6", with({{"Host", "::1"}}), kUnknownHost, kUnknownHost},
    {"NonVisibleFetchSite", with({{"Host", "localhost:8089"}, {"Sec-Fetch-Site", "same-origin\x01"}}), kCrossSite,
     kAllowed},
    {"NonVisibleHost", with({{"Host", "localhost\x7f:8089"}}), kUnknownHost, kUnknownHost},
    {"NonVisibleOrigin", with({{"Host", "localhost:8089"}, {"Origin", "http://localhost:8089\xc3\xa9"}}), kCrossSite,
     kAllowed},
    // Names only the local network gives out: a web site cannot point them
    // at this machine.
    {"SingleLabelName", with({{"Host", "fpp:8089"}, {"Origin", "http://fpp:8089"}, {"Sec-Fetch-Site", "same-origin"}}),
     kAllowed, kAllowed},
    {"LanName", with({{"Host", "fpp.lan:8089"}, {"Origin", "http://fpp.lan:8089"}}), kAllowed, kAllowed},
    {"HomeArpaName", with({{"Host", "show-box.home.arpa:8089"}}), kAllowed, kAllowed},
    {"InternalName", with({{"Host", "fpp.garage.internal:8089"}}), kAllowed, kAllowed},
    {"LocaldomainName", with({{"Host", "FPP.localdomain"}}), kAllowed, kAllowed},
    {"HomeName", with({{"Host", "fpp.home:8089"}}), kAllowed, kAllowed},
    {"RenamedMdnsName", with({{"Host", "fpp-2.local:8089"}, {"Origin", "http://fpp-2.local:8089"}}), kAllowed,
     kAllowed},
    {"LocalNameTrailingDot", with({{"Host", "fpp.local.:8089"}}), kAllowed, kAllowed},
    {"PublicName", with({{"Host", "fpp.example.com:8089"}}), kUnknownHost, kUnknownHost},
    {"LocalSuffixUnderPublicDomain", with({{"Host", "fpp.local.attacker.example:8089"}}), kUnknownHost, kUnknownHost},
    {"SuffixWithoutItsDot", with({{"Host", "fpp.notlan:8089"}}), kUnknownHost, kUnknownHost},
    {"NameWithForeignCharacters", with({{"Host", "fpp%2elocal:8089"}}), kUnknownHost, kUnknownHost},
    {"EmptyLabel", with({{"Host", "fpp..local:8089"}}), kUnknownHost, kUnknownHost},
    // A proxy in front of the page (FPP's plugin page) rewrites Host and
    // keeps the browser's Origin: any accepted name or address, any port.
    {"ProxiedFromMdnsName",
     with({{"Host", "127.0.0.1:8089"}, {"Origin", "http://fpp.local"}, {"Sec-Fetch-Site", "same-origin"}}), kAllowed,
     kAllowed},
    {"ProxiedFromBoxAddress",
     with({{"Host", "127.0.0.1:8089"}, {"Origin", "http://192.168.1.20"}, {"Sec-Fetch-Site", "same-origin"}}),
     kAllowed, kAllowed},
    {"ProxiedFromBoxAddressPort80", with({{"Host", "127.0.0.1:8089"}, {"Origin", "http://192.168.1.20:80"}}),
     kAllowed, kAllowed},
    {"OriginOfAPublicSite", with({{"Host", "127.0.0.1:8089"}, {"Origin", "http://fpp.example.com"}}), kOriginHost,
     kAllowed},
    // A fully qualified name as the address bar may show it: the same host,
    // named back without its final dot.
    {"OriginOfAPublicSiteWithFinalDot", with({{"Host", "127.0.0.1:8089"}, {"Origin", "http://fpp.example.com."}}),
     kOriginHost, kAllowed},
    {"HttpsOriginWithFinalDotAndPort",
     with({{"Host", "127.0.0.1:8089"}, {"Origin", "https://fpp.example.com.:8443"}, {"Sec-Fetch-Site", "same-origin"}}),
     kOriginHost, kAllowed},
    {"OriginOfALocalNameWithFinalDot", with({{"Host", "127.0.0.1:8089"}, {"Origin", "http://fpp.local."}}), kAllowed,
     kAllowed},
    {"OriginOfADotAlone", with({{"Host", "127.0.0.1:8089"}, {"Origin", "http://."}}), kCrossSite, kAllowed},
    {"OriginWithTwoFinalDots", with({{"Host", "127.0.0.1:8089"}, {"Origin", "http://fpp.example.com.."}}), kCrossSite,
     kAllowed},
    {"OriginWithPath", with({{"Host", "127.0.0.1:8089"}, {"Origin", "http://fpp.local/plugin.php"}}), kCrossSite,
     kAllowed},
    {"CrossSiteToALanName",
     with({{"Host", "fpp.local"}, {"Origin", "http://fpp.local"}, {"Sec-Fetch-Site", "cross-site"}}), kCrossSite,
     kAllowed},
};

// Gives each row a fresh folder, state and restart counter, so a count of 1 or 0 belongs to that
// row's request alone.
class GuardTest : public ::testing::TestWithParam<GuardCase> {
 protected:
  GuardTest() : state_(testing::state_in(dir_.path())) {
    // Listing a name admits that name and not what ends in another domain:
    // MachineNameUnderForeignDomain starts with showpc and is still refused.
    state_.allowed_hosts.add("showpc");
    // The context has to exist before the hook can be set through it on the next line.
    state_.context.emplace();
    // The hook only counts, so an accepted restart leaves the test process running. It holds a
    // pointer to the fixture, so a router built from this state must not be used after the test
    // ends.
    state_.context->restart_hook = [this] { ++restarts_; };
    state_.interfaces = [] {
      platform::Ipv4Interface lo{.name = "lo", .address = {127, 0, 0, 1}, .up = true, .loopback = true};
      platform::Ipv4Interface eth{.name = "eth0", .address = {192, 168, 1, 20}, .up = true};
      return std::expected<std::vector<platform::Ipv4Interface>, std::error_code>(std::vector{lo, eth});
    };
  }
  // Declared before state_, because members are built in this order and the constructor makes
  // state_ from dir_.path(). It is also destroyed after state_, so the folder outlasts what points
  // into it.
  test_support::TempDir dir_;
  WebState state_;
  std::atomic<int> restarts_{0};
};

// The refusal a page opened by a foreign name shows: where to open it.
void expect_unknown_host_refusal(const Response& r, const GuardCase& c) {
  // Without a readable Host there is no port to name either.
  const std::string_view name = c.name;
  const bool no_port = name == "AbsentHost" || name == "HostWithBadPort" || name == "UnbracketedIpv6" ||
                       name == "NonVisibleHost";
  const std::string port = no_port ? "" : ":8089";
  EXPECT_EQ(r.status, 403);
  EXPECT_EQ(testing::member_text(r, "error"), "unknown_host");
  const std::string message = testing::member_text(r, "message");
  // Both addresses are checked together with the words after them, so swapping loopback and
  // network address would fail the test.
  EXPECT_NE(message.find("http://127.0.0.1" + port + "/ on this computer"), std::string::npos) << message;
  EXPECT_NE(message.find("or at http://192.168.1.20" + port + "/ from another computer"), std::string::npos)
      << message;
}

// Sends each row to the restart route, where the counter shows whether the handler ran. The status
// alone would not prove that a refused request had no effect.
TEST_P(GuardTest, StateChangingRouteRefusesWhatAnotherPageSends) {
  const GuardCase& c = GetParam();
  Router router = build_router(state_);
  // Opened before the request is handled, since the refusal logs its line while handling it.
  log::ScopedCapture capture;
  // Built by hand rather than with post(), so that only the row's own headers are sent and an
  // absent header is truly absent.
  const Response r = router.handle(Request{"POST", "/api/restart", c.headers, "{}"});
  switch (c.post) {
    case Verdict::allowed:
      EXPECT_EQ(r.status, 202) << r.body;
      // Read straight after handle() returns, so the hook has to be called before the 202 answer
      // is given.
      EXPECT_EQ(restarts_.load(), 1);
      break;
    case Verdict::cross_site: {
      EXPECT_EQ(r.status, 403);
      // The whole body is compared: this refusal carries the error code and no message, unlike the
      // origin_host one below.
      EXPECT_EQ(r.body, R"({"error":"cross_site_request"})");
      auto lines = capture.with_message("refused: cross-site request");
      // Exactly one line per refusal. The check is an ASSERT because lines[0] is read next and
      // would be out of range on an empty result.
      ASSERT_EQ(lines.size(), 1u);
      EXPECT_EQ(lines[0].level, log::Level::warn);
      EXPECT_EQ(lines[0].field("route"), "/api/restart");
      break;
    }
    // Same status, error code and log message as cross_site; what differs is a message for the
    // user and a host field in the log.
    case Verdict::origin_host: {
      EXPECT_EQ(r.status, 403);
      EXPECT_EQ(testing::member_text(r, "error"), "cross_site_request");
      EXPECT_NE(testing::member_text(r, "message").find("does not answer to the name fpp.example.com, by which"),
                std::string::npos)
          << r.body;
      auto lines = capture.with_message("refused: cross-site request");
      ASSERT_EQ(lines.size(), 1u);
      EXPECT_EQ(lines[0].level, log::Level::warn);
      EXPECT_EQ(lines[0].field("host"), "fpp.example.com");
      break;
    }
    case Verdict::unknown_host: {
      expect_unknown_host_refusal(r, c);
      auto lines = capture.with_message("refused: unknown host");
      ASSERT_EQ(lines.size(), 1u);
      EXPECT_EQ(lines[0].level, log::Level::warn);
      EXPECT_EQ(lines[0].field("route"), "/api/restart");
      break;
    }
  }
  // Covers the three refusals in one place: the hook must not have run in any of them.
  if (c.post != Verdict::allowed) {
    EXPECT_EQ(restarts_.load(), 0);
  }
  // Checked for accepted and refused requests alike. A browser lets a script of another origin
  // read an answer only if this header permits it, so the router must not send it.
  EXPECT_EQ(r.header("access-control-allow-origin"), nullptr);
}

// Reads are refused for a foreign Host only. A cross-site GET still gets its 200, and the missing
// access-control header checked at the end of the loop is what keeps a script on the other site
// from reading it.
TEST_P(GuardTest, ReadRouteAnswersOnlyThisMachinesNames) {
  const GuardCase& c = GetParam();
  Router router = build_router(state_);
  for (const char* path : {"/api/status", "/api/get-logs", "/api/config", "/api/get-networks", "/api/switch-state"}) {
    const Response r = router.handle(Request{"GET", path, c.headers, {}});
    if (c.read == Verdict::allowed) {
      EXPECT_EQ(r.status, 200) << path << " " << r.body;
    } else {
      // The helper knows the row but not the route, so the trace adds the path to its failure
      // messages.
      SCOPED_TRACE(path);
      expect_unknown_host_refusal(r, c);
    }
    EXPECT_EQ(r.header("access-control-allow-origin"), nullptr);
  }
}

// Row names become part of the test names, so they must be unique and hold only letters and
// digits. Some are also compared in expect_unknown_host_refusal; renaming one means changing it
// there too.
INSTANTIATE_TEST_SUITE_P(Guard, GuardTest, ::testing::ValuesIn(kGuardCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(Guard, PageAssetsAnswerAnyHostSoTheRefusalCanBeShown) {
  test_support::TempDir dir;
  const Router router = build_router(testing::state_in(dir.path()));
  const Response r = router.handle(Request{"GET", "/", {{"Host", "showpc.lan:8089"}}, {}});
  EXPECT_EQ(r.status, 200);
}

// A failure to list the interfaces must not spoil the refusal: the sentence simply ends after the
// loopback address.
TEST(Guard, RefusalWithoutPortOrOtherAddressesNamesLoopbackOnly) {
  test_support::TempDir dir;
  WebState state = testing::state_in(dir.path());
  state.interfaces = [] {
    // An error value, not an empty list; HostNamingTest covers the empty list, with the same
    // result of naming loopback only.
    return std::expected<std::vector<platform::Ipv4Interface>, std::error_code>(
        std::unexpected(std::make_error_code(std::errc::permission_denied)));
  };
  const Response r = build_router(state).handle(Request{"GET", "/api/status", {{"Host", "box.example.com"}}, {}});
  EXPECT_EQ(r.status, 403);
  // The whole text is compared, so it also proves what is left out: a port, since neither Host nor
  // local_port gives one, a second address, and the advice about web_hosts.
  EXPECT_EQ(testing::member_text(r, "message"),
            "This connector does not answer to the name box.example.com, by which this page was opened (a web page of "
            "another site could use such a name to reach it). Open the page at http://127.0.0.1/ on this computer.");
}

// The Host refusal names the host it refused when the Host holds one (as the
// address bar showed it, without a final dot); anything else is not said
// back, and the sentence reads as before.
struct HostNamingCase {
  const char* name;
  std::optional<std::string> host;  // the Host header; none: left out
  // The name expected in both the message and the log's host field; none means the message uses
  // its general wording and the log line has no host field.
  std::optional<std::string> named;
};
void PrintTo(const HostNamingCase& c, std::ostream* os) { *os << c.name; }
class HostNamingTest : public ::testing::TestWithParam<HostNamingCase> {};

TEST_P(HostNamingTest, RefusalNamesTheHostItRefused) {
  const HostNamingCase& c = GetParam();
  test_support::TempDir dir;
  WebState state = testing::state_in(dir.path());
  // A default-made expected holds a value, here an empty vector: the listing succeeds and finds no
  // interface.
  state.interfaces = [] { return std::expected<std::vector<platform::Ipv4Interface>, std::error_code>(); };
  // Starts without a Host so that the AbsentHost row can leave it out; the other rows append
  // theirs.
  Request request{"POST", "/api/log-level", {{"Content-Type", "application/json"}}, R"({"logLevel":"DEBUG"})"};
  if (c.host) request.headers.push_back({"Host", *c.host});
  // Gives the message its port where the Host has none or an unreadable one. Rows with :8089 in
  // the Host agree with it, so one expected address fits them all.
  request.local_port = 8089;
  log::ScopedCapture capture;
  const Response r = build_router(state).handle(request);
  EXPECT_EQ(r.status, 403);
  EXPECT_EQ(testing::member_text(r, "error"), "unknown_host");
  // The two openings differ in word order as well as in the name, so a refusal of the wrong kind
  // cannot match by its first words.
  const std::string lead = c.named ? "This connector does not answer to the name " + *c.named + ", by which this page was opened ("
                                   : std::string("This connector does not answer to the name this page was opened by (");
  const std::string message = testing::member_text(r, "message");
  EXPECT_EQ(message.substr(0, lead.size()), lead) << message;
  EXPECT_NE(message.find("Open the page at http://127.0.0.1:8089/ on this computer."), std::string::npos) << message;
  const auto lines = capture.with_message("refused: unknown host");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].field("route"), "/api/log-level");
  if (c.named) {
    EXPECT_EQ(lines[0].field("host"), *c.named);
  } else {
    // The field is left out altogether, not logged as empty.
    EXPECT_FALSE(lines[0].field("host"));
  }
}

// Host names are matched without regard to case but said back as typed: Show-PC.example.com keeps
// its capitals. A bad port makes the whole Host unreadable, so fpp.example.com:80x is not named
// although the part before the colon is a proper name.
INSTANTIATE_TEST_SUITE_P(
    Guard, HostNamingTest,
    ::testing::Values(HostNamingCase{"PublicName", "fpp.example.com:8089", "fpp.example.com"},
                      HostNamingCase{"PublicNameWithoutPort", "Show-PC.example.com", "Show-PC.example.com"},
                      HostNamingCase{"FinalDot", "fpp.example.com.:8089", "fpp.example.com"},
                      HostNamingCase{"FinalDotWithoutPort", "fpp.example.com.", "fpp.example.com"},
                      HostNamingCase{"AbsentHost", std::nullopt, std::nullopt},
                      HostNamingCase{"NotAHostName", "fpp%2elocal:8089", std::nullopt},
                      HostNamingCase{"NotVisible", "fpp\x7f.example.com", std::nullopt},
                      HostNamingCase{"BadPort", "fpp.example.com:80x", std::nullopt},
                      HostNamingCase{"MarkupIsNotSaidBack", "<b>x</b>.example.com", std::nullopt}),
    [](const auto& info) { return std::string(info.param.name); });

// Holds a whole request instead of headers only, because the rows differ in method and route too.
struct RepeatedHeaderCase {
  const char* name;
  Request request;
};
void PrintTo(const RepeatedHeaderCase& c, std::ostream* os) { *os << c.name; }
class RepeatedHeaderTest : public ::testing::TestWithParam<RepeatedHeaderCase> {};

// The guards judge the first of each; a second one is refused before any
// guard or handler runs.
TEST_P(RepeatedHeaderTest, IsRefused) {
  test_support::TempDir dir;
  WebState state = testing::state_in(dir.path());
  std::atomic<int> restarts{0};
  state.context.emplace();
  // Captures the local counter by reference; the router is a temporary that is gone before the
  // counter is.
  state.context->restart_hook = [&] { ++restarts; };
  const Response r = build_router(state).handle(GetParam().request);
  // 400 tells this refusal apart from the guards' 403: the request counts as malformed, whatever
  // its values are.
  EXPECT_EQ(r.status, 400) << r.body;
  EXPECT_EQ(restarts.load(), 0);
}

// In each POST row the first of the two values would pass the guards, so judging only that one
// would run the restart. TwoHostsOnARead sends the same value twice under host and HOST: header
// names are compared without case, and equal values do not excuse the repeat.
INSTANTIATE_TEST_SUITE_P(
    Guard, RepeatedHeaderTest,
    ::testing::Values(
        RepeatedHeaderCase{"TwoHosts",
                           {"POST",
                            "/api/restart",
                            {{"Host", "localhost:8089"}, {"Host", "attacker.example"}, {"Content-Type", "application/json"}},
                            "{}"}},
        RepeatedHeaderCase{"TwoHostsOnARead",
                           {"GET", "/api/status", {{"host", "127.0.0.1"}, {"HOST", "127.0.0.1"}}, {}}},
        RepeatedHeaderCase{"TwoFetchSites",
                           {"POST",
                            "/api/restart",
                            {{"Host", "localhost:8089"},
                             {"Sec-Fetch-Site", "same-origin"},
                             {"Sec-Fetch-Site", "cross-site"},
                             {"Content-Type", "application/json"}},
                            "{}"}},
        RepeatedHeaderCase{"TwoOrigins",
                           {"POST",
                            "/api/restart",
                            {{"Host", "localhost:8089"},
                             {"Origin", "http://localhost:8089"},
                             {"Origin", "http://attacker.example"},
                             {"Content-Type", "application/json"}},
                            "{}"}}),
    [](const auto& info) { return std::string(info.param.name); });

// Every route that changes something, and its refusal before any work.
class GuardedRouteTest : public ::testing::TestWithParam<const char*> {};

// A request that looks like the page's own except for one header must stop at the guard on each
// listed route, whatever its handler would do.
TEST_P(GuardedRouteTest, CrossSiteRequestIsRefusedBeforeTheHandler) {
  test_support::TempDir dir;
  WebState state = testing::state_in(dir.path());
  testing::write_file(state.config_path, "Token=old\n");
  // One body with fields for several routes, so a handler that did run would have something to act
  // on and could change the file.
  Request request = post(GetParam(), R"({"token":"new","interface":"eth0","logLevel":"WARN","disabled":true})");
  // Position 2 is Sec-Fetch-Site in what post() builds; changing the order there would make this
  // edit another header.
  request.headers[2].value = "cross-site";
  const Response r = build_router(state).handle(request);
  EXPECT_EQ(r.status, 403);
  // The file must be untouched byte for byte. For a route that does not write it, the 403 is what
  // counts.
  EXPECT_EQ(testing::read_file(state.config_path), "Token=old\n");
}

// Kept by hand: a new route that changes something has to be added here, and to the PublicNameTest
// list below, which holds the same POST routes.
INSTANTIATE_TEST_SUITE_P(Guard, GuardedRouteTest,
                         ::testing::Values("/api/save-token", "/api/save-network", "/api/log-level",
                                           "/api/upload-support", "/api/viewer-control", "/api/rollback",
                                           "/api/provision/start", "/api/link/recheck", "/api/config",
                                           "/api/restart"));

// A LAN client can send refused requests at will: five lines a minute per
// route, then one count.
TEST(Guard, RepeatedRefusalsAreCountedPastFiveLinesAMinute) {
  core::VirtualTime time;  // outlives the gate, which sums up as it goes
  test_support::TempDir dir;
  WebState state = testing::state_in(dir.path());
  // Replaces the state's gate with one on virtual time, so that the minute can pass without
  // waiting.
  state.refusals = std::make_shared<log::RepeatGate>(time, log::RepeatGate::Options{.lines = 5});
  Router router = build_router(state);
  log::ScopedCapture capture;
  Request request = post("/api/restart", "{}");
  request.headers[2].value = "cross-site";
  // The gate limits log lines, not refusals: all twenty requests still get their 403.
  for (int i = 0; i < 20; ++i) EXPECT_EQ(router.handle(request).status, 403);
  EXPECT_EQ(capture.count("refused: cross-site request"), 5u);
  // Fifteen lines are held back by now (20 - 5), but no summary is due until the minute is over.
  EXPECT_EQ(capture.count(log::kRepeatedMessage), 0u);

  boost::asio::io_context io;
  // One second more than the minute, so the window has surely closed when the next request comes.
  time.advance(io, std::chrono::seconds(61));
  EXPECT_EQ(router.handle(request).status, 403);
  const auto summaries = capture.with_message(log::kRepeatedMessage);
  ASSERT_EQ(summaries.size(), 1u);
  EXPECT_EQ(summaries[0].level, log::Level::warn);
  // 20 requests less the 5 logged ones gives 15. The request sent after the minute belongs to the
  // next window and is not counted in.
  EXPECT_EQ(summaries[0].field("count"), "15");
  // The route is the summary's source, as refusals are counted for each route separately.
  EXPECT_EQ(summaries[0].field("source"), "/api/restart");
}

// The Content-Type is required even when the body is empty and there is nothing to parse.
TEST(Guard, BodylessPostNeedsJsonContentType) {
  test_support::TempDir dir;
  WebState state = testing::state_in(dir.path());
  // Stand in for the link: the first reports an unlinked session, the second has no number to
  // give. With them in place the last request of the test is answered with 200.
  state.link_hooks = LinkHooks{[] { return LinkSummary{.session_state = "unlinked", .unlinked = true}; },
                               [] { return std::optional<std::uint64_t>(); }};
  Router router = build_router(state);
  // The three types an HTML form can send. A browser sends them to another origin without asking
  // first, while application/json makes it send a preflight request.
  for (const char* type : {"text/plain", "application/x-www-form-urlencoded", "multipart/form-data"}) {
    Request request = post("/api/link/recheck", "");
    request.headers[3].value = type;
    const Response r = router.handle(request);
    EXPECT_EQ(r.status, 415) << type;
    EXPECT_EQ(r.body, "Expected request with `Content-Type: application/json`");
  }
  // The same request with the type post() gives it passes on the same router, so the 415 above
  // came from the type alone.
  EXPECT_EQ(router.handle(post("/api/link/recheck", "")).status, 200);
}

// Asks the list itself, including forms of Host it has to reject because they cannot be split into
// a name and a port.
TEST(Guard, MachineListHoldsItsOwnNames) {
  const HostAllowList list = HostAllowList::for_this_machine();
  EXPECT_TRUE(list.allows("localhost:8089"));
  EXPECT_TRUE(list.allows("127.0.0.1"));
  // Any port will do; only the name or address is judged.
  EXPECT_TRUE(list.allows("[::1]:1"));
  char name[256] = {};
  // One byte less than the buffer is offered and the buffer starts zeroed, so the name ends in a
  // null even if the system cuts it short.
  ASSERT_EQ(::gethostname(name, sizeof name - 1), 0);
  EXPECT_TRUE(list.allows(std::string(name) + ":8089"));
  EXPECT_TRUE(list.allows(std::string(name) + ".local"));
  // Three malformed values: a bracket never closed, a port without a host, and a colon without a
  // port. The address or port being fine otherwise does not help.
  EXPECT_FALSE(list.allows("[::1"));
  EXPECT_FALSE(list.allows(":8089"));
  EXPECT_FALSE(list.allows("[::1]:"));
  EXPECT_FALSE(list.allows("example.com"));
  // Under .local any name is a local one, for every list.
  EXPECT_TRUE(HostAllowList().allows(std::string(name) + ".local"));
  // An empty list knows no machine name, and the machine's own name as first label does not make a
  // public domain local.
  EXPECT_FALSE(HostAllowList().allows(std::string(name) + ".example.com"));
}

// The page is reached on the listener's port; with no port in Host the
// refusal must still name it, not port 80 (FPP's own page on a box).
TEST(Guard, RefusalNamesTheListeningPort) {
  test_support::TempDir dir;
  WebState state = testing::state_in(dir.path());
  state.interfaces = [] {
    platform::Ipv4Interface eth{.name = "eth0", .address = {192, 168, 1, 20}, .up = true};
    return std::expected<std::vector<platform::Ipv4Interface>, std::error_code>(std::vector{eth});
  };
  // The Host has no port, as when a page is opened on port 80 through a proxy, so only local_port
  // can supply one.
  Request request{"GET", "/api/status", {{"Host", "fpp.example.com"}}, {}};
  request.local_port = 8089;
  const Response r = build_router(state).handle(request);
  EXPECT_EQ(r.status, 403);
  EXPECT_EQ(testing::member_text(r, "message"),
            "This connector does not answer to the name fpp.example.com, by which this page was opened (a web page of "
            "another site could use such a name to reach it). Open the page at http://127.0.0.1:8089/ on this "
            "computer, or at http://192.168.1.20:8089/ from another computer.");
}

// A name the settings file adds (web_hosts) is answered, page saves
// included; any other name is still refused, and the refusal says where a
// name is added.
TEST(Guard, AConfiguredExtraNameIsAnsweredAndOthersAreStillRefused) {
  test_support::TempDir dir;
  WebState state = testing::state_in(dir.path());
  testing::write_file(state.config_path, "Token=old\n");
  // A name under fritz.box has no local ending the guard accepts by itself, so it is answered only
  // because it is listed here.
  state.allowed_hosts.add("fpp.fritz.box");
  // With a settings file known, a refusal adds the advice on web_hosts. It is given the full path,
  // but the expected message shows only the file's name.
  state.allowed_hosts.set_settings_file("/home/fpp/media/config/plugin.fpp-lumenweft");
  state.interfaces = [] { return std::expected<std::vector<platform::Ipv4Interface>, std::error_code>(); };
  const Router router = build_router(state);

  Request read{"GET", "/api/status", {{"Host", "FPP.fritz.box:8089"}}, {}};
  EXPECT_EQ(router.handle(read).status, 200);
  Request save = post("/api/log-level", R"({"logLevel":"DEBUG"})");
  // Host and Origin both carry the added name, as they do when the page is opened by it without a
  // proxy; the save needs both accepted.
  save.headers[0].value = "fpp.fritz.box:8089";
  save.headers[1].value = "http://fpp.fritz.box:8089";
  // The second handle() call runs only if the check fails, to print the body, so a passing test
  // saves once.
  EXPECT_EQ(router.handle(save).status, 200) << router.handle(save).body;

  Request other{"GET", "/api/status", {{"Host", "showpc.corp"}}, {}};
  other.local_port = 8089;
  const Response refused = router.handle(other);
  EXPECT_EQ(refused.status, 403);
  EXPECT_EQ(testing::member_text(refused, "message"),
            "This connector does not answer to the name showpc.corp, by which this page was opened (a web page of "
            "another site could use such a name to reach it). Open the page at http://127.0.0.1:8089/ on this "
            "computer. To open it by the name you used, add that name to web_hosts in the [v2] section of the connector's settings file, "
            "plugin.fpp-lumenweft (several names separated by commas, for example web_hosts = fpp.fritz.box), and "
            "restart the connector.");
  // The entry matches as a whole name: listing fpp.fritz.box does not admit names below it.
  Request sub{"GET", "/api/status", {{"Host", "a.fpp.fritz.box"}}, {}};
  EXPECT_EQ(router.handle(sub).status, 403);
}

// Behind FPP's own web server the Host is the proxy's (127.0.0.1) and the
// browser's Origin keeps the name the page was opened by: the page reads,
// and a change is refused with what to do, naming that name and the setting
// (in a file named without its folder, which is no business of the LAN).
TEST(Guard, AChangeThroughAProxyFromAnUnlistedNameSaysWhatToDo) {
  test_support::TempDir dir;
  WebState state = testing::state_in(dir.path());
  testing::write_file(state.config_path, "Token=old\n");
  state.allowed_hosts.set_settings_file("/home/fpp/media/config/plugin.fpp-lumenweft");
  Request save = post("/api/log-level", R"({"logLevel":"DEBUG"})");
  // A loopback Host passes the first check by itself, so it is the Origin set on the next line
  // that decides.
  save.headers[0].value = "127.0.0.1:8089";
  save.headers[1].value = "http://fpp.fritz.box";
  // Stays open over both refused requests below, hence the two lines expected later.
  log::ScopedCapture capture;
  const Response refused = build_router(state).handle(save);
  EXPECT_EQ(refused.status, 403);
  // The exact JSON is compared, which also pins that the folder of the settings file is not given
  // away.
  EXPECT_EQ(refused.body,
            R"({"error":"cross_site_request","message":"This connector does not answer to the name fpp.fritz.box, by )"
            R"(which this page was opened, so it refused the change (a web page of another site could use such a )"
            R"(name to reach it). To make changes from a page opened by this name, add that name to web_hosts in the )"
            R"([v2] section of the connector's settings file, plugin.fpp-lumenweft (several names separated by )"
            R"(commas, for example web_hosts = fpp.fritz.box), and restart the connector."})");
  EXPECT_EQ(testing::read_file(state.config_path), "Token=old\n");

  // The same name as the address bar may show it, with its final dot (and
  // another port): the same refusal, naming the host without the dot.
  Request dotted = save;
  // A copy of the refused request with only the Origin changed, so an equal body shows that dot
  // and port are dropped before the name is used.
  dotted.headers[1].value = "http://fpp.fritz.box.:8080";
  const Response refused_dotted = build_router(state).handle(dotted);
  EXPECT_EQ(refused_dotted.status, 403);
  EXPECT_EQ(refused_dotted.body, refused.body);
  const auto lines = capture.with_message("refused: cross-site request");
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[1].field("host"), "fpp.fritz.box");
  EXPECT_EQ(testing::read_file(state.config_path), "Token=old\n");

  // Once listed (written as the address bar shows it), the same change, one
  // from the page served over https and one from the dotted name, is saved.
  config::ConnectorConfig file;
  file.web_hosts = "fpp.fritz.box.:80";
  // Done before the new router is built, which then answers with the longer list.
  add_web_hosts(state.allowed_hosts, file);
  const Router listed = build_router(state);
  EXPECT_EQ(listed.handle(save).status, 200) << listed.handle(save).body;
  save.headers[1].value = "https://fpp.fritz.box";
  EXPECT_EQ(listed.handle(save).status, 200);
  EXPECT_EQ(listed.handle(dotted).status, 200);
}

TEST(Guard, AWebHostsEntryThatNamesNoHostIsLoggedOnceAndLeftOut) {
  config::ConnectorConfig file;
  // One wrong entry and one right one, with a space after the comma: the wrong one must not cost
  // the user the other. A whole address with scheme and slash is not a host name.
  file.web_hosts = "http://fpp.fritz.box/, showpc.corp:8089";
  HostAllowList list;
  log::ScopedCapture capture;
  add_web_hosts(list, file);
  const auto lines = capture.with_message("web_hosts entry names no host; left out");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].level, log::Level::warn);
  // The entry is logged as written, so the user can find it in the settings file.
  EXPECT_EQ(lines[0].field("entry"), "http://fpp.fritz.box/");
  EXPECT_TRUE(list.allows("showpc.corp:8089"));
  // Capitals and a final dot make no difference when a Host is looked up.
  EXPECT_TRUE(list.allows("SHOWPC.corp."));
  // The bad entry is dropped whole; the host inside it is not picked out and added.
  EXPECT_FALSE(list.allows("fpp.fritz.box"));
}

// Every route of the table, reads and writes alike, refuses a public name
// (a rebinding page could read or change anything otherwise).
class PublicNameTest : public ::testing::TestWithParam<std::pair<const char*, const char*>> {};

// Host and Origin name the same public host, as a page opened under that name would send, so the
// Host check has to refuse it without help from the cross-site check.
TEST_P(PublicNameTest, IsRefused) {
  test_support::TempDir dir;
  WebState state = testing::state_in(dir.path());
  testing::write_file(state.config_path, "Token=old\n");
  const auto [method, path] = GetParam();
  // post() serves for the GET rows too: it fills in the page's headers, and the method is replaced
  // afterwards.
  Request request = post(path, "{}");
  request.method = method;
  request.headers[0].value = "connector.example.com:8089";
  request.headers[1].value = "http://connector.example.com:8089";
  const Response r = build_router(state).handle(request);
  EXPECT_EQ(r.status, 403) << r.body;
  // The error code shows that the Host was the reason; a cross-site refusal would give 403 as
  // well.
  EXPECT_EQ(testing::member_text(r, "error"), "unknown_host");
  EXPECT_EQ(testing::read_file(state.config_path), "Token=old\n");
}

INSTANTIATE_TEST_SUITE_P(
    Guard, PublicNameTest,
    ::testing::Values(std::pair("GET", "/api/status"), std::pair("POST", "/api/save-token"),
                      std::pair("POST", "/api/save-network"), std::pair("POST", "/api/log-level"),
                      std::pair("GET", "/api/get-logs"), std::pair("GET", "/api/get-networks"),
                      std::pair("POST", "/api/upload-support"), std::pair("POST", "/api/viewer-control"),
                      std::pair("GET", "/api/switch-state"), std::pair("POST", "/api/rollback"),
                      std::pair("POST", "/api/provision/start"), std::pair("GET", "/api/provision/status"),
                      std::pair("POST", "/api/link/recheck"), std::pair("GET", "/api/config"),
                      std::pair("POST", "/api/config"), std::pair("POST", "/api/restart")),
    [](const auto& info) {
      // The method is part of the name because /api/config is in the list as both GET and POST,
      // and test names must not repeat.
      std::string name = std::string(info.param.first) + std::string(info.param.second);
      // Slashes and hyphens are not allowed in test names: POST and /api/save-token become
      // POST_api_save_token. The cast is needed because isalnum is undefined for a negative char.
      for (char& c : name)
        if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
      return name;
    });

}  // namespace
}  // namespace lw::webui
