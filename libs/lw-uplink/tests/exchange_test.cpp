/*
 * Tests the exchange of a device token for a session credential: the POST that goes out, the
 * bundle read back, how long the answer is reused, and the error text each failure leaves. Nearly
 * all cases run on virtual time against a scripted HTTP client, so a reuse window of days passes
 * at once. The fixture holds the io_context, clock, fake client, cache and credential, and its
 * exchange() drives one coroutine to its end through run_exchange. The cache lives on between the
 * calls of one test, so the order of exchanges and clock advances decides whether a request is
 * sent. Cases that pass a resolver start the coroutine themselves.
 */
#include "lw/uplink/exchange.hpp"

#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "lw/core/random.hpp"
#include "lw/core/virtual_time.hpp"
#include "lw/fakes/server.hpp"
#include "lw/net/testing/fake_http_client.hpp"
#include "lw/test_support/env_guard.hpp"
#include "lw/test_support/outside_numbers.hpp"
#include "lw/uplink/timing.hpp"

namespace lw::uplink {
namespace {

using namespace std::chrono_literals;
using net::HttpErrorKind;
using net::testing::FakeAnswer;
using net::testing::FakeHttpClient;

// The lifetime of 100 is not above 121, so the fixture's rule keeps this answer for 60 s. The null
// owner_email must come back as an empty optional.
constexpr std::string_view kExchangeBundleJson =
    R"({"token":"sess-1","authority_url":"wss://svc.example/source/d1","display_id":"d1",)"
    R"("connector_id":"c1","owner_email":null,"display_name":"Yard","expires_in":100})";

// The link's reuse rule: half the lifetime, at least 60 s, at most seven days.
std::uint64_t exchange_test_refresh_rule(std::uint64_t expires_in) {
  // The division truncates: 122 gives 61, and 121 would give 60, which is the floor too, so the
  // rule has no jump at the threshold.
  const std::uint64_t half = expires_in > 121 ? expires_in / 2 : 60;
  // The cap is seven days in seconds: a lifetime of 2000000 halves to 1000000 and is cut to
  // 604800.
  return half < 604800 ? half : 604800;
}

// Runs one exchange on `io` to completion (no virtual time passes).
ExchangeResult run_exchange(boost::asio::io_context& io, DeviceToken credential, ExchangeCache& cache,
                            core::TimeSource& time, ExchangeClientFactory factory) {
  // The cache and the clock go in by reference and must outlive the run; the credential and the
  // factory are moved into the coroutine. An exception thrown inside comes out of done.get().
  auto done = boost::asio::co_spawn(io, exchange_credential(std::move(credential), cache, time, std::move(factory)),
                                    boost::asio::use_future);
  // A run() that ran out of work leaves the context stopped. Without restart() a second exchange
  // on the same `io` would not start, and done.get() would wait for ever.
  io.restart();
  io.run();
  return done.get();
}

// The lambda shares ownership of one fake and hands out that same client at each call, so
// request_count() adds up over all exchanges of a test.
ExchangeClientFactory give(std::shared_ptr<FakeHttpClient> http) {
  return [http]() -> std::expected<net::HttpClientPtr, std::string> { return http; };
}

struct ExchangeFixture : ::testing::Test {
  boost::asio::io_context io;
  core::VirtualTime time;
  // Built from `time`, so it must stay declared after it.
  std::shared_ptr<FakeHttpClient> http = std::make_shared<FakeHttpClient>(time);
  ExchangeCache cache{exchange_test_refresh_rule};
  // The two trailing slashes are wanted: they show that the request address is joined without
  // doubled slashes, while the cache key still sees the text as written.
  DeviceToken credential{.authority_url = "https://svc.example/api//", .device_token = "dev-1"};

