#include "lw/core/random.hpp"

#include <string>

#include <gtest/gtest.h>

namespace lw::core {
namespace {

TEST(SplitMix64, ReferenceSequence) {
  SplitMix64 gen{1234567};
  EXPECT_EQ(gen.next(), 6457827717110365317ULL);
  EXPECT_EQ(gen.next(), 3203168211198807973ULL);
  SplitMix64 zero{0};
  EXPECT_EQ(zero.next(), 0xE220A8397B1DCDAFULL);
}

std::string key_sequence(std::size_t n) {
  std::string s;
  for (std::size_t i = 0; i < n; ++i) s.push_back(char(i));
  return s;
}

// Key 00..0f; messages 00..(n-1): the reference vectors of both variants.
TEST(SipHash, ReferenceVectors) {
  const std::uint64_t k0 = 0x0706050403020100ULL, k1 = 0x0f0e0d0c0b0a0908ULL;
  EXPECT_EQ(siphash24(k0, k1, ""), 0x726fdb47dd0e0e31ULL);
  EXPECT_EQ(siphash24(k0, k1, key_sequence(15)), 0xa129ca6149be45e5ULL);
  EXPECT_EQ(siphash13(k0, k1, ""), 0xabac0158050fc4dcULL);
}

TEST(SipHash, EveryByteAndLengthCounts) {
  EXPECT_NE(siphash13(0, 0, std::string("a\xff", 2)), siphash13(0, 0, std::string("a\xff\x00", 3)));
  EXPECT_NE(siphash13(0, 0, "abcdefgh"), siphash13(0, 0, "abcdefgi"));
}

TEST(RandomSource, UnitIsInHalfOpenRange) {
  SeededRandom random(42);
  for (int i = 0; i < 10000; ++i) {
    const double u = random.next_unit();
    ASSERT_GE(u, 0.0);
    ASSERT_LT(u, 1.0);
  }
}

TEST(RandomSource, SystemRandomVaries) {
  EXPECT_NE(system_random().next_u64(), system_random().next_u64());
}

}  // namespace
}  // namespace lw::core
