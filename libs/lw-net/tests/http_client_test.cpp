/*
 * Exercises the real client end to end against local fake servers that answer from a script and
 * record what reached them. A typical test clears the proxy environment, scripts a server, builds
 * a client, sends, and then checks both the result and the server's record. Scripted answers are
 * handed out in order, so the order of the sends matters within a test. The environment belongs to
 * the whole process, so the guard is created before servers, clients and threads, and is destroyed
 * after them.
 */
#include "lw/net/http_client.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>

#include "client_test_util.hpp"
#include "lw/fakes/server.hpp"

namespace lw::net {
namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;

using test::build;
using test::get;
using test::trusting_test_ca;

// Clears the proxy variables for one test and restores them after.
class ProxyEnv {
 public:
  // Each value is copied into a string before unsetenv, since the pointer from getenv need not
  // survive a change of the environment. Unset is kept as nullopt, apart from a variable set to an
  // empty value.
  ProxyEnv() {
    for (const char* name : kNames) {
      const char* v = std::getenv(name);
      saved_.emplace_back(name, v ? std::optional<std::string>(v) : std::nullopt);
      ::unsetenv(name);
    }
  }
  // A variable that was unset before is unset again, which also removes what the test put there
  // through set().
  ~ProxyEnv() {
    for (const auto& [name, value] : saved_) {
      if (value) {
        ::setenv(name.c_str(), value->c_str(), 1);
      } else {
        ::unsetenv(name.c_str());
      }
    }
  }
  // Use it with names from kNames: others would not be restored and would leak into later tests.
  void set(const char* name, const std::string& value) { ::setenv(name, value.c_str(), 1); }

