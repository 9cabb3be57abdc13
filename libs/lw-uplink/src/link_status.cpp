/*
 * Turns the link's state into a publishable status record and its JSON value, limits how often a
 * user action may wake the session, and picks the generation number for each run. A snapshot is
 * sent through the context's watch, and serialization later works from such a record plus the
 * current time. Generations come from a small file combined with an in-memory floor: the file
 * carries the count across restarts, and the floor covers a file that is unreadable, behind or
 * unwritable.
 */
#include "lw/uplink/link_status.hpp"

#include <algorithm>
#include <array>
#include <limits>

#include "lw/core/atomic_file.hpp"
#include "lw/core/own_files.hpp"
#include "lw/core/unicode.hpp"
#include "lw/log/log.hpp"
#include "lw/uplink/timing.hpp"
#include "log_target.hpp"

namespace lw::uplink {
namespace {

constexpr std::uint64_t kMaxGeneration = std::numeric_limits<std::uint64_t>::max();

// A generation is a number and a line end; anything longer is not one.
constexpr std::uint64_t kGenerationFileCap = 4096;

// The whole file as bytes, or nullopt when it cannot be read (a link where
// the state folder is open to others is not followed) or is far too long.
std::optional<std::string> read_whole(const std::filesystem::path& path) {
  auto file = core::open_own_file(path);
  if (!file) return std::nullopt;
  auto bytes = file->read_all(kGenerationFileCap);
  if (!bytes) return std::nullopt;
  return std::move(*bytes);
}

}  // namespace

// The enumerator's value is the index into the table, so the texts must stay in the enumerators'
// order and a new kind needs its text at the matching place.
std::string_view state_text(LinkState::Kind kind) noexcept {
  static constexpr std::array<std::string_view, 7> kTexts{"disconnected", "idle",     "connecting", "active",
                                                          "backing_off",  "unlinked", "terminal"};
  return kTexts[static_cast<std::size_t>(kind)];
}

LinkStatus new_link_status() { return LinkStatus{}; }

void link_status_snapshot(const LinkStatusContext& context, LinkState state,
                          std::optional<std::string> session_id, std::optional<std::string> error,
                          std::optional<std::int64_t> last_heartbeat_lw_ms) {
  LinkStatus status;
  status.state = std::string(state_text(state.kind));
  // Only these two kinds carry a meaningful delay; for the others both retry fields stay empty,
  // and serialization then leaves them out.
  const bool has_delay = state.kind == LinkState::Kind::backing_off || state.kind == LinkState::Kind::unlinked;
  if (has_delay) {
    status.retry_delay_ms = state.delay_ms;
    // The deadline is on the steady clock, so it has to be turned into a remaining time before it
    // leaves the process.
    if (context.time != nullptr) status.retry_at = retry_deadline(context.time->steady_now(), state.delay_ms);
  }
  status.unlinked = state.kind == LinkState::Kind::unlinked;
  status.connector_session_id = std::move(session_id);
  status.last_error = std::move(error);
  status.last_heartbeat_lw_ms = last_heartbeat_lw_ms;
  if (context.counters) {
    const std::uint64_t sent = context.counters->messages_sent.load(std::memory_order_relaxed);
    // Counts only messages since the context's baseline. The min keeps the unsigned subtraction
    // from wrapping: 10 sent with a baseline of 7 gives 3, while a baseline of 12 gives 0. The
    // dropped count below has no baseline.
    status.messages_sent = sent - std::min(sent, context.messages_sent_before);
    status.queue_dropped = context.counters->queue_dropped.load(std::memory_order_relaxed);
  }
  status.credential_mode = context.credential_mode;
  status.display_id = context.display_id;
  status.connector_id = context.connector_id;
  status.display_name = context.display_name;
  status.owner_email = context.owner_email;
  status.disconnect_reason = context.disconnect_reason;
  // Sent last because the record is moved away here; without a watch the snapshot is simply
  // discarded.
  if (context.watch) context.watch->send(std::move(status));
}

// Empty optionals produce no key at all rather than a null. The time is optional too: without it
// the retry delay is still reported, but not the remaining time.
wire::Value serialize_link_status(const LinkStatus& s, std::optional<core::SteadyTime> now) {
  // Built in ascending key order: the page's values keep their keys sorted.
  wire::Object o;
  auto text = [&o](std::string_view key, const std::optional<std::string>& v) {
    if (v) o.push_back({std::string(key), wire::Value(*v)});
  };
  text("connector_id", s.connector_id);
  o.push_back({"credential_mode", wire::Value(s.credential_mode)});
  text("connector_session_id", s.connector_session_id);
  text("disconnect_reason", s.disconnect_reason);
  text("display_id", s.display_id);
  text("display_name", s.display_name);
  if (s.last_error) o.push_back({"last_error", wire::Value(*s.last_error)});
  if (s.last_heartbeat_lw_ms) o.push_back({"last_heartbeat_lw_ms", wire::Value(wire::Number::from_i64(*s.last_heartbeat_lw_ms))});
  o.push_back({"messages_sent", wire::Value(wire::Number::from_u64(s.messages_sent))});
  text("owner_email", s.owner_email);
  o.push_back({"queue_dropped", wire::Value(wire::Number::from_u64(s.queue_dropped))});
  if (s.retry_delay_ms) o.push_back({"retry_delay_ms", wire::Value(wire::Number::from_u64(*s.retry_delay_ms))});
  if (s.retry_delay_ms && s.retry_at && now) {
    // A deadline already passed reads as zero instead of a negative duration, which the unsigned
    // cast would turn into a huge number. Rounding up means 0 appears only once the deadline is
    // reached: 1.2 ms left is reported as 2.
    const auto left = *s.retry_at > *now ? *s.retry_at - *now : core::SteadyTime::duration::zero();
    o.push_back({"retry_in_ms", wire::Value(wire::Number::from_u64(static_cast<std::uint64_t>(
                                    std::chrono::ceil<std::chrono::milliseconds>(left).count())))});
  }
  o.push_back({"state", wire::Value(s.state)});
  o.push_back({"unlinked", wire::Value(s.unlinked)});
  // This sort is what establishes the key order: credential_mode is pushed before
  // connector_session_id but belongs after it.
  std::stable_sort(o.begin(), o.end(), [](const wire::Member& a, const wire::Member& b) { return a.name < b.name; });
  return wire::Value(std::move(o));
}

LinkControl::LinkControl(core::TimeSource& time) : time_(time) {}

// Returns nullopt when the action is accepted, otherwise the time still to wait. A refusal leaves
// the last accepted time alone, so repeated requests do not prolong the wait.
std::optional<std::chrono::nanoseconds> LinkControl::request_link_action() {
  // Decided under the lock, the session woken after it: no task is woken
  // under a lock.
  std::optional<std::chrono::nanoseconds> refused =
      last_accepted_.with([this](std::optional<core::SteadyTime>& last) -> std::optional<std::chrono::nanoseconds> {
    const core::SteadyTime now = time_.steady_now();
    if (last) {
      // A clock reading earlier than the last acceptance counts as no time elapsed, so the wait
      // never exceeds the full interval.
      const auto elapsed = now < *last ? std::chrono::nanoseconds(0)
                                       : std::chrono::duration_cast<std::chrono::nanoseconds>(now - *last);
      if (elapsed < kLinkActionInterval) return std::chrono::nanoseconds(kLinkActionInterval) - elapsed;
    }
    last = now;
    return std::nullopt;
  });
  if (!refused) wake_.notify_one();
  return refused;
}

std::shared_ptr<LinkControl> new_link_control(core::TimeSource& time) { return std::make_shared<LinkControl>(time); }

// Whole seconds and the rest are converted separately, and fractions of a millisecond are cut off:
// 1,500,999,999 ns gives 1000 + 500 = 1500. The input must not be negative, since both parts are
// cast to unsigned.
std::uint64_t remaining_ms(std::chrono::nanoseconds remaining) noexcept {
  const auto s = std::chrono::duration_cast<std::chrono::seconds>(remaining);
  return static_cast<std::uint64_t>(s.count()) * 1000 +
         static_cast<std::uint64_t>((remaining - s).count()) / 1000000;
}

void GenerationFloor::record(std::uint64_t generation) noexcept {
  std::uint64_t seen = highest_.load();
  // A failed exchange reloads seen, so the loop ends either when this value is stored or when
  // another thread has stored one at least as high. The floor therefore never goes down.
  while (generation > seen && !highest_.compare_exchange_weak(seen, generation)) {
  }
}

GenerationFloor& process_generation_floor() {
  static GenerationFloor floor;
  return floor;
}

// Accepts surrounding white space and one leading plus, so " +7\n" gives 7; a lone plus, a minus
// sign or empty text gives nullopt.
std::optional<std::uint64_t> parse_generation_text(std::string_view text) {
  if (!core::is_valid_utf8(text)) return std::nullopt;
  const std::string trimmed = core::trim_white_space(text);
  std::string_view s = trimmed;
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    // Tests before multiplying, so the value cannot wrap. With 1844674407370955161 read so far, a
    // final 5 still fits and gives the maximum, while a 6 is refused.
    if (value > (kMaxGeneration - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

// An unreadable or unparsable file counts as a first run and starts at 1. With "5" in the file the
// result is 6, but if the floor is already 8 it becomes 9. At the maximum the number stays put
// instead of wrapping to 0.
std::expected<std::uint64_t, std::error_code> bump_connector_generation(const std::filesystem::path& path,
                                                                        GenerationFloor& floor) {
  std::uint64_t next = 1;
  if (auto text = read_whole(path)) {
    if (auto value = parse_generation_text(*text)) next = *value == kMaxGeneration ? kMaxGeneration : *value + 1;
  }
  const std::uint64_t used = floor.highest_used();
  if (used != 0 && next <= used) {
    // The file lost track (unreadable, rewritten by hand, or an earlier write
    // of this process failed): never hand out a generation already used.
    const std::uint64_t raised = used == kMaxGeneration ? kMaxGeneration : used + 1;
    log::warn(kUplinkLogTarget, "connector generation file behind this process; continuing from its last generation",
              {{"file_generation", next}, {"generation", raised}});
    next = raised;
  }
  const std::string bytes = std::to_string(next) + "\n";
  if (auto ec = core::write_file_atomic(path, core::sibling_with_suffix(path, ".tmp"), bytes)) {
    return std::unexpected(ec);
  }
  // Recorded only after the write succeeded; on failure the floor is untouched and the caller
  // chooses a number.
  floor.record(next);
  return next;
}

// Always yields a generation, even when the file cannot be written. The fallback is recorded in
// the floor, so a later run in this process continues above it: after a fallback to 1, the next is
// at least 2.
std::uint64_t connector_generation_for_run(const std::filesystem::path& path, GenerationFloor& floor) {
  std::uint64_t generation = 0;
  if (auto bumped = bump_connector_generation(path, floor)) {
    generation = *bumped;
  } else {
    const std::string error = bumped.error().message();
    const std::uint64_t used = floor.highest_used();
    if (used == 0) {
      generation = 1;
      log::warn(kUplinkLogTarget, "generation persistence failed; using 1", {{"error", error}});
    } else {
      generation = used == kMaxGeneration ? kMaxGeneration : used + 1;
      log::warn(kUplinkLogTarget, "generation persistence failed; using the next generation of this process",
                {{"error", error}, {"generation", generation}});
    }
    floor.record(generation);
  }
  log::info(kUplinkLogTarget, "connector generation", {{"generation", generation}});
  return generation;
}

}  // namespace lw::uplink
