#pragma once
// A Clock whose every answer the test sets: the fake for the clock seam.
// Thread-safe; defaults to time 0, the default quality, not real, no ppm.
#include <mutex>
#include <optional>

#include "lw/clock/clock.hpp"

namespace lw::clock {

class ManualClock final : public Clock {
 public:
  void set_now_ms(std::int64_t ms) { std::lock_guard g(lock_); now_ms_ = ms; }
  void advance_ms(std::int64_t ms) { std::lock_guard g(lock_); now_ms_ += ms; }
  void set_quality(const ClockQuality& q) { std::lock_guard g(lock_); quality_ = q; }
  void set_real(bool real) { std::lock_guard g(lock_); real_ = real; }
  void set_freq_ppm(std::optional<double> ppm) { std::lock_guard g(lock_); freq_ppm_ = ppm; }

  std::int64_t now_ms() const override { std::lock_guard g(lock_); return now_ms_; }
  ClockQuality quality() const override { std::lock_guard g(lock_); return quality_; }
  bool is_real() const override { std::lock_guard g(lock_); return real_; }
  std::optional<double> freq_ppm() const override { std::lock_guard g(lock_); return freq_ppm_; }

 private:
  mutable std::mutex lock_;
  std::int64_t now_ms_ = 0;
  ClockQuality quality_ = default_quality();
  bool real_ = false;
  std::optional<double> freq_ppm_;
};

}  // namespace lw::clock
