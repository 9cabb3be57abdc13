#pragma once
// The program's log targets that more than one source file logs under: one
// constant each. A target only one file uses stays beside its use.
#include <string_view>

namespace lw::app {

// EZPlayer's integration: its client, its status and its state file.
inline constexpr std::string_view kEzplayerLogTarget = "lumenweft_connector::ezplayer";

}  // namespace lw::app
