#pragma once
// The values the timeline tracker takes in and hands out: the media it
// follows, one observation of the player, and the reports each step yields
// for the service link to send (as source_timeline_start, _update and _stop).
//
// Time values named `..._lw_ms` are signed milliseconds on the service's time
// base (lw::clock::Clock::now_ms). Positions are milliseconds from the start of
// the media. A rate is 1.0 while playing and 0.0 while paused.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "lw/wire/words.hpp"

namespace lw::timeline {

// One media as the service knows it; serialised by the service link as the
// `media` of timeline messages.
struct MediaDescriptor {
  std::string media_id;
  std::optional<std::string> media_name;
  std::optional<std::uint64_t> duration_ms;

  friend bool operator==(const MediaDescriptor&, const MediaDescriptor&) = default;
};

// One observation: the player was at `position_ms` in `media` at
// `observed_lw_ms`.
struct TimelineSample {
  MediaDescriptor media;
  double position_ms;
  std::int64_t observed_lw_ms;
};

// Enumerations: wire words in declaration order, numbered from 0 (words(),
// read through lw/wire/words.hpp). wire_word gives the snake_case word;
// debug_name the CamelCase name used in log fields.
enum class TimelineStartReason : std::uint8_t { media_change, hard_discontinuity, media_became_ready };
enum class TimelineUpdateKind : std::uint8_t { seek, pause, resume, position_residual_threshold, rate_change };
enum class TimelineStopReason : std::uint8_t { media_not_ready, source_idle, source_lost, operator_stop };
enum class TimelineKind : std::uint8_t { item_relative, show_relative };

std::span<const std::string_view> words(TimelineStartReason) noexcept;
std::span<const std::string_view> words(TimelineUpdateKind) noexcept;
std::span<const std::string_view> words(TimelineStopReason) noexcept;
std::span<const std::string_view> words(TimelineKind) noexcept;
using wire::wire_word;
std::string_view debug_name(TimelineStartReason v) noexcept;
std::string_view debug_name(TimelineUpdateKind v) noexcept;
std::string_view debug_name(TimelineStopReason v) noexcept;
std::string_view debug_name(TimelineKind v) noexcept;

// A new timeline instance (or the current one announced again): from
// `observed_lw_ms` on, the media is at `position_ms` moving at `rate`.
struct TimelineStart {
  MediaDescriptor media;
  std::string instance_id;
  std::int64_t observed_lw_ms;
  double position_ms;
  double rate;
  TimelineKind timeline_kind;
  TimelineStartReason reason;

  friend bool operator==(const TimelineStart&, const TimelineStart&) = default;
};

// A new anchor for the running instance. `correction_ms` is the residual
// (observed minus predicted position) that caused a re-anchor: positive when
// the player is ahead of the prediction.
struct TimelineUpdate {
  std::string instance_id;
  std::optional<double> correction_ms;
  std::int64_t observed_lw_ms;
  double position_ms;
  double rate;
  TimelineUpdateKind reason;

  friend bool operator==(const TimelineUpdate&, const TimelineUpdate&) = default;
};

// The instance (or, without an id, the withheld item) ended.
struct TimelineStop {
  std::optional<std::string> instance_id;
  TimelineStopReason reason;

  friend bool operator==(const TimelineStop&, const TimelineStop&) = default;
};

// A withheld or stopped period ended because something else replaces it.
// Nothing is sent to the service for it.
struct WithheldEnded {
  friend bool operator==(const WithheldEnded&, const WithheldEnded&) = default;
};

using TimelineReport = std::variant<TimelineStart, TimelineUpdate, TimelineStop, WithheldEnded>;
// The reports of one step, in sending order.
using TimelineReports = std::vector<TimelineReport>;

// The log form of a position: rounded to the nearest integer (halves away from
// zero), saturating at the int64 limits, 0 for NaN.
std::int64_t round_position_ms(double position_ms) noexcept;

}  // namespace lw::timeline
