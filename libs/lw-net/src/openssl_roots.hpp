#pragma once
// Trust anchors as OpenSSL certificate stores, for the HTTP client and the
// WebSocket client alike. A store is shared by reference
// (SSL_CTX_set1_cert_store) so the bundle is parsed once, not per connection.
#include <openssl/x509.h>

#include <atomic>
#include <cstddef>
#include <expected>
#include <mutex>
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

// The built-in roots, read once and then kept: the process has one cell
// (builtin_store(), builtin_roots()); a test makes its own to see a first
// read. Thread-safe.
class BuiltinRoots {
 public:
  // The store once read; null before.
  const RootStore* if_read() const { return read_.load(std::memory_order_acquire); }
  // Reads the whole bundle on the first call (tens of milliseconds; later
  // callers wait for it), then hands it over.
  const RootStore& read();

 private:
  std::once_flag once_;
  RootStore store_;
  std::atomic<const RootStore*> read_{nullptr};
};

// The process's cell.
BuiltinRoots& builtin_roots();

// The built-in roots, kept for the process; safe to call from any thread.
// The first call reads the whole bundle: from a coroutine on the runtime,
// take trust_anchors().
const RootStore& builtin_store();

// The built-in store (`pem` empty), read on `pool` while it has not been
// read yet (once read, it is handed over at once, without the pool), or a
// new store of `pem`'s certificates, read on the caller's thread (a test's
// own roots: a certificate or two). Errors: "out of memory", or the pool's
// failure ("cancelled" at shutdown).
boost::asio::awaitable<std::expected<RootStore, std::string>> trust_anchors(std::optional<std::string> pem,
                                                                             core::BlockingPool& pool,
                                                                             BuiltinRoots& builtin = builtin_roots());

}  // namespace lw::net::detail
