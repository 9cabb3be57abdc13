#pragma once
// Time arithmetic that cannot wrap. Every duration, deadline, count or
// position that comes from outside (a frame from the service, the
// configuration, a peer's answer, a packet, an HTTP header) reaches the
// clocks only through these functions: a count of units becomes a duration
// that saturates at the duration's largest (or smallest) value, and a time
// point plus a huge duration is the time point's max(), which is "never" (a
// deadline no clock reaches, a tick that does not come), not a wrap to a time
// long past that fires on every turn.
//
// Header-only and free of Asio, so that any component may use it. Integral
// representations only for the results (the clocks' own); a floating count
// (seconds as fppd gives them) is accepted as input, NaN counting as zero.
#include <chrono>
#include <compare>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <ratio>
#include <type_traits>
#include <utility>

namespace lw::core {

namespace saturating_detail {

template <class D>
struct is_duration : std::false_type {};
template <class Rep, class Period>
struct is_duration<std::chrono::duration<Rep, Period>> : std::true_type {};

}  // namespace saturating_detail

// `count` units of `Period` (std::milli for milliseconds, std::ratio<1> for
// seconds) as the duration `To`: the exact value when it fits, else To::max()
// above and To::min() below. A finer unit than `To`'s is truncated toward
// zero, as duration_cast does.
template <class To, class Period, std::integral Int>
  requires saturating_detail::is_duration<To>::value && std::integral<typename To::rep>
constexpr To saturating_units(Int count) {
  using Rep = typename To::rep;
  using Ratio = std::ratio_divide<Period, typename To::period>;
  constexpr Rep top = std::numeric_limits<Rep>::max();
  constexpr Rep bottom = std::numeric_limits<Rep>::min();
  if constexpr (std::is_same_v<Int, bool>) {
    return To(Rep(count ? 1 : 0) * Rep(Ratio::num) / Rep(Ratio::den));
  } else if constexpr (Ratio::den == 1) {
    constexpr Rep factor = Rep(Ratio::num);
    if (std::cmp_greater(count, top / factor)) return To::max();
    if (std::cmp_less(count, bottom / factor)) return To::min();
    return To(Rep(count) * factor);
  } else {
    static_assert(Ratio::num == 1, "only whole multiples or whole fractions of the target unit");
    constexpr auto divisor = static_cast<std::uintmax_t>(Ratio::den);
    if constexpr (std::is_signed_v<Int>) {
      const auto whole = static_cast<std::intmax_t>(count) / static_cast<std::intmax_t>(divisor);
      if (std::cmp_greater(whole, top)) return To::max();
      if (std::cmp_less(whole, bottom)) return To::min();
      return To(Rep(whole));
    } else {
      const auto whole = static_cast<std::uintmax_t>(count) / divisor;
      if (std::cmp_greater(whole, top)) return To::max();
      return To(Rep(whole));
    }
  }
}

// A floating count of `Period` units (fppd's seconds, say) as `To`: NaN is
// zero, infinities and values beyond the range saturate.
template <class To, class Period, std::floating_point F>
  requires saturating_detail::is_duration<To>::value && std::integral<typename To::rep>
constexpr To saturating_units(F count) {
  using Rep = typename To::rep;
  if (count != count) return To::zero();  // NaN
  using Ratio = std::ratio_divide<Period, typename To::period>;
  const long double scaled =
      static_cast<long double>(count) * static_cast<long double>(Ratio::num) / static_cast<long double>(Ratio::den);
  // The largest Rep is exact in the long double of amd64 (80-bit) and arm64
  // (128-bit), not in armhf's, which is a double: there it rounds up to 2^63,
  // and >= keeps the edge on the safe side (every double below it converts).
  if (scaled >= static_cast<long double>(std::numeric_limits<Rep>::max())) return To::max();
  if (scaled <= static_cast<long double>(std::numeric_limits<Rep>::min())) return To::min();
  return To(static_cast<Rep>(scaled));
}

// Convenience forms for the steady clock's duration (or any `To`).
template <class To = std::chrono::steady_clock::duration, class Count>
constexpr To from_ms(Count count) {
  return saturating_units<To, std::milli>(count);
}
template <class To = std::chrono::steady_clock::duration, class Count>
constexpr To from_us(Count count) {
  return saturating_units<To, std::micro>(count);
}
template <class To = std::chrono::steady_clock::duration, class Count>
constexpr To from_secs(Count count) {
  return saturating_units<To, std::ratio<1>>(count);
}

// Any duration as `To`, saturating instead of overflowing (a count of hours
// as nanoseconds, a double of seconds as the steady clock's duration).
template <class To, class Rep, class Period>
  requires saturating_detail::is_duration<To>::value
constexpr To saturating_cast(std::chrono::duration<Rep, Period> d) {
  return saturating_units<To, Period>(d.count());
}

// d * factor, saturating.
template <class Rep, class Period>
  requires std::integral<Rep>
constexpr std::chrono::duration<Rep, Period> saturating_mul(std::chrono::duration<Rep, Period> d, std::int64_t factor) {
  using D = std::chrono::duration<Rep, Period>;
  Rep out{};
  if (__builtin_mul_overflow(d.count(), factor, &out)) return (d.count() < 0) == (factor < 0) ? D::max() : D::min();
  return D(out);
}

// a + b, saturating.
template <class Rep, class Period>
  requires std::integral<Rep>
constexpr std::chrono::duration<Rep, Period> saturating_sum(std::chrono::duration<Rep, Period> a,
                                                           std::chrono::duration<Rep, Period> b) {
  using D = std::chrono::duration<Rep, Period>;
  Rep out{};
  if (__builtin_add_overflow(a.count(), b.count(), &out)) return b.count() > 0 ? D::max() : D::min();
  return D(out);
}

// Plain integer counts (positions and stamps in ms), saturating.
constexpr std::int64_t saturating_sum(std::int64_t a, std::int64_t b) {
  std::int64_t out = 0;
  if (__builtin_add_overflow(a, b, &out)) return b > 0 ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min();
  return out;
}
constexpr std::int64_t saturating_difference(std::int64_t a, std::int64_t b) {
  std::int64_t out = 0;
  if (__builtin_sub_overflow(a, b, &out)) return b < 0 ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min();
  return out;
}
// An unsigned count (a u64 from the wire) as a signed one, saturating.
constexpr std::int64_t saturating_signed(std::uint64_t v) {
  return std::cmp_greater(v, std::numeric_limits<std::int64_t>::max()) ? std::numeric_limits<std::int64_t>::max()
                                                                        : static_cast<std::int64_t>(v);
}

// How the time from `since` until `now` (two counts of one unit, ms stamps
// from outside, say) compares with the span `span` of the same unit. Exact
// over the whole range: the difference of two signed 64-bit counts needs 65
// bits, so it is taken in unsigned arithmetic once `now` is known not to be
// earlier (0 to 2^64 - 1); a `now` earlier than `since` is less than any span.
constexpr std::strong_ordering compare_elapsed(std::int64_t now, std::int64_t since, std::uint64_t span) {
  if (now < since) return std::strong_ordering::less;
  const std::uint64_t elapsed = static_cast<std::uint64_t>(now) - static_cast<std::uint64_t>(since);
  return elapsed <=> span;
}

// A 64-bit count from outside (a capacity, a length limit) as a size_t: the
// count itself where it fits, else the largest size_t. Only on a 32-bit
// target can it not fit, and there a count past what memory holds is no
// bound that could be reached.
constexpr std::size_t saturating_to_size(std::uint64_t v) {
  return std::cmp_greater(v, std::numeric_limits<std::size_t>::max()) ? std::numeric_limits<std::size_t>::max()
                                                                       : static_cast<std::size_t>(v);
}

// t + d: Clock's max() ("never") when the sum would pass it, min() when it
// would pass that; a time point already at max() stays there whatever d is
// (never plus or minus anything is still never).
template <class Clock, class Dur, class Rep, class Period>
constexpr std::chrono::time_point<Clock, Dur> saturating_add(std::chrono::time_point<Clock, Dur> t,
                                                             std::chrono::duration<Rep, Period> d) {
  using TP = std::chrono::time_point<Clock, Dur>;
  if (t == TP::max()) return t;
  const Dur step = saturating_cast<Dur>(d);
  return TP(saturating_sum(t.time_since_epoch(), step));
}

// t - d, saturating as saturating_add.
template <class Clock, class Dur, class Rep, class Period>
constexpr std::chrono::time_point<Clock, Dur> saturating_sub(std::chrono::time_point<Clock, Dur> t,
                                                             std::chrono::duration<Rep, Period> d) {
  using TP = std::chrono::time_point<Clock, Dur>;
  if (t == TP::max()) return t;
  const Dur step = saturating_cast<Dur>(d);
  if (step == Dur::min()) return saturating_add(t, Dur::max());  // -min does not fit in Dur
  return saturating_add(t, -step);
}

// a - b, saturating (the time from b until a; negative when a is earlier).
template <class Clock, class Dur>
constexpr Dur saturating_between(std::chrono::time_point<Clock, Dur> a, std::chrono::time_point<Clock, Dur> b) {
  using Rep = typename Dur::rep;
  Rep out{};
  if (__builtin_sub_overflow(a.time_since_epoch().count(), b.time_since_epoch().count(), &out)) {
    return a > b ? Dur::max() : Dur::min();
  }
  return Dur(out);
}

// A deadline no clock reaches: the steady clock's max().
inline constexpr std::chrono::steady_clock::time_point kNever = std::chrono::steady_clock::time_point::max();

constexpr bool is_never(std::chrono::steady_clock::time_point t) { return t == kNever; }

}  // namespace lw::core
