/*
 * Drives dial_session through whole dials, mostly against a fake server on loopback, and checks
 * the resulting socket or the exact error. Name lookup is replaced by a resolver from the test,
 * and limits run on virtual time. run_dial ties these together: it runs real I/O in short slices
 * and moves the virtual clock only when the test's predicate allows it. Failures are compared by
 * their text, because it names the addresses tried and the reason for each.
 */
#include "lw/uplink/dial.hpp"

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "lw/core/virtual_time.hpp"
#include "lw/fakes/certs.hpp"
#include "lw/fakes/server.hpp"
#include "lw/test_support/run_io.hpp"
#include "lw/log/capture.hpp"

namespace lw::uplink {
namespace {

using namespace std::chrono_literals;
using boost::asio::ip::make_address;
using boost::asio::ip::tcp;
using DialOutcome = std::expected<DialSuccess, DialError>;

tcp::endpoint dial_ep(const char* address, std::uint16_t port) { return {make_address(address), port}; }

// Families take turns with IPv4 first, even when the input starts with IPv6, and addresses within
// a family keep their input order. Once one family runs out, the rest of the other follows: a4,
// b4, c4, a6 becomes a4, a6, b4, c4.
TEST(DialOrder, AlternatesFamiliesStartingWithIpv4) {
  const auto a4 = dial_ep("127.0.0.1", 1), b4 = dial_ep("127.0.0.2", 1), c4 = dial_ep("127.0.0.3", 1);
  const auto a6 = dial_ep("::1", 1), b6 = dial_ep("::2", 1);
  EXPECT_EQ(dial_order({a6, b6, a4}), (std::vector<tcp::endpoint>{a4, a6, b6}));
  EXPECT_EQ(dial_order({a4, b4, c4, a6}), (std::vector<tcp::endpoint>{a4, a6, b4, c4}));
  EXPECT_EQ(dial_order({b6, a4, a6, b4}), (std::vector<tcp::endpoint>{a4, b6, b4, a6}));
  EXPECT_TRUE(dial_order({}).empty());
  // An IPv6 address is bracketed so that its own colons cannot be mistaken for the one before the
  // port.
  EXPECT_EQ(endpoint_text(a6), "[::1]:1");
  EXPECT_EQ(endpoint_text(b4), "127.0.0.2:1");
}

// A port on loopback that refuses connections: bound once, then released.
std::uint16_t refusing_port() {
  boost::asio::io_context io;
  tcp::acceptor acceptor(io, dial_ep("127.0.0.1", 0));
  return acceptor.local_endpoint().port();
}

// Ignores the host and port it is asked for. The coroutine reads the endpoints from the lambda's
// capture, not from a copy of its own, so the resolver has to stay alive until the lookup has
// finished.
net::Resolver fixed_resolver(std::vector<tcp::endpoint> endpoints) {
  return [endpoints](std::string, std::uint16_t) -> boost::asio::awaitable<net::ResolveResult> { co_return endpoints; };
}

SessionCredential dial_credential(std::string url) {
  return SessionCredential{.url = std::move(url), .token = "sess-1", .display_id = "d1", .connector_id = "c1"};
}

// Runs the dial to its end.
boost::asio::awaitable<void> dial_into(std::optional<DialOutcome>& out, SessionCredential credential,
                                       core::TimeSource& time, DialOptions options) {
  auto dialing = dial_session(std::move(credential), time, std::move(options));
  DialOutcome outcome = co_await std::move(dialing);
  out.emplace(std::move(outcome));
}

// Runs the dial to its end. Virtual time moves a second per 20 ms of real
// time, but only while `waits_on_time` holds: a connect or handshake still on
// the wire is never overtaken by its own limit, however slow the machine (a
// second of virtual time per 20 ms would spend the 5 s connect limit in
// 100 ms of real time). Without `waits_on_time` the clock stands still and
// the dial must end on real I/O alone, within 10 s.
DialOutcome run_dial(boost::asio::io_context& io, core::VirtualTime& time, SessionCredential credential,
                     DialOptions options, std::function<bool()> waits_on_time = {}) {
  std::optional<DialOutcome> out;
  auto done = boost::asio::co_spawn(io, dial_into(out, std::move(credential), time, std::move(options)),
                                    boost::asio::use_future);
  const auto give_up = std::chrono::steady_clock::now() + 10s;
  // Two bounds apply: 120 virtual seconds and 10 s of real time. A slice in which the clock may
  // not move does not count as a step, so waiting on slow I/O uses up only the real-time bound.
  for (int step = 0; step < 120 && std::chrono::steady_clock::now() < give_up;) {
    // run_for leaves the context stopped once it runs out of work, and a stopped context returns
    // at once; restart lets the next slice run handlers again.
    io.restart();
    io.run_for(20ms);
    if (done.wait_for(0s) == std::future_status::ready) break;
    if (waits_on_time && waits_on_time()) {
      time.advance(io, 1s);
      ++step;
    }
  }
  if (done.wait_for(0s) != std::future_status::ready) throw std::runtime_error("the dial did not end");
  // Rethrows anything the coroutine threw. This must come before out is read, since it holds a
  // value only if the dial returned normally.
  done.get();
  return std::move(*out);
}

// Only virtual timers are left to wait on.
bool always() { return true; }

// Member order matters: url and live are initialised from service, so they must be declared after
// it.
struct DialFixture : ::testing::Test {
  boost::asio::io_context io;
  core::VirtualTime time;
  fakes::Server service;
  std::string url = service.ws_url("/source/d1");
  tcp::endpoint live = dial_ep("127.0.0.1", service.port());
};

TEST_F(DialFixture, FallsBackPastRefusingAddressesAndSendsTheBearer) {
  service.ws_script("/source/d1", {.steps = {}, .on_message = fakes::ws_echo()});
  const auto dead = dial_ep("127.0.0.1", refusing_port());
  log::ScopedCapture logs;
  // The refusing address comes first, so success requires moving past it; the one behind the live
  // address should play no part.
  auto got = run_dial(io, time, dial_credential(url), {.resolver = fixed_resolver({dead, live, dead})});
  ASSERT_TRUE(got.has_value()) << got.error().text;
  EXPECT_EQ(got->address, live);
  // Stops the test here if nothing arrived, because back() on an empty list is undefined.
  ASSERT_GE(service.request_count(), 1u);
  EXPECT_EQ(service.requests().back().header("authorization"), "Bearer sess-1");
  ASSERT_EQ(logs.count("authority reached on a fallback address"), 1u);
}

boost::asio::awaitable<bool> dial_no_delay(std::shared_ptr<net::WebSocket> socket) {
  auto reading = socket->no_delay();
  co_return co_await std::move(reading);
}

// The session's frames leave at once, not after the service's ACK of the
// one before: the socket the dial hands over has TCP_NODELAY set.
TEST_F(DialFixture, SessionSocketHasNoDelaySet) {
  service.ws_script("/source/d1", {.steps = {}, .on_message = fakes::ws_echo()});
  auto got = run_dial(io, time, dial_credential(url), {.resolver = fixed_resolver({live})});
  ASSERT_TRUE(got.has_value()) << got.error().text;
  // Shared with the coroutine, which holds its own reference and so keeps the socket alive while
  // the option is read.
  auto socket = std::make_shared<net::WebSocket>(std::move(got->socket));
  auto reading = boost::asio::co_spawn(io, dial_no_delay(socket), boost::asio::use_future);
  ASSERT_TRUE(test_support::run_io_until(io, [&] { return reading.wait_for(0s) == std::future_status::ready; }));
  EXPECT_TRUE(reading.get());
}

// One row: the status the server answers with and the error expected from it. The name becomes
// part of the test's name, so it must be unique and use only letters, digits and underscores.
struct DialAnswerCase {
  std::string name;
  unsigned status;
  DialError::Kind kind;
  std::string text;
};

class DialAnswerTest : public DialFixture, public ::testing::WithParamInterface<DialAnswerCase> {};

TEST_P(DialAnswerTest, AnHttpAnswerEndsTheDialAtOnce) {
  const auto& c = GetParam();
  service.script("GET", "/source/d1", {.status = c.status});
  // The same live address is listed twice, so a wrong retry would show up as a second request.
  // Unlike a refused connection, an HTTP answer is final for the whole dial.
  auto got = run_dial(io, time, dial_credential(url), {.resolver = fixed_resolver({live, live})});
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().kind, c.kind);
  EXPECT_EQ(got.error().text, c.text);
  EXPECT_EQ(got.error().http_status, c.status);
  EXPECT_EQ(service.request_count(), 1u) << "the second address is not tried";
}

INSTANTIATE_TEST_SUITE_P(
    Table, DialAnswerTest,
    ::testing::Values(DialAnswerCase{"unauthorised", 401, DialError::Kind::rejected, "authority rejected credentials: 401"},
                      DialAnswerCase{"forbidden", 403, DialError::Kind::rejected, "authority rejected credentials: 403"},
                      DialAnswerCase{"server_error", 500, DialError::Kind::http, "http error: 500"}),
    [](const auto& info) { return info.param.name; });

TEST_F(DialFixture, EveryAddressRefusingNamesEachInTheFailure) {
  const auto dead = dial_ep("127.0.0.1", refusing_port());
  auto got = run_dial(io, time, dial_credential(url), {.resolver = fixed_resolver({dead, dead})});
  ASSERT_FALSE(got.has_value());
  // The system's own error text follows "tcp: " and differs between platforms, so the check stops
  // there.
  const std::string prefix = "connect to 127.0.0.1 failed: " + endpoint_text(dead) + ": tcp: ";
  EXPECT_TRUE(got.error().text.starts_with(prefix)) << got.error().text;
  // The separator before the address proves a second entry; the first one follows "failed: "
  // instead.
  EXPECT_NE(got.error().text.find("; " + endpoint_text(dead) + ": tcp: "), std::string::npos) << got.error().text;
}

// An empty lookup result is a failure with its own text, reached without any connection attempt.
TEST_F(DialFixture, NoAddresses) {
  auto got = run_dial(io, time, dial_credential(url), {.resolver = fixed_resolver({})});
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().text, "connect to 127.0.0.1 failed: no addresses to dial");
}

