#include "lw/core/ulid.hpp"

#include <array>
#include <cstdint>
#include <limits>
#include <string>

#include <gtest/gtest.h>

namespace lw::core {
namespace {

WallTime at_ms(std::int64_t ms) { return WallTime(std::chrono::milliseconds(ms)); }

TEST(Ulid, TimePrefixAndAlphabet) {
  SeededRandom random(7);
  const std::string id = new_ulid(at_ms(1469918176385), random);
  ASSERT_EQ(id.size(), 26u);
  EXPECT_EQ(id.substr(0, 10), "01ARYZ6S41");
  EXPECT_EQ(id.find_first_not_of("0123456789ABCDEFGHJKMNPQRSTVWXYZ"), std::string::npos);
}

TEST(Ulid, TimesBeforeTheEpochCountAsZero) {
  SeededRandom random(7);
  EXPECT_EQ(new_ulid(at_ms(-5), random).substr(0, 10), "0000000000");
}

TEST(Ulid, LaterTimeSortsLaterAndRandomPartDiffers) {
  const std::string a = new_ulid(at_ms(1000), system_random());
  const std::string b = new_ulid(at_ms(1001), system_random());
  EXPECT_LT(a, b);
  EXPECT_NE(new_ulid().substr(10), new_ulid().substr(10));
}

// Hands out the given bytes in the order fill() writes them (each u64 low
// byte first), so a ULID's random part is known.
class ScriptedBytes final : public RandomSource {
 public:
  explicit ScriptedBytes(std::array<std::uint8_t, 10> bytes) : bytes_(bytes) {}
  std::uint64_t next_u64() override {
    std::uint64_t v = 0;
    for (int b = 0; b < 8 && next_ < bytes_.size(); ++b) v |= std::uint64_t(bytes_[next_++]) << (8 * b);
    return v;
  }

 private:
  std::array<std::uint8_t, 10> bytes_;
  std::size_t next_ = 0;
};

// Bits that cross the two 64-bit halves the encoder works in: the digits
// holding bit 63 and bit 64 of the 128-bit value, its top and bottom bits.
struct UlidVectorCase {
  const char* name;
  std::int64_t ms;
  std::array<std::uint8_t, 10> random;
  const char* want;
};
void PrintTo(const UlidVectorCase& c, std::ostream* os) { *os << c.name; }

class UlidVectorTest : public ::testing::TestWithParam<UlidVectorCase> {};

constexpr std::int64_t kLatestMs = std::numeric_limits<std::int64_t>::max() / 1'000'000;

TEST_P(UlidVectorTest, EncodesTheBitsExactly) {
  ScriptedBytes random(GetParam().random);
  EXPECT_EQ(new_ulid(at_ms(GetParam().ms), random), GetParam().want);
}

INSTANTIATE_TEST_SUITE_P(
    Ulid, UlidVectorTest,
    ::testing::Values(
        UlidVectorCase{"AllZero", 0, {}, "00000000000000000000000000"},
        // The latest wall time (nanoseconds in 64 bits: the year 2262).
        UlidVectorCase{"LatestTimeAllOnes", kLatestMs,
                       {0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff}, "08CDXX0PQPZZZZZZZZZZZZZZZZ"},
        UlidVectorCase{"LatestTimeOnly", kLatestMs, {}, "08CDXX0PQP0000000000000000"},
        UlidVectorCase{"TopRandomBit", 0, {0x80}, "0000000000G000000000000000"},
        UlidVectorCase{"BitSixtyThree", 0, {0, 0x01}, "0000000000000G000000000000"},
        UlidVectorCase{"BitSixtyFour", 0, {0, 0, 0x80}, "00000000000008000000000000"},
        UlidVectorCase{"LowestBit", 0, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0x01}, "00000000000000000000000001"},
        UlidVectorCase{"Mixed", 1469918176385, {0x12, 0x34, 0x56, 0x78, 0x9a, 0xbc, 0xde, 0xf0, 0x0f, 0xed},
                       "01ARYZ6S4128T5CY4TQKFF03ZD"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace lw::core
