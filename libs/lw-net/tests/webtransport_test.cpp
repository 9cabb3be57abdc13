/*
 * Checks the HTTP/3 encoding helpers as plain data round trips, then drives WebTransport sessions
 * against a fake server inside the same process. Client and server share one io_context per test,
 * so neither side makes progress unless the test runs it through the run_io helpers. Coroutines
 * store their outcome in an optional, and the test runs the loop until that optional is filled.
 * Tests about deadlines pass a virtual clock and advance it by hand, while the others use real
 * time. Parameterised suites feed server options and an expected text through the same test body.
 */
#include "lw/net/webtransport.hpp"

#include <optional>

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "lw/core/virtual_time.hpp"
#include "lw/fakes/certs.hpp"
#include "lw/fakes/quic_webtransport_server.hpp"
#include "lw/net/h3.hpp"
#include "lw/test_support/run_io.hpp"
#include "lw/test_support/test_task.hpp"

namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using lw::net::WebTransportSession;
using OpenResult = std::expected<std::unique_ptr<WebTransportSession>, std::string>;

// The only root given is the test CA, so the fake server's default certificate verifies while the
// UntrustedCertificate case fails on the same options.
lw::net::WebTransportOptions wt_trusting_test_ca() {
  lw::net::WebTransportOptions o;
  o.roots_pem = lw::fakes::pem_text(lw::fakes::test_ca_file());
  return o;
}

// Starts an open on `io`; the result appears in the returned slot.
lw::test_support::Started<OpenResult> start_open(asio::io_context& io, std::string url, lw::core::TimeSource& time,
                                                 std::chrono::milliseconds limit = 5s) {
  lw::test_support::Started<OpenResult> opening;
  // The coroutine holds its own copy of the slot handle and the URL, but `time` is captured by
  // reference, so the caller's time source must outlive the task.
  opening.task = lw::test_support::TestTask(io, [slot = opening.result, url, &time, limit]() -> asio::awaitable<void> {
    auto r = co_await lw::net::open_webtransport(url, limit, time, wt_trusting_test_ca());
    *slot = std::move(r);
  });
  return opening;
}

OpenResult open(asio::io_context& io, std::string url) {
  auto slot = start_open(io, std::move(url), lw::core::real_time());
  // EXPECT rather than ASSERT, because ASSERT macros return without a value and do not compile in
  // a function that returns a result.
  EXPECT_TRUE(lw::test_support::run_io_until(io, [&] { return slot->has_value(); }));
  // Two layers: the outer optional says whether the open finished, the inner expected whether it
  // succeeded. An open that never finishes becomes an ordinary error, so callers need to check
  // only the inner layer.
  return slot->has_value() ? std::move(**slot) : OpenResult(std::unexpected(std::string("never finished")));
}