TEST_F(DialFixture, SpentBudgetLeavesLaterAddressesUntried) {
  // The upgrade is read and never answered; resolving took 10 s of the 20.
  service.script("GET", "/source/d1", {.hang = true});
  const auto address = live;
  // Shared because both the resolver's coroutine and the predicate given to run_dial use it.
  auto resolved = std::make_shared<std::atomic<bool>>(false);
  DialOptions options;
  options.resolver = [this, address, resolved](std::string, std::uint16_t) -> boost::asio::awaitable<net::ResolveResult> {
    // Sleeps on the clock the dial is measured by, so the lookup really uses up half of the 20 s
    // budget.
    co_await time.sleep_for(10s);
    resolved->store(true);
    co_return std::vector<tcp::endpoint>{address, address, address};
  };
  // Time stands still from the resolver's answer until the upgrade has
  // reached the service: only the handshake's wait is left then.
  auto got = run_dial(io, time, dial_credential(url), std::move(options),
                      [&] { return !resolved->load() || service.request_count() >= 1; });
  ASSERT_FALSE(got.has_value());
  const std::string at = endpoint_text(live);
  // The first address takes what is left of the budget in its handshake. The other two must still
  // be listed, marked as not tried, so that the text accounts for each resolved address.
  EXPECT_EQ(got.error().text, "connect to 127.0.0.1 failed: " + at + ": handshake: timed out; " + at +
                                  ": not tried, connect budget spent; " + at + ": not tried, connect budget spent");
}

