#include "lw/core/version.hpp"

#include <gtest/gtest.h>

#include <charconv>
#include <string_view>

namespace lw::core {
namespace {

// The generated version is the project's "major.minor.patch", numbers only,
// so that it can stand in a user agent and in file names as it is.
TEST(Version, IsThreeDottedNumbers) {
  std::string_view rest = kVersion;
  for (int part = 0; part < 3; ++part) {
    unsigned number = 0;
    const auto [end, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), number);
    ASSERT_EQ(ec, std::errc()) << kVersion;
    rest.remove_prefix(static_cast<std::size_t>(end - rest.data()));
    if (part < 2) {
      ASSERT_TRUE(rest.starts_with('.')) << kVersion;
      rest.remove_prefix(1);
    }
  }
  EXPECT_TRUE(rest.empty()) << kVersion;
}

}  // namespace
}  // namespace lw::core
