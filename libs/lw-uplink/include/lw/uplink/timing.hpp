#pragma once
// The link's settings and the timing rules the session and its writer share:
// keepalive ping period, ping-reply deadline, back-off after a failure, the
// wait after a refused pairing (parked) or a service-requested disconnect,
// and when the link counts as flapping.
//
// Everything here is pure: the current steady instant and the random values
// are passed in, and the counters (attempt, parked_secs, FlapState, round-trip
// samples, last live flag) belong to the session task. Nothing is persisted.
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "lw/core/interval.hpp"
#include "lw/core/random.hpp"
#include "lw/core/time.hpp"
#include "lw/uplink/outbound.hpp"

namespace lw::timeline {
class TimelineTracker;
}

namespace lw::uplink {


// The service link's settings, built once per run and moved into the session.
// The defaults are the run's values, except `source`, `connector_generation`
// and `heartbeat_interval_ms`, which the run fills from its own state.
struct UplinkSettings {
  SourceDescriptor source;
  std::optional<std::vector<std::string>> capabilities = std::vector<std::string>{"source_upload_parts"};
  std::chrono::nanoseconds ping_interval_live = std::chrono::seconds{5};  // ping period while the tracker is live
  std::chrono::nanoseconds reply_deadline_min = std::chrono::seconds{5};  // ping-reply deadline, lower bound
  std::chrono::nanoseconds reply_deadline_max = std::chrono::seconds{15};  // upper bound; also after a large write
  std::chrono::nanoseconds rtt_window = std::chrono::seconds{120};  // age limit of round-trip samples
  std::chrono::nanoseconds large_write_grace = std::chrono::seconds{10};  // a large write keeps the deadline at max
  std::chrono::nanoseconds flap_window = std::chrono::seconds{600};  // ends this close together count up
  std::chrono::nanoseconds flap_memory = std::chrono::seconds{1800};  // a count this old is forgotten
  std::chrono::nanoseconds flapping_deadline_cap = std::chrono::seconds{20};  // doubled deadline's bound
  std::uint64_t large_write_threshold_bytes = 65536;  // a sent frame this large is a large write
  std::uint32_t flap_threshold = 2;  // flapping from this count on
  std::uint64_t connector_generation = 0;
  std::uint64_t heartbeat_interval_ms = 0;  // initial heartbeat/status period; see effective_heartbeat_ms
  std::uint64_t backoff_base_ms = 500;
  std::uint64_t backoff_cap_ms = 15000;
  std::uint64_t queue_capacity = 100;  // the writer's normal-lane capacity
};

// The run's settings record: the defaults above with its own source
// descriptor, connector generation and initial heartbeat period (ms).
UplinkSettings make_uplink_settings(SourceDescriptor source, std::uint64_t connector_generation,
                                    std::uint64_t heartbeat_interval_ms);

// Fixed values that are not settings.
inline constexpr std::chrono::nanoseconds kIdlePingInterval = std::chrono::seconds{30};  // tracker not live
inline constexpr std::uint64_t kMinHeartbeatMs = 500;
inline constexpr std::chrono::nanoseconds kResetLifetime = std::chrono::seconds{60};  // longer-lived resets `attempt`
inline constexpr std::uint64_t kFirstParkedSecs = 60;
inline constexpr std::uint64_t kParkedCapSecs = 3600;
inline constexpr std::uint64_t kReuseFloorSecs = 60;
inline constexpr std::uint64_t kReuseCapSecs = 604800;

// A heartbeat or status period below 500 ms is raised to 500 ms (at session
// start and when the service retimes it).
std::uint64_t effective_heartbeat_ms(std::uint64_t period_ms) noexcept;

// A uniform value in [0, 1) from `random` (by default the system generator);
// only ever used to spread waits.
double random_unit(core::RandomSource& random = core::system_random());

// Equal jitter: round(base/2 + u'·base/2) with u' = u clamped to [0, 1],
// halves rounded away from zero, computed in doubles and converted back
// saturating (a NaN u counts as 0). base 0 gives 0; base 1 always gives 1.
std::uint64_t jittered_delay(std::uint64_t base_ms, double u) noexcept;

// The back-off window's upper end for `attempt`: min(2^attempt × base, cap),
// saturating (from attempt 64 the factor itself saturates).
std::uint64_t backoff_window_ms(const UplinkSettings& settings, std::uint64_t attempt) noexcept;

// The wait before the next attempt after an exchange error, a connect
// failure, a refused exchanged credential or an ended connection without a
// service-requested delay: jittered_delay(backoff_window_ms(attempt), u).
// With the run's values, attempt 0 waits 250-500 ms, ..., 5 and later
// 7500-15000 ms.
std::uint64_t backoff_delay_ms(const UplinkSettings& settings, std::uint64_t attempt, double u) noexcept;

// The wait after a service-requested disconnect asking for `retry_after_ms`:
// d + round(d × 0.25 × u'), so between d and 1.25·d (saturating).
std::uint64_t service_retry_delay(std::uint64_t retry_after_ms, double u) noexcept;

// When a wait of `delay_ms` started at `now` ends (a back-off, or the
// service's retry_after_ms, which may be any u64): kNever for a wait longer
// than the steady clock can count, so that it never ends on its own instead
// of wrapping into the past and redialling at once.
core::SteadyTime retry_deadline(core::SteadyTime now, std::uint64_t delay_ms) noexcept;

// The wait after the exchange answered that the pairing is gone (HTTP 410).
// Advances `parked_secs` in place (0 → 60, then doubled up to 3600) and
// returns 0.9 to 1.1 times it, to the millisecond, spread by one 64-bit draw
// of `random`. parked_secs goes back to 0 only when the session sees a new
// credential while parked.
std::chrono::nanoseconds parked_retry_delay(std::uint64_t& parked_secs,
                                            core::RandomSource& random = core::system_random());

// How long to reuse an exchanged credential that expires in `expires_in`
// seconds: half of it when it is more than 121 s, else 60 s; at most 7 days.
std::uint64_t refresh_after_secs(std::uint64_t expires_in) noexcept;

// Whether a connection that lived `lived` resets the attempt counter: only a
// life longer than 60 s (exactly 60 s does not), and never while flapping.
bool lifetime_resets_attempt(std::chrono::nanoseconds lived, bool flapping) noexcept;

// --- Keepalive pings --------------------------------------------------------

// Whether the tracker follows a running timeline instance (its Active state).
// The caller holds the "tracker lock".
bool tracker_is_live(const timeline::TimelineTracker& tracker) noexcept;

// The ping period: `ping_interval_live` while live, else 30 s.
std::chrono::nanoseconds ping_interval(const UplinkSettings& settings, bool live) noexcept;

// Retunes the keepalive timer when the tracker's liveness changed since
// `last_live`: stores `live` and replaces `ping_timer` with one of the
// matching period whose first tick is one period after `now`. Returns whether
// it replaced the timer. Missed ticks are delayed by the Interval itself, not
// fired in a burst.
bool retune_ping_interval(bool live, const UplinkSettings& settings, bool& last_live, core::Interval& ping_timer,
                          core::SteadyTime now);

// --- Ping-reply deadline ----------------------------------------------------

// One answered keepalive ping: when the answer arrived, and how long it took.
struct RttSample {
  core::SteadyTime taken_at;
  std::chrono::nanoseconds round_trip;
  friend bool operator==(const RttSample&, const RttSample&) = default;
};

// Asked whether a media upload is running; receives the large-write grace
// (which the media side ignores).
using UploadHook = std::function<bool(std::chrono::nanoseconds grace)>;

// Whether a large write is recent enough to keep the reply deadline at its
// maximum: the upload hook says an upload is running, or the connection's
// last large write (read by the caller under the "large write lock") is at
// most `grace` old (exactly `grace` still counts).
bool large_write_recent(const UploadHook* upload_hook, std::optional<core::SteadyTime> large_write_at,
                        std::chrono::nanoseconds grace, core::SteadyTime now);

// How long an outstanding ping may stay unanswered: 4 × the largest round
// trip among the samples at most `rtt_window` old (oldest first), clamped to
// [reply_deadline_min, reply_deadline_max]; the maximum after a large write;
// doubled while flapping, up to `flapping_deadline_cap`.
std::chrono::nanoseconds ping_reply_deadline(const UplinkSettings& settings, const std::deque<RttSample>& samples,
                             bool large_write_recent, bool flapping, core::SteadyTime now);

// --- Flap rule --------------------------------------------------------------

// Connections ended by their reply deadline, counted while they come within
// `flap_window` of each other.
struct FlapState {
  std::optional<core::SteadyTime> last_end;
  std::uint32_t count = 0;
  friend bool operator==(const FlapState&, const FlapState&) = default;
};

// Counts a connection ended by its reply deadline at `now`: one more when the
// last counted end is at most `flap_window` ago, else a new count of 1.
void record_session_end(FlapState& state, const UplinkSettings& settings, core::SteadyTime now);

// Forgets a count whose last end is more than `flap_memory` ago (exactly
// `flap_memory` is kept). Runs before every deadline computation.
void decay_flap_count(FlapState& state, const UplinkSettings& settings, core::SteadyTime now);

// Flapping: the count has reached `flap_threshold`.
bool is_flapping(const FlapState& state, const UplinkSettings& settings) noexcept;

}  // namespace lw::uplink
