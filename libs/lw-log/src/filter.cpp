/*
 * Parses, applies and prints log filters: a default threshold plus thresholds for single targets.
 * Parsing keeps the directives sorted by target with no duplicates, which gives equal filters the
 * same text whatever order they were written in. An event passes when its level is at or above the
 * threshold of the longest directive covering its target, or the default if none does. The filter
 * variable in the environment, when it parses, takes precedence over the configured level.
 */
#include "lw/log/filter.hpp"

#include <algorithm>
#include <cstdlib>

#include "lw/core/text.hpp"

namespace lw::log {
namespace {

// One above error, so the comparison in `allows` fails for every level.
constexpr std::uint8_t off_threshold = 5;

std::string_view trim_blanks(std::string_view s) {
  constexpr std::string_view blanks = " \t\r\n\f\v";
  const auto first = s.find_first_not_of(blanks);
  if (first == std::string_view::npos) return {};
  const auto last = s.find_last_not_of(blanks);
  return s.substr(first, last - first + 1);
}


std::optional<std::uint8_t> parse_threshold(std::string_view word) {
  struct Word {
    std::string_view text;
    std::uint8_t threshold;
  };
  // Several words share a threshold, so printing a filter may change its wording: "warning" comes
  // back as "warn" and "critical" as "error".
  static constexpr Word words[] = {
      {"trace", std::uint8_t(Level::trace)}, {"debug", std::uint8_t(Level::debug)},
      {"info", std::uint8_t(Level::info)},   {"warn", std::uint8_t(Level::warn)},
      {"warning", std::uint8_t(Level::warn)}, {"err", std::uint8_t(Level::error)},
      {"error", std::uint8_t(Level::error)}, {"critical", std::uint8_t(Level::error)},
      {"off", off_threshold},
  };
  for (const auto& w : words)
    if (core::ascii_iequals(word, w.text)) return w.threshold;
  return std::nullopt;
}

std::string_view threshold_word(std::uint8_t threshold) {
  static constexpr std::string_view words[] = {"trace", "debug", "info", "warn", "error", "off"};
  return words[std::min<std::uint8_t>(threshold, off_threshold)];
}

// "lw_uplink" covers "lw_uplink" and "lw_uplink::...", nothing else.
bool covers(std::string_view directive, std::string_view target) {
  if (!target.starts_with(directive)) return false;
  const auto rest = target.substr(directive.size());
  return rest.empty() || rest.starts_with("::");
}

}  // namespace

LogFilter LogFilter::at_level(Level level) { return LogFilter(std::uint8_t(level)); }

LogFilter LogFilter::off() { return LogFilter(off_threshold); }

std::optional<LogFilter> LogFilter::parse(std::string_view text) {
  // Info stays the default when the text has only directives: "lw_uplink=debug" leaves other
  // targets at info.
  LogFilter filter(std::uint8_t(Level::info));
  bool any = false;
  while (true) {
    const auto comma = text.find(',');
    const std::string_view item = trim_blanks(text.substr(0, comma));
    if (!item.empty()) {
      const auto eq = item.find('=');
      // An item without "=" sets the default; if there are several, the last one counts.
      if (eq == std::string_view::npos) {
        const auto threshold = parse_threshold(item);
        if (!threshold) return std::nullopt;
        filter.default_ = *threshold;
      } else {
        const std::string_view target = trim_blanks(item.substr(0, eq));
        // Splitting at the first "=" leaves "b=debug" as the value of "a=b=debug", which is no
        // level word, so the whole text is refused.
        const auto threshold = parse_threshold(trim_blanks(item.substr(eq + 1)));
        if (target.empty() || !threshold) return std::nullopt;
        if (target.find_first_of(" \t=") != std::string_view::npos) return std::nullopt;
        auto& ds = filter.directives_;
        // Finds the sorted position, which is either the existing entry for this target or the
        // place to insert a new one.
        auto it = std::lower_bound(ds.begin(), ds.end(), target,
                                   [](const Directive& d, std::string_view t) { return d.target < t; });
        if (it != ds.end() && it->target == target) {
          it->threshold = *threshold;  // a later directive for the same target wins
        } else {
          ds.insert(it, Directive{std::string(target), *threshold});
        }
      }
      any = true;
    }
    if (comma == std::string_view::npos) break;
    text.remove_prefix(comma + 1);
  }
  // Text with only blanks and commas, such as " , ", is refused and does not become a plain info
  // filter.
  if (!any) return std::nullopt;
  return filter;
}

bool LogFilter::allows(Level level, std::string_view target) const noexcept {
  Threshold threshold = default_;
  std::size_t matched = 0;
  for (const auto& d : directives_) {
    // The longest covering directive wins: under "a=off,a::b=debug", target "a::b::c" gets debug
    // while "a::c" stays off.
    if (d.target.size() >= matched && covers(d.target, target)) {
      threshold = d.threshold;
      matched = d.target.size();
    }
  }
  return std::uint8_t(level) >= threshold;
}

std::optional<Level> LogFilter::most_verbose() const noexcept {
  Threshold least = default_;
  // The default counts too, so the result is the lowest level that could pass for some target; it
  // is empty only when everything is off.
  for (const auto& d : directives_) least = std::min(least, d.threshold);
  if (least >= off_threshold) return std::nullopt;
  return Level(least);
}

std::string LogFilter::to_string() const {
  std::string out(threshold_word(default_));
  for (const auto& d : directives_) {
    out += ',';
    out += d.target;
    out += '=';
    out += threshold_word(d.threshold);
  }
  return out;
}

Level level_for_log_level(const std::optional<std::string>& log_level) noexcept {
  // An unset level and an unknown word both end as info.
  if (!log_level) return Level::info;
  // Upper-casing ASCII letters and comparing is comparing without ASCII case.
  if (core::ascii_iequals(*log_level, "DEBUG")) return Level::debug;
  if (core::ascii_iequals(*log_level, "WARN")) return Level::warn;
  if (core::ascii_iequals(*log_level, "ERROR")) return Level::error;
  return Level::info;
}

LogFilter apply_log_level(const std::optional<std::string>& log_level) {
  // A value that does not parse is passed over silently, and the configured level applies.
  if (const char* value = std::getenv(filter_variable)) {
    if (auto filter = LogFilter::parse(value)) return *std::move(filter);
  }
  return LogFilter::at_level(level_for_log_level(log_level));
}

}  // namespace lw::log