  // Reads `credential` anew on each call, so a test may change it between two exchanges and keep
  // the same cache.
  ExchangeResult exchange() { return run_exchange(io, credential, cache, time, give(http)); }
  // give(http), counting the clients built in `built`.
  ExchangeClientFactory counting(std::size_t& built) {
    // Holds `built` by reference and the fixture by pointer, so both must outlive the exchange.
    // The count rises when the factory is called, whether or not a request follows.
    return [&built, this]() -> std::expected<net::HttpClientPtr, std::string> {
      ++built;
      return http;
    };
  }
};

TEST_F(ExchangeFixture, PostsTheDeviceTokenAndReturnsTheBundlesCredential) {
  // The full address is scripted here: the configured "api//" must be sent as
  // "api/device/authority-token".
  http->script("POST", "https://svc.example/api/device/authority-token", FakeAnswer::ok(200, std::string(kExchangeBundleJson)));
  auto got = exchange();
  ASSERT_TRUE(got.has_value()) << got.error().text;
  // The bundle's authority_url becomes the credential's url as it stands; no source path is added,
  // unlike for a static credential.
  EXPECT_EQ(*got, (SessionCredential{.url = "wss://svc.example/source/d1",
                                     .token = "sess-1",
                                     .display_id = "d1",
                                     .connector_id = "c1",
                                     .owner_email = std::nullopt,
                                     .display_name = "Yard"}));
  ASSERT_EQ(http->request_count(), 1u);
  const auto sent = http->requests().at(0);
  EXPECT_EQ(sent.method, "POST");
  EXPECT_EQ(sent.header("Content-Type"), "application/json");
  EXPECT_EQ(sent.body, R"({"device_token":"dev-1"})");
  // After an exchange that reached the service the cache reports fresh; a later reuse of the kept
  // answer turns this off.
  EXPECT_TRUE(cache.fresh());
}

struct ExchangeReuseCase {
  std::string name;
  std::uint64_t expires_in;
  // Time from the answer to the refresh instant, the first moment at which the answer is no longer
  // reused.
  std::chrono::seconds reused_for;
};

class ExchangeReuseTest : public ExchangeFixture, public ::testing::WithParamInterface<ExchangeReuseCase> {};

// Exchanges three times: at the start, one second before the refresh instant, and on it. With a
// lifetime of 7200 that is at 0 s (sent), 3599 s (reused) and 3600 s (sent again).
TEST_P(ExchangeReuseTest, ReusedStrictlyBeforeTheRefreshInstant) {
  const auto& c = GetParam();
  provision::ExchangeBundle bundle{.token = "s", .authority_url = "wss://a", .display_id = "d", .connector_id = "c"};
  bundle.expires_in = c.expires_in;
  // The bundle is written out as JSON and read back by the exchange, so the lifetime takes the
  // same path as one from the service.
  http->script("POST", "/api/device/authority-token", FakeAnswer::ok(200, provision::write_exchange_bundle(bundle)));
  // One answer is scripted but two requests are expected, so the last answer has to serve again.
  http->repeat_last("POST", "/api/device/authority-token");

  ASSERT_TRUE(exchange().has_value());
  time.advance(io, c.reused_for - 1s);
  ASSERT_TRUE(exchange().has_value());
  EXPECT_EQ(http->request_count(), 1u);
  EXPECT_FALSE(cache.fresh()) << "a reused answer is not fresh";

  // The reuse a second ago must not have moved the refresh instant: the window runs from the
  // answer, not from its last use.
  time.advance(io, 1s);
  ASSERT_TRUE(exchange().has_value());
  EXPECT_EQ(http->request_count(), 2u) << "at the refresh instant the token is exchanged again";
  EXPECT_TRUE(cache.fresh());
}

// By the rule, 100 falls to the floor of 60 s, 7200 halves to 3600 s, and 2000000 halves to
// 1000000, which the cap cuts to 604800 s.
INSTANTIATE_TEST_SUITE_P(Table, ExchangeReuseTest,
                         ::testing::Values(ExchangeReuseCase{"short_lifetime_floor", 100, 60s},
                                           ExchangeReuseCase{"half_of_two_hours", 7200, 3600s},
                                           ExchangeReuseCase{"seven_day_cap", 2000000, 604800s}),
                         [](const auto& info) { return info.param.name; });

// An answer's expires_in, at every size the wire carries, read by the real
// reader and kept under the link's rule and under a rule that keeps it whole:
// the refresh instant is never before the answer, and an answer is reused a
// second later (a wrapped instant would send every attempt to the service).
class ExchangeExpiresInNumbers : public ::testing::TestWithParam<test_support::OutsideNumber> {};

TEST_P(ExchangeExpiresInNumbers, RefreshInstantNeverWrapsIntoThePast) {
  const test_support::OutsideNumber& n = GetParam();
  for (const bool whole : {false, true}) {
    SCOPED_TRACE(whole ? "kept whole" : "the link's rule");
    // Clock, client and cache are made anew for each rule, so an answer kept in the first round
    // cannot serve the second and each request count starts at zero.
    boost::asio::io_context io;
    core::VirtualTime time;
    auto http = std::make_shared<FakeHttpClient>(time);
    // Both branches are wrapped in RefreshRule so that the conditional expression has one type.
    ExchangeCache cache{whole ? ExchangeCache::RefreshRule([](std::uint64_t secs) { return secs; })
                              : ExchangeCache::RefreshRule(refresh_after_secs)};
    // The number goes in as bare text, so the reader meets the digits exactly as listed and no
    // conversion in the test can change them first.
    const std::string answer = R"({"token":"s","authority_url":"wss://a","display_id":"d","connector_id":"c",)"
                               R"("expires_in":)" + n.text + "}";
    http->script("POST", "/api/device/authority-token", FakeAnswer::ok(200, answer));
    http->repeat_last("POST", "/api/device/authority-token");
    const DeviceToken credential{.authority_url = "https://svc.example/api", .device_token = "dev-1"};
    // Virtual time stands still during the exchange, so this is also the instant of the answer.
    const core::SteadyTime asked = time.steady_now();
    ASSERT_TRUE(run_exchange(io, credential, cache, time, give(http)).has_value());
    ASSERT_TRUE(cache.refresh_at().has_value());
    EXPECT_GE(*cache.refresh_at(), asked);
    // A signed 64-bit count of nanoseconds ends at 9223372036854775807, so 9223372036 is the last
    // whole number of seconds that fits. A longer lifetime must give "never" instead of an instant
    // that has wrapped.
    if (whole && n.value > 9'223'372'036) {
      EXPECT_TRUE(core::is_never(*cache.refresh_at()));
    }
    if (!whole) {
      EXPECT_GE(*cache.refresh_at(), asked + 60s);      // the link's floor
      EXPECT_LE(*cache.refresh_at(), asked + 604800s);  // and its cap
    }
    // Kept whole, a lifetime of 0 or 1 puts the refresh instant no later than one second on. Reuse
    // holds strictly before that instant, so the check below would rightly see a second request.
    if (whole && n.value <= 1) continue;  // kept for no more than a second
    time.advance(io, 1s);
    ASSERT_TRUE(run_exchange(io, credential, cache, time, give(http)).has_value());
    // One request for two exchanges: the second was served from the cache.
    EXPECT_EQ(http->request_count(), 1u);
  }
}

INSTANTIATE_TEST_SUITE_P(Table, ExchangeExpiresInNumbers,
                         ::testing::ValuesIn(test_support::outside_numbers(604800)),
                         [](const auto& info) { return test_support::outside_number_name(info); });

// No virtual time passes between the exchanges, so the kept answer is still within its 60 s and
// only a changed key can cause another request.
TEST_F(ExchangeFixture, AnotherDeviceTokenOrAddressIsExchangedAgain) {
  http->script("POST", "/api/device/authority-token", FakeAnswer::ok(200, std::string(kExchangeBundleJson)));
  http->repeat_last("POST", "/api/device/authority-token");
  ASSERT_TRUE(exchange().has_value());
  credential.device_token = "dev-2";
  ASSERT_TRUE(exchange().has_value());
  // Both spellings lead to the same request address, since trailing slashes are cut there, yet the
  // key is taken from the address as configured.
  credential.authority_url = "https://svc.example/api";
  // The same token as in the exchange before, so the address alone accounts for the third request.
  credential.device_token = "dev-2";
  ASSERT_TRUE(exchange().has_value()) << "trailing slashes change the key";
  EXPECT_EQ(http->request_count(), 3u);
}

struct ExchangeOutcomeCase {
  std::string name;
  FakeAnswer answer;
  // Both members are compared in every case, so gone_is_revoked also checks that the text stays at
  // its default.
  ExchangeError expected;
  bool prefix_only = false;  // the reader's message follows the prefix
};

// GoogleTest finds this by argument-dependent lookup; without it, a failing case would be printed
// as raw bytes.
void PrintTo(const ExchangeOutcomeCase& c, std::ostream* os) { *os << c.name; }

class ExchangeOutcomeTest : public ExchangeFixture, public ::testing::WithParamInterface<ExchangeOutcomeCase> {};

TEST_P(ExchangeOutcomeTest, FailsWithItsText) {
  const auto& c = GetParam();
  // A single answer is scripted, for the one request each case makes.
  http->script("POST", "/api/device/authority-token", c.answer);
  auto got = exchange();
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().pairing_revoked, c.expected.pairing_revoked);
  if (c.prefix_only)
    EXPECT_TRUE(got.error().text.starts_with(c.expected.text)) << got.error().text;
  else
    EXPECT_EQ(got.error().text, c.expected.text);
  EXPECT_FALSE(cache.holds_answer()) << "no part of a failed exchange is kept";
}

// The 500 carries a valid bundle, so the status alone must refuse it. A failed connection and a
// time-out read "unreachable", while an oversized body has its own prefix because the service did
// answer. In two_documents a valid bundle is followed by "{}", which shows that the reader goes on
// to the end of the body. The last three cases compare only the start of the text.
INSTANTIATE_TEST_SUITE_P(
    Table, ExchangeOutcomeTest,
    ::testing::Values(
        ExchangeOutcomeCase{"gone_is_revoked", FakeAnswer::ok(410, "gone"), {.pairing_revoked = true}},
        ExchangeOutcomeCase{"server_error", FakeAnswer::ok(500, std::string(kExchangeBundleJson)),
                            {.text = "exchange HTTP 500"}},
        ExchangeOutcomeCase{"unauthorised", FakeAnswer::ok(401), {.text = "exchange HTTP 401"}},
        ExchangeOutcomeCase{"no_connection", FakeAnswer::error(HttpErrorKind::connect, "refused"),
                            {.text = "exchange unreachable: refused"}},
        ExchangeOutcomeCase{"timed_out", FakeAnswer::error(HttpErrorKind::timeout, "10 s passed"),
                            {.text = "exchange unreachable: 10 s passed"}},
        ExchangeOutcomeCase{"body_too_large", FakeAnswer::error(HttpErrorKind::body_too_large, "cap"),
                            {.text = "exchange body: cap"}},
        ExchangeOutcomeCase{"missing_member", FakeAnswer::ok(200, R"({"token":"t","authority_url":"u","display_id":"d"})"),
                            {.text = "exchange response shape: missing field `connector_id`"}, true},
        ExchangeOutcomeCase{"not_json", FakeAnswer::ok(200, "<html>"), {.text = "exchange response shape: "}, true},
        ExchangeOutcomeCase{"two_documents", FakeAnswer::ok(200, std::string(kExchangeBundleJson) + "{}"),
                            {.text = "exchange response shape: trailing characters"}, true}),
    [](const auto& info) { return info.param.name; });

// What an exchange given the process's lookups asks of them, and what it
// builds and sends after.
struct LookupCase {
  std::string name;
  std::string authority_url;
  bool resolves = true;              // the lookup's answer
  const char* proxy_variable = nullptr;  // set to a proxy for the case
  std::vector<std::string> asked;    // "host:port", in order
  std::string error;                 // empty: the exchange succeeds
  std::size_t requests = 1;          // exchange requests sent
  // Kept apart from `requests` because refused_destination builds a client and then sends nothing
  // through it.
  std::size_t built = 1;             // clients built
};

void PrintTo(const LookupCase& c, std::ostream* os) { *os << c.name; }

class ExchangeLookupTest : public ExchangeFixture, public ::testing::WithParamInterface<LookupCase> {};

// Takes `resolves` by value, so the coroutine frame has its own copy and does not depend on the
// caller's lambda.
boost::asio::awaitable<net::ResolveResult> answer_lookup(bool resolves) {
  if (!resolves) co_return std::unexpected(std::string("Host not found (authoritative)"));
  // An empty list still counts as resolved: the resolved_name case goes on to build its client, so
  // the exchange acts on the lookup's error, not on its addresses.
  co_return std::vector<boost::asio::ip::tcp::endpoint>{};
}

// No proxy from the machine's environment for the test's requests.
void unset_proxies(test_support::EnvGuard& env) {
  // Upper and lower case are both cleared, since the table shows either spelling taking effect
  // (HTTPS_PROXY, all_proxy).
  for (const char* name : {"HTTPS_PROXY", "https_proxy", "HTTP_PROXY", "http_proxy", "ALL_PROXY", "all_proxy",
                           "NO_PROXY", "no_proxy", "REQUEST_METHOD"})
    env.unset(name);
}

TEST_P(ExchangeLookupTest, ANameThatDoesNotResolveBuildsNoClient) {
  const LookupCase& c = GetParam();
  test_support::EnvGuard env;
  unset_proxies(env);
  // Must come after unset_proxies, which would clear it again. Nothing connects to this proxy,
  // because the fake client answers.
  if (c.proxy_variable != nullptr) env.set(c.proxy_variable, "http://127.0.0.1:9");
  http->script("POST", "/api/device/authority-token", FakeAnswer::ok(200, std::string(kExchangeBundleJson)));
  credential.authority_url = c.authority_url;
  std::vector<std::string> asked;
  std::size_t built = 0;
  net::Resolver lookup = [&asked, resolves = c.resolves](std::string host, std::uint16_t port) {
    // Noted when the lookup is called, before its coroutine runs, so even a lookup that was never
    // awaited would show up.
    asked.push_back(host + ":" + std::to_string(port));
    return answer_lookup(resolves);
  };
  auto done = boost::asio::co_spawn(io, exchange_credential(credential, cache, time, counting(built), lookup),
                                    boost::asio::use_future);
  // No restart() is needed: this is the first run of the fixture's context in this test.
  io.run();
  const ExchangeResult got = done.get();

  // Compares number and order too; an empty list demands that no lookup was made at all.
  EXPECT_EQ(asked, c.asked);
  EXPECT_EQ(built, c.built) << "no client for a name known not to resolve";
  EXPECT_EQ(http->request_count(), c.requests);
  if (c.error.empty()) {
    EXPECT_TRUE(got.has_value()) << got.error().text;
  } else {
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().text, c.error);
  }
}

