// The fake as a forward proxy: absolute-form requests and CONNECT tunnels.
#include "lw/fakes/server.hpp"

#include <gtest/gtest.h>

#include "client.hpp"
#include "lw/fakes/certs.hpp"

namespace lw::fakes {
namespace {

using namespace lw::fakes::testing;

struct Tunnelled {
  error_code error;
  unsigned connect_status = 0;
  std::string body;  // of the GET sent through the tunnel (TLS with the test CA)
};

// CONNECT through the proxy, then (on 200) HTTPS to the target over the tunnel.
asio::awaitable<Tunnelled> connect_through(std::uint16_t proxy_port, std::string authority, std::string ca_file) {
  Tunnelled out;
  auto executor = co_await asio::this_coro::executor;
  beast::tcp_stream stream(executor);
  stream.expires_after(5s);
  auto [ec] = co_await stream.async_connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), proxy_port), no_throw);
  if (ec) co_return Tunnelled{ec};
  http::request<http::empty_body> connect(http::verb::connect, authority, 11);
  connect.set(http::field::host, authority);
  auto [wec, wn] = co_await http::async_write(stream, connect, no_throw);
  if (wec) co_return Tunnelled{wec};
  beast::flat_buffer buffer;
  http::response_parser<http::empty_body> parser;
  parser.skip(true);  // a 2xx answer to CONNECT has no body
  auto [rec, rn] = co_await http::async_read_header(stream, buffer, parser, no_throw);
  if (rec) co_return Tunnelled{rec};
  out.connect_status = parser.get().result_int();
  if (out.connect_status != 200) co_return out;

  ssl::context ctx(ssl::context::tls_client);
  ctx.set_verify_mode(ssl::verify_peer);
  ctx.load_verify_file(ca_file);
  beast::ssl_stream<beast::tcp_stream> tls(std::move(stream), ctx);
  tls.set_verify_callback(ssl::host_name_verification("localhost"));
  SSL_set_tlsext_host_name(tls.native_handle(), "localhost");
  auto [hs] = co_await tls.async_handshake(ssl::stream_base::client, no_throw);
  if (hs) {
    out.error = hs;
    co_return out;
  }
  http::request<http::empty_body> get(http::verb::get, "/inside", 11);
  get.set(http::field::host, "localhost");
  auto [gwec, gwn] = co_await http::async_write(tls, get, no_throw);
  http::response<http::string_body> answer;
  beast::flat_buffer tls_buffer;
  auto [grec, grn] = co_await http::async_read(tls, tls_buffer, answer, no_throw);
  out.error = gwec ? gwec : grec;
  out.body = answer.body();
  co_return out;
}

Tunnelled tunnel(std::uint16_t proxy_port, std::string authority, std::string ca_file = test_ca_file()) {
  asio::io_context ioc;
  return run_on(ioc, connect_through(proxy_port, std::move(authority), std::move(ca_file)));
}

TEST(ProxyFake, AnswersAndRecordsAbsoluteFormRequests) {
  Server proxy;
  proxy.script("POST", "/api/v1/x", {.status = 202, .body = "via proxy"});
  Fetched answer = fetch(proxy.port(), {.method = "POST", .target = "http://service.invalid/api/v1/x?k=v", .body = "b"});
  EXPECT_EQ(answer.status, 202u);
  EXPECT_EQ(answer.body, "via proxy");
  Request seen = proxy.requests().at(0);
  EXPECT_EQ(seen.target, "http://service.invalid/api/v1/x?k=v");
  EXPECT_EQ(seen.path, "/api/v1/x");
  EXPECT_EQ(seen.query_param("k"), "v");
}

TEST(ProxyFake, ConnectTunnelsToALoopbackTlsServer) {
  Server target({.tls = Tls::trusted});
  target.script("GET", "/inside", {.body = "through the tunnel"});
  Server proxy;
  std::string authority = "127.0.0.1:" + std::to_string(target.port());
  proxy.script("CONNECT", authority, {.status = 200});

  Tunnelled result = tunnel(proxy.port(), authority);
  ASSERT_FALSE(result.error) << result.error.message();
  EXPECT_EQ(result.connect_status, 200u);
  EXPECT_EQ(result.body, "through the tunnel");

  Request connect = proxy.requests().at(0);
  EXPECT_EQ(connect.method, "CONNECT");
  EXPECT_EQ(connect.target, authority);
  ASSERT_EQ(target.request_count(), 1u);
  EXPECT_TRUE(target.requests()[0].tls);
}

TEST(ProxyFake, ConnectAnswersOtherThanSuccessAreSentAsScripted) {
  Server proxy;
  proxy.script("CONNECT", "127.0.0.1:9", {.status = 407, .headers = {{"Proxy-Authenticate", "Basic"}}});
  EXPECT_EQ(tunnel(proxy.port(), "127.0.0.1:9").connect_status, 407u);
  EXPECT_EQ(tunnel(proxy.port(), "127.0.0.1:9").connect_status, 404u);  // queue empty
}

TEST(ProxyFake, ConnectNeverLeavesLoopback) {
  Server proxy({.when_empty = WhenEmpty::repeat_last});
  proxy.script("CONNECT", "192.0.2.1:443", {.status = 200});
  proxy.script("CONNECT", "example.com:443", {.status = 200});
  EXPECT_EQ(tunnel(proxy.port(), "192.0.2.1:443").connect_status, 502u);
  EXPECT_EQ(tunnel(proxy.port(), "example.com:443").connect_status, 502u);
}

}  // namespace
}  // namespace lw::fakes
