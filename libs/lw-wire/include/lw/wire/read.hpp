#pragma once
// The value rules shared by every strict record reader: one function per kind
// of member, each taking a parsed Value and returning the C++ value or the
// read error with its exact text. Errors carry the value's position when it
// came from parsed text (see error.hpp).
//
//  kind            accepts                                   refuses with
//  text            a JSON string (escapes decoded; "" ok)    invalid type, expected "a string"
//  u32 / u64       an integer written without fraction or    negative: invalid value, expected "u32"/"u64";
//                  exponent, 0..4294967295 / 0..2^64-1       above 4294967295: invalid value, expected "u32";
//                                                            5.0, 5e0, -0, 2^64: invalid type (floating point);
//                                                            "1", true, null: invalid type
//  i64             an integer without fraction or exponent,  9223372036854775808..2^64-1: invalid value,
//                  -2^63..2^63-1                             expected "i64"; floats, strings, ...: invalid type
//  f64             any JSON number                           others: invalid type, expected "f64"
//  bool            true, false                               others: invalid type, expected "a boolean"
//  list            a JSON array, each element by its rule    others (null too): invalid type, expected "a sequence"
//  map             a JSON object                             others: invalid type, expected "a map"
//  enumeration     "word" or {"word": null} / {"word": {}}   see read_enum
//
// Optional members (absent or null give none) and the order of the member
// checks are handled by RecordReader (record.hpp).
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "lw/wire/error.hpp"
#include "lw/wire/value.hpp"

namespace lw::wire {

template <class T>
using ReadResult = std::expected<T, ReadError>;

ReadResult<std::string> read_text(const Value& v);
ReadResult<std::uint32_t> read_u32(const Value& v);
ReadResult<std::uint64_t> read_u64(const Value& v);
ReadResult<std::int64_t> read_i64(const Value& v);
ReadResult<double> read_f64(const Value& v);
ReadResult<bool> read_bool(const Value& v);
ReadResult<std::vector<std::string>> read_text_list(const Value& v);

// A JSON array whose elements are read by `element` (any callable
// `(const Value&) -> ReadResult<T>`); the first failing element's error is
// returned.
template <class Reader>
auto read_list(const Value& v, Reader&& element)
    -> ReadResult<std::vector<typename std::invoke_result_t<Reader&, const Value&>::value_type>> {
  using T = typename std::invoke_result_t<Reader&, const Value&>::value_type;
  if (!v.is_array()) return std::unexpected(invalid_type(v, "a sequence"));
  std::vector<T> out;
  out.reserve(v.as_array().size());
  for (const Value& element_value : v.as_array()) {
    auto r = element(element_value);
    if (!r) return std::unexpected(std::move(r.error()));
    out.push_back(std::move(*r));
  }
  return out;
}

// A JSON object read as a map: `entry(name, value)` is called for every member
// in written order and returns ReadResult<void>. A name given twice reaches
// `entry` twice; a map that keeps the later entry simply assigns.
template <class Entry>
ReadResult<void> read_map(const Value& v, Entry&& entry) {
  if (!v.is_object()) return std::unexpected(invalid_type(v, "a map"));
  for (const Member& m : v.as_object()) {
    ReadResult<void> r = entry(std::string_view(m.name), m.value);
    if (!r) return r;
  }
  return {};
}

// Enumerations. The words are the wire texts in declaration order; the value
// with index i is words[i] (every enumeration of the wire numbers its values
// in declaration order from 0).
struct EnumOptions {
  // In the one-key-object form, whether the member's value may be an empty
  // object as well as null. Some members accept null only.
  bool unit_may_be_empty_object = true;
};

// Reads an enumeration given as
//   - a JSON string naming the value, or
//   - an object with exactly one member whose name names the value and whose
//     value is null (or an empty object, see EnumOptions).
// Texts compare exactly, case included. Errors, in this order of checking:
//   - other JSON kinds: invalid type, expected "string or map";
//   - an object with no member or several: invalid value: map, expected "map
//     with a single key";
//   - a word that names no value: unknown variant (or `unknown_index` when
//     given, for enumerations with a catch-all value);
//   - a member value other than the allowed unit: invalid type, expected "unit".
ReadResult<std::size_t> read_enum_index(const Value& v, std::span<const std::string_view> words,
                                        EnumOptions options = {},
                                        std::optional<std::size_t> unknown_index = std::nullopt);

template <class E>
ReadResult<E> read_enum(const Value& v, std::span<const std::string_view> words,
                        EnumOptions options = {}) {
  auto index = read_enum_index(v, words, options);
  if (!index) return std::unexpected(std::move(index.error()));
  return static_cast<E>(*index);
}

// As read_enum, but a word that names no value gives `fallback` instead of an
// error (a string "Unknown" form of the enumeration, for example).
template <class E>
ReadResult<E> read_enum_or(const Value& v, std::span<const std::string_view> words, E fallback,
                           EnumOptions options = {}) {
  auto index = read_enum_index(v, words, options, static_cast<std::size_t>(fallback));
  if (!index) return std::unexpected(std::move(index.error()));
  return static_cast<E>(*index);
}

// A reader object for an enumeration, for RecordReader fields and read_list:
//   r.required("enact", d.enact, enum_reader<EnactMode>(kEnactModeWords));
template <class E>
auto enum_reader(std::span<const std::string_view> words, EnumOptions options = {}) {
  return [words, options](const Value& v) { return read_enum<E>(v, words, options); };
}

// The reader each member type gets by default in RecordReader.
template <class T>
struct DefaultReader;
template <>
struct DefaultReader<std::string> {
  ReadResult<std::string> operator()(const Value& v) const { return read_text(v); }
};
template <>
struct DefaultReader<std::uint32_t> {
  ReadResult<std::uint32_t> operator()(const Value& v) const { return read_u32(v); }
};
template <>
struct DefaultReader<std::uint64_t> {
  ReadResult<std::uint64_t> operator()(const Value& v) const { return read_u64(v); }
};
template <>
struct DefaultReader<std::int64_t> {
  ReadResult<std::int64_t> operator()(const Value& v) const { return read_i64(v); }
};
template <>
struct DefaultReader<double> {
  ReadResult<double> operator()(const Value& v) const { return read_f64(v); }
};
template <>
struct DefaultReader<bool> {
  ReadResult<bool> operator()(const Value& v) const { return read_bool(v); }
};
template <>
struct DefaultReader<std::vector<std::string>> {
  ReadResult<std::vector<std::string>> operator()(const Value& v) const {
    return read_text_list(v);
  }
};
// Any JSON value, kept as it is (for members read leniently later).
template <>
struct DefaultReader<Value> {
  ReadResult<Value> operator()(const Value& v) const { return v; }
};

}  // namespace lw::wire
