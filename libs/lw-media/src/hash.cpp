#include "lw/media/hash.hpp"

#include <openssl/evp.h>

#include <memory>
#include <vector>

#include "lw/core/read_only_file.hpp"

namespace lw::media {

HashResult sha256_file(const std::filesystem::path& path, const CancelCheck& cancel) {
  const auto file = core::ReadOnlyFile::open(path);
  if (!file) return HashFailed{file.error().code};
  const std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX*)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1)
    return HashFailed{std::make_error_code(std::errc::not_enough_memory)};

  std::vector<unsigned char> buffer(kHashBlockBytes);
  std::uint64_t total = 0;
  for (;;) {
    if (cancel && cancel()) return HashCancelled{};
    const auto n = file->read_at(total, buffer.data(), buffer.size());
    if (!n) return HashFailed{n.error().code};
    if (*n == 0) break;
    EVP_DigestUpdate(ctx.get(), buffer.data(), *n);
    total += *n;
  }
  unsigned char digest[32];
  unsigned int len = 0;
  EVP_DigestFinal_ex(ctx.get(), digest, &len);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string hex(64, '0');
  for (int i = 0; i < 32; ++i) {
    hex[2 * i] = kHex[digest[i] >> 4];
    hex[2 * i + 1] = kHex[digest[i] & 15];
  }
  return Hashed{std::move(hex), total};
}

}  // namespace lw::media
