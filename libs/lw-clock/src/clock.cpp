#include "lw/clock/clock.hpp"

namespace lw::clock {

std::string_view debug_text(LockState state) noexcept {
  switch (state) {
    case LockState::Acquiring: return "Acquiring";
    case LockState::Locked: return "Locked";
    case LockState::Degraded: return "Degraded";
    case LockState::Lost: return "Lost";
  }
  return "Lost";  // unreachable for the four values above
}

std::string_view json_text(LockState state) noexcept {
  switch (state) {
    case LockState::Acquiring: return "acquiring";
    case LockState::Locked: return "locked";
    case LockState::Degraded: return "degraded";
    case LockState::Lost: return "lost";
  }
  return "lost";
}

}  // namespace lw::clock
