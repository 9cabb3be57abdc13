/*
 * Converts single parsed values to C++ types, each reader returning either the converted value or
 * an error built from the offending Value. The integer readers choose by the number's stored kind,
 * not by its mathematical value, so 1.0 is refused where 1 is accepted. A wrong kind gives
 * invalid_type, while an integer that does not fit the target gives invalid_value.
 */
#include "lw/wire/read.hpp"

#include <limits>

namespace lw::wire {

ReadResult<std::string> read_text(const Value& v) {
  if (!v.is_string()) return std::unexpected(invalid_type(v, "a string"));
  return v.as_string();
}

ReadResult<std::uint64_t> read_u64(const Value& v) {
  if (!v.is_number()) return std::unexpected(invalid_type(v, "u64"));
  const Number& n = v.as_number();
  switch (n.kind()) {
    case NumberKind::u64:
      return n.u64();
    // Number's factories give this kind to negative integers only, so the type is right and the
    // value is what does not fit.
    case NumberKind::i64:
      return std::unexpected(invalid_value(v, "u64"));
    // Besides fractions and exponents, this kind covers "-0" and integers too large for 64 bits,
    // such as 18446744073709551616.
    case NumberKind::f64:
      break;
  }
  return std::unexpected(invalid_type(v, "u64"));
}

ReadResult<std::uint32_t> read_u32(const Value& v) {
  if (!v.is_number()) return std::unexpected(invalid_type(v, "u32"));
  const Number& n = v.as_number();
  switch (n.kind()) {
    case NumberKind::u64:
      if (n.u64() > std::numeric_limits<std::uint32_t>::max()) {
        return std::unexpected(invalid_value(v, "u32"));
      }
      return static_cast<std::uint32_t>(n.u64());
    case NumberKind::i64:
      return std::unexpected(invalid_value(v, "u32"));
    case NumberKind::f64:
      break;
  }
  return std::unexpected(invalid_type(v, "u32"));
}

ReadResult<std::int64_t> read_i64(const Value& v) {
  if (!v.is_number()) return std::unexpected(invalid_type(v, "i64"));
  const Number& n = v.as_number();
  switch (n.kind()) {
    case NumberKind::u64:
      // The limit is cast to unsigned so that both sides compare as u64; 9223372036854775808 is
      // the first value refused.
      if (n.u64() > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
        return std::unexpected(invalid_value(v, "i64"));
      }
      return static_cast<std::int64_t>(n.u64());
    case NumberKind::i64:
      return n.i64();
    case NumberKind::f64:
      break;
  }
  return std::unexpected(invalid_type(v, "i64"));
}

ReadResult<double> read_f64(const Value& v) {
  if (!v.is_number()) return std::unexpected(invalid_type(v, "f64"));
  // Integer kinds are accepted too and converted, which may round beyond 2^53.
  return v.as_number().f64();
}

ReadResult<bool> read_bool(const Value& v) {
  if (!v.is_bool()) return std::unexpected(invalid_type(v, "a boolean"));
  return v.as_bool();
}

ReadResult<std::vector<std::string>> read_text_list(const Value& v) {
  return read_list(v, read_text);
}

// A word may stand alone, "a", or as the only member name of an object, {"a": null}; both go
// through the same lookup.
ReadResult<std::size_t> read_enum_index(const Value& v, std::span<const std::string_view> words,
                                        EnumOptions options,
                                        std::optional<std::size_t> unknown_index) {
  auto lookup = [&](const std::string& word, Position where) -> ReadResult<std::size_t> {
    for (std::size_t i = 0; i < words.size(); ++i) {
      if (words[i] == word) return i;
    }
    // With a fallback index, a word that matches nothing is a success, in the object form as well.
    if (unknown_index) return *unknown_index;
    return std::unexpected(located(unknown_variant(word, words), where));
  };
  if (v.is_string()) return lookup(v.as_string(), v.position());
  if (!v.is_object()) return std::unexpected(invalid_type(v, "string or map"));
  const Object& members = v.as_object();
  if (members.size() != 1) {
    return std::unexpected(invalid_value("map", "map with a single key", v.position()));
  }
  const Member& only = members.front();
  // The word is checked before its payload, so an unknown word is reported first, at the position
  // of the object.
  auto index = lookup(only.name, v.position());
  if (!index) return index;
  const Value& unit = only.value;
  const bool unit_ok =
      unit.is_null() ||
      (options.unit_may_be_empty_object && unit.is_object() && unit.as_object().empty());
  if (!unit_ok) return std::unexpected(invalid_type(unit, "unit"));
  return index;
}

}  // namespace lw::wire