// The port asked for is the written one, or 443 from the scheme. The error names the host without
// the port and does not repeat the resolver's own text. The address literals and the two effective
// proxies have a resolver that would fail, yet succeed, because it is not asked.
// refused_destination keeps the default of one client built but expects no request.
INSTANTIATE_TEST_SUITE_P(
    Table, ExchangeLookupTest,
    ::testing::Values(
        LookupCase{.name = "unresolved_name",
                   .authority_url = "https://svc.example/api",
                   .resolves = false,
                   .asked = {"svc.example:443"},
                   .error = "exchange unreachable: Couldn't resolve host name: Could not resolve host: svc.example",
                   .requests = 0,
                   .built = 0},
        LookupCase{.name = "resolved_name", .authority_url = "https://svc.example/api", .asked = {"svc.example:443"}},
        LookupCase{.name = "written_port",
                   .authority_url = "https://svc.example:8443/api",
                   .resolves = false,
                   .asked = {"svc.example:8443"},
                   .error = "exchange unreachable: Couldn't resolve host name: Could not resolve host: svc.example",
                   .requests = 0,
                   .built = 0},
        LookupCase{.name = "ip_literal", .authority_url = "https://192.0.2.7/api", .resolves = false},
        LookupCase{.name = "ipv6_literal", .authority_url = "https://[2001:db8::7]/api", .resolves = false},
        // The proxy looks the name up: the box may have no answer for it.
        LookupCase{.name = "https_proxy", .authority_url = "https://svc.example/api", .resolves = false,
                   .proxy_variable = "HTTPS_PROXY"},
        LookupCase{.name = "all_proxy", .authority_url = "https://svc.example/api", .resolves = false,
                   .proxy_variable = "all_proxy"},
        // A proxy for the other scheme carries nothing of this one.
        LookupCase{.name = "http_proxy_for_https",
                   .authority_url = "https://svc.example/api",
                   .resolves = false,
                   .proxy_variable = "http_proxy",
                   .asked = {"svc.example:443"},
                   .error = "exchange unreachable: Couldn't resolve host name: Could not resolve host: svc.example",
                   .requests = 0,
                   .built = 0},
        // Refused before anything: the token's destination is never looked up.
        LookupCase{.name = "refused_destination",
                   .authority_url = "http://svc.example/api",
                   .resolves = false,
                   .error = "exchange refused: http://svc.example/api/device/authority-token is not https",
                   .requests = 0}),
    [](const auto& info) { return info.param.name; });

