#pragma once
// Loading the file's text into an INI document, with the recovery of files
// that FPP's plugin settings interface rewrote in flattened form: every
// setting at the top level and each section header left behind as a line
// such as `[v2]=""`. Such marker lines are dropped (blanked, so that line
// numbers stay those of the file) and keys that belong to a known section
// move back into it. The file itself is not changed; the next save writes
// the repaired document.
#include <expected>
#include <optional>
#include <span>
#include <string_view>

#include "lw/config/ini.hpp"
#include "lw/config/warning.hpp"

namespace lw::config {

// The document of the text, repaired; or the first lint finding or INI reader
// failure. When the recovery did something it logs one warning (target
// "lw_config::flattened", field `keys`) unless the same report was the last
// one logged in this process; a clean load forgets the last report, so a
// later flattening is reported again. Thread-safe.
[[nodiscard]] std::expected<IniDocument, ConfigWarning> read_flattened_keys(std::string_view text);

// Logs the warning of the last report once more, when one is held. The first
// load of a run happens before logging is installed, so its warning reaches
// no writer; the program calls this once logging is up.
void log_held_flattened_report();

// "v2", "audience" or "update" when the line (any surrounding white space) is
// a marker line: "[name]", optional white space, "=", then nothing or `""`.
std::optional<std::string_view> flattened_marker_section(std::string_view line);

// The known section that a top-level key belongs to (exact spelling), if any.
std::optional<std::string_view> flattened_key_section(std::string_view key);

struct SectionKeys {
  std::string_view section;
  std::span<const std::string_view> keys;
};
// The keys of each known section, in order.
std::span<const SectionKeys> section_keys();

}  // namespace lw::config
