#pragma once
// The time-base handle that every reader of service time uses, and the
// quality record that says how far to trust it.
//
// A value in milliseconds on the service's time base is what Clock::now_ms
// returns; every `..._lw_ms` field in the program holds such a value.
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string_view>

#include "lw/wire/words.hpp"

namespace lw::clock {

// Summary state of the clock, one byte on the wire.
enum class LockState : std::uint8_t {
  Acquiring = 0,  // no usable lock yet
  Locked = 1,     // locked to the service, or holding a recent lock
  Degraded = 2,   // a lock is known but is not being confirmed
  Lost = 3,       // the lock is gone or too old
};

// "Acquiring", "Locked", "Degraded", "Lost": the text of log lines.
std::string_view debug_text(LockState state) noexcept;
// "acquiring", "locked", "degraded", "lost": the words on the wire, read
// through lw/wire/words.hpp (wire_word, parse_word).
std::span<const std::string_view> words(LockState) noexcept;
using wire::wire_word;

// last_sync_age_ms of a clock that was never synchronised (2^52 - 1).
inline constexpr std::uint64_t never_synced_age_ms = 4503599627370495ULL;

// How good Clock::now_ms is at one moment. Plain value; JSON form (fixed key
// order) in lw/clock/quality_json.hpp.
struct ClockQuality {
  double offset_uncertainty_ms;   // bound on the error of now_ms, ms
  double freq_uncertainty_ppm;    // uncertainty of the frequency estimate, ppm
  std::uint64_t last_sync_age_ms; // ms since last confirmed; never_synced_age_ms: never
  LockState lock_state;

  friend bool operator==(const ClockQuality&, const ClockQuality&) = default;
};

// The pessimistic quality answered when nothing better is known.
constexpr ClockQuality default_quality() noexcept {
  return ClockQuality{1000.0, 50.0, never_synced_age_ms, LockState::Acquiring};
}

// A shared, thread-safe time-base handle. Every operation may be called from
// any thread at any rate and answers at once: none waits for network work,
// none fails.
class Clock {
 public:
  virtual ~Clock() = default;

  // Milliseconds since the Unix epoch on the service's time base.
  virtual std::int64_t now_ms() const = 0;
  // How good now_ms is at this moment.
  virtual ClockQuality quality() const = 0;
  // True when a synchronised clock stands behind the handle.
  virtual bool is_real() const = 0;
  // Frequency offset of the local clock against the service's clock, ppm.
  // Positive when the local clock runs FAST. Present only when known well
  // enough (each implementation states its rule).
  virtual std::optional<double> freq_ppm() const = 0;
};

// Handles are reference-counted: a reader that copied one keeps the clock
// alive for as long as it uses it.
using ClockHandle = std::shared_ptr<const Clock>;

}  // namespace lw::clock
