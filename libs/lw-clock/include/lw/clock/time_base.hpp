#pragma once
// The two time bases of the clock: the monotonic base (signed nanoseconds
// since one process-wide origin instant) and wall time (signed nanoseconds
// since the Unix epoch, negative before 1970). Both are read through an
// injectable TimeSource so every rule built on them runs on virtual time.
#include <chrono>
#include <cstdint>

#include "lw/core/time.hpp"

namespace lw::clock {

// The process-wide monotonic origin: captured from the real steady clock on
// the first call, the same instant on every later call. Thread-safe.
core::SteadyTime monotonic_origin();

// A wall time and a monotonic instant read together (monotonic first).
struct ClockStamp {
  core::WallTime wall;
  core::SteadyTime mono;
};

// Whole milliseconds of a duration (truncated); 0 when it is negative.
std::uint64_t whole_ms_or_zero(std::chrono::nanoseconds d) noexcept;

// Whole milliseconds since the Unix epoch (truncated); 0 before 1970.
std::int64_t wall_ms_since_epoch(core::WallTime t) noexcept;

// Signed nanoseconds since the Unix epoch.
std::int64_t wall_ns_since_epoch(core::WallTime t) noexcept;

// The time source plus the origin of the monotonic base. Cheap to copy; the
// source must outlive every copy.
class TimeBase {
 public:
  // The real clocks and the process-wide origin.
  TimeBase();
  TimeBase(const core::TimeSource& source, core::SteadyTime origin) : source_(&source), origin_(origin) {}

  // Nanoseconds since the origin (negative for instants before it).
  std::int64_t mono_ns() const { return mono_ns_at(source_->steady_now()); }
  std::int64_t mono_ns_at(core::SteadyTime t) const;
  // Wall time in signed nanoseconds since the Unix epoch.
  std::int64_t wall_ns() const { return wall_ns_since_epoch(source_->wall_now()); }
  // The monotonic instant, then the wall time.
  ClockStamp stamp() const;

  const core::TimeSource& source() const { return *source_; }
  core::SteadyTime origin() const { return origin_; }

 private:
  const core::TimeSource* source_;
  core::SteadyTime origin_;
};

}  // namespace lw::clock
