/*
 * Parses PEM text into OpenSSL certificate stores and keeps the built-in bundle as one store for
 * the process. trust_anchors() hands that store out at once when it has been read, sends the first
 * read to the blocking pool otherwise, and parses a caller's own PEM in place. The store is
 * published through an atomic pointer after it is complete, so if_read() needs no lock.
 */
#include "openssl_roots.hpp"

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/pem.h>

#include <algorithm>
#include <climits>

#include "lw/net/tls_roots.hpp"

namespace lw::net::detail {

RootStore parse_roots(std::string_view pem) {
  RootStore store(X509_STORE_new(), StoreDeleter{});
  if (!store) return nullptr;
  // The BIO reads the caller's bytes in place and takes an int length, so the size is capped at
  // INT_MAX.
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(std::min<std::size_t>(pem.size(), INT_MAX)));
  if (!bio) return nullptr;
  STACK_OF(X509_INFO)* infos = PEM_X509_INFO_read_bio(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  if (infos) {
    for (int i = 0; i < sk_X509_INFO_num(infos); ++i)
      if (X509_INFO* info = sk_X509_INFO_value(infos, i); info->x509) X509_STORE_add_cert(store.get(), info->x509);
    // X509_STORE_add_cert takes its own reference, so the parsed list can be freed whole.
    sk_X509_INFO_pop_free(infos, X509_INFO_free);
  }
  // Errors queued by a malformed or refused certificate would otherwise look like those of a later
  // OpenSSL call on this thread.
  ERR_clear_error();
  return store;
}

std::size_t root_count(X509_STORE* store) {
  STACK_OF(X509_OBJECT)* objects = X509_STORE_get0_objects(store);
  return objects ? static_cast<std::size_t>(sk_X509_OBJECT_num(objects)) : 0;
}

const RootStore& BuiltinRoots::read() {
  std::call_once(once_, [this] {
    store_ = parse_roots(builtin_roots_pem());
    // Published last, with release order: whoever loads the pointer sees a finished store_.
    read_.store(&store_, std::memory_order_release);
  });
  return store_;
}

BuiltinRoots& builtin_roots() {
  static BuiltinRoots roots;
  return roots;
}

const RootStore& builtin_store() { return builtin_roots().read(); }

boost::asio::awaitable<std::expected<RootStore, std::string>> trust_anchors(std::optional<std::string> pem,
                                                                             core::BlockingPool& pool,
                                                                             BuiltinRoots& builtin) {
  if (pem) {
    RootStore own = parse_roots(*pem);
    if (!own) co_return std::unexpected(std::string("out of memory"));
    co_return own;
  }
  if (const RootStore* read = builtin.if_read()) co_return *read;
  auto read = [&builtin] {
    RootStore store = builtin.read();
    // The pool's thread may outlive OpenSSL's own clean-up at the program's
    // exit, which then no longer frees the thread's state (its error queue):
    // it goes with the job.
    OPENSSL_thread_stop();
    return store;
  };
  auto reading = pool.run(std::move(read));
  std::expected<RootStore, core::TaskFailure> store = co_await std::move(reading);
  if (!store) co_return std::unexpected(store.error().what());
  if (!*store) co_return std::unexpected(std::string("out of memory"));
  co_return std::move(*store);
}

}  // namespace lw::net::detail
