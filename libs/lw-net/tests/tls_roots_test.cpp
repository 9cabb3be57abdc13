#include "lw/net/tls_roots.hpp"

#include <gtest/gtest.h>

#include <cstddef>
#include <string_view>

namespace lw::net {
namespace {

TEST(BuiltinRoots, ArePemCertificatesWithMatchingEnds) {
  const std::string_view pem = builtin_roots_pem();
  ASSERT_FALSE(pem.empty());
  constexpr std::string_view kBegin = "-----BEGIN CERTIFICATE-----";
  constexpr std::string_view kEnd = "-----END CERTIFICATE-----";
  std::size_t certificates = 0;
  std::size_t at = 0;
  while ((at = pem.find(kBegin, at)) != std::string_view::npos) {
    const std::size_t end = pem.find(kEnd, at);
    ASSERT_NE(end, std::string_view::npos) << "certificate " << certificates << " has no end";
    const std::size_t next = pem.find(kBegin, at + kBegin.size());
    ASSERT_TRUE(next == std::string_view::npos || end < next) << "certificate " << certificates << " is cut short";
    ++certificates;
    at = end + kEnd.size();
  }
  // A public bundle holds many roots, not a stray test certificate.
  EXPECT_GT(certificates, 20u);
}

TEST(BuiltinRoots, AreTheSameStaticTextOnEveryCall) {
  const std::string_view first = builtin_roots_pem();
  const std::string_view second = builtin_roots_pem();
  EXPECT_EQ(first.data(), second.data());
  EXPECT_EQ(first.size(), second.size());
}

}  // namespace
}  // namespace lw::net
