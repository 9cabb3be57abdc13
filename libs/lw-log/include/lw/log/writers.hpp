#pragma once
// What the installed writers take, apart from any capture sink.
#include <string_view>

#include "lw/log/log.hpp"

namespace lw::log {

// Whether the installed writers (file, standard output, buffer) take an event
// of this level and target; capture sinks play no part. False when logging is
// not installed. For a caller that must know whether a line will be written
// under the filter in force now (a filter change logs under the one that
// shows its line).
bool writers_enabled(Level level, std::string_view target) noexcept;

}  // namespace lw::log
