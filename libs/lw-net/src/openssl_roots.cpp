#include "openssl_roots.hpp"

#include <openssl/err.h>
#include <openssl/pem.h>

#include <algorithm>
#include <atomic>
#include <climits>

#include "lw/net/tls_roots.hpp"

namespace lw::net::detail {

RootStore parse_roots(std::string_view pem) {
  RootStore store(X509_STORE_new(), StoreDeleter{});
  if (!store) return nullptr;
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(std::min<std::size_t>(pem.size(), INT_MAX)));
  if (!bio) return nullptr;
  STACK_OF(X509_INFO)* infos = PEM_X509_INFO_read_bio(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  if (infos) {
    for (int i = 0; i < sk_X509_INFO_num(infos); ++i)
      if (X509_INFO* info = sk_X509_INFO_value(infos, i); info->x509) X509_STORE_add_cert(store.get(), info->x509);
    sk_X509_INFO_pop_free(infos, X509_INFO_free);
  }
  ERR_clear_error();
  return store;
}

std::size_t root_count(X509_STORE* store) {
  STACK_OF(X509_OBJECT)* objects = X509_STORE_get0_objects(store);
  return objects ? static_cast<std::size_t>(sk_X509_OBJECT_num(objects)) : 0;
}

namespace {

// Set once the built-in store has been read, so that a caller can tell
// without waiting for the read.
std::atomic<const RootStore*> builtin_read{nullptr};

}  // namespace

const RootStore& builtin_store() {
  static const RootStore store = parse_roots(builtin_roots_pem());
  builtin_read.store(&store, std::memory_order_release);
  return store;
}

boost::asio::awaitable<std::expected<RootStore, std::string>> trust_anchors(std::optional<std::string> pem,
                                                                             core::BlockingPool& pool) {
  if (!pem) {
    if (const RootStore* read = builtin_read.load(std::memory_order_acquire)) co_return *read;
  }
  auto read = [pem = std::move(pem)] { return pem ? parse_roots(*pem) : builtin_store(); };
  auto reading = pool.run(std::move(read));
  std::expected<RootStore, core::TaskFailure> store = co_await std::move(reading);
  if (!store) co_return std::unexpected(store.error().what());
  if (!*store) co_return std::unexpected(std::string("out of memory"));
  co_return std::move(*store);
}

}  // namespace lw::net::detail
