/*
 * Builds the text of a log line: UTC timestamp, padded level word, target, message, then the
 * fields as name=value. String values are quoted only where a reader could not otherwise tell
 * where they end; other kinds use their plain text.
 */
#include "format.hpp"

#include <algorithm>
#include <cstdio>

#include "lw/core/text.hpp"

namespace lw::log {

void append_quoted(std::string& out, std::string_view text) { core::append_debug_quoted(out, text); }

}  // namespace lw::log

namespace lw::log::detail {
namespace {

// An empty value is quoted too, so it shows as "" and not as nothing after the "=".
bool needs_quotes(std::string_view text) { return text.empty() || core::has_control_or_blank(text); }

std::string_view colour_of(Level level) {
  switch (level) {
    case Level::trace: return "\x1b[35m";
    case Level::debug: return "\x1b[34m";
    case Level::info: return "\x1b[32m";
    case Level::warn: return "\x1b[33m";
    case Level::error: return "\x1b[31m";
  }
  return "";
}

}  // namespace

std::string format_timestamp(std::chrono::system_clock::time_point when) {
  using namespace std::chrono;
  // Flooring rounds down even before 1970, so the time of day computed below is never negative.
  const auto micros = floor<microseconds>(when);
  const auto day = floor<days>(micros);
  const year_month_day ymd(day);
  const hh_mm_ss hms(micros - day);
  char buf[40];
  std::snprintf(buf, sizeof buf, "%04d-%02u-%02uT%02d:%02d:%02d.%06lldZ", int(ymd.year()), unsigned(ymd.month()),
                unsigned(ymd.day()), int(hms.hours().count()), int(hms.minutes().count()),
                int(hms.seconds().count()), static_cast<long long>(hms.subseconds().count()));
  return buf;
}

std::string format_value(const Value& value) {
  // Only plain strings are considered for quoting; DebugText is written as it stands.
  if (const auto* text = std::get_if<std::string_view>(&value.storage())) {
    if (!needs_quotes(*text)) return std::string(*text);
    std::string out;
    append_quoted(out, *text);
    return out;
  }
  return value.to_string();
}

std::string format_line(std::chrono::system_clock::time_point when, Level level, std::string_view target,
                        std::string_view message, Fields fields, bool colour) {
  std::string line = format_timestamp(when);
  line.reserve(line.size() + 16 + target.size() + message.size() + fields.size() * 16);
  line += ' ';
  const std::string_view word = level_word(level);
  if (colour) line += colour_of(level);
  // Right-aligns the word in five columns: "INFO" gets one blank and "ERROR" none. The min keeps
  // the subtraction from wrapping on a longer word.
  line.append(5 - std::min<std::size_t>(word.size(), 5), ' ');
  line += word;
  if (colour) line += "\x1b[0m";
  line += ' ';
  line += target;
  line += ": ";
  line += message;
  for (const Field& f : fields) {
    line += ' ';
    line += f.name;
    line += '=';
    line += format_value(f.value);
  }
  line += '\n';
  return line;
}

}  // namespace lw::log::detail