 private:
  // Both spellings are listed because the client reads both. REQUEST_METHOD is no proxy variable,
  // but its presence changes whether HTTP_PROXY is honoured, so it has to be cleared as well.
  static constexpr const char* kNames[] = {"HTTP_PROXY", "http_proxy", "HTTPS_PROXY", "https_proxy", "ALL_PROXY",
                                           "all_proxy",  "NO_PROXY",   "no_proxy",    "REQUEST_METHOD"};
  // One entry for each name in kNames, holding its value from before the test.
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// Holds a factory instead of a finished builder: parameters are created when the tests are
// registered, while the factory runs inside the test, after ProxyEnv has cleared the environment.
struct VariantCase {
  const char* name;
  std::function<HttpClientBuilder()> builder;
};
// Lets GoogleTest print the case by name in its messages, as std::function has no readable form.
void PrintTo(const VariantCase& c, std::ostream* os) { *os << c.name; }

class EveryBuilderVariant : public ::testing::TestWithParam<VariantCase> {};

TEST_P(EveryBuilderVariant, SendsTheUserAgent) {
  ProxyEnv env;
  lw::fakes::Server server;
  server.script("GET", "/ua", {.body = "ok"});
  const HttpClientPtr client = build(GetParam().builder());
  const auto result = client->send(get(server.url("/ua")));
  ASSERT_TRUE(result) << result.error().message;
  EXPECT_EQ(result->status, 200u);
  EXPECT_EQ(result->body, "ok");
  ASSERT_EQ(server.request_count(), 1u);
  // Spelled out here, unlike in the tests that compare with kUserAgent, so a changed constant
  // fails at this line instead of passing unnoticed.
  EXPECT_EQ(server.requests()[0].header("User-Agent"), "lumenweft-connector/2.2.0");
}

// Each case sets different options, so a variant that lost the shared header would fail under its
// own name.
INSTANTIATE_TEST_SUITE_P(
    Builders, EveryBuilderVariant,
    ::testing::Values(
        VariantCase{"PlainBuilder", [] { return http_client_builder(); }},
        VariantCase{"WholeRequestTimeout", [] { return http_client_builder().timeout(10s); }},
        VariantCase{"ConnectTimeoutOnly", [] { return http_client_builder().connect_timeout(30s); }},
        VariantCase{"NoRedirects", [] { return http_client_builder().timeout(5s).no_redirects(); }},
        VariantCase{"NoProxy", [] { return http_client_builder().timeout(2s).no_proxy(); }},
        VariantCase{"BodyCapAndHeader",
                    [] { return http_client_builder().max_response_bytes(100).default_header("X-A", "1"); }}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(HttpClient, BuildHttpClientSendsTheUserAgent) {
  ProxyEnv env;
  lw::fakes::Server server;
  server.script("GET", "/", {});
  auto client = build_http_client(10, 0);
  ASSERT_TRUE(client);
  ASSERT_TRUE((*client)->send(get(server.url("/"))));
  EXPECT_EQ(server.requests().at(0).header("user-agent"), std::string(kUserAgent));
}

// The server accepts the request and stays quiet, so the client's own limit has to end the call.
TEST(HttpClient, SilentServerTimesOut) {
  ProxyEnv env;
  lw::fakes::Server server;
  server.script("GET", "/silent", {.hang = true});
  // The second argument counts nanoseconds: 300'000'000 are 300 ms.
  auto client = build_http_client(0, 300'000'000);
  ASSERT_TRUE(client);
  const auto started = std::chrono::steady_clock::now();
  const auto result = (*client)->send(get(server.url("/silent")));
  const auto took = std::chrono::steady_clock::now() - started;
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind, HttpErrorKind::timeout) << result.error().message;
  // The lower bound shows that the limit was really waited for, with 50 ms to spare for
  // differences between clocks. The upper one is wide enough for a loaded machine.
  EXPECT_GE(took, 250ms);
  EXPECT_LT(took, 10s);
}

// The answer takes 600 ms, three times the connect limit of 200 ms. If that limit covered the
// whole request, the send would end as a time-out before the body came.
TEST(HttpClient, ConnectTimeoutDoesNotCutOffASlowAnswer) {
  ProxyEnv env;
  lw::fakes::Server server;
  server.script("GET", "/slow", {.body = "late", .delay = 600ms});
  const HttpClientPtr client = build(http_client_builder().connect_timeout(200ms));
  const auto result = client->send(get(server.url("/slow")));
  ASSERT_TRUE(result) << result.error().message;
  EXPECT_EQ(result->body, "late");
}

TEST(HttpClient, RedirectsFollowedByDefaultAndNotWhenOff) {
  ProxyEnv env;
  lw::fakes::Server server;
  // A handler serves any number of requests, which is needed because both clients below ask for
  // this path. It also builds the absolute Location from the server's own URL.
  server.handle("GET", "/old", [&](const lw::fakes::Request&) {
    return lw::fakes::Answer{.status = 302, .headers = {{"Location", server.url("/new")}}};
  });
  server.handle("GET", "/new", [](const lw::fakes::Request&) { return lw::fakes::Answer{.body = "moved"}; });

  const auto followed = build(http_client_builder())->send(get(server.url("/old")));
  ASSERT_TRUE(followed);
  EXPECT_EQ(followed->status, 200u);
  EXPECT_EQ(followed->body, "moved");
  // The result names the address that finally answered, not the one requested.
  EXPECT_EQ(followed->url, server.url("/new"));

  const auto kept = build(http_client_builder().timeout(5s).no_redirects())->send(get(server.url("/old")));
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->status, 302u);
  EXPECT_EQ(kept->header("location"), server.url("/new"));
  // Two requests came from the following client, the old path and the new one, and one from the
  // client that stops at the 302.
  EXPECT_EQ(server.request_count(), 3u);
}

TEST(HttpClient, RedirectLoopStopsAfterTheLimit) {
  ProxyEnv env;
  lw::fakes::Server server;
  server.handle("GET", "/loop", [&](const lw::fakes::Request&) {
    // A relative Location, so the client must also resolve it against the current URL to get round
    // the loop.
    return lw::fakes::Answer{.status = 302, .headers = {{"Location", "/loop"}}};
  });
  const auto result = build(http_client_builder())->send(get(server.url("/loop")));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind, HttpErrorKind::too_many_redirects);
  // The first request plus ten followed redirects; the redirect in the eleventh answer is the one
  // refused.
  EXPECT_EQ(server.request_count(), 11u);
}

// The tls field picks the certificate the server shows, trust_test_ca picks the roots the client
// checks it against, and succeeds is the expected outcome.
struct TlsCase {
  const char* name;
  lw::fakes::Tls tls;
  bool trust_test_ca;
  bool succeeds;
};
void PrintTo(const TlsCase& c, std::ostream* os) { *os << c.name; }

class TlsVerification : public ::testing::TestWithParam<TlsCase> {};

TEST_P(TlsVerification, OnlyTrustedMatchingCertificatesPass) {
  ProxyEnv env;
  const TlsCase& c = GetParam();
  lw::fakes::Server server({.tls = c.tls});
  server.script("GET", "/", {.body = "secret"});
  // Without the test CA the builder keeps its built-in roots, which is what the last case needs.
  const HttpClientBuilder builder =
      c.trust_test_ca ? trusting_test_ca(http_client_builder().timeout(5s)) : http_client_builder().timeout(5s);
  const auto result = build(builder)->send(get(server.url("/")));
  if (c.succeeds) {
    ASSERT_TRUE(result) << result.error().message;
    EXPECT_EQ(result->body, "secret");
  } else {
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind, HttpErrorKind::tls) << result.error().message;
    // Verification fails during the handshake, before any HTTP is sent, so the server must not
    // have seen a request.
    EXPECT_EQ(server.request_count(), 0u);
  }
}

