/*
 * Holds a configuration as a list of sections in file order and converts it from and to text.
 * parse_ini_text is the checked way in: it strips the byte order mark, runs the lint, guards
 * trailing backslashes and hands the text to read_ini, which fills the document line by line.
 * write is the way back; comments and blank lines of the source are not kept.
 */
#include "lw/config/ini.hpp"

#include <algorithm>
#include <string>

#include "lines.hpp"
#include "lw/config/lint.hpp"
#include "text.hpp"

namespace lw::config {
namespace {

// No name means the top level only; an empty name is a different section, the one written '[]'.
bool matches(const IniSection& section, const std::optional<std::string_view>& name) {
  if (!name) return !section.name;
  return section.name && *section.name == *name;
}

}  // namespace

IniDocument::IniDocument() { sections_.push_back(IniSection{}); }

const IniSection* IniDocument::section(const std::optional<std::string_view>& name) const {
  const auto it = std::find_if(sections_.begin(), sections_.end(), [&](const IniSection& s) { return matches(s, name); });
  return it == sections_.end() ? nullptr : &*it;
}

IniSection* IniDocument::find(const std::optional<std::string_view>& name) {
  return const_cast<IniSection*>(std::as_const(*this).section(name));
}

std::optional<std::string_view> IniDocument::get(const std::optional<std::string_view>& name,
                                                 std::string_view key) const {
  const IniSection* s = section(name);
  if (!s) return std::nullopt;
  for (const auto& [k, v] : s->entries)
    if (k == key) return std::string_view(v);
  return std::nullopt;
}

void IniDocument::set(const std::optional<std::string_view>& name, std::string_view key, std::string value) {
  IniSection* s = find(name);
  // Only a named section can be missing, since the constructor made the top level, so name holds a
  // value here.
  if (!s) s = &append_section(std::string(*name));
  // Drops every copy of the key and appends the new one, so a changed key moves to the end of its
  // section. The key must not view one of these entries, as it is copied after the erase.
  std::erase_if(s->entries, [&](const auto& entry) { return entry.first == key; });
  s->entries.emplace_back(std::string(key), std::move(value));
}

void IniDocument::remove(const std::optional<std::string_view>& name, std::string_view key) {
  if (IniSection* s = find(name)) std::erase_if(s->entries, [&](const auto& entry) { return entry.first == key; });
}

IniSection& IniDocument::append_section(std::string name) {
  sections_.push_back(IniSection{std::move(name), {}});
  return sections_.back();
}

std::string IniDocument::write(LineEnd line_end) const {
  const std::string_view end = line_end == LineEnd::crlf ? "\r\n" : "\n";
  std::string out;
  bool had_entries = false;
  for (const IniSection& s : sections_) {
    const bool has_entries = !s.entries.empty();
    // The blank line goes before a section with entries once an earlier one had some, so the text
    // does not start with one.
    if (has_entries && had_entries) out += end;
    if (s.name) {
      out += '[';
      out += *s.name;
      out += ']';
      out += end;
    }
    for (const auto& [key, value] : s.entries) {
      out += key;
      out += '=';
      if (ini_value_as_read(value) != value) {
        // Blanks at either end or a pair of quotes around the value would be
        // taken off by the reader: the quotes keep the setting as it was.
        out += '"';
        // A value of ' a' is written as '" a"': the reader trims outside the quotes, then takes
        // off that one pair.
        out += value;
        out += '"';
      } else {
        out += value;
      }
      out += end;
    }
    had_entries = had_entries || has_entries;
  }
  return out;
}

std::string ini_value_as_read(std::string_view raw) {
  std::string_view value = detail::trim(raw);
  // The size check keeps a lone quote as a value. Only one matching pair goes, and blanks inside
  // it stay.
  if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') && value.back() == value.front())
    value = value.substr(1, value.size() - 2);
  return std::string(value);
}

std::expected<IniDocument, ConfigWarning> read_ini(std::string_view text) {
  IniDocument doc;
  std::size_t current = 0;  // index into the document's sections
  std::size_t number = 0;
  for (const detail::Line& raw : detail::split_lines(text)) {
    ++number;
    const std::string_view line = detail::trim(raw.content);
    if (line.empty() || line.front() == '#' || line.front() == ';') continue;
    if (line.front() == '[') {
      const std::size_t close = line.find(']');
      // The lint lets '[abc=1' pass as a setting, so this is where it is refused.
      if (close == std::string_view::npos)
        return std::unexpected(warning::Parse{"line " + std::to_string(number) + ": section header is not closed"});
      doc.append_section(std::string(line.substr(1, close - 1)));
      current = doc.sections().size() - 1;
      continue;
    }
    // Whichever sign comes first splits the line: 'media_dir=C:\media' keeps its colon in the
    // value, while 'a:b=c' gives key 'a' and value 'b=c'.
    const std::size_t sep = line.find_first_of("=:");
    if (sep == std::string_view::npos)
      return std::unexpected(
          warning::Parse{"line " + std::to_string(number) + ": expected a key followed by \"=\" or \":\""});
    doc.sections_[current].entries.emplace_back(std::string(detail::trim(line.substr(0, sep))), ini_value_as_read(line.substr(sep + 1)));
  }
  return doc;
}

std::expected<IniDocument, ConfigWarning> parse_ini_text(std::string_view text) {
  text = detail::strip_bom(text);
  if (auto finding = lint_config_text(text)) return std::unexpected(std::move(*finding));
  // A backslash right before a line feed must stay a character of the value
  // (a Windows folder ending in a separator), never join the next line; the
  // carriage return makes that unambiguous for any INI reader given the text.
  if (text.find("\\\n") != std::string_view::npos) {
    std::string copy;
    copy.reserve(text.size() + 16);
    for (std::size_t i = 0; i < text.size(); ++i) {
      if (text[i] == '\\' && i + 1 < text.size() && text[i + 1] == '\n') {
        // The line feed follows on the next turn, so the line now ends in a carriage return and
        // line feed, which split_lines takes off whole; the value and the line numbers stay the
        // same.
        copy += "\\\r";
        continue;
      }
      copy += text[i];
    }
    return read_ini(copy);
  }
  return read_ini(text);
}

}  // namespace lw::config
