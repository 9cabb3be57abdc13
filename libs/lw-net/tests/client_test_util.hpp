#pragma once
// Helpers shared by the HTTP client's tests.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>

#include "lw/fakes/certs.hpp"
#include "lw/net/http_client.hpp"
#include "lw/net/testing/trust.hpp"

namespace lw::net::test {

inline HttpRequest get(std::string url) {
  HttpRequest r;
  r.url = std::move(url);
  return r;
}

// Trusts the fakes' test CA instead of the built-in roots.
inline HttpClientBuilder trusting_test_ca(HttpClientBuilder builder) {
  std::ifstream in(lw::fakes::test_ca_file(), std::ios::binary);
  std::ostringstream pem;
  pem << in.rdbuf();
  HttpClientTestAccess::trust_only(builder, pem.str());
  return builder;
}

// The built client; a failed build fails the test (and gives null).
inline HttpClientPtr build(const HttpClientBuilder& builder) {
  auto client = builder.build();
  if (!client) {
    ADD_FAILURE() << client.error().message;
    return nullptr;
  }
  return std::move(*client);
}

}  // namespace lw::net::test
