#pragma once
// The component's log targets: one constant each, used by every source file
// that logs under it.
#include <string_view>

namespace lw::fpp {

inline constexpr std::string_view kShellLogTarget = "lw_fpp_control::shell";  // the directive shell and its store

}  // namespace lw::fpp