// Each failing case differs from the passing one in a single point: the certificate, its host name
// or the client's roots. The middle two trust the test CA, so missing trust in the CA cannot be
// the reason they fail.
INSTANTIATE_TEST_SUITE_P(
    Certificates, TlsVerification,
    ::testing::Values(TlsCase{"TestCaTrustedThroughSeam", lw::fakes::Tls::trusted, true, true},
                      TlsCase{"UntrustedCertificateFails", lw::fakes::Tls::untrusted, true, false},
                      TlsCase{"WrongHostNameFails", lw::fakes::Tls::wrong_host, true, false},
                      TlsCase{"BuiltInRootsDoNotTrustTheTestCa", lw::fakes::Tls::trusted, false, false}),
    [](const auto& info) { return std::string(info.param.name); });

// Both sends aim at the same target server, but only the second names it as localhost, the host
// that no_proxy exempts. The proxy answers by itself and forwards nothing, so the request counts
// show which way each one went.
TEST(HttpClient, ProxyFromEnvironmentExceptNoProxyHosts) {
  ProxyEnv env;
  lw::fakes::Server target;
  lw::fakes::Server proxy;
  target.script("GET", "/direct", {.body = "direct"});
  proxy.script("GET", "/proxied", {.body = "via proxy"});
  // The variables are set before the client is built, so the test does not depend on when the
  // client reads them.
  env.set("HTTP_PROXY", proxy.url("/"));
  env.set("no_proxy", "localhost");
  const HttpClientPtr client = build(http_client_builder().timeout(5s));

  const auto proxied = client->send(get(target.url("/proxied")));
  ASSERT_TRUE(proxied) << proxied.error().message;
  EXPECT_EQ(proxied->body, "via proxy");
  ASSERT_EQ(proxy.request_count(), 1u);
  // A plain HTTP request to a proxy carries the full URL as its target, where a direct one carries
  // the path.
  EXPECT_EQ(proxy.requests()[0].target, target.url("/proxied"));
  EXPECT_EQ(proxy.requests()[0].header("User-Agent"), std::string(kUserAgent));

  const auto direct = client->send(get("http://localhost:" + std::to_string(target.port()) + "/direct"));
  ASSERT_TRUE(direct) << direct.error().message;
  EXPECT_EQ(direct->body, "direct");
  // Still one: the second request went past the proxy.
  EXPECT_EQ(proxy.request_count(), 1u);
  EXPECT_EQ(target.request_count(), 1u);
}

