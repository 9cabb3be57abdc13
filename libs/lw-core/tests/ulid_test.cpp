#include "lw/core/ulid.hpp"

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

}  // namespace
}  // namespace lw::core
