#include "lw/net/websocket.hpp"

#include <future>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "lw/core/blocking_pool.hpp"
#include "lw/core/virtual_time.hpp"
#include "lw/fakes/certs.hpp"
#include "lw/fakes/server.hpp"
#include "lw/test_support/eventually.hpp"
#include "lw/test_support/run_io.hpp"

namespace lw::net {

// Found by argument-dependent lookup, so outside the unnamed namespace.
void PrintTo(const WebSocketEvent& e, std::ostream* os) {
  *os << "{" << static_cast<int>(e.kind) << ", \"" << e.data.substr(0, 40) << "\", " << e.close_code << "}";
}

namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using Opened = std::expected<WebSocket, WebSocketError>;
using Kind = WebSocketEvent::Kind;

using lw::test_support::eventually;

asio::ip::tcp::endpoint tcp_loopback(std::uint16_t port) { return {asio::ip::address_v4::loopback(), port}; }

// use_future needs a default-constructible result; a WebSocket has none.
template <class T>
asio::awaitable<std::optional<T>> optional_of(asio::awaitable<T> body) {
  co_return co_await std::move(body);
}

class WebSocketTest : public ::testing::Test {
 protected:
  // Runs `body` on a real io_context until it completes.
  template <class T>
  T run(asio::awaitable<T> body) {
    auto f = asio::co_spawn(io, optional_of(std::move(body)), asio::use_future);
    io.restart();
    // An open WebSocket keeps a read pending, so run() would not return.
    while (f.wait_for(0s) != std::future_status::ready) io.run_for(5ms);
    return std::move(*f.get());
  }

  Opened open(const std::string& url, WebSocketOptions options = {}) {
    return run(open_websocket(url, core::real_time(), std::move(options)));
  }

  std::optional<WebSocketEvent> next(WebSocket& ws, std::chrono::milliseconds wait = 5s) {
    return run(ws.receive(core::real_time().steady_now() + wait));
  }

  static WebSocketOptions trusting_test_ca() {
    WebSocketOptions options;
    options.roots_pem = fakes::pem_text(fakes::test_ca_file());
    return options;
  }

