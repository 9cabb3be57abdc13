#pragma once
// The published clock model: from it any thread computes service time
// without taking a lock. The sync engine is its only writer.
//
// Service time is signed nanoseconds since the Unix epoch on the service's
// clock; the monotonic base is signed nanoseconds since the time base's
// origin (see time_base.hpp).
//
// The anchor (monotonic reading, service time there, rate) is written and
// read under a sequence counter: odd while a write is in progress, readers
// spin while it is odd and start over when it changed under them, so they
// never see half of one publication and half of another. Every field is an
// atomic, so the protocol is race-free in the C++ memory model (and under
// TSan); the counter and fields use sequentially consistent order, which
// costs the readers nothing on x86 and keeps the argument simple: a reader
// that saw any store of a write also sees that write's odd counter.
#include <atomic>
#include <cstdint>

#include "lw/clock/time_base.hpp"

namespace lw::clock {

// One consistent reading of the anchor.
struct ModelAnchor {
  std::int64_t mono_ns;     // monotonic base reading at the anchor
  std::int64_t service_ns;  // service time at the anchor
  double rate;              // service ns per monotonic ns, minus 1 (x 1e6 = ppm)

  friend bool operator==(const ModelAnchor&, const ModelAnchor&) = default;
};

// Service time for a monotonic reading `t` given an anchor: s + e + round(e x r)
// with e = t - a (wrapping 64-bit), the correction rounded half away from
// zero and saturated to 64 bits (a not-a-number correction counts as 0), and
// the sums saturated rather than wrapped. Pure; exposed for tests.
std::int64_t service_ns_at(const ModelAnchor& anchor, std::int64_t t) noexcept;

// `x` converted to signed 64 bits: rounded half away from zero, saturated at
// the limits, 0 for not-a-number.
std::int64_t round_saturating(double x) noexcept;

class ClockModel {
 public:
  // All fields zero, not published, rate unknown.
  explicit ClockModel(TimeBase base = TimeBase{}) : base_(base) {}
  ClockModel(const ClockModel&) = delete;
  ClockModel& operator=(const ClockModel&) = delete;

  // Writer side (the engine's task only; one writer at a time).
  // Reads the monotonic base (m) then the wall time (w), stores offset_ns,
  // then under the counter anchors service time w + offset_ns at m with
  // `rate`, then stores rate_known and sets published. `rate` must be 0 when
  // `rate_known` is false.
  void publish_model(std::int64_t offset_ns, double rate, bool rate_known);
  // Replaces offset_ns alone (the anchor stays): used to re-base a model
  // after a wall-clock step when no new model can be computed.
  void store_offset_ns(std::int64_t offset_ns) { offset_ns_.store(offset_ns); }

  // Readers (any thread, never block on a lock).
  // Service time at monotonic reading `t`: from the anchor once published,
  // else t - m + w + offset_ns with m and w read fresh.
  std::int64_t model_now_ns(std::int64_t t) const;
  // model_now_ns at the current monotonic reading.
  std::int64_t now_ns() const { return model_now_ns(base_.mono_ns()); }
  // rate x 1e6 when rate_known, else 0.0.
  double model_freq_ppm() const;
  bool model_published() const { return published_.load(); }
  bool model_rate_known() const { return rate_known_.load(); }
  // Service time minus wall time, ns (positive when the local wall clock is behind).
  std::int64_t model_offset_ns() const { return offset_ns_.load(); }
  double model_offset_ms() const { return static_cast<double>(offset_ns_.load()) / 1e6; }
  // A consistent reading of the anchor (all zero before publication).
  ModelAnchor anchor() const;

  const TimeBase& time_base() const { return base_; }

 private:
  TimeBase base_;
  std::atomic<std::int64_t> offset_ns_{0};
  std::atomic<std::int64_t> anchor_mono_ns_{0};
  std::atomic<std::int64_t> anchor_service_ns_{0};
  std::atomic<double> rate_{0.0};
  std::atomic<std::uint32_t> seq_{0};
  std::atomic<bool> published_{false};
  std::atomic<bool> rate_known_{false};
};

}  // namespace lw::clock
