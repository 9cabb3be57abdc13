#pragma once
// Trust anchors as OpenSSL certificate stores, for the HTTP client and the
// WebSocket client alike. A store is shared by reference
// (SSL_CTX_set1_cert_store) so the bundle is parsed once, not per connection.
#include <openssl/x509.h>

#include <cstddef>
#include <memory>
#include <string_view>

namespace lw::net::detail {

struct StoreDeleter {
  void operator()(X509_STORE* s) const { X509_STORE_free(s); }
};
using RootStore = std::shared_ptr<X509_STORE>;

// Every certificate of the PEM text; text without any gives an empty store,
// which trusts nothing (verification stays on). Null only when OpenSSL
// cannot allocate.
RootStore parse_roots(std::string_view pem);

std::size_t root_count(X509_STORE* store);

// The built-in roots, parsed on first use and kept for the process; safe to
// call from any thread.
const RootStore& builtin_store();

}  // namespace lw::net::detail