// Sleeps on the virtual clock, far beyond the 10 s time-out. Its own error text differs from the
// expected one, so an exchange that waited for it would be noticed.
boost::asio::awaitable<net::ResolveResult> never_answers(core::TimeSource& time) {
  co_await time.sleep_for(24h);
  co_return std::unexpected(std::string("answered a day late"));
}

// A name server that never answers holds the attempt for the client's own
// time-out (10 s), as libcurl's lookup did, and no longer.
TEST_F(ExchangeFixture, ALookupThatNeverAnswersEndsAtTheClientsTimeOut) {
  test_support::EnvGuard env;
  unset_proxies(env);
  std::size_t built = 0;
  net::Resolver lookup = [this](std::string, std::uint16_t) { return never_answers(time); };
  auto done = boost::asio::co_spawn(io, exchange_credential(credential, cache, time, counting(built), lookup),
                                    boost::asio::use_future);
  // Nothing else runs `io` here: advance() drives the coroutine while it moves the clock. One
  // millisecond short of 10 s the attempt must still be pending, and the next one must end it.
  time.advance(io, 9999ms);
  // A wait of zero only asks for the state, so a pending exchange cannot block the test.
  EXPECT_EQ(done.wait_for(0s), std::future_status::timeout);
  time.advance(io, 1ms);
  ASSERT_EQ(done.wait_for(0s), std::future_status::ready);
  const ExchangeResult got = done.get();
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().text,
            "exchange unreachable: Timeout was reached: Resolving timed out after 10000 milliseconds");
  // The client is built after the lookup, so a lookup that times out leaves none behind.
  EXPECT_EQ(built, 0u);
  EXPECT_EQ(http->request_count(), 0u);
}

