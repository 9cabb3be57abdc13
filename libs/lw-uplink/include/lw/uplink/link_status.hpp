#pragma once
// What the link shares with the rest of the connector:
//  - LinkStatus, the record the page and the tray show, published whole on a
//    watch value by its only writer, the session;
//  - LinkControl, through which the page asks for an immediate retry or
//    recheck, honoured at most once per 10 s;
//  - the connector generation, raised by one at every run start and kept in
//    the state file `connector_generation` (decimal text and a line feed).
#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "lw/core/named_mutex.hpp"
#include "lw/core/notify.hpp"
#include "lw/core/time.hpp"
#include "lw/core/watch.hpp"
#include "lw/wire/value.hpp"

namespace lw::uplink {

// The link's state. backing_off and unlinked carry a delay in ms: the wait
// before the next attempt, or before the next recheck.
struct LinkState {
  enum class Kind : std::uint8_t { disconnected, idle, connecting, active, backing_off, unlinked, terminal };
  Kind kind = Kind::disconnected;
  std::uint64_t delay_ms = 0;  // meaningful for backing_off and unlinked only

  static LinkState backing_off(std::uint64_t delay_ms) { return {Kind::backing_off, delay_ms}; }
  static LinkState unlinked(std::uint64_t delay_ms) { return {Kind::unlinked, delay_ms}; }
  friend bool operator==(const LinkState&, const LinkState&) = default;
};

// "disconnected", "idle", "connecting", "active", "backing_off", "unlinked", "terminal".
std::string_view state_text(LinkState::Kind kind) noexcept;

struct LinkStatus {
  std::string state = "disconnected";
  std::optional<std::string> connector_session_id;
  std::optional<std::int64_t> last_heartbeat_lw_ms;
  std::uint64_t messages_sent = 0;
  std::uint64_t queue_dropped = 0;
  std::optional<std::string> last_error;
  std::optional<std::uint64_t> retry_delay_ms;
  // When the wait of retry_delay_ms ends (the steady clock of the session's
  // time source): the page counts down to it. Present with retry_delay_ms
  // when the publisher knows the time.
  std::optional<core::SteadyTime> retry_at;
  bool unlinked = false;
  std::string credential_mode = "none";  // "device_token", "static" or "none"
  std::optional<std::string> display_id;
  std::optional<std::string> connector_id;
  std::optional<std::string> display_name;
  std::optional<std::string> owner_email;
  std::optional<std::string> disconnect_reason;
  friend bool operator==(const LinkStatus&, const LinkStatus&) = default;
};

LinkStatus new_link_status();

// Counters the writer task updates and the session reads at each publish.
struct LinkCounters {
  std::atomic<std::uint64_t> messages_sent{0};  // report frames, keepalive pings not counted
  std::atomic<std::uint64_t> queue_dropped{0};
};

// What the session keeps for building its status records. Used on the
// session's task only.
struct LinkStatusContext {
  core::WatchSender<LinkStatus>* watch = nullptr;
  std::shared_ptr<const LinkCounters> counters;
  std::string credential_mode = "none";
  std::optional<std::string> display_id;
  std::optional<std::string> connector_id;
  std::optional<std::string> display_name;
  std::optional<std::string> owner_email;
  std::optional<std::string> disconnect_reason;
  // The counters' messages_sent when the link's credential last changed (a
  // new pairing, a new token): the status counts the messages of the link
  // this credential makes, not those of a display it was removed from.
  std::uint64_t messages_sent_before = 0;
  // The session's time source, which must outlive the context: a delay is
  // published with the instant its wait ends (retry_at). Null: no instant.
  core::TimeSource* time = nullptr;
};

// Builds a whole new record and publishes it, replacing the previous one.
// Nothing of an earlier record carries over (a heartbeat stamp not given is
// absent). Publishing with no reader left is not an error.
void link_status_snapshot(const LinkStatusContext& context, LinkState state,
                          std::optional<std::string> session_id, std::optional<std::string> error,
                          std::optional<std::int64_t> last_heartbeat_lw_ms);

// The page's JSON form: absent members left out, members in ascending key order.
// Given `now` (the same steady clock as retry_at), a record that waits also
// carries `retry_in_ms`: the whole milliseconds left of its wait at that
// instant, rounded up, 0 once it has ended. retry_delay_ms stays the whole
// wait, set when the link parked: the page counts from this one.
wire::Value serialize_link_status(const LinkStatus& status, std::optional<core::SteadyTime> now = std::nullopt);

// Requests are honoured at most once per this interval.
inline constexpr std::chrono::seconds kLinkActionInterval{10};

// Shared by the session (which waits on `wake`) and the page's request
// handlers (which call request_link_action from any thread).
class LinkControl {
 public:
  explicit LinkControl(core::TimeSource& time);

  // The session's wake-up: one stored notification. A request accepted while
  // the session is not waiting makes its next wait end at once; a second one
  // before that adds nothing.
  const core::Notify& wake() const { return wake_; }

  // None when accepted (and the session is woken); otherwise the remaining
  // wait, exact to the nanosecond, at most 10 s. A steady clock that reads
  // earlier than the last accepted request counts as no time elapsed.
  std::optional<std::chrono::nanoseconds> request_link_action();

 private:
  core::TimeSource& time_;
  core::Notify wake_;
  core::Guarded<std::optional<core::SteadyTime>> last_accepted_{"link control lock"};
};

std::shared_ptr<LinkControl> new_link_control(core::TimeSource& time);

// The page's whole-millisecond form of a refusal (rounded down).
std::uint64_t remaining_ms(std::chrono::nanoseconds remaining) noexcept;

// Memory of the highest generation this process has used, so that a later run
// of the same process never goes backwards when the file cannot be read or
// written. Thread-safe.
class GenerationFloor {
 public:
  std::uint64_t highest_used() const noexcept { return highest_.load(); }
  void record(std::uint64_t generation) noexcept;

 private:
  std::atomic<std::uint64_t> highest_{0};
};

// The process-wide floor used by connector_generation_for_run.
GenerationFloor& process_generation_floor();

// Reads the file (missing, unreadable or not a "+"/digits u64 after trimming:
// generation 1; else the value plus one, saturating at 2^64-1), raises the
// result above `floor`'s highest used generation, writes it to
// `connector_generation.tmp` and renames that over the file. Returns the new
// generation, or the error of the write or rename. Blocking.
[[nodiscard]] std::expected<std::uint64_t, std::error_code> bump_connector_generation(const std::filesystem::path& path,
                                                                        GenerationFloor& floor);

// The run's generation: bump_connector_generation, and on failure the
// fallback (1 for the first run of the process, otherwise one above the last
// generation this process used), logged at warn; logs the result at info.
std::uint64_t connector_generation_for_run(const std::filesystem::path& path,
                                           GenerationFloor& floor = process_generation_floor());

// The text rule of the file's content; nullopt when unreadable.
std::optional<std::uint64_t> parse_generation_text(std::string_view text);

}  // namespace lw::uplink