TEST_F(DialFixture, ResolverThatNeverAnswersTimesOutAtTheBudget) {
  DialOptions options;
  options.resolver = [this](std::string, std::uint16_t) -> boost::asio::awaitable<net::ResolveResult> {
    // Far beyond the budget, so the timeout has to end the dial. At one virtual second per step
    // that takes about 20 steps, well within the 120 that run_dial allows.
    co_await time.sleep_for(1h);
    co_return std::vector<tcp::endpoint>{};
  };
  auto got = run_dial(io, time, dial_credential(url), std::move(options), always);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().text, "resolve 127.0.0.1 timed out after 20s");
}

TEST(DialOverTls, VerifiesTheServiceCertificate) {
  // Both rounds give the dial the same root certificate; only the server's certificate differs, so
  // the outcome depends on verification alone. No predicate is passed, which means the refusal
  // must come from the handshake itself and not from a time limit.
  for (const bool trusted : {true, false}) {
    SCOPED_TRACE(trusted ? "trusted" : "untrusted");
    fakes::Server service({.tls = trusted ? fakes::Tls::trusted : fakes::Tls::untrusted});
    service.ws_script("/source/d1", {.steps = {}, .on_message = fakes::ws_echo()});
    boost::asio::io_context io;
    core::VirtualTime time;
    DialOptions options;
    options.resolver = fixed_resolver({dial_ep("127.0.0.1", service.port())});
    options.roots_pem = fakes::pem_text(fakes::test_ca_file());
    auto got = run_dial(io, time, dial_credential(service.ws_url("/source/d1")), std::move(options));
    EXPECT_EQ(got.has_value(), trusted);
    if (!trusted) {
      ASSERT_FALSE(got.has_value());
      // Matches only up to the address, since the port changes from run to run and the rest is the
      // TLS failure's own wording.
      EXPECT_TRUE(got.error().text.starts_with("connect to 127.0.0.1 failed: 127.0.0.1:")) << got.error().text;
      EXPECT_EQ(service.request_count(), 0u) << "no bearer reaches an unverified peer";
    }
  }
}

