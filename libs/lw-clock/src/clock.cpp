/*
 * Keeps two spellings of the lock states, one for words and one for debug text.
 */
#include "lw/clock/clock.hpp"

#include <array>

namespace lw::clock {
namespace {

// Both tables follow LockState's numeric order, from Acquiring to Lost.
constexpr std::array<std::string_view, 4> kLockStateWords{"acquiring", "locked", "degraded", "lost"};
constexpr std::array<std::string_view, 4> kLockStateNames{"Acquiring", "Locked", "Degraded", "Lost"};

}  // namespace

std::span<const std::string_view> words(LockState) noexcept { return kLockStateWords; }

std::string_view debug_text(LockState state) noexcept { return wire::table_entry(kLockStateNames, state, "Lost"); }

}  // namespace lw::clock
