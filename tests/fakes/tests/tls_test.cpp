// HTTPS and WSS on the fake: which certificate it presents and who accepts it.
#include "lw/fakes/server.hpp"

#include <gtest/gtest.h>

#include "client.hpp"
#include "lw/fakes/certs.hpp"

namespace lw::fakes {
namespace {

using namespace lw::fakes::testing;

// Each row pairs the certificate the server presents with the one CA and host name the client
// checks it against. A row can then fail for a single reason: an issuer outside client_ca, or a
// name the certificate does not carry.
struct TrustCase {
  const char* name;
  Tls presented;
  std::string client_ca;
  std::string client_host;
  bool accepted;
};
// GoogleTest finds this by argument-dependent lookup, so it must stay in TrustCase's namespace; a
// failing case then prints its name.
void PrintTo(const TrustCase& c, std::ostream* os) { *os << c.name; }

class TlsTrustTest : public ::testing::TestWithParam<TrustCase> {};

TEST_P(TlsTrustTest, HandshakeOutcome) {
  const TrustCase& c = GetParam();
  Server server({.tls = c.presented});
  server.script("GET", "/secure", {.body = "over tls"});
  Fetched answer = fetch(server.port(), {.target = "/secure"}, TlsClient{c.client_ca, c.client_host});
  if (c.accepted) {
    ASSERT_FALSE(answer.error) << answer.error.message();
    EXPECT_EQ(answer.body, "over tls");
    ASSERT_EQ(server.request_count(), 1u);
    EXPECT_TRUE(server.requests()[0].tls);
  } else {
    EXPECT_TRUE(answer.error);
    // The category check keeps a refused connection or a timeout from passing as a rejected
    // certificate.
    EXPECT_EQ(answer.error.category(), asio::error::get_ssl_category()) << answer.error.message();
    EXPECT_EQ(server.request_count(), 0u);
    // One connection with zero requests places the failure in the handshake: TCP connected, but no
    // HTTP got through.
    EXPECT_EQ(server.connection_count(), 1u);
  }
}

// Refusals are mirrored by acceptances: the untrusted certificate passes once its own CA is given,
// and the wrong_host one passes under its own name.
INSTANTIATE_TEST_SUITE_P(
    HttpsFake, TlsTrustTest,
    ::testing::Values(
        TrustCase{"TrustedByName", Tls::trusted, test_ca_file(), "localhost", true},
        TrustCase{"TrustedByIpv4", Tls::trusted, test_ca_file(), "127.0.0.1", true},
        TrustCase{"TrustedCertificateOtherName", Tls::trusted, test_ca_file(), "example.com", false},
        TrustCase{"UntrustedIssuer", Tls::untrusted, test_ca_file(), "localhost", false},
        TrustCase{"UntrustedIssuerWhenTrustingIt", Tls::untrusted, untrusted_ca_file(), "localhost", true},
        TrustCase{"TrustedCaOnlyWhenTrustingTheOther", Tls::trusted, untrusted_ca_file(), "localhost", false},
        TrustCase{"WrongHost", Tls::wrong_host, test_ca_file(), "localhost", false},
        TrustCase{"WrongHostUnderItsOwnName", Tls::wrong_host, test_ca_file(), "wrong.host.invalid", true}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(HttpsFake, UrlUsesHttpsAndWss) {
  Server server({.tls = Tls::trusted});
  EXPECT_EQ(server.url("/x"), "https://127.0.0.1:" + std::to_string(server.port()) + "/x");
  EXPECT_EQ(server.ws_url("/x"), "wss://127.0.0.1:" + std::to_string(server.port()) + "/x");
}

TEST(HttpsFake, ScriptsAndCutsWorkOverTls) {
  Server server({.tls = Tls::trusted});
  // The answers are used up in order, one per request: whole, cut after 4 of 10 bytes, silent
  // after 6.
  server.script_all("GET", "/t", {{.body = "0123456789", .chunked = true},
                                  {.body = "0123456789", .close_after_bytes = 4},
                                  {.body = "0123456789", .stall_after_bytes = 6}});
  HttpClient client(server.port(), TlsClient{test_ca_file()});
  ASSERT_FALSE(client.connect_error()) << client.connect_error().message();
  EXPECT_EQ(client.fetch({.target = "/t"}).body, "0123456789");
  Fetched closed = client.fetch({.target = "/t"});
  EXPECT_TRUE(closed.error);
  EXPECT_EQ(closed.body, "0123");
  // The cut ended the client's connection, so this request opens its own. Only the 200 ms timeout
  // ends it.
  Fetched stalled = fetch(server.port(), {.target = "/t", .timeout = 200ms}, TlsClient{test_ca_file()});
  EXPECT_EQ(stalled.error, beast::error::timeout);
  EXPECT_EQ(stalled.body, "012345");
  EXPECT_EQ(server.request_count(), 3u);
}

TEST(HttpsFake, ClosingAnswerEndsWithCloseNotify) {
  Server server({.tls = Tls::trusted});
  // With keep_alive off the server closes after this answer, so the second fetch meets the
  // connection's end.
  server.script("GET", "/bye", {.body = "bye", .keep_alive = false});
  HttpClient client(server.port(), TlsClient{test_ca_file()});
  Fetched answer = client.fetch({.target = "/bye"});
  ASSERT_FALSE(answer.error) << answer.error.message();
  EXPECT_EQ(answer.body, "bye");
  // The next read sees a clean TLS end, not a truncated stream.
  Fetched next = client.fetch({.target = "/bye", .timeout = 2s});
  // A TCP close without close_notify would surface as a truncated TLS stream instead.
  EXPECT_EQ(next.error, http::error::end_of_stream) << next.error.message();
}

}  // namespace
}  // namespace lw::fakes