  asio::io_context io;
  // A pool of the test's own for what an open reads off the runtime's
  // thread (the built-in roots): declared after the io_context, so that it
  // is joined before the io_context goes.
  core::BlockingPool pool{1};
};

// ---- messages both ways, over TCP and TLS ----

struct TransportCase {
  const char* name;
  fakes::Tls tls;
};
void PrintTo(const TransportCase& c, std::ostream* os) { *os << c.name; }
class WebSocketEchoTest : public WebSocketTest, public ::testing::WithParamInterface<TransportCase> {};

TEST_P(WebSocketEchoTest, TextAndBinaryComeBackInOrder) {
  fakes::Server server({.tls = GetParam().tls});
  server.ws_script("/echo", {.steps = {}, .on_message = fakes::ws_echo()});
  Opened ws = open(server.ws_url("/echo"), trusting_test_ca());
  ASSERT_TRUE(ws) << ws.error().text;
  ASSERT_TRUE(run(ws->send_text("hello")));
  ASSERT_TRUE(run(ws->send_binary(std::string("\0\1\2", 3))));
  EXPECT_EQ(next(*ws), (WebSocketEvent{Kind::text, "hello", 0}));
  EXPECT_EQ(next(*ws), (WebSocketEvent{Kind::binary, std::string("\0\1\2", 3), 0}));
  EXPECT_EQ(ws->try_receive(), std::nullopt);
}

// Frames leave without waiting for the peer's acknowledgement of the last.
TEST_P(WebSocketEchoTest, SocketHasNoDelaySet) {
  fakes::Server server({.tls = GetParam().tls});
  server.ws_script("/echo", {.steps = {}, .on_message = fakes::ws_echo()});
  Opened ws = open(server.ws_url("/echo"), trusting_test_ca());
  ASSERT_TRUE(ws) << ws.error().text;
  EXPECT_TRUE(run(ws->no_delay()));
}

INSTANTIATE_TEST_SUITE_P(WebSocket, WebSocketEchoTest,
                         ::testing::Values(TransportCase{"Plain", fakes::Tls::none},
                                           TransportCase{"Tls", fakes::Tls::trusted}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(WebSocketTest, UpgradeCarriesTargetUserAgentAndExtraHeaders) {
  fakes::Server server;
  server.ws_script("/link", {.steps = {}, .on_message = {}});
  WebSocketOptions options;
  options.user_agent = "lw-test/1";
  options.headers = {{"Authorization", "Bearer t0ken"}};
  Opened ws = open(server.ws_url("/link?a=1"), std::move(options));
  ASSERT_TRUE(ws) << ws.error().text;
  const std::vector<fakes::Request> requests = server.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].target, "/link?a=1");
  EXPECT_EQ(requests[0].header("User-Agent"), "lw-test/1");
  EXPECT_EQ(requests[0].header("Authorization"), "Bearer t0ken");
  EXPECT_EQ(requests[0].header("Host"), "127.0.0.1:" + std::to_string(server.port()));
}

// ---- control frames ----

TEST_F(WebSocketTest, ControlFramesArriveInOrderWithMessages) {
  fakes::Server server;
  server.ws_script("/c", {.steps = {fakes::ws::Text{"a"}, fakes::ws::Ping{"p"}, fakes::ws::Text{"b"}}, .on_message = {}});
  Opened ws = open(server.ws_url("/c"));
  ASSERT_TRUE(ws) << ws.error().text;
  EXPECT_EQ(next(*ws), (WebSocketEvent{Kind::text, "a", 0}));
  EXPECT_EQ(next(*ws), (WebSocketEvent{Kind::ping, "p", 0}));
  EXPECT_EQ(next(*ws), (WebSocketEvent{Kind::text, "b", 0}));
  // The ping was answered without the owner's help.
  EXPECT_TRUE(eventually([&] {
    for (const fakes::WsEvent& e : server.ws_events()) {
      if (e.kind == fakes::WsEvent::Kind::pong && e.data == "p") return true;
    }
    return false;
  }));
}

TEST_F(WebSocketTest, OwnPingIsAnsweredWithAPong) {
  fakes::Server server;
  server.ws_script("/c", {.steps = {}, .on_message = {}});
  Opened ws = open(server.ws_url("/c"));
  ASSERT_TRUE(ws) << ws.error().text;
  ASSERT_TRUE(run(ws->ping("x1")));
  EXPECT_EQ(next(*ws), (WebSocketEvent{Kind::pong, "x1", 0}));
  EXPECT_FALSE(run(ws->ping(std::string(126, 'p'))));  // over the 125 bytes a control frame holds
}

TEST_F(WebSocketTest, OwnCloseSendsCodeAndReasonAndEndsTheStream) {
  fakes::Server server;
  server.ws_script("/c", {.steps = {}, .on_message = {}});
  Opened ws = open(server.ws_url("/c"));
  ASSERT_TRUE(ws) << ws.error().text;
  ASSERT_TRUE(server.wait_for_ws_serving("/c", 1, 10s));
  EXPECT_TRUE(run(ws->close(ws_close::going_away, "bye", core::real_time().steady_now() + 10s)));
  ASSERT_TRUE(server.wait_for_ws_events(1, 10s));
  const fakes::WsEvent close = server.ws_events().at(0);
  EXPECT_EQ(close.kind, fakes::WsEvent::Kind::close);
  EXPECT_EQ(close.close_code, ws_close::going_away);
  EXPECT_EQ(close.data, "bye");
  std::optional<WebSocketEvent> last;
  for (int i = 0; i < 3 && !(last && last->kind == Kind::end); ++i) last = next(*ws);
  ASSERT_TRUE(last);
  EXPECT_EQ(last->kind, Kind::end);
  EXPECT_EQ(ws->try_receive(), last);  // the end stays
}

TEST_F(WebSocketTest, PeersCloseIsDeliveredThenTheEnd) {
  fakes::Server server;
  server.ws_script("/c", {.steps = {fakes::ws::Close{4000, "done"}}, .on_message = {}});
  Opened ws = open(server.ws_url("/c"));
  ASSERT_TRUE(ws) << ws.error().text;
  EXPECT_EQ(next(*ws), (WebSocketEvent{Kind::close, "done", 4000}));
  EXPECT_EQ(next(*ws), (WebSocketEvent{Kind::end, "closed", 4000}));
  EXPECT_EQ(next(*ws, 0ms), (WebSocketEvent{Kind::end, "closed", 4000}));
}

// ---- size cap ----

TEST_F(WebSocketTest, SixteenMebibytesOverTheDefaultCapEndTheConnection) {
  fakes::Server server;
  server.ws_script("/big", {.steps = {fakes::ws::Binary{std::string(16u << 20, 'x')}}, .on_message = {}});
  Opened ws = open(server.ws_url("/big"));  // default cap: 1 MiB
  ASSERT_TRUE(ws) << ws.error().text;
  EXPECT_EQ(next(*ws), (WebSocketEvent{Kind::end, "message too big", ws_close::too_big}));
  EXPECT_EQ(next(*ws, 0ms), (WebSocketEvent{Kind::end, "message too big", ws_close::too_big}));
}

TEST_F(WebSocketTest, MessageOverTheCapIsAnsweredWithClose1009) {
  fakes::Server server;
  // Small enough that the peer has finished writing and reads the close frame.
  server.ws_script("/big", {.steps = {fakes::ws::Binary{std::string(4096, 'x')}}, .on_message = {}});
  WebSocketOptions options;
  options.read_message_max = 1024;
  Opened ws = open(server.ws_url("/big"), std::move(options));
  ASSERT_TRUE(ws) << ws.error().text;
  EXPECT_EQ(next(*ws), (WebSocketEvent{Kind::end, "message too big", ws_close::too_big}));
  EXPECT_TRUE(eventually([&] {
    for (const fakes::WsEvent& e : server.ws_events()) {
      if (e.kind == fakes::WsEvent::Kind::close && e.close_code == ws_close::too_big) return true;
    }
    return false;
  }));
}

TEST_F(WebSocketTest, MessageUnderARaisedCapArrivesWhole) {
  fakes::Server server;
  std::string big(16u << 20, 'x');
  big[12345] = 'y';
  server.ws_script("/big", {.steps = {fakes::ws::Binary{big}}, .on_message = {}});
  WebSocketOptions options;
  options.read_message_max = 17u << 20;
  Opened ws = open(server.ws_url("/big"), std::move(options));
  ASSERT_TRUE(ws) << ws.error().text;
  std::optional<WebSocketEvent> got = next(*ws, 10s);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->kind, Kind::binary);
  EXPECT_TRUE(got->data == big) << "size " << got->data.size();
}