TEST_F(ExchangeFixture, ClientBuildFailureIsTheExchangeError) {
  auto got = run_exchange(io, credential, cache, time,
                          []() -> std::expected<net::HttpClientPtr, std::string> { return std::unexpected("http client: no"); });
  ASSERT_FALSE(got.has_value());
  // The factory's text is passed on without an "exchange" prefix. Comparing the whole struct also
  // shows that the pairing is not marked revoked.
  EXPECT_EQ(got.error(), (ExchangeError{.text = "http client: no"}));
}

TEST_F(ExchangeFixture, DeviceTokenNeverGoesInTheClearToAnotherHost) {
  // The user and password are there to show that the refusal's text leaves them out.
  credential.authority_url = "http://user:pw@svc.example/api";
  auto got = exchange();
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().text, "exchange refused: http://svc.example/api/device/authority-token is not https");
  EXPECT_EQ(http->request_count(), 0u);
}

struct CredentialDestinationCase {
  std::string name;
  std::string url;
  bool allowed;
};

class CredentialDestinationTest : public ::testing::TestWithParam<CredentialDestinationCase> {};

TEST_P(CredentialDestinationTest, OnlyEncryptedOrLoopback) {
  EXPECT_EQ(credential_may_go_to(GetParam().url), GetParam().allowed);
}

