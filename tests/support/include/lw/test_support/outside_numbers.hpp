#pragma once
// The numbers a peer, a frame or a file may put in a field that the program
// turns into a duration, a deadline or a position: tests of such fields run
// every one of them through the field's real reader and consumer, and check
// that nothing wraps (a deadline before now, a tick due on every turn).
//
//   INSTANTIATE_TEST_SUITE_P(X, HeartbeatTest,
//                            ::testing::ValuesIn(test_support::outside_numbers(86'400'000)),
//                            test_support::outside_number_name);
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

namespace lw::test_support {

struct OutsideNumber {
  std::string name;
  std::string text;       // as it stands on the wire or in the file
  bool negative = false;  // a sign the field's reader may refuse
  std::uint64_t value = 0;  // its magnitude
};

// 0, 1, the field's largest sane value, 2^32 (past what a 32-bit long,
// size_t or time_t holds, as on armhf), 2^63-1, 2^63 (past a signed 64-bit
// count) and 2^64-1; with `signed_too` also -1 and -(2^63) (for a wire that
// allows a sign). Every row runs on every architecture.
inline std::vector<OutsideNumber> outside_numbers(std::uint64_t largest_sane, bool signed_too = false) {
  constexpr std::uint64_t kI64Max = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  constexpr std::uint64_t kU64Max = std::numeric_limits<std::uint64_t>::max();
  std::vector<OutsideNumber> out{
      {"Zero", "0", false, 0},
      {"One", "1", false, 1},
      {"LargestSane", std::to_string(largest_sane), false, largest_sane},
      {"TwoTo32", "4294967296", false, std::uint64_t(1) << 32},
      {"I64Max", std::to_string(kI64Max), false, kI64Max},
      {"TwoTo63", "9223372036854775808", false, kI64Max + 1},
      {"U64Max", std::to_string(kU64Max), false, kU64Max},
  };
  if (signed_too) {
    out.push_back({"MinusOne", "-1", true, 1});
    out.push_back({"I64Min", "-9223372036854775808", true, kI64Max + 1});
  }
  return out;
}

inline std::string outside_number_name(const auto& info) { return info.param.name; }

}  // namespace lw::test_support