// A message over the cap, under the skip policy, is read past in parts and
// stands as one `oversized` event; the connection goes on. 17 MiB is past
// Beast's own 16 MiB default, which must not end the connection either.
struct SkipCase {
  const char* name;
  std::size_t size;
  bool binary;
};
void PrintTo(const SkipCase& c, std::ostream* os) { *os << c.name; }
class WebSocketSkipTest : public WebSocketTest, public ::testing::WithParamInterface<SkipCase> {};

TEST_P(WebSocketSkipTest, OversizedMessageIsSkippedAndTheNextOneArrives) {
  const SkipCase& c = GetParam();
  fakes::Server server;
  std::string big(c.size, 'x');
  fakes::WsStep first = c.binary ? fakes::WsStep{fakes::ws::Binary{std::move(big)}} : fakes::WsStep{fakes::ws::Text{std::move(big)}};
  server.ws_script("/big", {.steps = {std::move(first), fakes::ws::Text{"after"}}, .on_message = {}});
  WebSocketOptions options;
  options.read_message_max = std::size_t{1} << 20;
  options.oversized = WebSocketOptions::Oversized::skip;
  Opened ws = open(server.ws_url("/big"), std::move(options));
  ASSERT_TRUE(ws) << ws.error().text;
  WebSocketEvent skipped{Kind::oversized, c.binary ? "binary" : "text", 0};
  skipped.size = c.size;
  EXPECT_EQ(next(*ws, 20s), skipped);
  EXPECT_EQ(next(*ws), (WebSocketEvent{Kind::text, "after", 0}));
  EXPECT_TRUE(run(ws->send_text("still open")));
}

