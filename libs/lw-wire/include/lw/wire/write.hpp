#pragma once
// The one JSON writer of the connector: ordered, exact, compact by default.
//
// Rules (no stock serializer produces all of them):
//  - members are written in the order the caller writes them (a record's
//    declared order); optional members without a value are left out
//    (`member` with an empty std::optional writes nothing);
//  - open maps (OpenMap, or objects written with `value_sorted`) come out with
//    their keys in ascending byte order, recursively;
//  - texts: `"` and `\` escaped, control characters U+0000..U+001F as \b \t \n
//    \f \r or \u00XX (lowercase hex); everything else, "/" and non-ASCII
//    included, unchanged. Each maximal invalid UTF-8 subpart is written as one
//    U+FFFD (lw::core::to_valid_utf8), so the output is always valid UTF-8 (and a valid WebSocket text frame);
//  - integers in plain decimal; floats as the shortest digits that read back
//    to the same double, fixed notation for decimal exponents -5..15 (3.0,
//    1000000000000000.0, 0.00001, 0.30000000000000004), exponent notation
//    otherwise with the exponent's sign always written (1e+16, 2.5e-7,
//    1.5e+300); zero 0.0, minus zero -0.0; NaN and infinities as null;
//  - compact: no white space at all. Pretty: two spaces per level, one member
//    or element per line, ": " after keys, "{}" and "[]" for empty
//    containers, no newline after the last bracket.
//
// The writer asserts correct use (keys only directly inside objects, one value
// per key, balanced containers).
#include <concepts>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "lw/wire/value.hpp"

namespace lw::wire {

enum class Style : std::uint8_t { compact, pretty };

// The float layout above; "null" for NaN and the infinities.
std::string format_f64(double value);

// Appends `text` as a JSON string (quotes included) by the rules above.
void append_quoted(std::string& out, std::string_view text);

class Writer {
 public:
  explicit Writer(Style style = Style::compact) : style_(style) {}

  // The text written so far; complete once every container is closed.
  const std::string& text() const { return out_; }
  std::string take() { return std::move(out_); }

  void begin_object();
  void end_object();
  void begin_array();
  void end_array();
  void key(std::string_view name);

  void null();
  void boolean(bool b);
  void u64(std::uint64_t n);
  void i64(std::int64_t n);
  void f64(double d);
  void string(std::string_view s);

  // A generic value with its object members in their stored order.
  void value(const Value& v);
  // A generic value with the members of every object in it sorted by the
  // bytes of their names (stable for repeated names): the form of open maps.
  void value_sorted(const Value& v);
  // The entries of an open map as members of the object being written, in key
  // order, each value written with value_sorted. An empty map adds nothing.
  void further_members(const OpenMap& map);

  // Writes one member: the key, then the value by its C++ type:
  //   text (std::string, std::string_view, const char*) -> string
  //   bool -> true/false; unsigned integers -> u64; signed integers -> i64
  //   float/double -> f64; Value -> value(); std::vector<T> -> array of T
  //   std::optional<T> -> nothing at all when empty, else as T
  // Enumerations and nested records: write them with key() and the calls above.
  template <class T>
  void member(std::string_view name, const T& v) {
    if constexpr (is_optional<T>::value) {
      if (!v.has_value()) return;
      member(name, *v);
    } else {
      key(name);
      write_typed(v);
    }
  }
  // One value (an array element, or after key()) by its C++ type, as member.
  template <class T>
  void value_of(const T& v) {
    write_typed(v);
  }

 private:
  template <class T> struct is_optional : std::false_type {};
  template <class T> struct is_optional<std::optional<T>> : std::true_type {};
  template <class T> struct is_vector : std::false_type {};
  template <class T, class A> struct is_vector<std::vector<T, A>> : std::true_type {};

  template <class T>
  void write_typed(const T& v) {
    if constexpr (std::is_same_v<T, bool>) {
      boolean(v);
    } else if constexpr (std::is_convertible_v<const T&, std::string_view>) {
      string(std::string_view(v));
    } else if constexpr (std::is_integral_v<T> && std::is_unsigned_v<T> &&
                         !std::is_same_v<T, char>) {
      u64(v);
    } else if constexpr (std::is_integral_v<T> && std::is_signed_v<T> &&
                         !std::is_same_v<T, char>) {
      i64(v);
    } else if constexpr (std::is_floating_point_v<T>) {
      f64(static_cast<double>(v));
    } else if constexpr (std::is_same_v<T, Value>) {
      value(v);
    } else if constexpr (is_vector<T>::value) {
      begin_array();
      for (const auto& element : v) write_typed(element);
      end_array();
    } else {
      static_assert(!sizeof(T*), "no JSON form for this type; write it with key() and value calls");
    }
  }

  void before_value();
  void newline_indent();
  void write_value(const Value& v, bool sorted);

  struct Level {
    bool object;
    bool empty = true;
  };
  Style style_;
  std::string out_;
  std::vector<Level> levels_;
  bool after_key_ = false;
};

// The whole value as text.
std::string to_json(const Value& value, Style style = Style::compact);

}  // namespace lw::wire