INSTANTIATE_TEST_SUITE_P(Table, CredentialDestinationTest,
                         ::testing::Values(CredentialDestinationCase{"https", "https://svc.example/x", true},
                                           CredentialDestinationCase{"wss", "wss://svc.example/x", true},
                                           CredentialDestinationCase{"http_remote", "http://svc.example/x", false},
                                           CredentialDestinationCase{"ws_remote", "ws://10.0.0.1/x", false},
                                           CredentialDestinationCase{"http_loopback4", "http://127.0.0.9:81/x", true},
                                           CredentialDestinationCase{"ws_loopback6", "ws://[::1]:81/x", true},
                                           CredentialDestinationCase{"ws_localhost", "ws://LocalHost/x", true},
                                           CredentialDestinationCase{"localhost_lookalike", "http://localhost.evil/x", false},
                                           CredentialDestinationCase{"ftp", "ftp://127.0.0.1/x", false},
                                           CredentialDestinationCase{"unparsable", "not a url", false}),
                         [](const auto& info) { return info.param.name; });

TEST(ExchangeShapes, UrlsHaveNoDoubledSlash) {
  EXPECT_EQ(exchange_url("https://a.example"), "https://a.example/device/authority-token");
  EXPECT_EQ(exchange_url("https://a.example/"), "https://a.example/device/authority-token");
  EXPECT_EQ(exchange_url("https://a.example//"), "https://a.example/device/authority-token");
  // A static credential has no exchange, so its url is made here from the address, "/source/" and
  // the display id, with trailing slashes cut first.
  const StaticCredential fixed{.authority_url = "wss://a.example//", .display_id = "d9", .connector_id = "c9", .token = "t"};
  EXPECT_EQ(session_credential(fixed),
            (SessionCredential{.url = "wss://a.example/source/d9", .token = "t", .display_id = "d9", .connector_id = "c9"}));
}