// The target has no answer scripted and must see no request, so a client that missed the
// lower-case variable would fail both checks.
TEST(HttpClient, LowerCaseProxyVariableIsRead) {
  ProxyEnv env;
  lw::fakes::Server target;
  lw::fakes::Server proxy;
  proxy.script("GET", "/x", {.body = "via proxy"});
  env.set("all_proxy", proxy.url("/"));
  const auto result = build(http_client_builder())->send(get(target.url("/x")));
  ASSERT_TRUE(result) << result.error().message;
  EXPECT_EQ(result->body, "via proxy");
  EXPECT_EQ(target.request_count(), 0u);
}

TEST(HttpClient, NoProxyClientIgnoresTheEnvironment) {
  ProxyEnv env;
  lw::fakes::Server target;
  lw::fakes::Server proxy;
  target.script("GET", "/x", {.body = "direct"});
  // Three variables point at the proxy, so reading even one of them would show up in its request
  // count.
  env.set("HTTP_PROXY", proxy.url("/"));
  env.set("http_proxy", proxy.url("/"));
  env.set("ALL_PROXY", proxy.url("/"));
  const auto result = build(http_client_builder().timeout(2s).no_proxy())->send(get(target.url("/x")));
  ASSERT_TRUE(result) << result.error().message;
  EXPECT_EQ(result->body, "direct");
  EXPECT_EQ(proxy.request_count(), 0u);
}

TEST(HttpClient, HttpsGoesThroughHttpsProxyWithConnect) {
  ProxyEnv env;
  lw::fakes::Server proxy;
  // The fake looks up a CONNECT under the path "/", although the request's target is a host and
  // port. Refusing with 403 ends the exchange before a tunnel exists, so nothing has to listen at
  // the destination.
  proxy.script("CONNECT", "/", {.status = 403});
  env.set("HTTPS_PROXY", proxy.url("/"));
  const auto result = build(trusting_test_ca(http_client_builder().timeout(5s)))->send(get("https://127.0.0.1:9/x"));
  ASSERT_FALSE(result);
  ASSERT_EQ(proxy.request_count(), 1u);
  EXPECT_EQ(proxy.requests()[0].method, "CONNECT");
  // CONNECT names host and port without scheme or path; the path would travel inside the tunnel.
  EXPECT_EQ(proxy.requests()[0].target, "127.0.0.1:9");
}

// A proxy that speaks TLS is verified against the same roots as any server:
// trusted, it is reached and asked to CONNECT; untrusted, it is never asked.
TEST(HttpClient, TlsProxyIsVerifiedAgainstTheRoots) {
  for (const auto tls : {lw::fakes::Tls::trusted, lw::fakes::Tls::untrusted}) {
    SCOPED_TRACE(tls == lw::fakes::Tls::trusted ? "trusted proxy" : "untrusted proxy");
    // Created inside the loop, so the second round starts from a cleared environment and not with
    // the first round's proxy, which is gone by then.
    ProxyEnv env;
    lw::fakes::Server proxy({.tls = tls});
    proxy.script("CONNECT", "/", {.status = 403});
    // Guards the premise: with a plain proxy URL no certificate would be checked and the test
    // would prove nothing.
    ASSERT_TRUE(proxy.url("/").starts_with("https://"));
    env.set("HTTPS_PROXY", proxy.url("/"));
    const auto result = build(trusting_test_ca(http_client_builder().timeout(5s)))->send(get("https://127.0.0.1:9/x"));
    // Both rounds fail, the trusted one because of the 403 and the untrusted one in the handshake.
    // What the proxy recorded tells them apart.
    ASSERT_FALSE(result);
    if (tls == lw::fakes::Tls::trusted) {
      ASSERT_EQ(proxy.request_count(), 1u);
      EXPECT_EQ(proxy.requests()[0].method, "CONNECT");
    } else {
      EXPECT_EQ(proxy.request_count(), 0u);
      EXPECT_EQ(result.error().kind, HttpErrorKind::tls) << result.error().message;
    }
  }
}

