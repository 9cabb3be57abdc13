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
  // The 128-bit value is held as two 64-bit halves (32-bit targets have no
  // wider integer); each shift by 5 carries the high half's low bits down.
  std::string text(26, '0');
  std::uint64_t high = 0;
  std::uint64_t low = 0;
  for (int i = 0; i < 8; ++i) high = (high << 8) | bytes[i];
  for (int i = 8; i < 16; ++i) low = (low << 8) | bytes[i];
  for (int i = 25; i >= 0; --i) {
    text[i] = kAlphabet[unsigned(low & 31)];
    low = (low >> 5) | (high << 59);
    high >>= 5;
  }
  return text;
}

std::string new_ulid() { return new_ulid(WallClock::now(), system_random()); }

}  // namespace lw::core