TEST(ExchangeShapes, CredentialModes) {
  // A default LinkCredential holds neither kind of credential.
  EXPECT_EQ(credential_mode(LinkCredential{}), "none");
  EXPECT_EQ(credential_mode(LinkCredential{DeviceToken{}}), "device_token");
  EXPECT_EQ(credential_mode(LinkCredential{StaticCredential{}}), "static");
}

TEST(ExchangeShapes, CacheKeySeparatesTheTwoTexts) {
  EXPECT_EQ(exchange_cache_key("https://a", "tok"), exchange_cache_key("https://a", "tok"));
  EXPECT_NE(exchange_cache_key("https://ab", "c"), exchange_cache_key("https://a", "bc"));
  // The slash counts in the key although both addresses give the same request URL.
  EXPECT_NE(exchange_cache_key("https://a", "tok"), exchange_cache_key("https://a/", "tok"));
  // Known value: SipHash-1-3, keys zero, over "a" 0xFF "b" 0xFF.
  EXPECT_EQ(exchange_cache_key("a", "b"), core::siphash13(0, 0, std::string_view("a\xff" "b\xff", 4)));
}

// The whole path over a real socket: the shared client, a fake service on
// loopback.
TEST(ExchangeOverLoopback, RealClientAgainstFakeService) {
  fakes::Server service;
  service.script("POST", "/device/authority-token", {.body = std::string(kExchangeBundleJson)});
  // The answers are used in the order scripted: the bundle for the first exchange, 410 for the
  // second.
  service.script("POST", "/device/authority-token", {.status = 410});
  boost::asio::io_context io;
  core::VirtualTime time;
  ExchangeCache cache{exchange_test_refresh_rule};
  // The address ends in a slash, yet the scripted path has to match, so the joining rule is tested
  // over the wire too.
  const DeviceToken credential{.authority_url = service.url("/"), .device_token = "dev-loop"};

  auto first = run_exchange(io, credential, cache, time, provision::provision_http_client);
  ASSERT_TRUE(first.has_value()) << first.error().text;
  EXPECT_EQ(first->token, "sess-1");
  ASSERT_EQ(service.request_count(), 1u);
  const auto received = service.requests().at(0);
  EXPECT_EQ(received.body, R"({"device_token":"dev-loop"})");
  EXPECT_EQ(received.header("content-type"), "application/json");
  EXPECT_EQ(received.header("user-agent"), std::string(net::kUserAgent));

  // The bundle's lifetime of 100 is kept for 60 s, so this lands on the refresh instant and the
  // second exchange must ask the service again.
  time.advance(io, 60s);
  auto second = run_exchange(io, credential, cache, time, provision::provision_http_client);
  ASSERT_FALSE(second.has_value());
  // The earlier good answer must not cover up the 410, even though its stated lifetime of 100 s
  // has not run out.
  EXPECT_TRUE(second.error().pairing_revoked);
}

}  // namespace
}  // namespace lw::uplink
