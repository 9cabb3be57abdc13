/*
 * Tests the QUIC client over loopback, mostly against a fake server living in the same process and
 * on the same io_context as the client. Neither end makes progress unless the test runs that
 * io_context, so a test starts a connect or a write and then waits with run_io_until for a
 * condition its handlers set. The connect helper turns the coroutine connect into a plain call
 * returning a client or an error text. The cases cover echo, stream order, data held until
 * handlers are set, failure texts, time limits and closing.
 */
#include "lw/net/quic.hpp"

#include "lw/core/time.hpp"

#include <optional>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>
#include <gtest/gtest.h>

#include "lw/core/blocking_pool.hpp"
#include "lw/core/virtual_time.hpp"
#include "lw/fakes/certs.hpp"
#include "lw/fakes/quic_server.hpp"
#include "lw/test_support/run_io.hpp"
#include "lw/test_support/test_task.hpp"

namespace {

namespace asio = boost::asio;
namespace quic = lw::net::quic;
using namespace std::chrono_literals;
using ConnectResult = std::expected<std::unique_ptr<quic::Client>, std::string>;


quic::TlsClientOptions trusting_test_ca(std::string host = "localhost") {
  quic::TlsClientOptions tls;
  tls.server_name = std::move(host);
  tls.roots_pem = lw::fakes::pem_text(lw::fakes::test_ca_file());
  return tls;
}

// Runs one connect on `io` to completion.
ConnectResult connect(asio::io_context& io, std::uint16_t port, quic::TlsClientOptions tls,
                      std::chrono::milliseconds limit = 5s, std::string host = "127.0.0.1",
                      lw::core::TimeSource& time = lw::core::real_time()) {
  // The outer optional tells "not finished yet" from the inner expected, which holds the client or
  // the error. It is declared before the task because the coroutine writes to it by reference.
  std::optional<ConnectResult> result;
  lw::test_support::TestTask connecting(
      io,
      [&]() -> asio::awaitable<void> {
        // The limit becomes an absolute deadline on the same time source that is passed in, so
        // with a virtual clock it passes only when a test advances that clock.
        auto r = co_await quic::connect_quic(host, port, tls, {}, time, time.steady_now() + limit);
        result = std::move(r);
      });
  // EXPECT rather than ASSERT, because a fatal assertion needs a void function; the next line then
  // returns an error in place of a missing result.
  EXPECT_TRUE(lw::test_support::run_io_until(io, [&] { return result.has_value(); }));
  return result ? std::move(*result) : ConnectResult(std::unexpected(std::string("never finished")));
}

TEST(QuicClient, HandshakeWithTrustedServerNegotiatesH3AndEchoesDatagrams) {
  asio::io_context io;
  lw::fakes::QuicServer server(io.get_executor(), {});
  auto client = connect(io, server.port(), trusting_test_ca());
  ASSERT_TRUE(client.has_value()) << client.error();
  auto& conn = (*client)->connection();
  EXPECT_TRUE(conn.handshake_completed());
  EXPECT_EQ(conn.selected_alpn(), "h3");
  EXPECT_EQ(server.handshakes(), 1u);

  std::vector<std::string> echoed;
  conn.set_events({.handshake_done = {},
                   .stream_data = {},
                   .datagram = [&](std::span<const std::uint8_t> p) { echoed.emplace_back(p.begin(), p.end()); },
                   .closed = {}});
  const std::string probe = "probe-1";
  ASSERT_TRUE(conn.send_datagram({reinterpret_cast<const std::uint8_t*>(probe.data()), probe.size()}));
  ASSERT_TRUE(lw::test_support::run_io_until(io, [&] { return !echoed.empty(); }));
  EXPECT_EQ(echoed.front(), probe);

  // A datagram larger than the peer takes is refused at once.
  std::vector<std::uint8_t> huge(70000, 1);
  // 70000 bytes is more than the 65535 a UDP length field can express, so no peer limit could let
  // this through.
  EXPECT_FALSE(conn.send_datagram(huge));
}

TEST(QuicClient, StreamBytesArriveInOrderWithTheirEnd) {
  asio::io_context io;
  // Both are declared before the server because its stream handler holds references to them.
  std::string received;
  bool fin = false;
  lw::fakes::QuicServer server(io.get_executor(), {}, [&](const std::shared_ptr<quic::Connection>& c) {
    c->set_events({.handshake_done = {},
                   .stream_data =
                       [&](std::int64_t, std::span<const std::uint8_t> d, bool end) {
                         received.append(d.begin(), d.end());
                         // Once seen, the end stays noted, even if another call came with the flag
                         // false.
                         fin = fin || end;
                       },
                   .datagram = {},
                   .closed = {}});
  });
  auto client = connect(io, server.port(), trusting_test_ca());
  ASSERT_TRUE(client.has_value()) << client.error();
  auto& conn = (*client)->connection();
  auto stream = conn.open_bidi_stream();
  ASSERT_TRUE(stream.has_value()) << stream.error();
  std::string big(100000, 'x');
  // The text repeats a to z, so index 27 holds 'b'. At 100000 bytes it cannot fit in one UDP
  // packet, and a piece lost or out of place would show in the comparison unless it shifted the
  // text by a multiple of 26.
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>('a' + i % 26);
  ASSERT_TRUE(conn.write_stream(*stream, {reinterpret_cast<const std::uint8_t*>(big.data()), big.size()}, true));
  ASSERT_TRUE(lw::test_support::run_io_until(io, [&] { return fin; }));
  EXPECT_EQ(received, big);
  // Even an empty write is refused here, since the stream's end was already sent with the big
  // text.
  EXPECT_FALSE(conn.write_stream(*stream, {}, true)) << "nothing may follow the end of a stream";
}

// A server may send stream bytes and datagrams (HTTP/3 SETTINGS, for one)
// before the client's caller has set its handlers: they are kept and handed
// over in order once handlers are set, and so is an end nobody heard.
TEST(QuicClient, WhatArrivesBeforeTheHandlersAreSetIsHandedOverLater) {
  asio::io_context io;
  std::shared_ptr<quic::Connection> server_side;
  // Returns a view, not a copy. The temporary strings passed below live only until the end of
  // their statement, so the view is good for that one call.
  const auto bytes = [](const std::string& s) {
    return std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(s.data()), s.size());
  };
  lw::fakes::QuicServer server(io.get_executor(), {}, [&](const std::shared_ptr<quic::Connection>& c) {
    server_side = c;
    // The handler is stored in the connection itself; capturing the shared pointer would make the
    // connection keep itself alive.
    std::weak_ptr<quic::Connection> weak = c;
    c->set_events({.handshake_done =
                       [weak, bytes] {
                         auto s = weak.lock();
                         auto id = s->open_uni_stream();
                         ASSERT_TRUE(id.has_value()) << id.error();
                         // One stream is written in two parts with a datagram between them. The
                         // test checks the order within the stream, not between stream and
                         // datagram.
                         s->write_stream(*id, bytes("first "));
                         s->send_datagram(bytes("datagram"));
                         s->write_stream(*id, bytes("second"), true);
                       },
                   .stream_data = {},
                   .datagram = {},
                   .closed = {}});
  });
  auto client = connect(io, server.port(), trusting_test_ca());
  ASSERT_TRUE(client.has_value()) << client.error();
  auto& conn = (*client)->connection();
  // In TLS 1.3 the client can finish before the server, which still needs the client's last
  // message, and the server writes only once its own handshake is done.
  ASSERT_TRUE(lw::test_support::run_io_until(io, [&] { return server.handshakes() == 1; }));
  // Gives the bytes time to reach the client while it has no handlers; otherwise they might arrive
  // after set_events and the holding back would go untested.
  lw::test_support::run_io_for(io, 100ms);

