#include "lw/timeline/reports.hpp"

#include <cmath>
#include <limits>

namespace lw::timeline {

std::string_view wire_word(TimelineStartReason v) noexcept {
  switch (v) {
    case TimelineStartReason::media_change: return "media_change";
    case TimelineStartReason::hard_discontinuity: return "hard_discontinuity";
    case TimelineStartReason::media_became_ready: return "media_became_ready";
  }
  return "unknown";
}

std::string_view wire_word(TimelineUpdateKind v) noexcept {
  switch (v) {
    case TimelineUpdateKind::seek: return "seek";
    case TimelineUpdateKind::pause: return "pause";
    case TimelineUpdateKind::resume: return "resume";
    case TimelineUpdateKind::position_residual_threshold: return "position_residual_threshold";
    case TimelineUpdateKind::rate_change: return "rate_change";
  }
  return "unknown";
}

std::string_view wire_word(TimelineStopReason v) noexcept {
  switch (v) {
    case TimelineStopReason::media_not_ready: return "media_not_ready";
    case TimelineStopReason::source_idle: return "source_idle";
    case TimelineStopReason::source_lost: return "source_lost";
    case TimelineStopReason::operator_stop: return "operator_stop";
  }
  return "unknown";
}

std::string_view wire_word(TimelineKind v) noexcept {
  switch (v) {
    case TimelineKind::item_relative: return "item_relative";
    case TimelineKind::show_relative: return "show_relative";
  }
  return "unknown";
}

std::string_view debug_name(TimelineStartReason v) noexcept {
  switch (v) {
    case TimelineStartReason::media_change: return "MediaChange";
    case TimelineStartReason::hard_discontinuity: return "HardDiscontinuity";
    case TimelineStartReason::media_became_ready: return "MediaBecameReady";
  }
  return "Unknown";
}

std::string_view debug_name(TimelineUpdateKind v) noexcept {
  switch (v) {
    case TimelineUpdateKind::seek: return "Seek";
    case TimelineUpdateKind::pause: return "Pause";
    case TimelineUpdateKind::resume: return "Resume";
    case TimelineUpdateKind::position_residual_threshold: return "PositionResidualThreshold";
    case TimelineUpdateKind::rate_change: return "RateChange";
  }
  return "Unknown";
}

std::string_view debug_name(TimelineStopReason v) noexcept {
  switch (v) {
    case TimelineStopReason::media_not_ready: return "MediaNotReady";
    case TimelineStopReason::source_idle: return "SourceIdle";
    case TimelineStopReason::source_lost: return "SourceLost";
    case TimelineStopReason::operator_stop: return "OperatorStop";
  }
  return "Unknown";
}

std::string_view debug_name(TimelineKind v) noexcept {
  switch (v) {
    case TimelineKind::item_relative: return "ItemRelative";
    case TimelineKind::show_relative: return "ShowRelative";
  }
  return "Unknown";
}

std::int64_t round_position_ms(double position_ms) noexcept {
  if (std::isnan(position_ms)) return 0;
  // 2^63 is exact in a double; anything at or beyond it does not fit.
  constexpr double kLimit = 9223372036854775808.0;
  if (position_ms >= kLimit) return std::numeric_limits<std::int64_t>::max();
  if (position_ms < -kLimit) return std::numeric_limits<std::int64_t>::min();
  const double rounded = std::round(position_ms);  // halves away from zero
  if (rounded >= kLimit) return std::numeric_limits<std::int64_t>::max();
  return static_cast<std::int64_t>(rounded);
}

}  // namespace lw::timeline
