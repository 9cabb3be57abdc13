/*
 * Builds the errors that strict readers return: a message, plus the place in the parsed text when
 * one is known. Errors about a found value take that value's own position, while those that have
 * only a name or a word start without one. A caller that knows the place can add it afterwards
 * with located, and text() joins message and position into the final line.
 */
#include "lw/wire/error.hpp"

#include <cstdio>

#include "float_text.hpp"
#include "lw/core/text.hpp"

namespace lw::wire {
namespace {

ReadError at(std::string message, Position p) {
  ReadError e{std::move(message), std::nullopt};
  if (p.known()) e.position = p;
  return e;
}

}  // namespace

std::string ReadError::text() const {
  if (!position) return message;
  return message + " at line " + std::to_string(position->line) + " column " +
         std::to_string(position->column);
}

// Scalars are shown with their content, containers only by kind, so a large array or object cannot
// swell the message. Numbers are printed from the converted value, not from lexical().
std::string describe(const Value& value) {
  std::string out;
  switch (value.kind()) {
    case Kind::null:
      return "null";
    case Kind::boolean:
      return value.as_bool() ? "boolean `true`" : "boolean `false`";
    case Kind::number: {
      const Number& n = value.as_number();
      switch (n.kind()) {
        case NumberKind::u64:
          return "integer `" + std::to_string(n.u64()) + "`";
        case NumberKind::i64:
          return "integer `" + std::to_string(n.i64()) + "`";
        case NumberKind::f64:
          out = "floating point `";
          detail::append_float(out, n.f64(), detail::ExponentSign::negative_only);
          out += '`';
          return out;
      }
      return out;
    }
    case Kind::string:
      out = "string ";
      core::append_debug_quoted(out, value.as_string());
      return out;
    case Kind::array:
      return "sequence";
    case Kind::object:
      return "map";
  }
  return out;
}

ReadError missing_field(std::string_view name) {
  return ReadError{"missing field `" + std::string(name) + "`", std::nullopt};
}

ReadError duplicate_field(std::string_view name) {
  return ReadError{"duplicate field `" + std::string(name) + "`", std::nullopt};
}

ReadError unknown_variant(std::string_view text, std::span<const std::string_view> expected) {
  std::string m = "unknown variant `" + std::string(text) + "`, expected ";
  // The wording depends on the count: one word gives "expected `a`", two give "expected `a` or
  // `b`", three give "expected one of `a`, `b`, `c`". An empty list replaces the whole message,
  // since nothing can follow "expected".
  if (expected.empty()) {
    m = "unknown variant `" + std::string(text) + "`, there are no variants";
  } else if (expected.size() == 1) {
    m += "`" + std::string(expected[0]) + "`";
  } else if (expected.size() == 2) {
    m += "`" + std::string(expected[0]) + "` or `" + std::string(expected[1]) + "`";
  } else {
    m += "one of ";
    for (std::size_t i = 0; i < expected.size(); ++i) {
      if (i != 0) m += ", ";
      m += "`" + std::string(expected[i]) + "`";
    }
  }
  return ReadError{std::move(m), std::nullopt};
}

ReadError invalid_type(const Value& found, std::string_view what) {
  return at("invalid type: " + describe(found) + ", expected " + std::string(what),
            found.position());
}

ReadError invalid_value(const Value& found, std::string_view what) {
  return at("invalid value: " + describe(found) + ", expected " + std::string(what),
            found.position());
}

ReadError invalid_value(std::string_view found, std::string_view what, Position where) {
  return at("invalid value: " + std::string(found) + ", expected " + std::string(what), where);
}

ReadError invalid_length(std::size_t n, std::string_view what, Position where) {
  return at("invalid length " + std::to_string(n) + ", expected " + std::string(what), where);
}

ReadError located(ReadError error, Position where) {
  if (!error.position && where.known()) error.position = where;
  return error;
}

}  // namespace lw::wire
