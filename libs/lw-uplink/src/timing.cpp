/*
 * Works out the uplink's waits and deadlines from settings, clock readings and random values that
 * the caller passes in; nothing here sleeps or reads a clock. Millisecond sums saturate instead of
 * wrapping, and jitter runs in doubles before it is rounded back to an integer. State that
 * outlives a call, such as the parked wait, the last live flag or the flap count, belongs to the
 * caller and is changed by reference. For flapping, record_session_end raises the count,
 * decay_flap_count clears it, and is_flapping turns it into the yes or no that other functions
 * here take.
 */
#include "lw/uplink/timing.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <variant>

#include "lw/core/saturating_time.hpp"
#include "lw/timeline/tracker.hpp"

namespace lw::uplink {
namespace {

using std::chrono::nanoseconds;

constexpr std::uint64_t kTimingU64Max = std::numeric_limits<std::uint64_t>::max();

double timing_clamp_unit(double u) noexcept {
  if (std::isnan(u)) return 0.0;  // a broken generator must not make the wait undefined
  return std::clamp(u, 0.0, 1.0);
}

// Rounds half away from zero and converts saturating: the jitter maths runs
// in doubles, whose range exceeds 64-bit integers at both ends.
std::uint64_t timing_round_to_u64(double x) noexcept {
  const double r = std::round(x);
  // Written as a negation so that NaN lands here too; casting NaN or a negative value to an
  // unsigned integer would be undefined.
  if (!(r > 0.0)) return 0;
  // Compared with 2^64 itself because a double holds that exactly, while the largest 64-bit
  // integer would round up to it.
  if (r >= 18446744073709551616.0) return kTimingU64Max;  // 2^64
  return static_cast<std::uint64_t>(r);
}

std::uint64_t timing_saturating_mul(std::uint64_t a, std::uint64_t b) noexcept {
  std::uint64_t out = 0;
  return __builtin_mul_overflow(a, b, &out) ? kTimingU64Max : out;
}

}  // namespace

UplinkSettings make_uplink_settings(SourceDescriptor source, std::uint64_t connector_generation,
                                    std::uint64_t heartbeat_interval_ms) {
  UplinkSettings settings;
  settings.source = std::move(source);
  settings.connector_generation = connector_generation;
  settings.heartbeat_interval_ms = heartbeat_interval_ms;
  return settings;
}

std::uint64_t effective_heartbeat_ms(std::uint64_t period_ms) noexcept { return std::max(period_ms, kMinHeartbeatMs); }

double random_unit(core::RandomSource& random) { return random.next_unit(); }

// Half the base is fixed and u scales the other half, so the wait lies between base/2 and base:
// 1000 ms with u = 0.5 gives 500 + 250 = 750 ms.
std::uint64_t jittered_delay(std::uint64_t base_ms, double u) noexcept {
  const double half = static_cast<double>(base_ms) * 0.5;
  return timing_round_to_u64(half + timing_clamp_unit(u) * half);
}

std::uint64_t backoff_window_ms(const UplinkSettings& settings, std::uint64_t attempt) noexcept {
  // Shifting a 64-bit value by 64 or more is undefined, so late attempts take the largest factor
  // and the cap below decides. With a base of 500 ms, attempt 3 gives 8 * 500 = 4000 ms before the
  // cap.
  const std::uint64_t factor = attempt >= 64 ? kTimingU64Max : std::uint64_t{1} << attempt;
  return std::min(timing_saturating_mul(factor, settings.backoff_base_ms), settings.backoff_cap_ms);
}

std::uint64_t backoff_delay_ms(const UplinkSettings& settings, std::uint64_t attempt, double u) noexcept {
  return jittered_delay(backoff_window_ms(settings, attempt), u);
}

// Jitter is only added, never subtracted, so the wait is not shorter than the one asked for: 1000
// ms with u = 1 becomes 1250 ms.
std::uint64_t service_retry_delay(std::uint64_t retry_after_ms, double u) noexcept {
  // The spread alone goes through doubles, so a large d keeps its low digits.
  const std::uint64_t spread = timing_round_to_u64(static_cast<double>(retry_after_ms) * 0.25 * timing_clamp_unit(u));
  std::uint64_t out = 0;
  return __builtin_add_overflow(retry_after_ms, spread, &out) ? kTimingU64Max : out;
}

core::SteadyTime retry_deadline(core::SteadyTime now, std::uint64_t delay_ms) noexcept {
  return core::saturating_add(now, core::from_ms(delay_ms));
}

// Zero in parked_secs means no parked wait has happened yet. The stored value is the plain doubled
// and capped one, so jitter from one round does not build up in the next.
nanoseconds parked_retry_delay(std::uint64_t& parked_secs, core::RandomSource& random) {
  parked_secs = parked_secs == 0 ? kFirstParkedSecs : timing_saturating_mul(parked_secs, 2);
  parked_secs = std::min(parked_secs, kParkedCapSecs);
  const std::uint64_t r = random.next_u64();
  // Spreads the wait over 90 to 110 percent: for 10 s this is 9000 + r % 2001, thus 9000 to 11000
  // ms.
  const std::uint64_t ms = 900 * parked_secs + r % (200 * parked_secs + 1);
  return std::chrono::milliseconds{ms};
}

std::uint64_t refresh_after_secs(std::uint64_t expires_in) noexcept {
  // Refreshes at half the lifetime: 122 s gives 61 s, while 121 s or less, zero included, takes
  // the floor.
  const std::uint64_t secs = expires_in > 121 ? expires_in / 2 : kReuseFloorSecs;
  return std::min(secs, kReuseCapSecs);
}

bool lifetime_resets_attempt(nanoseconds lived, bool flapping) noexcept {
  return lived > kResetLifetime && !flapping;
}

bool tracker_is_live(const timeline::TimelineTracker& tracker) noexcept {
  return std::holds_alternative<timeline::ActiveState>(tracker.state());
}

nanoseconds ping_interval(const UplinkSettings& settings, bool live) noexcept {
  return live ? settings.ping_interval_live : kIdlePingInterval;
}

bool retune_ping_interval(bool live, const UplinkSettings& settings, bool& last_live, core::Interval& ping_timer,
                          core::SteadyTime now) {
  // An unchanged state must leave the timer alone; rebuilding it on each call would keep pushing
  // the next ping a full period away.
  if (live == last_live) return false;
  last_live = live;
  const nanoseconds period = ping_interval(settings, live);
  ping_timer = core::Interval(ping_timer.time(), period, now + period);
  return true;
}

bool large_write_recent(const UploadHook* upload_hook, std::optional<core::SteadyTime> large_write_at,
                        nanoseconds grace, core::SteadyTime now) {
  if (upload_hook != nullptr && *upload_hook && (*upload_hook)(grace)) return true;
  return large_write_at.has_value() && now - *large_write_at <= grace;
}

// Four times the longest round trip within rtt_window, held between the configured bounds: recent
// samples of 80 and 200 ms give 800 ms before clamping. Without recent samples the product is zero
// and the minimum applies.
nanoseconds ping_reply_deadline(const UplinkSettings& settings, const std::deque<RttSample>& samples,
                                bool large_write_recent, bool flapping, core::SteadyTime now) {
  nanoseconds d{};
  if (large_write_recent) {
    d = settings.reply_deadline_max;
  } else {
    // Samples are kept oldest first: once one is young enough, all after it are.
    const auto first = std::find_if(samples.begin(), samples.end(),
                                    [&](const RttSample& s) { return now - s.taken_at <= settings.rtt_window; });
    nanoseconds max_rtt{};
    for (auto it = first; it != samples.end(); ++it) max_rtt = std::max(max_rtt, it->round_trip);
    // A round trip beyond a quarter of the range can only clamp to the maximum.
    d = max_rtt > nanoseconds::max() / 4 ? settings.reply_deadline_max : 4 * max_rtt;
    // std::clamp is undefined when the lower bound exceeds the upper, so the upper is raised to at
    // least the minimum.
    d = std::clamp(d, settings.reply_deadline_min, std::max(settings.reply_deadline_min, settings.reply_deadline_max));
  }
  // Comes after the clamp, so a flapping link may wait longer than reply_deadline_max;
  // flapping_deadline_cap alone bounds it here.
  if (flapping) d = std::min(2 * d, settings.flapping_deadline_cap);
  return d;
}

void record_session_end(FlapState& state, const UplinkSettings& settings, core::SteadyTime now) {
  const bool within = state.last_end.has_value() && now - *state.last_end <= settings.flap_window;
  // The gap is measured from the previous end, not the first, so a chain of closely spaced ends
  // keeps counting however long it lasts. At its maximum the count stays put, since wrapping to
  // zero would look like a steady link.
  state.count = within ? (state.count == std::numeric_limits<std::uint32_t>::max() ? state.count : state.count + 1) : 1;
  state.last_end = now;
}

void decay_flap_count(FlapState& state, const UplinkSettings& settings, core::SteadyTime now) {
  if (state.last_end.has_value() && now - *state.last_end > settings.flap_memory) state = FlapState{};
}

// Takes no time, so an old count still reads as flapping until decay_flap_count clears it or a
// later end restarts it at 1.
bool is_flapping(const FlapState& state, const UplinkSettings& settings) noexcept {
  return state.count >= settings.flap_threshold;
}

}  // namespace lw::uplink