// The token and the URL vary per row, and text is the complete error expected for the pair.
struct DialRequestCase {
  std::string name;
  std::string url;
  std::string token;
  std::string text;
};

class DialRequestTest : public ::testing::TestWithParam<DialRequestCase> {};

TEST_P(DialRequestTest, RefusedBeforeAnyConnection) {
  const auto& c = GetParam();
  boost::asio::io_context io;
  core::VirtualTime time;
  // Shows that the request was turned down before any name lookup. The resolver would answer with
  // an empty list, so a dial that got that far would also fail with a different text.
  bool resolved = false;
  DialOptions options;
  options.resolver = [&resolved](std::string, std::uint16_t) -> boost::asio::awaitable<net::ResolveResult> {
    resolved = true;
    co_return std::vector<tcp::endpoint>{};
  };
  SessionCredential credential = dial_credential(c.url);
  credential.token = c.token;
  auto got = run_dial(io, time, credential, std::move(options));
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().text, c.text);
  EXPECT_FALSE(resolved);
}

// The first two rows have a good URL and a token with a control character; a newline would end the
// header line early, and DEL is not allowed in a header value either. The other rows keep a plain
// token and vary the URL: missing host, no scheme, a scheme that is not a WebSocket one, and an
// unencrypted connection to a remote host.
INSTANTIATE_TEST_SUITE_P(
    Table, DialRequestTest,
    ::testing::Values(
        DialRequestCase{"token_with_newline", "wss://svc.example/s", "a\nb", "token is not a valid header value"},
        DialRequestCase{"token_with_del", "wss://svc.example/s", "a\x7f", "token is not a valid header value"},
        DialRequestCase{"no_host", "wss:///s", "t", "bad url wss:///s: no host"},
        DialRequestCase{"not_a_url", "svc.example", "t", "bad url svc.example: malformed URL"},
        DialRequestCase{"https_without_port", "https://svc.example/s", "t", "bad url https://svc.example/s: unsupported scheme"},
        DialRequestCase{"plain_ws_off_machine", "ws://svc.example/s", "t", "bad url ws://svc.example/s: credentials need wss"}),
    [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace lw::uplink
