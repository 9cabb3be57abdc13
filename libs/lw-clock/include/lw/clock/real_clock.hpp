#pragma once
// The synchronised clock: answers now_ms and freq_ppm from the published
// model and quality from the snapshot, the same records the engine writes.
// Any thread; never waits for network work. After the engine stops it keeps
// answering from the last published values.
#include <functional>
#include <memory>

#include "lw/clock/clock.hpp"
#include "lw/clock/model.hpp"
#include "lw/clock/snapshot.hpp"

namespace lw::clock {

class RealClock final : public Clock {
 public:
  // `yield` is what a quality reader does while it gives the engine a moment
  // to publish the snapshot that matches a new model (default: yield the
  // thread). Tests pass a hook that publishes.
  RealClock(std::shared_ptr<const ClockModel> model, std::shared_ptr<SnapshotCell> snapshot,
            std::function<void()> yield = {});

  // Service time, whole ms since the epoch (truncated toward zero).
  std::int64_t now_ms() const override;
  // The quality rule: default quality before the first snapshot. When the
  // model has a new offset that the snapshot does not describe yet (and no
  // rate), the lock is given up and the thread yields, at most twice, before
  // the rule runs regardless.
  ClockQuality quality() const override;
  bool is_real() const override { return true; }
  // With a known rate: -(model ppm) when finite. Otherwise from the snapshot:
  // -(estimated ppm) when estimate and uncertainty are finite and the
  // uncertainty is at most 10 ppm. Positive when the local clock runs fast.
  std::optional<double> freq_ppm() const override;

 private:
  std::shared_ptr<const ClockModel> model_;
  std::shared_ptr<SnapshotCell> snapshot_;
  std::function<void()> yield_;
};

}  // namespace lw::clock
