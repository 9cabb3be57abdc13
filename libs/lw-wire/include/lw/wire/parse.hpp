#pragma once
// Strict JSON document reader (RFC 8259) into the ordered Value.
//
// Rules:
//  - one JSON value, surrounded by nothing but space, tab, line feed and
//    carriage return; anything else after it is "trailing characters";
//  - the caller's limits (ParseLimits) hold: a text longer than max_bytes is
//    "document too large" before any of it is read; more than max_elements
//    values is "too many elements"; more than max_depth arrays and objects
//    open at once (127 by default, the outer one included) is "recursion
//    limit exceeded";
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
// escape", "recursion limit exceeded", "document too large", "too many
// elements". A document too large is placed at its first byte beyond
// max_bytes; too many elements at the byte where reading stopped: the first
// byte of the container or literal that passed the limit, the closing quote
// of such a string, the byte after such a number (the end of the text when
// none follows).
//
// Every value of the result carries the position where it began.
// Memory is bounded by the limits: the text itself, plus about 100 bytes per
// element (a value takes 48 bytes with its position and written form, a
// member's name 32 more, and values wait on a stack until their container
// closes, when the container is allocated at its exact size), and at most
// 160 while the largest object closes (its members on the stack and in the
// object at once).
// Time is linear in the text's size, on the error path too.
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

// The messages of the two size limits (the depth limit keeps the syntax
// error's text "recursion limit exceeded").
inline constexpr std::string_view kDocumentTooLarge = "document too large";
inline constexpr std::string_view kTooManyElements = "too many elements";

// What one read may cost. Every caller chooses its own: the largest document
// it can meet, in bytes, and the most values it may hold. Values are counted
// in total over the whole document: every object, array, string, number,
// true, false and null, the outermost one included ("[]" is one, "[1,[2]]"
// four, {"a":1} two; a member's name counts with its value).
struct ParseLimits {
  std::size_t max_bytes;
  std::size_t max_elements;
  std::size_t max_depth = kMaxDepth;  // arrays and objects open at once, the outer one included
};

// Core form, free of std::expected (used by the fuzz build): parses `text`
// into `out` within `limits`. Returns the error, or nothing on success. `out`
// is only written on success.
[[nodiscard]] std::optional<ReadError> parse_into(std::string_view text, const ParseLimits& limits, Value& out);

// Whether `error` is one of the two size limits' errors.
bool is_size_limit_error(const ReadError& error);

// The JSON number token that starts at byte `from` of `text`, by the RFC 8259
// grammar: where it ends, and whether it is complete there ("1." and "-" are
// not; "01" is the complete token "0" followed by a digit).
struct NumberToken {
  std::size_t end = 0;
  bool complete = false;
};
NumberToken scan_number_token(std::string_view text, std::size_t from);

#if defined(__cpp_lib_expected)
// Parses one whole JSON document within `limits`.
inline std::expected<Value, ReadError> parse(std::string_view text, const ParseLimits& limits) {
  Value value;
  if (auto error = parse_into(text, limits, value)) return std::unexpected(std::move(*error));
  return value;
}
#endif

}  // namespace lw::wire
