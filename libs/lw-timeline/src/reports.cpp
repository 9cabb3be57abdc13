/*
 * Maps the timeline enumerations to text and turns a position into a whole number of milliseconds.
 * Each enumeration has two parallel tables, one returned whole by the words overloads and one read
 * entry by entry by the debug_name overloads. The enumerator's value is the index into both, so a
 * new enumerator has to be added to both tables at the same place.
 */
#include "lw/timeline/reports.hpp"

#include <array>
#include <cmath>
#include <limits>

namespace lw::timeline {

namespace {

// One table per enumeration, in declaration order: the wire word and the
// CamelCase name used in log fields.
constexpr std::array<std::string_view, 3> kStartReasonWords{"media_change", "hard_discontinuity",
                                                            "media_became_ready"};
constexpr std::array<std::string_view, 3> kStartReasonNames{"MediaChange", "HardDiscontinuity",
                                                            "MediaBecameReady"};
constexpr std::array<std::string_view, 5> kUpdateKindWords{"seek", "pause", "resume",
                                                           "position_residual_threshold", "rate_change"};
constexpr std::array<std::string_view, 5> kUpdateKindNames{"Seek", "Pause", "Resume",
                                                           "PositionResidualThreshold", "RateChange"};
constexpr std::array<std::string_view, 4> kStopReasonWords{"media_not_ready", "source_idle", "source_lost",
                                                           "operator_stop"};
constexpr std::array<std::string_view, 4> kStopReasonNames{"MediaNotReady", "SourceIdle", "SourceLost",
                                                           "OperatorStop"};
constexpr std::array<std::string_view, 2> kTimelineKindWords{"item_relative", "show_relative"};
constexpr std::array<std::string_view, 2> kTimelineKindNames{"ItemRelative", "ShowRelative"};

}  // namespace

// The parameter has no name because its value is not used; its type alone selects the table. The
// span points at a constexpr array of this namespace, so it stays valid for the whole run.
std::span<const std::string_view> words(TimelineStartReason) noexcept { return kStartReasonWords; }
std::span<const std::string_view> words(TimelineUpdateKind) noexcept { return kUpdateKindWords; }
std::span<const std::string_view> words(TimelineStopReason) noexcept { return kStopReasonWords; }
std::span<const std::string_view> words(TimelineKind) noexcept { return kTimelineKindWords; }

std::string_view debug_name(TimelineStartReason v) noexcept {
  return wire::table_entry(kStartReasonNames, v, "Unknown");
}
std::string_view debug_name(TimelineUpdateKind v) noexcept {
  return wire::table_entry(kUpdateKindNames, v, "Unknown");
}
std::string_view debug_name(TimelineStopReason v) noexcept {
  return wire::table_entry(kStopReasonNames, v, "Unknown");
}
std::string_view debug_name(TimelineKind v) noexcept { return wire::table_entry(kTimelineKindNames, v, "Unknown"); }

std::int64_t round_position_ms(double position_ms) noexcept {
  // NaN fails both range comparisons below and would reach the cast, which is undefined for it.
  if (std::isnan(position_ms)) return 0;
  // 2^63 is exact in a double; anything at or beyond it does not fit.
  constexpr double kLimit = 9223372036854775808.0;
  if (position_ms >= kLimit) return std::numeric_limits<std::int64_t>::max();
  // The comparison is strict because -2^63 itself fits: it is the smallest int64_t. The upper
  // limit uses >= because the largest is 2^63 - 1.
  if (position_ms < -kLimit) return std::numeric_limits<std::int64_t>::min();
  const double rounded = std::round(position_ms);  // halves away from zero
  if (rounded >= kLimit) return std::numeric_limits<std::int64_t>::max();
  // The checks above leave a value in [-2^63, 2^63), the range in which this cast is defined.
  return static_cast<std::int64_t>(rounded);
}

}  // namespace lw::timeline
