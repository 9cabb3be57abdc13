#pragma once
// Test-only: lets a test's client trust the fakes' test CA instead of the
// built-in roots. Lives in the lw_net_testing library, which only tests link,
// so no setting or environment of the program can reach it.
#include <string>

#include "lw/net/http_client.hpp"

namespace lw::net {

struct HttpClientTestAccess {
  // The client built from `builder` trusts exactly the certificates in
  // `pem` (PEM text), not the built-in roots. Verification stays on.
  static void trust_only(HttpClientBuilder& builder, std::string pem);
};

}  // namespace lw::net
