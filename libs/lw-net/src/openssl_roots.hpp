#pragma once
// Trust anchors as OpenSSL certificate stores, for the HTTP client and the
// WebSocket client alike. A store is shared by reference
// (SSL_CTX_set1_cert_store) so the bundle is parsed once, not per connection.
#include <openssl/x509.h>

#include <cstddef>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "lw/core/blocking_pool.hpp"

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
// call from any thread. The first call parses the whole bundle (tens of
// milliseconds): from a coroutine on the runtime, take trust_anchors().
const RootStore& builtin_store();

// The built-in store (`pem` empty), or a new store of `pem`'s certificates,
// read on `pool` where there is reading to do: the built-in store once
// read is handed over at once, without the pool. Errors: "out of memory",
// or the pool's failure ("cancelled" at shutdown).
boost::asio::awaitable<std::expected<RootStore, std::string>> trust_anchors(std::optional<std::string> pem,
                                                                             core::BlockingPool& pool);

}  // namespace lw::net::detail
