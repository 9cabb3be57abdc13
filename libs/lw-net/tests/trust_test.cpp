#include "lw/net/testing/trust.hpp"

#include <gtest/gtest.h>

#include "lw/fakes/server.hpp"

namespace lw::net {
namespace {

// A PEM that holds no usable certificate trusts nothing: the seam replaces
// the built-in roots rather than adding to them, and verification stays on.
TEST(TestTrust, ReplacesTheRootsAndKeepsVerification) {
  lw::fakes::Server server({.tls = lw::fakes::Tls::trusted});
  server.script("GET", "/", {});
  HttpClientBuilder builder = http_client_builder().timeout(std::chrono::seconds(5)).no_proxy();
  HttpClientTestAccess::trust_only(builder, "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n");
  auto client = builder.build();
  ASSERT_TRUE(client);
  HttpRequest request;
  request.url = server.url("/");
  const auto result = (*client)->send(request);
  ASSERT_FALSE(result);
  EXPECT_EQ(server.request_count(), 0u);
}

}  // namespace
}  // namespace lw::net
