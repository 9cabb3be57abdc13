#pragma once
// Local disable: viewer control switched off at the display itself, kept in
// local_disable.json so that it survives restarts, optionally with the one
// directive the owner chose to keep. Blocking file I/O; the cell is shared
// behind the "disable lock" by its callers.
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "lw/wire/error.hpp"
#include "lw/wire/read.hpp"
#include "lw/wire/value.hpp"

namespace lw::fpp {

struct LocalDisable {
  bool disabled = false;
  std::optional<std::string> preserved_directive_id;
  friend bool operator==(const LocalDisable&, const LocalDisable&) = default;
};

// The file's path and the value last written to it (or read at start).
struct DisableCell {
  std::filesystem::path path;  // <state dir>/local_disable.json
  LocalDisable value;
};

// {"disabled":true,"preserved_directive_id":"..."}: no white space, an absent
// id left out.
std::string local_disable_json(const LocalDisable& value);
// An object (both keys optional, unknown keys skipped, a key twice fails, null
// id is absent) or an array in field order.
[[nodiscard]] wire::ReadResult<LocalDisable> read_local_disable(const wire::Value& v);
[[nodiscard]] wire::ReadResult<LocalDisable> parse_local_disable(std::string_view text);

// Never fails: a missing file is enabled silently; a file that cannot be read
// or parsed is enabled too, with a warn line. A disabled value is announced at
// warn level.
DisableCell load_local_disable(const std::filesystem::path& path);

// Writes `next` (through local_disable.tmp, flushed before the rename) and
// only then puts it into the cell: true when it changed, false when it equals
// the cell's value (nothing written), or the file error with the cell as it
// was.
[[nodiscard]] std::expected<bool, std::error_code> save_local_disable(DisableCell& cell, const LocalDisable& next);

// {disabled: true, preserved id when present and not empty}.
LocalDisable engaged_local_disable(std::optional<std::string_view> preserved_directive_id);

// Stores which directive the shell kept, but only while viewer control is
// still disabled: a re-enable that came first wins and nothing is written
// (false). It never changes `disabled`.
[[nodiscard]] std::expected<bool, std::error_code> record_preserved_directive(DisableCell& cell,
                                                                std::optional<std::string_view> preserved_directive_id);

}  // namespace lw::fpp