INSTANTIATE_TEST_SUITE_P(WebSocket, WebSocketSkipTest,
                         ::testing::Values(SkipCase{"OneByteOverTheCap", (std::size_t{1} << 20) + 1, false},
                                           SkipCase{"TwoMebibytesText", std::size_t{2} << 20, false},
                                           SkipCase{"SeventeenMebibytesBinary", std::size_t{17} << 20, true}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(WebSocketTest, MessageAtTheCapArrivesWholeUnderTheSkipPolicy) {
  fakes::Server server;
  std::string exact(std::size_t{1} << 20, 'x');
  exact.back() = 'y';
  server.ws_script("/cap", {.steps = {fakes::ws::Text{exact}}, .on_message = {}});
  WebSocketOptions options;
  options.oversized = WebSocketOptions::Oversized::skip;
  Opened ws = open(server.ws_url("/cap"), std::move(options));
  ASSERT_TRUE(ws) << ws.error().text;
  std::optional<WebSocketEvent> got = next(*ws, 10s);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->kind, Kind::text);
  EXPECT_TRUE(got->data == exact) << "size " << got->data.size();
}

// ---- bounded inbox ----

TEST_F(WebSocketTest, FullInboxStopsReadingUntilDrainedAndLosesNothing) {
  fakes::Server server;
  server.ws_script("/many", {.steps = {fakes::ws::Text{"1"}, fakes::ws::Text{"2"}, fakes::ws::Text{"3"},
                                       fakes::ws::Text{"4"}, fakes::ws::Ping{"late"}},
                             .on_message = {}});
  WebSocketOptions options;
  options.inbox_capacity = 2;
  Opened ws = open(server.ws_url("/many"), std::move(options));
  ASSERT_TRUE(ws) << ws.error().text;
  ASSERT_TRUE(server.wait_for_ws_serving("/many", 1, 10s));
  io.restart();
  io.run_for(100ms);
  // Two events wait; the reader is not reading, so the ping sent after the
  // messages is not answered yet.
  for (const fakes::WsEvent& e : server.ws_events()) EXPECT_NE(e.kind, fakes::WsEvent::Kind::pong);
  std::vector<WebSocketEvent> got;
  for (int i = 0; i < 5; ++i) {
    std::optional<WebSocketEvent> e = next(*ws);
    ASSERT_TRUE(e);
    got.push_back(*e);
  }
  EXPECT_EQ(got, (std::vector<WebSocketEvent>{{Kind::text, "1", 0},
                                              {Kind::text, "2", 0},
                                              {Kind::text, "3", 0},
                                              {Kind::text, "4", 0},
                                              {Kind::ping, "late", 0}}));
  EXPECT_EQ(ws->dropped_control_frames(), 0u);
  EXPECT_TRUE(eventually([&] {
    for (const fakes::WsEvent& e : server.ws_events()) {
      if (e.kind == fakes::WsEvent::Kind::pong) return true;
    }
    return false;
  }));
}

TEST_F(WebSocketTest, ControlFramesBeyondTheirRoomAreDroppedAndCounted) {
  fakes::Server server;
  server.ws_script("/pings", {.steps = {fakes::ws::Text{"a"}, fakes::ws::Ping{"1"}, fakes::ws::Ping{"2"},
                                        fakes::ws::Ping{"3"}, fakes::ws::Ping{"4"}, fakes::ws::Text{"b"},
                                        fakes::ws::Receive{}},
                              .on_message = {}});
  WebSocketOptions options;
  options.inbox_capacity = 1;
  Opened ws = open(server.ws_url("/pings"), std::move(options));
  ASSERT_TRUE(ws) << ws.error().text;
  ASSERT_TRUE(run(ws->send_text("sent?")));
  // "a" fills the inbox, so the reader stops. Once "a" is taken, one read
  // meets the four pings and "b", in whatever batches the socket hands them
  // over: the pings may fill a further inbox_capacity beyond the first, the
  // rest are dropped. Nothing is taken until the read has passed every ping,
  // so the room they meet does not depend on the machine's speed.
  std::vector<WebSocketEvent> got;
  if (std::optional<WebSocketEvent> a = next(*ws)) got.push_back(*a);
  ASSERT_TRUE(test_support::run_io_until(io, [&] { return ws->dropped_control_frames() == 2; }));
  // Each awaited event gets the full wait (a slow machine may take a while
  // to hand one over); only the check that nothing more came is short.
  for (std::optional<WebSocketEvent> e; got.size() < 4 && (e = next(*ws));) got.push_back(*e);
  EXPECT_EQ(got, (std::vector<WebSocketEvent>{
                     {Kind::text, "a", 0}, {Kind::ping, "1", 0}, {Kind::ping, "2", 0}, {Kind::text, "b", 0}}));
  const std::optional<WebSocketEvent> extra = next(*ws, 200ms);
  EXPECT_FALSE(extra.has_value()) << "one more event: " << extra->data;
  EXPECT_EQ(ws->dropped_control_frames(), 2u);
}

// ---- the open's time limit ----

asio::awaitable<ResolveResult> never_answers(core::TimeSource* time) {
  co_await time->sleep_until(core::SteadyTime::max());
  co_return std::unexpected(std::string("unreachable"));
}

// A lookup that cancellation does not reach (a real timer an hour away,
// its wait bound to no cancellation slot).
asio::awaitable<ResolveResult> ignores_cancellation() {
  asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::hours(1));
  co_await timer.async_wait(asio::bind_cancellation_slot(asio::cancellation_slot(), asio::use_awaitable));
  co_return std::unexpected(std::string("unreachable"));
}

