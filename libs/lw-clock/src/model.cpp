/*
 * Turns monotonic instants into service time along a straight line: an anchor pair plus a rate
 * correction. publish_model sets a new anchor at the present moment, and readers copy it through a
 * sequence counter without taking a lock. Until the first publication, readings follow wall time
 * plus the stored offset.
 */
#include "lw/clock/model.hpp"

#include <cmath>
#include <limits>

#include "lw/core/saturating_time.hpp"

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#endif

namespace lw::clock {
namespace {

using Limits = std::numeric_limits<std::int64_t>;

void cpu_relax() noexcept {
#if defined(__x86_64__) || defined(__i386__)
  _mm_pause();
#elif defined(__aarch64__)
  asm volatile("yield");
#endif
}

// Subtracts as unsigned because signed overflow is undefined; the largest value minus the smallest
// gives -1.
std::int64_t wrapping_sub(std::int64_t a, std::int64_t b) noexcept {
  return static_cast<std::int64_t>(static_cast<std::uint64_t>(a) - static_cast<std::uint64_t>(b));
}


}  // namespace

std::int64_t round_saturating(double x) noexcept {
  if (std::isnan(x)) return 0;
  const double r = std::round(x);  // halves away from zero
  // 2^63 is exactly representable; every double below it converts exactly.
  if (r >= 9223372036854775808.0) return Limits::max();
  if (r < -9223372036854775808.0) return Limits::min();
  return static_cast<std::int64_t>(r);
}

std::int64_t service_ns_at(const ModelAnchor& anchor, std::int64_t t) noexcept {
  const std::int64_t e = wrapping_sub(t, anchor.mono_ns);
  const std::int64_t c = round_saturating(static_cast<double>(e) * anchor.rate);
  // Saturating rather than wrapping: a reading at the edge of the range must
  // not jump to the other end of time.
  return core::saturating_sum(core::saturating_sum(anchor.service_ns, e), c);
}

void ClockModel::publish_model(std::int64_t offset_ns, double rate, bool rate_known) {
  const std::int64_t m = base_.mono_ns();
  const std::int64_t w = base_.wall_ns();
  offset_ns_.store(offset_ns);
  // An odd count marks a write in progress. One thread at a time may publish, since two
  // interleaved writers could leave a torn anchor that looks complete.
  const std::uint32_t before = seq_.load();
  seq_.store(before + 1);
  anchor_mono_ns_.store(m);
  anchor_service_ns_.store(core::saturating_sum(w, offset_ns));
  rate_.store(rate);
  seq_.store(before + 2);
  rate_known_.store(rate_known);
  // Set last, so a reader that sees the flag finds a finished anchor.
  published_.store(true);
}

ModelAnchor ClockModel::anchor() const {
  for (;;) {
    std::uint32_t s1 = seq_.load();
    while (s1 & 1u) {
      cpu_relax();
      s1 = seq_.load();
    }
    const ModelAnchor a{anchor_mono_ns_.load(), anchor_service_ns_.load(), rate_.load()};
    // A changed count means a publication overlapped the copy, so it is read again.
    if (seq_.load() == s1) return a;
  }
}

std::int64_t ClockModel::model_now_ns(std::int64_t t) const {
  if (published_.load()) return service_ns_at(anchor(), t);
  const std::int64_t m = base_.mono_ns();
  const std::int64_t w = base_.wall_ns();
  return core::saturating_sum(core::saturating_sum(wrapping_sub(t, m), w), offset_ns_.load());
}

double ClockModel::model_freq_ppm() const {
  if (!rate_known_.load()) return 0.0;
  return anchor().rate * 1'000'000.0;
}

}  // namespace lw::clock
