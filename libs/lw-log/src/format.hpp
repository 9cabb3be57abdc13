#pragma once
// The text of one log line (see lw/log/setup.hpp for the format).
#include <chrono>
#include <string>
#include <string_view>

#include "lw/log/log.hpp"

namespace lw::log::detail {

// "2026-12-12T13:47:02.123456Z" (UTC; truncated to the microsecond).
std::string format_timestamp(std::chrono::system_clock::time_point when);

// One whole line, ending in "\n". With `colour` the level word is wrapped in
// an ANSI colour sequence; nothing else ever carries one.
std::string format_line(std::chrono::system_clock::time_point when, Level level, std::string_view target,
                        std::string_view message, Fields fields, bool colour);

// A field value as it appears in a line (bare or quoted with escapes).
std::string format_value(const Value& value);

}  // namespace lw::log::detail