  std::string received;
  bool fin = false;
  std::vector<std::string> datagrams;
  conn.set_events({.handshake_done = {},
                   .stream_data =
                       [&](std::int64_t, std::span<const std::uint8_t> d, bool end) {
                         received.append(d.begin(), d.end());
                         fin = fin || end;
                       },
                   .datagram = [&](std::span<const std::uint8_t> d) { datagrams.emplace_back(d.begin(), d.end()); },
                   .closed = {}});
  EXPECT_TRUE(received.empty() && datagrams.empty()) << "handed over later, never inside set_events";
  // Waits for both, as either the stream's end or the datagram may be handed over first.
  ASSERT_TRUE(lw::test_support::run_io_until(io, [&] { return fin && !datagrams.empty(); }));
  EXPECT_EQ(received, "first second");
  EXPECT_EQ(datagrams, std::vector<std::string>{"datagram"});

  // Last words and the end while nobody listens: the words come first.
  conn.set_events({});
  auto last = server_side->open_uni_stream();
  ASSERT_TRUE(last.has_value()) << last.error();
  server_side->write_stream(*last, bytes("last words"), true);
  server_side->close(0, "bye");
  // The closed state can be seen without a handler, so waiting for it makes sure the close came
  // before the new handlers are set.
  ASSERT_TRUE(lw::test_support::run_io_until(io, [&] { return conn.is_closed(); }));
  std::vector<std::string> heard;
  conn.set_events({.handshake_done = {},
                   .stream_data = [&](std::int64_t, std::span<const std::uint8_t> d,
                                      bool) { heard.emplace_back(d.begin(), d.end()); },
                   .datagram = {},
                   .closed = [&](const std::string& r) { heard.push_back("closed: " + r); }});
  ASSERT_TRUE(lw::test_support::run_io_until(io, [&] { return heard.size() == 2; }));
  EXPECT_EQ(heard[0], "last words");
  EXPECT_TRUE(heard[1].starts_with("closed: closed by the peer")) << heard[1];
}

