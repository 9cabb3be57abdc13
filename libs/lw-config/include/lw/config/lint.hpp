#pragma once
// The lint that refuses spellings the two readers of the shared file (this
// connector's and the FPP plugin's classic connector) may not read alike, and
// the check that refuses edits of keys that are not plain settings.
#include <optional>
#include <span>
#include <string_view>

#include "lw/config/edit.hpp"
#include "lw/config/warning.hpp"

namespace lw::config {

// The first finding (tags BadLine to KeyCase) of the text, which must not
// start with a byte-order mark; nullopt when the text is clean. Line numbers
// count every line from 1, blank and comment lines included.
std::optional<ConfigWarning> lint_config_text(std::string_view text);

// `NotASetting` for the first edit whose key is empty, holds anything but
// ASCII letters, digits and "_", or names a credential (`Token` at the top
// level, `device_token` in [v2], any ASCII letter case).
std::optional<ConfigWarning> check_edit_keys(std::span<const ConfigEdit> edits);

// The sections this connector reads: v2, audience, update.
bool is_known_section(std::string_view lower_case_name);

}  // namespace lw::config
