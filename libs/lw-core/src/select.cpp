#include "lw/core/select.hpp"

#include <cstdint>

#include "lw/core/random.hpp"

namespace lw::core::detail {

// Every select pass draws once, so the generator is a single word where a
// Mersenne twister keeps 2.5 KiB and regenerates all of it every 312
// draws: an idle task's wake-up touches one cache line for its draw. The
// starting branch only has to be spread, not secret.
std::size_t random_branch(std::size_t n) {
  thread_local SplitMix64 generator{system_random().next_u64()};
  // The top 32 bits scaled to [0, n): no division, and no 128-bit product
  // (32-bit targets have none). The bias, n / 2^32, is nothing for a few
  // branches.
  const std::uint64_t top = generator.next() >> 32;
  return static_cast<std::size_t>((top * std::uint64_t(n)) >> 32);
}

}  // namespace lw::core::detail