// A lookup that never answers ends the open at its deadline, whether the
// lookup honours the cancellation (it is then gone) or not (the open does
// not wait for it).
TEST_F(WebSocketTest, ResolverThatNeverAnswersTimesOutAtTheDeadline) {
  for (const bool honours_cancellation : {true, false}) {
    SCOPED_TRACE(honours_cancellation ? "honours cancellation" : "ignores cancellation");
    core::VirtualTime time;
    WebSocketOptions options;
    options.open_limit = 3s;
    options.resolver = [&time, honours_cancellation](std::string, std::uint16_t) {
      return honours_cancellation ? never_answers(&time) : ignores_cancellation();
    };
    auto opening = optional_of(open_websocket("ws://sync.lw.test/ws", time, std::move(options)));
    auto opened = asio::co_spawn(io, std::move(opening), asio::use_future);
    io.restart();
    io.poll();
    time.advance(io, 2999ms);
    io.poll();
    EXPECT_EQ(opened.wait_for(0s), std::future_status::timeout);
    time.advance(io, 1ms);
    io.poll();
    ASSERT_EQ(opened.wait_for(0s), std::future_status::ready);
    Opened result = std::move(*opened.get());
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind, WebSocketError::Kind::timeout);
    EXPECT_EQ(result.error().text, "connect timeout");
    EXPECT_EQ(result.error().phase, WebSocketError::Phase::resolve);
    // The abandoned resolution was cancelled, not left waiting.
    if (honours_cancellation) {
      EXPECT_EQ(time.sleepers(), 0u);
    }
  }
}

