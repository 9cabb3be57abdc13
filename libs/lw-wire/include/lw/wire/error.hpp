#pragma once
// Read errors of the strict JSON readers and the builders of their texts.
//
// Every refusal is one ReadError. Its `message` is the bare text, for example
//   missing field `media_id`
//   duplicate field `schema`
//   unknown variant `Recovery`, expected one of `takeover_probe`, `recovery`, ...
//   invalid type: string "1", expected u32
//   invalid value: integer `-1`, expected u64
//   invalid length 2, expected struct SequenceRef with 3 elements
//   trailing characters
// and `position` is where it was found, when known. `text()` joins the two as
//   trailing characters at line 1 column 4
// Syntax errors always carry a position. Errors found while a record is built
// from a parsed value carry the position of the offending value when that value
// came from parsed text; a reader that must not show it (the inbound control
// messages) uses `message` alone.
#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "lw/wire/value.hpp"

namespace lw::wire {

// What a caller may act on without reading the text: the size limits
// (nothing more of the input is looked at) and text after a complete value.
enum class ReadErrorKind { other, size_limit, trailing_characters };

struct ReadError {
  std::string message;
  std::optional<Position> position;
  ReadErrorKind kind = ReadErrorKind::other;

  // `message`, followed by " at line L column C" when the position is known.
  std::string text() const;
  friend bool operator==(const ReadError&, const ReadError&) = default;
};

// The short description of a value met, as error texts show it:
//   null, boolean `true`, integer `5`, integer `-1`, floating point `5.0`,
//   floating point `1e16`, string "a\"b", sequence, map
// Floats use the shortest round-trip digits (exponent without "+"); strings are
// quoted with \" \\ \n \r \t \0 escaped and other control characters as \u{1f}.
std::string describe(const Value& value);

// "missing field `{name}`"
ReadError missing_field(std::string_view name);
// "duplicate field `{name}`"
ReadError duplicate_field(std::string_view name);
// "unknown variant `{text}`, expected `a`" / "... `a` or `b`" /
// "... one of `a`, `b`, `c`" (the allowed words in declaration order).
ReadError unknown_variant(std::string_view text, std::span<const std::string_view> expected);
// "invalid type: {describe(found)}, expected {what}", at found's position.
ReadError invalid_type(const Value& found, std::string_view what);
// "invalid value: {describe(found)}, expected {what}", at found's position.
ReadError invalid_value(const Value& found, std::string_view what);
// "invalid value: {found}, expected {what}" with a description given as text
// (for example "map" for an enumeration object with several members).
ReadError invalid_value(std::string_view found, std::string_view what, Position at);
// "invalid length {n}, expected {what}"
ReadError invalid_length(std::size_t n, std::string_view what, Position at = {});

// Returns the error with `at` as its position when it has none yet and `at`
// is known.
ReadError located(ReadError error, Position at);

}  // namespace lw::wire