// One row of the failure table: how the server is set up, what the client trusts and verifies, and
// a text that must occur somewhere in the error.
struct FailureCase {
  std::string name;
  lw::fakes::QuicServerOptions server;
  std::string client_host;  // the name verified
  std::string expected_text;
  bool builtin_roots = false;  // else the test CA alone is trusted
  // GoogleTest finds this by argument-dependent lookup and prints the case's name instead of the
  // struct's raw bytes.
  friend void PrintTo(const FailureCase& c, std::ostream* os) { *os << c.name; }
};

class QuicClientFailure : public testing::TestWithParam<FailureCase> {};

TEST_P(QuicClientFailure, FailsWithItsReason) {
  asio::io_context io;
  // The built-in roots may be read on a pool: one of the test's own, joined
  // before its io_context goes.
  lw::core::BlockingPool pool(1);
  lw::fakes::QuicServer server(io.get_executor(), GetParam().server);
  quic::TlsClientOptions tls = trusting_test_ca(GetParam().client_host);
  tls.blocking = &pool;
  // Empty PEM text selects the built-in roots in place of the test CA.
  if (GetParam().builtin_roots) tls.roots_pem.clear();
  // Twice: the second connection uses trust kept from the first.
  for (int attempt = 0; attempt < 2; ++attempt) {
    auto client = connect(io, server.port(), tls, 3s);
    ASSERT_FALSE(client.has_value());
    EXPECT_NE(client.error().find(GetParam().expected_text), std::string::npos) << client.error();
  }
}

// 0x178 is 0x100 plus 120, the way QUIC carries TLS alert 120, no application protocol in common.
// The last case uses the default server and name that succeed elsewhere, so only the change of
// roots can make it fail.
INSTANTIATE_TEST_SUITE_P(
    Cases, QuicClientFailure,
    testing::Values(
        FailureCase{"ServerWithoutH3", {.alpn = {"h3-other"}}, "localhost", "error 0x178"},
        FailureCase{"UntrustedCertificate",
                    {.certificate = lw::fakes::untrusted_server_files()},
                    "localhost",
                    "certificate verification failed"},
        FailureCase{"WrongHostName",
                    {.certificate = lw::fakes::wrong_host_server_files()},
                    "localhost",
                    "certificate verification failed"},
        FailureCase{"TestCaIsNotABuiltInRoot", {}, "localhost", "certificate verification failed", true}),
    [](const auto& info) { return info.param.name; });

