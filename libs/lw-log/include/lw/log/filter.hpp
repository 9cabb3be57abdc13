#pragma once
// The level filter: which events reach the writers. A filter is an immutable
// value; the installed one is replaced as a whole (LogFilterHandle::reload in
// lw/log/setup.hpp), so an event sees either the old or the new filter.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lw/log/log.hpp"

namespace lw::log {

// The environment variable that, when set to a valid filter, takes precedence
// over the configured log level (at start and at every reload).
inline constexpr const char* filter_variable = "SPDLOG_LEVEL";

class LogFilter {
 public:
  // Passes `level` and everything more severe, for every target.
  static LogFilter at_level(Level level);
  // Passes nothing.
  static LogFilter off();

  // Parses the filter variable's syntax: comma-separated directives, each
  // either a level word (the default for every target) or target=level.
  // Level words, any letter case: trace, debug, info, warn, warning, err,
  // error, critical (= error), off. Blanks around items, targets and words are
  // ignored, as are empty items. A target directive also covers the modules
  // below it: "lw_uplink" covers "lw_uplink::queue" (not "lw_uplinks"); the
  // longest matching target wins; without a level word the default is info.
  //   "debug"   "lw_uplink=trace,info"   "warn,lumenweft_connector::tray=off"
  // Returns nullopt when any item does not parse or no directive is given.
  static std::optional<LogFilter> parse(std::string_view text);

  bool allows(Level level, std::string_view target) const noexcept;

  // The most verbose level this filter passes for some target (nullopt: it
  // passes nothing). Lets callers skip work that no target would log.
  std::optional<Level> most_verbose() const noexcept;

  // The filter in the syntax parse() reads, e.g. "info" or "info,lw_uplink=trace".
  std::string to_string() const;

  friend bool operator==(const LogFilter&, const LogFilter&) = default;

 private:
  // 0..4: the Level values; 5: off.
  using Threshold = std::uint8_t;
  struct Directive {
    std::string target;
    Threshold threshold;
    friend bool operator==(const Directive&, const Directive&) = default;
  };

  explicit LogFilter(Threshold default_threshold) : default_(default_threshold) {}

  Threshold default_;
  std::vector<Directive> directives_;  // sorted by target, unique targets
};

// The configured log level text as a level: compared after upper-casing ASCII
// letters, without trimming. "DEBUG" -> debug, "WARN" -> warn, "ERROR" ->
// error; absent, "INFO" and every other text (e.g. "warning", "trace", "",
// " debug") -> info.
Level level_for_log_level(const std::optional<std::string>& log_level) noexcept;

// The filter for a configured log level: the filter variable's value when it is
// set and parses (read anew on every call), else at_level(level_for_log_level).
// A value that does not parse is ignored silently. Installs nothing.
LogFilter apply_log_level(const std::optional<std::string>& log_level);

}  // namespace lw::log
