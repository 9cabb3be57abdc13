#pragma once
// A hand-set time source for the clock's tests: wall and steady time move
// only when the test moves them (wall alone for a step of the wall clock).
#include <atomic>
#include <chrono>

#include "lw/core/time.hpp"

namespace lw::clock::testing {

class FakeTime final : public core::TimeSource {
 public:
  // 2026-12-13T12:00:00Z; steady time starts at an arbitrary non-zero instant.
  FakeTime() : wall_ns_(1'797'163'200'000'000'000), steady_ns_(5'000'000'000'000) {}

  core::WallTime wall_now() const override {
    return core::WallTime(std::chrono::duration_cast<core::WallClock::duration>(std::chrono::nanoseconds(wall_ns_.load())));
  }
  core::SteadyTime steady_now() const override {
    return core::SteadyTime(std::chrono::duration_cast<core::SteadyClock::duration>(std::chrono::nanoseconds(steady_ns_.load())));
  }
  boost::asio::awaitable<bool> try_sleep_until(core::SteadyTime) override { co_return true; }

  // Both clocks move together.
  void advance(std::chrono::nanoseconds d) {
    wall_ns_ += d.count();
    steady_ns_ += d.count();
  }
  // The wall clock alone jumps (an operator or NTP step).
  void step_wall(std::chrono::nanoseconds d) { wall_ns_ += d.count(); }
  void set_wall(core::WallTime t) { wall_ns_ = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count(); }
  void set_wall_ns(std::int64_t ns) { wall_ns_ = ns; }
  void set_steady_ns(std::int64_t ns) { steady_ns_ = ns; }

 private:
  std::atomic<std::int64_t> wall_ns_;
  std::atomic<std::int64_t> steady_ns_;
};

}  // namespace lw::clock::testing
