#pragma once
// Unicode helpers on UTF-8 text (ICU underneath). Invalid UTF-8 in the input
// becomes U+FFFD in every result.
#include <string>
#include <string_view>

#include "lw/core/text.hpp"

namespace lw::core {

// Removes leading and trailing code points with the Unicode White_Space
// property (not only ASCII blanks: also U+00A0, U+2003, U+3000, ...).
std::string trim_white_space(std::string_view text);

// Full Unicode lower-casing, language-neutral ("ẞ" -> "ß", "İ" -> "i̇").
std::string to_lower(std::string_view text);

// Canonical composition and decomposition.
std::string to_nfc(std::string_view text);
std::string to_nfd(std::string_view text);

// to_valid_utf8 (file names, which the file system does not promise to be
// text) and is_valid_utf8 are in text.hpp, included here.

}  // namespace lw::core
