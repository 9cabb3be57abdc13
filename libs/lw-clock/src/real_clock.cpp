/*
 * Answers time, quality and frequency questions from a shared model and a shared snapshot cell.
 * Time comes from the model alone, while quality combines both, read under the cell's lock so that
 * publish_snapshot cannot replace the snapshot midway. Frequency prefers the model's measured rate
 * and otherwise uses the snapshot's estimate, negated either way.
 */
#include "lw/clock/real_clock.hpp"

#include <cmath>
#include <mutex>
#include <thread>
#include <utility>

namespace lw::clock {
namespace {

constexpr int max_catch_up_yields = 2;
constexpr double max_reported_freq_uncertainty_ppm = 10.0;

}  // namespace

RealClock::RealClock(std::shared_ptr<const ClockModel> model, std::shared_ptr<SnapshotCell> snapshot,
                     std::function<void()> yield)
    : model_(std::move(model)), snapshot_(std::move(snapshot)), yield_(std::move(yield)) {
  if (!yield_) yield_ = [] { std::this_thread::yield(); };
}

std::int64_t RealClock::now_ms() const { return model_->now_ns() / 1'000'000; }

ClockQuality RealClock::quality() const {
  for (int yields = 0;; ++yields) {
    std::unique_lock guard(snapshot_->lock_);
    if (!snapshot_->snapshot_) return default_quality();
    const bool rate_known = model_->model_rate_known();
    const std::int64_t offset_ns = model_->model_offset_ns();
    const ClockStamp now = model_->time_base().stamp();
    // With a known rate a moved offset is accepted at once. Otherwise the reader looks at most
    // three times, then answers from the old snapshot.
    if (offset_ns != snapshot_->snapshot_->published_offset_ns && !rate_known && yields < max_catch_up_yields) {
      // The engine publishes the model first and the snapshot right after;
      // give it the moment between the two.
      guard.unlock();
      // The lock is free by now, since publish_snapshot needs it to store the new snapshot.
      yield_();
      continue;
    }
    return quality_from_snapshot(*snapshot_->snapshot_, rate_known, offset_ns, now);
  }
}

std::optional<double> RealClock::freq_ppm() const {
  if (model_->model_rate_known()) {
    const double v = model_->model_freq_ppm();
    // A non-finite rate gives no answer; the snapshot is not tried instead.
    if (std::isfinite(v)) return -v;
    return std::nullopt;
  }
  std::lock_guard guard(snapshot_->lock_);
  const std::optional<ClockSnapshot>& s = snapshot_->snapshot_;
  if (!s || !s->freq_estimate_ppm || !s->freq_estimate_uncertainty_ppm) return std::nullopt;
  const double estimate = *s->freq_estimate_ppm;
  const double uncertainty = *s->freq_estimate_uncertainty_ppm;
  if (!std::isfinite(estimate) || !std::isfinite(uncertainty) || uncertainty > max_reported_freq_uncertainty_ppm) {
    return std::nullopt;
  }
  return -estimate;
}

}  // namespace lw::clock