// Under CGI a request's Proxy header reaches the program as HTTP_PROXY, so there the variable is
// not a setting of the user's. REQUEST_METHOD is the sign of such an environment.
TEST(HttpClient, CgiEnvironmentIgnoresUpperCaseHttpProxy) {
  ProxyEnv env;
  lw::fakes::Server target;
  lw::fakes::Server proxy;
  target.script("GET", "/x", {.body = "direct"});
  env.set("REQUEST_METHOD", "GET");
  env.set("HTTP_PROXY", proxy.url("/"));
  const auto result = build(http_client_builder().timeout(2s))->send(get(target.url("/x")));
  ASSERT_TRUE(result) << result.error().message;
  EXPECT_EQ(proxy.request_count(), 0u);
}

// The first answer declares its 10'000 bytes and the second is chunked and declares nothing, so
// the cap of 1'000 must work both from the header and by counting. The third answer, with 100
// bytes, also shows that the client still works after two refusals.
TEST(HttpClient, BodyCapRefusesLongerAnswers) {
  ProxyEnv env;
  lw::fakes::Server server;
  server.script("GET", "/big", {.body = std::string(10'000, 'x')});
  server.script("GET", "/big", {.body = std::string(10'000, 'x'), .chunked = true});
  server.script("GET", "/big", {.body = std::string(100, 'x')});
  const HttpClientPtr client = build(http_client_builder().timeout(5s).max_response_bytes(1000));
  for (int i = 0; i < 2; ++i) {
    const auto result = client->send(get(server.url("/big")));
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind, HttpErrorKind::body_too_large) << result.error().message;
  }
  const auto small = client->send(get(server.url("/big")));
  ASSERT_TRUE(small);
  EXPECT_EQ(small->body.size(), 100u);
}

TEST(HttpClient, BodyCapErrorCarriesTheDeclaredLength) {
  ProxyEnv env;
  lw::fakes::Server server;
  server.script("GET", "/big", {.body = std::string(10'000, 'x')});
  server.script("GET", "/big", {.body = std::string(10'000, 'x'), .chunked = true});
  server.script("GET", "/big", {.body = std::string(1'500, 'x')});
  server.script("GET", "/big", {.status = 404, .body = std::string(2'000, 'x')});
  const HttpClientPtr client = build(http_client_builder().timeout(5s).max_response_bytes(1000));

  const auto declared = client->send(get(server.url("/big")));
  ASSERT_FALSE(declared);
  EXPECT_EQ(declared.error().kind, HttpErrorKind::body_too_large);
  // The length is the server's Content-Length, neither the cap nor the number of bytes read before
  // the refusal. A caller can thus tell how large the body would have been.
  EXPECT_EQ(declared.error().declared_length, std::optional<std::uint64_t>(10'000));
  EXPECT_FALSE(declared.error().message.empty());

  // Chunked: nothing declared, the body is cut off as it arrives.
  const auto undeclared = client->send(get(server.url("/big")));
  ASSERT_FALSE(undeclared);
  EXPECT_EQ(undeclared.error().kind, HttpErrorKind::body_too_large);
  EXPECT_EQ(undeclared.error().declared_length, std::nullopt);

  // The request's own cap is the one compared with.
  HttpRequest request = get(server.url("/big"));
  request.max_response_bytes = 1'200;
  const auto over_request_cap = client->send(request);
  ASSERT_FALSE(over_request_cap);
  EXPECT_EQ(over_request_cap.error().declared_length, std::optional<std::uint64_t>(1'500));

  // Any status: the body is what is capped.
  const auto not_found = client->send(get(server.url("/big")));
  ASSERT_FALSE(not_found);
  EXPECT_EQ(not_found.error().declared_length, std::optional<std::uint64_t>(2'000));
}

// The scheme is refused as an invalid request, so the test needs neither a server nor ProxyEnv.
TEST(HttpClient, OtherErrorsDeclareNoLength) {
  const auto result = build(http_client_builder())->send(get("file:///etc/passwd"));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().declared_length, std::nullopt);
}

TEST(HttpClient, StreamedUploadWithProgress) {
  ProxyEnv env;
  lw::fakes::Server server;
  server.script("POST", "/upload", {.status = 201});
  constexpr std::size_t kTotal = 300'000;
  std::size_t produced = 0;
  HttpRequest request;
  request.method = "POST";
  request.url = server.url("/upload");
  request.headers = {{"Content-Type", "application/octet-stream"}};
  // With the size known up front the upload is sent with a Content-Length, which is checked below.
  request.body_size = kTotal;
  // Hands out a repeating alphabet in pieces as large as the buffer allows. The letter depends on
  // the offset in the whole body, not in the piece, so the content is the same however it is
  // split. The source cannot start over: produced only grows.
  request.body_source = [&](char* buffer, std::size_t size) {
    const std::size_t n = std::min(size, kTotal - produced);
    for (std::size_t i = 0; i < n; ++i) buffer[i] = static_cast<char>('a' + (produced + i) % 26);
    produced += n;
    return n;
  };
  std::uint64_t last_uploaded = 0;
  // Keeps the highest count reported, so a later report with a smaller one would not hide that the
  // upload was complete.
  request.on_progress = [&](const HttpProgress& p) { last_uploaded = std::max(last_uploaded, p.uploaded); };
  const auto result = build(http_client_builder().timeout(10s))->send(request);
  ASSERT_TRUE(result) << result.error().message;
  EXPECT_EQ(result->status, 201u);
  ASSERT_EQ(server.request_count(), 1u);
  const std::string body = server.requests()[0].body;
  ASSERT_EQ(body.size(), kTotal);
  // The last offset is 299'999, which leaves 11 when divided by 26, so the body must end in 'l'. A
  // piece lost or repeated on the way would shift it.
  EXPECT_EQ(body[kTotal - 1], static_cast<char>('a' + (kTotal - 1) % 26));
  EXPECT_EQ(server.requests()[0].header("Content-Length"), std::to_string(kTotal));
  EXPECT_EQ(last_uploaded, kTotal);
}

// The source fails on its first call although 100 bytes were announced. The request must then end
// with an error kind of its own, so a caller can tell a local read failure from a broken
// connection.
TEST(HttpClient, FailingBodySourceAbortsTheRequest) {
  ProxyEnv env;
  lw::fakes::Server server;
  server.script("PUT", "/upload", {});
  HttpRequest request;
  request.method = "PUT";
  request.url = server.url("/upload");
  request.body_size = 100;
  request.body_source = [](char*, std::size_t) { return HttpRequest::kBodySourceFailed; };
  const auto result = build(http_client_builder().timeout(5s))->send(request);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind, HttpErrorKind::body_source_failed);
}

TEST(HttpClient, JsonBodyAndHeadersAreSent) {
  ProxyEnv env;
  lw::fakes::Server server;
  server.script("POST", "/json", {.body = "{}"});
  HttpRequest request;
  request.method = "POST";
  request.url = server.url("/json");
  request.headers = {{"Content-Type", "application/json"}, {"Authorization", "Bearer t"}};
  request.body = R"({"a":1})";
  const auto result = build(http_client_builder().default_header("X-Shared", "yes"))->send(request);
  ASSERT_TRUE(result);
  // The copy is held in a named variable because seen refers into it and is used until the end of
  // the test.
  const auto requests = server.requests();
  const auto& seen = requests.at(0);
  EXPECT_EQ(seen.body, R"({"a":1})");
  EXPECT_EQ(seen.header("Content-Type"), "application/json");
  EXPECT_EQ(seen.header("Authorization"), "Bearer t");
  // The builder's default header is sent along with the request's own headers and does not replace
  // them.
  EXPECT_EQ(seen.header("X-Shared"), "yes");
  // An Expect header would ask the server for permission before the body is sent, which can cost a
  // wait.
  EXPECT_EQ(seen.header("Expect"), std::nullopt);
}

TEST(HttpClient, OnlyHttpAndHttpsAreSpoken) {
  const auto result = build(http_client_builder())->send(get("file:///etc/passwd"));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind, HttpErrorKind::invalid_request);
}

TEST(HttpClient, StopTokenEndsABlockingRequestPromptly) {
  ProxyEnv env;
  lw::fakes::Server server;
  server.script("GET", "/hang", {.hang = true});
  // Without the stop the request would end only at this time-out, as
  // "timeout": the kind of the error tells the two apart, and the bound
  // below leaves seconds of slack on both sides.
  const HttpClientPtr client = build(http_client_builder().timeout(10s));
  std::stop_source stop;
  // Waits until the request has arrived, so the stop meets a running request and not one still to
  // be sent. After 5 s it stops in either case, and the test cannot hang on this thread.
  std::thread canceller([&] {
    server.wait_for_requests(1, 5s);
    stop.request_stop();
  });
  const auto started = std::chrono::steady_clock::now();
  const auto result = client->send(get(server.url("/hang")), stop.get_token());
  // Joined before the assertions: a failed ASSERT returns from the test, and destroying a thread
  // that is still joinable ends the process.
  canceller.join();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind, HttpErrorKind::cancelled);
  // Up to 5 s for the request to arrive plus one for the stop to work, well below the time-out of
  // 10 s.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 6s);
}

TEST(HttpClient, AsyncSendCompletesOnTheCallersExecutor) {
  ProxyEnv env;
  lw::fakes::Server server;
  server.script("GET", "/a", {.body = "async"});
  const HttpClientPtr client = build(http_client_builder().timeout(5s));
  asio::io_context io;
  std::optional<HttpResult> got;
  std::thread::id resumed_on;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        // The assignment runs after the coroutine has resumed, so the thread noted next is the one
        // that continued it.
        got = co_await client->async_send(get(server.url("/a")));
        resumed_on = std::this_thread::get_id();
      },
      [](std::exception_ptr e) {
        if (e) std::rethrow_exception(e);
      });
  // Turns io on this thread alone, and returns once the coroutine is done.
  io.run();
  ASSERT_TRUE(got && *got);
  EXPECT_EQ((*got)->body, "async");
  // The equal ids show that the result was brought back to io; a coroutine resumed directly on a
  // thread of the client's would have noted another id.
  EXPECT_EQ(resumed_on, std::this_thread::get_id());
}

TEST(HttpClient, AsyncSendIsCancellable) {
  ProxyEnv env;
  lw::fakes::Server server;
  server.script("GET", "/hang", {.hang = true});
  // No time-out is set here, so the cancellation is what has to end the request.
  const HttpClientPtr client = build(http_client_builder());
  asio::io_context io;
  asio::cancellation_signal signal;
  std::optional<HttpResult> got;
  asio::co_spawn(
      io, [&]() -> asio::awaitable<void> { got = co_await client->async_send(get(server.url("/hang"))); },
      asio::bind_cancellation_slot(signal.slot(), [](std::exception_ptr e) {
        if (e) std::rethrow_exception(e);
      }));
  asio::steady_timer timer(io);
  // Looks every 10 ms whether the request has reached the server, then cancels it. It runs on the
  // thread that turns io, as the signal must not be emitted while another thread uses its slot.
  // After emitting it sets no new timer, so io.run() can return.
  std::function<void(boost::system::error_code)> poll = [&](boost::system::error_code) {
    if (server.request_count() > 0) {
      signal.emit(asio::cancellation_type::terminal);
      return;
    }
    timer.expires_after(10ms);
    timer.async_wait(poll);
  };
  // This first call comes before io runs and arms the timer; the later ones come from the timer.
  poll({});
  const auto started = std::chrono::steady_clock::now();
  io.run();
  EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
  // A cancelled send still gives the coroutine a result holding an error; it does not leave it by
  // an exception.
  ASSERT_TRUE(got.has_value());
  ASSERT_FALSE(*got);
  EXPECT_EQ(got->error().kind, HttpErrorKind::cancelled);
}

TEST(HttpClient, CopiesAreUsableFromSeveralThreads) {
  ProxyEnv env;
  lw::fakes::Server server;
  // One scripted answer has to serve all twenty requests.
  server.when_empty("GET", "/n", lw::fakes::WhenEmpty::repeat_last);
  server.script("GET", "/n", {.body = "n"});
  const HttpClientPtr client = build(http_client_builder().timeout(5s));
  std::vector<std::thread> threads;
  std::atomic<int> ok{0};
  // Each thread holds its own copy of the pointer, while the server and the counter are shared by
  // reference. Failures are counted instead of asserted, since an ASSERT would leave just the
  // thread's function.
  for (int i = 0; i < 4; ++i)
    threads.emplace_back([client, &server, &ok] {
      for (int k = 0; k < 5; ++k)
        if (auto r = client->send(get(server.url("/n"))); r && r->body == "n") ++ok;
    });
  for (auto& t : threads) t.join();
  // Four threads with five requests each; a failed send or a wrong body would make the number
  // smaller.
  EXPECT_EQ(ok.load(), 20);
}

}  // namespace
}  // namespace lw::net

namespace lw::net {
namespace {

// The first send takes the chunked answer and the second the one with a declared length. With a
// sink set the bytes go to it alone, so the result's body stays empty.
TEST(HttpClientBody, SinkTakesTheBodyAndMayStopIt) {
  ProxyEnv env;
  lw::fakes::Server server;
  server.script("GET", "/file", {.body = std::string(50'000, 'z'), .chunked = true});
  server.script("GET", "/file", {.body = std::string(50'000, 'z')});
  const HttpClientPtr client = build(http_client_builder().connect_timeout(5s));

  std::size_t streamed = 0;
  HttpRequest request = get(server.url("/file"));
  request.on_body = [&](std::string_view chunk) {
    streamed += chunk.size();
    return true;
  };
  const auto whole = client->send(request);
  ASSERT_TRUE(whole) << whole.error().message;
  EXPECT_EQ(streamed, 50'000u);
  EXPECT_TRUE(whole->body.empty());

  // Refuses the first piece it is given. The error kind tells a stop by the caller from a failed
  // transfer.
  request.on_body = [](std::string_view) { return false; };
  const auto stopped = client->send(request);
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error().kind, HttpErrorKind::aborted_by_sink);
}

// The body of 2'000 bytes is over the client's cap of 100 but under the request's 5'000. The
// request's value thus replaces the client's and can raise it; taking the smaller of the two would
// refuse the second send.
TEST(HttpClientBody, RequestCapOverridesTheClientCap) {
  ProxyEnv env;
  lw::fakes::Server server;
  server.when_empty("GET", "/b", lw::fakes::WhenEmpty::repeat_last);
  server.script("GET", "/b", {.body = std::string(2'000, 'x')});
  const HttpClientPtr client = build(http_client_builder().max_response_bytes(100));
  HttpRequest request = get(server.url("/b"));
  ASSERT_FALSE(client->send(request));
  request.max_response_bytes = 5'000;
  const auto allowed = client->send(request);
  ASSERT_TRUE(allowed) << allowed.error().message;
  EXPECT_EQ(allowed->body.size(), 2'000u);
}

}  // namespace
}  // namespace lw::net
