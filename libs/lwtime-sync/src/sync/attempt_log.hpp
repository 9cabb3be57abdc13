#pragma once
// Writing the lines a failed connect repeats (connect.hpp's AttemptLog).
#include <optional>
#include <string>
#include <string_view>

#include "lw/log/log.hpp"
#include "lw/log/repeat.hpp"
#include "lw/timesync/sync/connect.hpp"
#include "lw/timesync/sync/engine.hpp"

namespace lw::timesync {

// How many of each such line an outage shows as it is before they are
// counted, and how often the count is written: the first half minute or so
// of failed races (1 + 2 + 4 + 5 + 5 s apart) in full, then one line of each
// kind every five minutes instead of one every five seconds.
inline constexpr std::size_t kAttemptLinesShown = 6;
inline constexpr std::chrono::seconds kAttemptSummaryInterval{300};

// `text` at `level` through the gate when there is one, else as it is.
// `kind`: the text's fixed part, when the text carries values that change
// from one attempt to the next (an attempt's number, a delay).
inline void attempt_line(const AttemptLog& gate, log::Level level, const std::string& text,
                         std::optional<std::string_view> kind = std::nullopt) {
  if (!gate) {
    log::event(level, sync_log_target, text);
  } else if (kind) {
    gate->event_of_kind(level, sync_log_target, *kind, text, "");
  } else {
    gate->event(level, sync_log_target, text, "");
  }
}

}  // namespace lw::timesync
