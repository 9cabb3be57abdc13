#pragma once
// The INI document that the configuration reader and writers work on, and the
// reader that builds it from text.
//
// The document is an ordered list of sections: the first is the top level
// (no name; always present), then the named sections in file order. Each
// section holds its (key, value) entries in file order; a key may occur more
// than once, and lookups take the first. Names and keys compare exactly.
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "lw/config/warning.hpp"

namespace lw::config {

struct IniSection {
  std::optional<std::string> name;  // nullopt for the top level
  std::vector<std::pair<std::string, std::string>> entries;
};

enum class LineEnd { lf, crlf };

class IniDocument;
[[nodiscard]] std::expected<IniDocument, ConfigWarning> read_ini(std::string_view text);

class IniDocument {
 public:
  IniDocument();

  const std::vector<IniSection>& sections() const noexcept { return sections_; }

  // The first section with this name (nullopt: the top level), or null.
  const IniSection* section(const std::optional<std::string_view>& name) const;
  // The first value of `key` in the first section named `name`.
  std::optional<std::string_view> get(const std::optional<std::string_view>& name, std::string_view key) const;

  // Removes every entry of `key` from the first section named `name` and
  // appends one (key, value) at its end; a missing section is appended after
  // the last one. An existing key therefore moves to the end of its section.
  void set(const std::optional<std::string_view>& name, std::string_view key, std::string value);
  // Removes every entry of `key`; the section stays, even when it empties.
  // A missing section or key is no error.
  void remove(const std::optional<std::string_view>& name, std::string_view key);

  // Appends a named section as the reader meets a header (duplicates kept).
  IniSection& append_section(std::string name);
  IniSection& top_level() { return sections_.front(); }

  // The written form: sections in order, the top level without a header; an
  // empty line before every section with entries except the first such
  // section; a header for every named section, also an empty one; each entry
  // as key "=" value; every line ended by `line_end`, the last included.
  // A value that the reader would not give back unchanged (blanks at either
  // end, or wrapped in a pair of quotes) is written between double quotes.
  std::string write(LineEnd line_end) const;

 private:
  friend std::expected<IniDocument, ConfigWarning> read_ini(std::string_view text);
  IniSection* find(const std::optional<std::string_view>& name);
  std::vector<IniSection> sections_;
};

// The INI reader on its own (no lint, no byte-order mark handling). Lines end
// at "\n" (a "\r" before it is dropped). Blank lines and lines starting with
// ";" or "#" are skipped; "[name]" opens a section; a setting splits at the
// first "=" or ":", key and value without surrounding white space, a value
// between a pair of double or single quotes without them. No escapes, no
// continuation lines. Refuses a line that is none of these with `Parse`.
[[nodiscard]] std::expected<IniDocument, ConfigWarning> read_ini(std::string_view text);

// The reader's value rule, exposed so the writer can test its own output:
// the value part of a setting line as the reader gives it.
std::string ini_value_as_read(std::string_view raw);

// The loader's preparation and the reader without the flattened-key recovery:
// drops a leading byte-order mark, runs the lint (its finding is returned),
// protects a backslash that ends a line, then reads.
[[nodiscard]] std::expected<IniDocument, ConfigWarning> parse_ini_text(std::string_view text);

}  // namespace lw::config