asio::awaitable<ResolveResult> answer_of(ResolveResult answer) { co_return answer; }

// The name is resolved before anything of the connection is made: the
// resolver's endpoints are what the open connects to (the URL's port given
// to it), and its failure is the open's, as a failed resolve.
TEST_F(WebSocketTest, TheOpenConnectsToWhatTheResolverAnswers) {
  fakes::Server server;
  server.ws_script("/c", {.steps = {fakes::ws::Text{"hi"}}, .on_message = {}});
  const std::string url = "ws://sync.lw.test:" + std::to_string(server.port()) + "/c";
  std::vector<std::pair<std::string, std::uint16_t>> asked;
  WebSocketOptions options;
  options.resolver = [&](std::string host, std::uint16_t port) {
    asked.emplace_back(host, port);
    return answer_of(std::vector{tcp_loopback(port)});
  };
  Opened ws = open(url, std::move(options));
  ASSERT_TRUE(ws) << ws.error().text;
  EXPECT_EQ(next(*ws), (WebSocketEvent{Kind::text, "hi", 0}));
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0], std::pair(std::string("sync.lw.test"), server.port()));
  EXPECT_EQ(server.requests().at(0).header("Host"), "sync.lw.test:" + std::to_string(server.port()));

  WebSocketOptions failing;
  failing.resolver = [](std::string, std::uint16_t) { return answer_of(std::unexpected(std::string("no such host"))); };
  Opened refused = open("ws://sync.lw.test/c", std::move(failing));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, WebSocketError::Kind::failed);
  EXPECT_EQ(refused.error().phase, WebSocketError::Phase::resolve);
  EXPECT_EQ(refused.error().text, "no such host");
  EXPECT_EQ(server.requests().size(), 1u) << "nothing more reached the server";
}

TEST_F(WebSocketTest, ServerThatNeverUpgradesTimesOut) {
  fakes::Server server;
  server.script("GET", "/hang", {.hang = true});
  WebSocketOptions options;
  options.open_limit = 200ms;
  const auto start = std::chrono::steady_clock::now();
  Opened ws = open(server.ws_url("/hang"), std::move(options));
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(ws);
  EXPECT_EQ(ws.error().text, "connect timeout");
  EXPECT_GE(took, 200ms);
  EXPECT_LT(took, 10s);
}

// The upgrade's own limit ends the open long before the open's limit, and
// the error says which step ran out of time.
TEST_F(WebSocketTest, HandshakeLimitEndsAHangingUpgradeAsAHandshakeTimeout) {
  fakes::Server server;
  server.script("GET", "/hang", {.hang = true});
  WebSocketOptions options;
  options.open_limit = 20s;
  options.connect_limit = 5s;
  options.handshake_limit = 200ms;
  const auto start = std::chrono::steady_clock::now();
  Opened ws = open(server.ws_url("/hang"), std::move(options));
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(ws);
  EXPECT_EQ(ws.error().kind, WebSocketError::Kind::timeout);
  EXPECT_EQ(ws.error().phase, WebSocketError::Phase::handshake);
  EXPECT_GE(took, 200ms);
  EXPECT_LT(took, 10s);
}

TEST_F(WebSocketTest, RefusedConnectIsAConnectFailure) {
  std::uint16_t port = 0;
  {
    asio::io_context probe_io;
    asio::ip::tcp::acceptor probe(probe_io, {asio::ip::make_address("127.0.0.1"), 0});
    port = probe.local_endpoint().port();
  }  // closed again: nothing listens there now
  Opened ws = open("ws://127.0.0.1:" + std::to_string(port) + "/x");
  ASSERT_FALSE(ws);
  EXPECT_EQ(ws.error().kind, WebSocketError::Kind::failed);
  EXPECT_EQ(ws.error().phase, WebSocketError::Phase::connect);
}

// ---- refusals ----

