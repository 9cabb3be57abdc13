#include "lw/media/hash.hpp"

#include <openssl/evp.h>

#include <memory>

#include "lw/core/read_only_file.hpp"

namespace lw::media {
namespace {

// What hashing needs besides the file, made once per thread that hashes and
// kept for the thread's life. A scan hashes thousands of small files one
// after another on one thread: a buffer made for each file is a block above
// the allocator's mapping threshold (memory.hpp), so each file would cost a
// fresh mapping, its zero-filling, a page fault per page and an unmapping,
// several times the hash itself. The buffer is not zero-filled: only what a
// read filled is hashed. Its pages become resident as far as the largest
// file read on the thread fills them, kHashBlockBytes at most.
struct HashScratch {
  std::unique_ptr<unsigned char[]> buffer = std::make_unique_for_overwrite<unsigned char[]>(kHashBlockBytes);
  std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX*)> ctx{EVP_MD_CTX_new(), EVP_MD_CTX_free};
};

HashScratch& thread_scratch() {
  thread_local HashScratch scratch;
  return scratch;
}

}  // namespace

HashResult sha256_file(const std::filesystem::path& path, const CancelCheck& cancel) {
  const auto file = core::ReadOnlyFile::open(path);
  if (!file) return HashFailed{file.error().code};
  HashScratch& scratch = thread_scratch();
  EVP_MD_CTX* ctx = scratch.ctx.get();
  if (!ctx || EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr) != 1)
    return HashFailed{std::make_error_code(std::errc::not_enough_memory)};

  unsigned char* buffer = scratch.buffer.get();
  std::uint64_t total = 0;
  for (;;) {
    if (cancel && cancel()) return HashCancelled{};
    const auto n = file->read_at(total, buffer, kHashBlockBytes);
    if (!n) return HashFailed{n.error().code};
    if (*n == 0) break;
    EVP_DigestUpdate(ctx, buffer, *n);
    total += *n;
  }
  unsigned char digest[32];
  unsigned int len = 0;
  EVP_DigestFinal_ex(ctx, digest, &len);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string hex(64, '0');
  for (int i = 0; i < 32; ++i) {
    hex[2 * i] = kHex[digest[i] >> 4];
    hex[2 * i + 1] = kHex[digest[i] & 15];
  }
  return Hashed{std::move(hex), total};
}

}  // namespace lw::media
