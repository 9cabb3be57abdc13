/*
 * Judges config text and the keys of config edits, reporting only the first problem found.
 * lint_config_text walks the lines once, tracking the current section's keys and whether that
 * section is a known one, and starts both afresh at each accepted header. check_edit_keys looks at
 * keys alone, under a stricter rule for their characters.
 */
#include "lw/config/lint.hpp"

#include <algorithm>
#include <string>
#include <vector>

#include "keys.hpp"
#include "lines.hpp"
#include "lw/core/text.hpp"
#include "text.hpp"

namespace lw::config {

// Compares exactly, so a caller that accepts other spellings must lower the case first.
bool is_known_section(std::string_view name) {
  return std::ranges::find(detail::kSections, name) != detail::kSections.end();
}

std::optional<ConfigWarning> lint_config_text(std::string_view text) {
  std::vector<std::string> sections_seen;  // lower case; the top level is not listed
  std::vector<std::string> keys;           // of the current section, as written
  std::string section_display = "the top-level section";
  bool known = false;

  std::size_t number = 0;
  for (const detail::Line& raw : detail::split_lines(text)) {
    ++number;
    const std::string_view line = detail::trim(raw.content);
    if (line.empty() || line.front() == '#' || line.front() == ';') continue;

    if (line.front() == '[') {
      if (const std::size_t close = line.find(']'); close != std::string_view::npos) {
        const std::string name(line.substr(1, close - 1));
        // Even a comment after the bracket counts: '[v2] # note' is a finding.
        if (!detail::trim(line.substr(close + 1)).empty()) return warning::TextAfterHeader{number, name};
        if (detail::trim(name) != name) return warning::PaddedHeader{number, name};
        std::string lower = detail::to_lower(name);
        known = is_known_section(lower);
        // '[V2]' lowers to the known 'v2' and is refused, while '[Other]' may keep its case.
        // Repeats are compared in lower case, so '[other]' after '[Other]' is a duplicate.
        if (known && lower != name) return warning::SectionCase{number, name};
        if (std::find(sections_seen.begin(), sections_seen.end(), lower) != sections_seen.end())
          return warning::DuplicateSection{number, name};
        sections_seen.push_back(std::move(lower));
        keys.clear();
        section_display = "[" + name + "]";
        continue;
      }
      // No closing bracket: judged as a setting.
    }

    const std::size_t sep = line.find_first_of("=:");
    if (sep == std::string_view::npos) return warning::BadLine{number};
    std::string key(detail::trim(line.substr(0, sep)));
    // The top level does not count as known, so 'Token' passes there, while 'Player' under [v2] is
    // refused.
    if (known && detail::to_lower(key) != key) return warning::KeyCase{number, section_display, key};
    if (std::find(keys.begin(), keys.end(), key) != keys.end())
      return warning::DuplicateKey{number, section_display, key};
    keys.push_back(std::move(key));
  }
  return std::nullopt;
}

std::optional<ConfigWarning> check_edit_keys(std::span<const ConfigEdit> edits) {
  for (const ConfigEdit& edit : edits) {
    // all_of is true for an empty key, hence the separate test.
    const bool plain = !edit.key.empty() && std::all_of(edit.key.begin(), edit.key.end(), [](char c) {
      return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
    });
    // Letter case is ignored, so 'TOKEN' at the top level is refused just like 'Token'.
    const bool credential = (edit.section == ConfigSection::TopLevel && core::ascii_iequals(edit.key, "Token")) ||
                            (edit.section == ConfigSection::SectionV2 && core::ascii_iequals(edit.key, "device_token"));
    if (!plain || credential) return warning::NotASetting{edit.key};
  }
  return std::nullopt;
}

}  // namespace lw::config
