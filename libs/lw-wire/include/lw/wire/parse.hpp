#pragma once
// Strict JSON document reader (RFC 8259) into the ordered Value.
//
// Rules:
//  - one JSON value, surrounded by nothing but space, tab, line feed and
//    carriage return; anything else after it is "trailing characters";
//  - at most 127 arrays and objects open at once, the outer one included; the
//    128th is "recursion limit exceeded";
//  - numbers are classified from their written form (see Number); a number
//    whose value is not finite (1e400) is "number out of range";
//  - strings must be valid UTF-8, escapes are decoded, lone surrogates are
//    refused; no comments, no trailing commas;
//  - every syntax error carries its line and column (1-based line; the column
//    is the byte count on that line up to and including the offending byte, or
//    up to the end of the text when it ended too early: "" gives column 0).
// Syntax error messages: "EOF while parsing a value", "EOF while parsing a
// list", "EOF while parsing an object", "EOF while parsing a string", "expected
// value", "expected ident", "expected `:`", "expected `,` or `]`", "expected
// `,` or `}`", "key must be a string", "trailing comma", "trailing characters",
// "invalid number", "number out of range", "invalid escape", "control
// character (\u0000-\u001F) found while parsing a string", "invalid unicode
// code point", "lone leading surrogate in hex escape", "unexpected end of hex
// escape", "recursion limit exceeded".
//
// Every value of the result carries the position where it began.
// Stateless and thread-safe; runs on the caller's thread.
#include <cstddef>
#include <optional>
#include <string_view>
#include <version>

#include "lw/wire/error.hpp"
#include "lw/wire/value.hpp"

#if defined(__cpp_lib_expected)
#include <expected>
#endif

namespace lw::wire {

inline constexpr std::size_t kMaxDepth = 127;

// Core form, free of std::expected (used by the fuzz build): parses `text`
// into `out`. Returns the error, or nothing on success. `out` is only written
// on success.
[[nodiscard]] std::optional<ReadError> parse_into(std::string_view text, Value& out);

#if defined(__cpp_lib_expected)
// Parses one whole JSON document.
inline std::expected<Value, ReadError> parse(std::string_view text) {
  Value value;
  if (auto error = parse_into(text, value)) return std::unexpected(std::move(*error));
  return value;
}
#endif

}  // namespace lw::wire