TEST(QuicClient, SilentServerHitsTheTimeLimit) {
  asio::io_context io;
  lw::fakes::QuicServer server(io.get_executor(), {.hang = true});
  // Real time, measured beside the virtual clock to show at the end that the 30 s limit was not
  // really waited out.
  const auto started = std::chrono::steady_clock::now();
  lw::core::VirtualTime time;
  std::optional<ConnectResult> result;
  lw::test_support::TestTask connecting(
      io,
      [&]() -> asio::awaitable<void> {
        auto r = co_await quic::connect_quic("127.0.0.1", server.port(), trusting_test_ca(), {}, time,
                                             time.steady_now() + 30s);
        result = std::move(r);
      });
  // Lets the coroutine start and fix its deadline at the current virtual time plus 30 s. Advancing
  // the clock before that would push the deadline forward too, and the timeout would not come.
  lw::test_support::run_io_for(io, 50ms);
  EXPECT_FALSE(result.has_value()) << "the server never answers";
  time.advance(io, 30s);
  ASSERT_TRUE(lw::test_support::run_io_until(io, [&] { return result.has_value(); }));
  ASSERT_FALSE(result->has_value());
  EXPECT_EQ(result->error(), "connect timeout");
  EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
}

// Nothing listens at the port: the kernel's port unreachable ends the
// attempt at once, where waiting would take its whole time limit (which
// this virtual time never reaches).
TEST(QuicClient, RefusedPortEndsTheAttemptAtOnce) {
  asio::io_context io;
  std::uint16_t port = 0;
  {
    // Binding port 0 makes the kernel pick a free port; the socket closes at the end of the block,
    // leaving the number with no listener.
    asio::ip::udp::socket taken(io, {asio::ip::make_address_v4("127.0.0.1"), 0});
    port = taken.local_endpoint().port();
  }
  lw::core::VirtualTime time;
  for (int attempt = 0; attempt < 2; ++attempt) {
    auto client = connect(io, port, trusting_test_ca(), 30s, "127.0.0.1", time);
    ASSERT_FALSE(client.has_value());
    EXPECT_EQ(client.error(), "connection refused");
  }
}

TEST(QuicClient, UnresolvableHostFailsWithTheResolverText) {
  asio::io_context io;
  // The .invalid domain is reserved never to resolve, so the attempt ends before port 443 matters.
  // Only the start of the error is compared, as the rest may differ between systems.
  auto client = connect(io, 443, trusting_test_ca(), 3s, "host.invalid");
  ASSERT_FALSE(client.has_value());
  EXPECT_TRUE(client.error().starts_with("resolve host.invalid")) << client.error();
}

TEST(QuicClient, AcceptsAnyCertificateOnlyWhenVerificationIsOff) {
  asio::io_context io;
  lw::fakes::QuicServer server(io.get_executor(), {.certificate = lw::fakes::untrusted_server_files()});
  auto tls = trusting_test_ca();
  // The only change from the UntrustedCertificate case above: same certificate and same trusted
  // CA, yet this connect must succeed.
  tls.verify_peer = false;
  auto client = connect(io, server.port(), tls);
  ASSERT_TRUE(client.has_value()) << client.error();
}

TEST(QuicClient, ClosingTheClientEndsTheServerSide) {
  asio::io_context io;
  std::shared_ptr<quic::Connection> server_side;
  lw::fakes::QuicServer server(io.get_executor(), {}, [&](const std::shared_ptr<quic::Connection>& c) { server_side = c; });
  auto client = connect(io, server.port(), trusting_test_ca());
  ASSERT_TRUE(client.has_value()) << client.error();
  // The arrow reaches through the expected to the unique_ptr, so this destroys the Client while
  // the expected still holds a value, now a null pointer.
  client->reset();
  // The pointer is tested first because it stays null until the server's callback has run.
  ASSERT_TRUE(lw::test_support::run_io_until(io, [&] { return server_side && server_side->is_closed(); }));
  EXPECT_NE(server_side->close_reason().find("closed by the peer"), std::string::npos) << server_side->close_reason();
}

}  // namespace
