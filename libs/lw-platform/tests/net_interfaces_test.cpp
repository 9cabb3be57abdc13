#include "lw/platform/net_interfaces.hpp"

#include <algorithm>

#include <gtest/gtest.h>

namespace lw::platform {
namespace {

TEST(Ipv4Interfaces, FindsLoopback) {
  auto list = ipv4_interfaces();
  ASSERT_TRUE(list) << list.error().message();
  auto lo = std::ranges::find_if(*list, [](const Ipv4Interface& i) { return i.address == Ipv4Octets{127, 0, 0, 1}; });
  // Has to stop the test, since the lines below dereference the iterator.
  ASSERT_NE(lo, list->end());
  EXPECT_FALSE(lo->name.empty());
  EXPECT_EQ(lo->netmask, (Ipv4Octets{255, 0, 0, 0}));
  EXPECT_TRUE(lo->up);
  EXPECT_TRUE(lo->loopback);
}

TEST(Ipv4Interfaces, EveryEntryHasANameAndOnlyLoopbacksSayLoopback) {
  auto list = ipv4_interfaces();
  ASSERT_TRUE(list);
  for (const auto& entry : *list) {
    EXPECT_FALSE(entry.name.empty());
    // The rule goes one way: an entry marked loopback must start with 127, but an address starting
    // with 127 need not be marked.
    if (entry.loopback) {
      EXPECT_EQ(entry.address[0], 127) << entry.name;
    }
  }
}

struct DottedCase {
  const char* name;
  Ipv4Octets address;
  const char* want;
};
void PrintTo(const DottedCase& c, std::ostream* os) { *os << c.name; }

class ToDotted : public ::testing::TestWithParam<DottedCase> {};

TEST_P(ToDotted, WritesOctetsInOrder) { EXPECT_EQ(to_dotted(GetParam().address), GetParam().want); }

INSTANTIATE_TEST_SUITE_P(Addresses, ToDotted,
                         ::testing::Values(DottedCase{"Zero", {0, 0, 0, 0}, "0.0.0.0"},
                                           DottedCase{"Loopback", {127, 0, 0, 1}, "127.0.0.1"},
                                           DottedCase{"Private", {192, 168, 1, 20}, "192.168.1.20"},
                                           DottedCase{"Broadcast", {255, 255, 255, 255}, "255.255.255.255"}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace lw::platform
