/*
 * Supplies random bytes and 64-bit values from the kernel, a small generator that is fully
 * determined by its state, and a keyed hash of byte strings. RandomSource::fill builds on
 * next_u64, so a source has to provide only that. The generator and the hash draw nothing from the
 * system: equal inputs give equal results.
 */
#include "lw/core/random.hpp"

#include <sys/random.h>

#include <cerrno>

#include <bit>
#include <cstring>
#include <random>
#include <stdexcept>

namespace lw::core {

void RandomSource::fill(std::span<std::uint8_t> out) {
  std::size_t i = 0;
  while (i < out.size()) {
    const std::uint64_t v = next_u64();
    // Takes the lowest byte first. Ten bytes use two values, and the last six bytes of the second
    // are dropped.
    for (int b = 0; b < 8 && i < out.size(); ++b, ++i) out[i] = std::uint8_t(v >> (8 * b));
  }
}

namespace {

class SystemRandom final : public RandomSource {
 public:
  // The kernel's generator: as strong as OpenSSL's, which seeds from it, and
  // drawing from it does not set up OpenSSL's generator and providers (most
  // of a megabyte in a program that needs no cryptography while idle).
  std::uint64_t next_u64() override {
    std::uint64_t v = 0;
    ssize_t n = 0;
    // A signal can interrupt the call while it waits for the kernel's pool to be ready.
    do n = ::getrandom(&v, sizeof v, 0);
    while (n < 0 && errno == EINTR);
    if (n != ssize_t(sizeof v)) {
      // Only a kernel without getrandom (before 3.17) gets here.
      std::random_device device;
      v = (std::uint64_t(device()) << 32) ^ device();
    }
    return v;
  }
};

}  // namespace

RandomSource& system_random() {
  static SystemRandom instance;
  return instance;
}

// Each step can be undone, so different inputs always give different outputs.
std::uint64_t SplitMix64::mix(std::uint64_t z) noexcept {
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
  return z ^ (z >> 31);
}

std::uint64_t SplitMix64::next() noexcept {
  // The increment is odd, so the state passes through all 2^64 values before it repeats.
  state += 0x9E3779B97F4A7C15ULL;
  return mix(state);
}

namespace {

struct SipState {
  std::uint64_t v0, v1, v2, v3;
  void round() noexcept {
    v0 += v1; v1 = std::rotl(v1, 13); v1 ^= v0; v0 = std::rotl(v0, 32);
    v2 += v3; v3 = std::rotl(v3, 16); v3 ^= v2;
    v0 += v3; v3 = std::rotl(v3, 21); v3 ^= v0;
    v2 += v1; v1 = std::rotl(v1, 17); v1 ^= v2; v2 = std::rotl(v2, 32);
  }
};

// Built byte by byte, so neither alignment nor the machine's byte order matters: 01 02 followed by
// zeros gives 0x0201.
std::uint64_t load_le64(const unsigned char* p) noexcept {
  std::uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}

}  // namespace

std::uint64_t siphash(int c_rounds, int d_rounds, std::uint64_t k0, std::uint64_t k1,
                      std::string_view bytes) noexcept {
  SipState s{k0 ^ 0x736f6d6570736575ULL, k1 ^ 0x646f72616e646f6dULL, k0 ^ 0x6c7967656e657261ULL,
             k1 ^ 0x7465646279746573ULL};
  const auto* data = reinterpret_cast<const unsigned char*>(bytes.data());
  const std::size_t len = bytes.size();
  const std::size_t whole = len - len % 8;
  for (std::size_t i = 0; i < whole; i += 8) {
    const std::uint64_t m = load_le64(data + i);
    s.v3 ^= m;
    for (int r = 0; r < c_rounds; ++r) s.round();
    s.v0 ^= m;
  }
  // The final block is mixed in even when no bytes are left over. For 13 bytes, 0x0D goes in the
  // top byte and bytes 8 to 12 fill the low five.
  std::uint64_t last = std::uint64_t(len & 0xff) << 56;
  for (std::size_t i = whole; i < len; ++i) last |= std::uint64_t(data[i]) << (8 * (i - whole));
  s.v3 ^= last;
  for (int r = 0; r < c_rounds; ++r) s.round();
  s.v0 ^= last;
  s.v2 ^= 0xff;
  for (int r = 0; r < d_rounds; ++r) s.round();
  return s.v0 ^ s.v1 ^ s.v2 ^ s.v3;
}

}  // namespace lw::core