// The span borrows the string's storage. A temporary argument, as in as_bytes(std::string(8,
// 'p')), lives until the end of the full expression, so pass the span straight to the call and do
// not keep it.
std::span<const std::uint8_t> as_bytes(const std::string& s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// Waits for one datagram with a deadline on the real clock, so it suits sessions opened through
// open(). The virtual-time test starts its own receive, with a deadline from its own clock.
WebTransportSession::Received receive(asio::io_context& io, WebTransportSession& session) {
  std::optional<WebTransportSession::Received> got;
  lw::test_support::TestTask receiving(
      io,
      [&]() -> asio::awaitable<void> {
        auto r = co_await session.receive_datagram(lw::core::real_time().steady_now() + 5s);
        got = std::move(r);
      });
  EXPECT_TRUE(lw::test_support::run_io_until(io, [&] { return got.has_value(); }));
  return got.value_or(WebTransportSession::Received{});
}

TEST(H3, FieldsWrittenWithTheStaticTableReadBackThroughQpack) {
  // The list mixes common pseudo-headers with a name and value of our own. :status appears twice
  // to show that duplicates and order survive, and 300 bytes is too long for QPACK's 7-bit length
  // prefix, which forces a multi-byte length.
  const lw::net::h3::Fields fields{{":method", "CONNECT"}, {":protocol", "webtransport"}, {":scheme", "https"},
                                   {":authority", "127.0.0.1:4433"}, {":path", "/sync?c=a&n=b"}, {":status", "404"},
                                   {":status", "200"}, {"x-long", std::string(300, 'v')}};
  auto decoded = lw::net::h3::decode_fields(lw::net::h3::encode_fields(fields));
  ASSERT_TRUE(decoded.has_value()) << decoded.error();
  EXPECT_EQ(*decoded, fields);
}

TEST(H3, VarintsAndTlvsRoundTripAndIncompleteInputWaits) {
  // The values sit on both sides of each size step: 63 and 64 for one to two bytes, 16383 and
  // 16384 for two to four, 2^30 - 1 and 2^30 for four to eight, and 2^62 - 1 as the largest a
  // varint can hold.
  for (std::uint64_t v : {0ull, 63ull, 64ull, 16383ull, 16384ull, (1ull << 30) - 1, 1ull << 30, (1ull << 62) - 1}) {
    std::string out;
    lw::net::h3::put_varint(out, v);
    auto back = lw::net::h3::read_varint(std::string_view(out));
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(back->first, v);
    EXPECT_EQ(back->second, out.size());
    // Dropping the last byte must make the read report no value. The size test exempts one-byte
    // encodings, where nothing is left after the cut.
    EXPECT_FALSE(lw::net::h3::read_varint(std::string_view(out).substr(0, out.size() - 1)).has_value() && out.size() > 1);
  }
  std::string buffer = lw::net::h3::encode_tlv(0x2843, "abc");
  // 0x2843 needs a two-byte varint and the length 3 needs one, so these three bytes hold the whole
  // header and none of the payload.
  std::string part = buffer.substr(0, 3);
  // The outer result reports errors and the inner optional reports completeness, so a value
  // holding an empty optional means more input is needed.
  auto none = lw::net::h3::take_tlv(part, 100);
  ASSERT_TRUE(none.has_value());
  EXPECT_FALSE(none->has_value());
  auto whole = lw::net::h3::take_tlv(buffer, 100);
  ASSERT_TRUE(whole.has_value() && whole->has_value());
  EXPECT_EQ((*whole)->type, 0x2843u);
  EXPECT_EQ((*whole)->payload, "abc");
  // Taking a complete item removes its bytes from the buffer, so the next take starts at the
  // following item.
  EXPECT_TRUE(buffer.empty());
  std::string big = lw::net::h3::encode_tlv(1, std::string(200, 'x'));
  // 200 bytes of payload exceed the limit of 100, and this shows as an error in the outer result,
  // unlike the incomplete case above.
  EXPECT_FALSE(lw::net::h3::take_tlv(big, 100).has_value()) << "oversized frames are refused";
}

TEST(H3, WebTransportNeedsExtendedConnectDatagramsAndWebTransportFromThePeer) {
  namespace h3 = lw::net::h3;
  EXPECT_TRUE(h3::allows_webtransport(h3::webtransport_settings()));
  EXPECT_TRUE(h3::allows_webtransport({{h3::setting_enable_connect_protocol, 1},
                                       {h3::setting_h3_datagram_draft04, 1},
                                       {h3::setting_enable_webtransport_draft02, 1}}))
      << "the earlier drafts' code points count";
  for (std::uint64_t missing : {h3::setting_enable_connect_protocol, h3::setting_h3_datagram}) {
    // All the needed settings start enabled, so zeroing one makes it the sole cause of the
    // refusal. A setting that is present with value 0 counts as not supported.
    h3::Settings s{{h3::setting_enable_connect_protocol, 1}, {h3::setting_h3_datagram, 1}, {h3::setting_wt_max_sessions, 1}};
    s[missing] = 0;
    EXPECT_FALSE(h3::allows_webtransport(s)) << missing;
  }
  // Here the WebTransport setting is absent altogether rather than zero.
  EXPECT_FALSE(h3::allows_webtransport({{h3::setting_enable_connect_protocol, 1}, {h3::setting_h3_datagram, 1}}));
  // decode_settings takes the payload alone, so substr(2) drops the frame's type and length, one
  // byte each. That holds while the settings payload stays below 64 bytes.
  auto decoded = h3::decode_settings(h3::encode_settings(h3::webtransport_settings()).substr(2));
  ASSERT_TRUE(decoded.has_value());
  EXPECT_EQ(*decoded, h3::webtransport_settings());
  // The explicit length 4 keeps the embedded zero bytes; without it the string would end after the
  // first byte. The bytes are identifier 1 with value 0, twice.
  EXPECT_FALSE(h3::decode_settings(std::string("\x01\x00\x01\x00", 4)).has_value()) << "a repeated setting";
}

TEST(WebTransport, ProbeDatagramIsAnsweredOverTheSession) {
  asio::io_context io;
  lw::fakes::WebTransportServer server(io.get_executor(), {});
  auto session = open(io, server.url("/sync?c=abc&n=1"));
  ASSERT_TRUE(session.has_value()) << session.error();
  EXPECT_EQ(server.sessions(), 1u);
  EXPECT_EQ(server.paths(), std::vector<std::string>{"/sync?c=abc&n=1"});

  const std::string probe("\x01\x02\x03\x04\x05\x06\x07\x08", 8);
  ASSERT_TRUE((*session)->try_send_datagram(as_bytes(probe)));
  auto reply = receive(io, **session);
  ASSERT_EQ(reply.status, WebTransportSession::Received::Status::datagram);
  // Of the 28 bytes, the first 8 must echo the probe and bytes 24 to 26 must hold the text below;
  // the rest is not checked.
  ASSERT_EQ(reply.payload.size(), 28u);
  EXPECT_EQ(reply.payload.substr(0, 8), probe);
  EXPECT_EQ(reply.payload.substr(24, 3), "wtf");
}


TEST(WebTransport, ReleasingTheSessionTellsTheServer) {
  asio::io_context io;
  lw::fakes::WebTransportServer server(io.get_executor(), {});
  auto session = open(io, server.url("/"));
  ASSERT_TRUE(session.has_value()) << session.error();
  // The arrow reaches the unique_ptr inside the expected, so this destroys the session. The loop
  // must still run afterwards for the server to hear of it.
  session->reset();
  EXPECT_TRUE(lw::test_support::run_io_until(io, [&] { return server.client_closes() >= 1; }));
}

TEST(WebTransport, GoawayMarksTheSessionDrainingButKeepsIt) {
  asio::io_context io;
  lw::fakes::WebTransportServer server(io.get_executor(), {});
  auto session = open(io, server.url("/"));
  ASSERT_TRUE(session.has_value()) << session.error();
  server.goaway();
  // The flag changes only once the loop has delivered the server's message, so wait for it before
  // testing that datagrams still pass both ways.
  ASSERT_TRUE(lw::test_support::run_io_until(io, [&] { return (*session)->is_draining(); }));
  ASSERT_TRUE((*session)->try_send_datagram(as_bytes(std::string(8, 'p'))));
  EXPECT_EQ(receive(io, **session).status, WebTransportSession::Received::Status::datagram);
}

TEST(WebTransport, ReceiveTimesOutOnTheSessionsTimeSource) {
  asio::io_context io;
  lw::core::VirtualTime time;
  // With replies dropped, the receive below can end only through its deadline. The probe count at
  // the end shows that the datagram did arrive.
  lw::fakes::WebTransportServer server(io.get_executor(), {.drop = true});
  // The open runs on virtual time too; nothing advances it while the real
  // network completes the set-up.
  auto slot = start_open(io, server.url("/"), time);
  ASSERT_TRUE(lw::test_support::run_io_until(io, [&] { return slot->has_value(); }));
  ASSERT_TRUE(slot->value().has_value()) << slot->value().error();
  auto& session = *slot->value().value();
  ASSERT_TRUE(session.try_send_datagram(as_bytes(std::string(8, 'p'))));
  std::optional<WebTransportSession::Received> got;
  lw::test_support::TestTask receiving(
      io,
      [&]() -> asio::awaitable<void> {
        // The deadline is computed when this line runs, so it must run before the clock is
        // advanced. Otherwise the deadline would lie one second past the new time and never be
        // reached.
        auto r = co_await session.receive_datagram(time.steady_now() + 1s);
        got = std::move(r);
      });
  lw::test_support::run_io_for(io, 50ms);
  EXPECT_FALSE(got.has_value());
  time.advance(io, 1s);
  ASSERT_TRUE(lw::test_support::run_io_until(io, [&] { return got.has_value(); }));
  EXPECT_EQ(got->status, WebTransportSession::Received::Status::timeout);
  EXPECT_EQ(server.probes(), 1u);
}

// One row of a parameterised suite. WebTransportFailure looks for expected_text within the error,
// while the other two suites compare it for equality.
struct WtFailureCase {
  std::string name;
  lw::fakes::WebTransportServerOptions server;
  std::string expected_text;
  // GoogleTest finds this by argument-dependent lookup and prints the case name instead of the raw
  // bytes of the struct.
  friend void PrintTo(const WtFailureCase& c, std::ostream* os) { *os << c.name; }
};

class WebTransportFailure : public testing::TestWithParam<WtFailureCase> {};

TEST_P(WebTransportFailure, FailsWithItsReason) {
  asio::io_context io;
  lw::fakes::WebTransportServer server(io.get_executor(), GetParam().server);
  auto session = open(io, server.url("/sync"));
  ASSERT_FALSE(session.has_value());
  EXPECT_NE(session.error().find(GetParam().expected_text), std::string::npos) << session.error();
}

INSTANTIATE_TEST_SUITE_P(
    Cases, WebTransportFailure,
    testing::Values(WtFailureCase{"NotFound", {.status = 404}, "WebTransport session refused: status 404"},
                    WtFailureCase{"WrongAlpn", {.quic = {.alpn = {"h3-other"}}}, "error 0x178"},
                    WtFailureCase{"UntrustedCertificate",
                                  {.quic = {.certificate = lw::fakes::untrusted_server_files()}},
                                  "certificate verification failed"}),
    [](const auto& info) { return info.param.name; });

TEST(WebTransport, OnlyHttpsUrlsAreOpenedAndAtOnce) {
  asio::io_context io;
  // No server is started here, so the error text must come from the scheme check; a failed
  // connection would not begin with these words.
  for (const std::string url : {"wss://127.0.0.1:1/x", "http://127.0.0.1:1/"}) {
    auto session = open(io, url);
    ASSERT_FALSE(session.has_value());
    EXPECT_TRUE(session.error().starts_with("unsupported URL scheme")) << session.error();
  }
}

class WebTransportServerEnd : public testing::TestWithParam<WtFailureCase> {};

TEST_P(WebTransportServerEnd, EndsTheSessionWithItsReason) {
  asio::io_context io;
  lw::fakes::WebTransportServer server(io.get_executor(), GetParam().server);
  auto session = open(io, server.url("/"));
  ASSERT_TRUE(session.has_value()) << session.error();
  ASSERT_TRUE((*session)->try_send_datagram(as_bytes(std::string(8, 'p'))));
  // The reply may come first; the end follows.
  auto first = receive(io, **session);
  // Only one datagram was sent, so at most one reply is skipped and the second receive must report
  // the loss.
  if (first.status == WebTransportSession::Received::Status::datagram) first = receive(io, **session);
  EXPECT_EQ(first.status, WebTransportSession::Received::Status::lost);
  EXPECT_EQ((*session)->close_reason(), GetParam().expected_text);
  // Once the session has ended, sending reports false.
  EXPECT_FALSE((*session)->try_send_datagram(as_bytes(std::string(8, 'p'))));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, WebTransportServerEnd,
    testing::Values(WtFailureCase{"CloseCapsule", {.close_after = 1}, "the server closed the session (code 0: enough)"},
                    WtFailureCase{"RequestStreamReset", {.reset_after = 1}, "the server reset the session (error 268)"}),
    [](const auto& info) { return info.param.name; });

// The silent server (QUIC never answers) and the silent session (QUIC
// completes, CONNECT never answered) both end at the limit on virtual time.
class WebTransportTimeLimit : public testing::TestWithParam<WtFailureCase> {};

TEST_P(WebTransportTimeLimit, EndsWithConnectTimeout) {
  asio::io_context io;
  lw::core::VirtualTime time;
  lw::fakes::WebTransportServer server(io.get_executor(), GetParam().server);
  auto slot = start_open(io, server.url("/"), time, 3s);
  // Gives the open real time to start and reach the point where the server goes silent, while the
  // virtual clock stands still, so it must still be pending.
  lw::test_support::run_io_for(io, 100ms);
  EXPECT_FALSE(slot->has_value());
  // Advances by exactly the limit given to start_open, so the test covers a 3 s timeout without
  // waiting for it.
  time.advance(io, 3s);
  ASSERT_TRUE(lw::test_support::run_io_until(io, [&] { return slot->has_value(); }));
  ASSERT_FALSE(slot->value().has_value());
  EXPECT_EQ(slot->value().error(), GetParam().expected_text);
}

// Both stages must give the same text, as one limit covers the QUIC handshake and the CONNECT
// reply together.
INSTANTIATE_TEST_SUITE_P(Cases, WebTransportTimeLimit,
                         testing::Values(WtFailureCase{"SilentServer", {.quic = {.hang = true}}, "connect timeout"},
                                         WtFailureCase{"SilentSession", {.never_answer = true}, "connect timeout"}),
                         [](const auto& info) { return info.param.name; });

}  // namespace
