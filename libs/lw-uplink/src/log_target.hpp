#pragma once
// The component's log targets: one constant each, used by every source file
// that logs under it.
#include <string_view>

namespace lw::uplink {

inline constexpr std::string_view kUplinkLogTarget = "lw_uplink";

}  // namespace lw::uplink
