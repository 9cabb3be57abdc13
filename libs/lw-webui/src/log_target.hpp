#pragma once
// The component's log targets: one constant each, used by every source file
// that logs under it.
#include <string_view>

namespace lw::webui {

inline constexpr std::string_view kWebUiLogTarget = "lw_webui";
inline constexpr std::string_view kReleaseLogTarget = "lw_webui::release";  // updates and rollbacks

}  // namespace lw::webui
