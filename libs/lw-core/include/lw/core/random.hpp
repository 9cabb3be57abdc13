#pragma once
// Random numbers and the small fixed hash functions the wire and the timing
// rules depend on. `RandomSource` is the seam: production draws from the
// operating system, tests pass a seeded or scripted source.
#include <cstdint>
#include <span>
#include <string_view>

namespace lw::core {

class RandomSource {
 public:
  virtual ~RandomSource() = default;
  virtual std::uint64_t next_u64() = 0;
  // Uniform in [0, 1), from the top 53 bits of next_u64().
  double next_unit() { return double(next_u64() >> 11) * 0x1.0p-53; }
  void fill(std::span<std::uint8_t> out);
};

// Cryptographically strong (the kernel's generator); thread-safe. For secrets
// and identifiers as well as jitter.
RandomSource& system_random();

// One SplitMix64 step: the state advances by the golden-ratio increment and
// the finaliser mixes it. Deterministic; used where a spread must be
// reproducible from a seed.
struct SplitMix64 {
  std::uint64_t state;
  std::uint64_t next() noexcept;
  static std::uint64_t mix(std::uint64_t x) noexcept;  // the finaliser alone
};

// A RandomSource over SplitMix64, for tests and reproducible spreads.
class SeededRandom final : public RandomSource {
 public:
  explicit SeededRandom(std::uint64_t seed) : gen_{seed} {}
  std::uint64_t next_u64() override { return gen_.next(); }

 private:
  SplitMix64 gen_;
};

// SipHash with c compression and d finalisation rounds over `bytes` with the
// 128-bit key (k0, k1). siphash13 is the variant with keys of the caller's
// choice used for stable cache keys; siphash24 is the reference variant.
std::uint64_t siphash(int c_rounds, int d_rounds, std::uint64_t k0, std::uint64_t k1,
                      std::string_view bytes) noexcept;
inline std::uint64_t siphash13(std::uint64_t k0, std::uint64_t k1, std::string_view bytes) noexcept {
  return siphash(1, 3, k0, k1, bytes);
}
inline std::uint64_t siphash24(std::uint64_t k0, std::uint64_t k1, std::string_view bytes) noexcept {
  return siphash(2, 4, k0, k1, bytes);
}

}  // namespace lw::core