TEST_F(WebSocketTest, DeclinedUpgradeReportsTheStatus) {
  fakes::Server server;
  server.script("GET", "/auth", {.status = 401});
  Opened ws = open(server.ws_url("/auth"));
  ASSERT_FALSE(ws);
  EXPECT_EQ(ws.error().kind, WebSocketError::Kind::declined);
  EXPECT_EQ(ws.error().http_status, 401u);
  EXPECT_EQ(ws.error().text, "WebSocket upgrade declined with HTTP 401");
  EXPECT_EQ(ws.error().phase, WebSocketError::Phase::handshake);
}

struct TlsRefusalCase {
  const char* name;
  fakes::Tls tls;
  bool trust_test_ca;
};
void PrintTo(const TlsRefusalCase& c, std::ostream* os) { *os << c.name; }
class WebSocketTlsRefusalTest : public WebSocketTest, public ::testing::WithParamInterface<TlsRefusalCase> {};

TEST_P(WebSocketTlsRefusalTest, FailsVerification) {
  fakes::Server server({.tls = GetParam().tls});
  server.ws_script("/s", {.steps = {}, .on_message = {}});
  WebSocketOptions options = GetParam().trust_test_ca ? trusting_test_ca() : WebSocketOptions{};
  options.blocking = &pool;  // where the built-in roots may be read
  Opened ws = open(server.ws_url("/s"), std::move(options));
  ASSERT_FALSE(ws);
  EXPECT_EQ(ws.error().kind, WebSocketError::Kind::failed);
  EXPECT_NE(ws.error().text.find("certificate verify failed"), std::string::npos) << ws.error().text;
  EXPECT_EQ(server.ws_serving("/s"), 0u);
}

INSTANTIATE_TEST_SUITE_P(
    WebSocket, WebSocketTlsRefusalTest,
    ::testing::Values(TlsRefusalCase{"UntrustedCertificate", fakes::Tls::untrusted, true},
                      TlsRefusalCase{"WrongHostName", fakes::Tls::wrong_host, true},
                      TlsRefusalCase{"TestCaIsNotABuiltInRoot", fakes::Tls::trusted, false}),
    [](const auto& info) { return std::string(info.param.name); });

struct InvalidCase {
  const char* name;
  const char* url;
  std::vector<std::pair<std::string, std::string>> headers;
  WebSocketError::Kind kind;
  const char* text;
};
void PrintTo(const InvalidCase& c, std::ostream* os) { *os << c.name; }
class WebSocketInvalidTest : public WebSocketTest, public ::testing::WithParamInterface<InvalidCase> {};

TEST_P(WebSocketInvalidTest, RefusesBeforeConnecting) {
  const InvalidCase& c = GetParam();
  WebSocketOptions options;
  options.headers = c.headers;
  Opened ws = open(c.url, std::move(options));
  ASSERT_FALSE(ws);
  EXPECT_EQ(ws.error().kind, c.kind);
  EXPECT_EQ(ws.error().text, c.text);
}

INSTANTIATE_TEST_SUITE_P(
    WebSocket, WebSocketInvalidTest,
    ::testing::Values(
        InvalidCase{"HttpScheme", "https://127.0.0.1/sync", {}, WebSocketError::Kind::invalid_url,
                    "invalid WebSocket URL: https://127.0.0.1/sync"},
        InvalidCase{"UserInfoIsRefusedAndNotShown", "wss://me:secret@127.0.0.1/s?k=v", {},
                    WebSocketError::Kind::invalid_url, "invalid WebSocket URL: wss://127.0.0.1/s"},
        InvalidCase{"NotAUrl", "127.0.0.1:80", {}, WebSocketError::Kind::invalid_url,
                    "invalid WebSocket URL: 127.0.0.1:80"},
        InvalidCase{"HeaderInjection", "ws://127.0.0.1:9/", {{"X-A", "v\r\nX-Evil: 1"}},
                    WebSocketError::Kind::invalid_request, "invalid header field: X-A"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace lw::net
