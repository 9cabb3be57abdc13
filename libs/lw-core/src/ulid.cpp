#include "lw/core/ulid.hpp"

#include <array>

namespace lw::core {

std::string new_ulid(WallTime now, RandomSource& random) {
  static constexpr char kAlphabet[] = "0123456789ABCDEFGHJKMNPQRSTVWXYZ";
  const auto ms_signed = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count();
  constexpr std::uint64_t kMaxTime = (std::uint64_t(1) << 48) - 1;
  const std::uint64_t ms = ms_signed < 0 ? 0 : std::min<std::uint64_t>(std::uint64_t(ms_signed), kMaxTime);

  // 128 bits big-endian: time (6 bytes) then randomness (10 bytes).
  std::array<std::uint8_t, 16> bytes{};
  for (int i = 0; i < 6; ++i) bytes[i] = std::uint8_t(ms >> (8 * (5 - i)));
  random.fill(std::span(bytes).subspan(6));

  // 26 base-32 digits cover 130 bits; the first digit carries the top 3 bits.
  std::string text(26, '0');
  unsigned __int128 value = 0;
  for (std::uint8_t b : bytes) value = (value << 8) | b;
  for (int i = 25; i >= 0; --i) {
    text[i] = kAlphabet[unsigned(value & 31)];
    value >>= 5;
  }
  return text;
}

std::string new_ulid() { return new_ulid(WallClock::now(), system_random()); }

}  // namespace lw::core
