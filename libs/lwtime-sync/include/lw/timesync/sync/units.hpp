#pragma once
// The sync engine's unit conversions, one named helper each, so that no bare
// 1e6 or 1'000'000 stands in its arithmetic. Engine integers count
// nanoseconds (monotonic instants, round trips, offsets); settings count
// milliseconds or seconds; a drift slope counts ns of offset per s of
// monotonic time, that is parts per billion.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <limits>

#include "lw/core/saturating_time.hpp"

namespace lw::timesync::units {

inline constexpr std::int64_t kNsPerMs = 1'000'000;
inline constexpr std::int64_t kNsPerS = 1'000'000'000;

constexpr double ns_to_ms(double ns) noexcept { return ns / 1e6; }
constexpr double ns_to_s(double ns) noexcept { return ns / 1e9; }
constexpr double s_to_ns(double s) noexcept { return s * 1e9; }
// As ns_to_ms, but whole seconds and the rest are converted apart, so a long
// span keeps its last nanoseconds (a double of all of them would round them).
constexpr double ns_to_ms_exact(std::int64_t ns) noexcept {
  return double(ns / kNsPerS) * 1000.0 + double(ns % kNsPerS) / 1e6;
}
// Whole milliseconds or seconds, truncated toward zero.
constexpr std::int64_t whole_ms(std::int64_t ns) noexcept { return ns / kNsPerMs; }
constexpr std::int64_t whole_s(std::int64_t ns) noexcept { return ns / kNsPerS; }

constexpr double ppb_to_ppm(double ppb) noexcept { return ppb / 1000.0; }
// A slope in ppb as a rate (s per s), the form the clock model takes.
constexpr double ppb_to_rate(double ppb) noexcept { return ppb / 1e9; }

// A millisecond setting as nanoseconds, saturating at the largest int64.
constexpr std::int64_t ms_to_ns_saturating(std::uint64_t ms) noexcept {
  return core::from_ms<std::chrono::nanoseconds>(ms).count();
}
// A millisecond setting as a duration whose nanoseconds still fit in int64
// (what the clocks and timers take).
constexpr std::chrono::milliseconds ms_setting(std::uint64_t ms) noexcept {
  return std::chrono::duration_cast<std::chrono::milliseconds>(core::from_ms<std::chrono::nanoseconds>(ms));
}

// a - b modulo 2^64: the difference of two readings that may straddle a wrap
// (never undefined, unlike a signed overflow).
constexpr std::int64_t wrapping_sub(std::int64_t a, std::int64_t b) noexcept {
  return static_cast<std::int64_t>(static_cast<std::uint64_t>(a) - static_cast<std::uint64_t>(b));
}

}  // namespace lw::timesync::units
