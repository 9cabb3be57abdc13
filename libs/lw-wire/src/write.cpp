/*
 * Writes values as JSON text by appending to one string, either compact or indented. A value first
 * passes through before_value, which adds the comma and line break it needs; inside an object, key
 * has already written these and set after_key_, so before_value just clears that flag. levels_
 * holds one entry per open container and supplies both the comma state and the indentation depth.
 * Calls must nest properly, with a key before each member's value, and only asserts check this.
 */
#include "lw/wire/write.hpp"

#include <algorithm>
#include <cassert>
#include <charconv>
#include <cmath>

#include "float_text.hpp"
#include "lw/core/text.hpp"

namespace lw::wire {
std::string format_f64(double value) {
  // JSON has no NaN or infinity, so both become null, as in Writer::f64.
  if (!std::isfinite(value)) return "null";
  std::string out;
  detail::append_float(out, value, detail::ExponentSign::always);
  return out;
}

void append_quoted(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += '"';
  std::size_t i = 0;
  while (i < text.size()) {
    const auto c = static_cast<unsigned char>(text[i]);
    switch (c) {
      case '"':
        out += "\\\"";
        ++i;
        continue;
      case '\\':
        out += "\\\\";
        ++i;
        continue;
      case '\b':
        out += "\\b";
        ++i;
        continue;
      case '\t':
        out += "\\t";
        ++i;
        continue;
      case '\n':
        out += "\\n";
        ++i;
        continue;
      case '\f':
        out += "\\f";
        ++i;
        continue;
      case '\r':
        out += "\\r";
        ++i;
        continue;
      default:
        break;
    }
    if (c < 0x20) {
      out += "\\u00";
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
      ++i;
      continue;
    }
    const core::Utf8Step step = core::next_utf8(text, i);
    if (step.valid) {
      out.append(text.substr(i, step.size));
    } else {
      out += core::kReplacementCharacter;  // one per maximal invalid subpart
    }
    i += step.size;
  }
  out += '"';
}

void Writer::newline_indent() {
  out_ += '\n';
  out_.append(levels_.size() * 2, ' ');
}

void Writer::before_value() {
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (levels_.empty()) {
    // Commas and line breaks belong to containers, so a top-level value gets neither. The assert
    // needs out_ to be empty here.
    assert(out_.empty() && "a document holds one value");
    return;
  }
  Level& level = levels_.back();
  assert(!level.object && "a value inside an object needs its key first");
  if (!level.empty) out_ += ',';
  level.empty = false;
  if (style_ == Style::pretty) newline_indent();
}

void Writer::key(std::string_view name) {
  assert(!levels_.empty() && levels_.back().object && !after_key_);
  Level& level = levels_.back();
  if (!level.empty) out_ += ',';
  level.empty = false;
  if (style_ == Style::pretty) newline_indent();
  append_quoted(out_, name);
  out_ += style_ == Style::pretty ? ": " : ":";
  after_key_ = true;
}

void Writer::begin_object() {
  before_value();
  out_ += '{';
  levels_.push_back(Level{true});
}

void Writer::end_object() {
  assert(!levels_.empty() && levels_.back().object && !after_key_);
  // Read before the pop, while the indent is written after it: the closing brace then lines up
  // with the line that opened the object, and an empty object stays {} in pretty style.
  const bool empty = levels_.back().empty;
  levels_.pop_back();
  if (style_ == Style::pretty && !empty) newline_indent();
  out_ += '}';
}

void Writer::begin_array() {
  before_value();
  out_ += '[';
  levels_.push_back(Level{false});
}

void Writer::end_array() {
  assert(!levels_.empty() && !levels_.back().object);
  const bool empty = levels_.back().empty;
  levels_.pop_back();
  if (style_ == Style::pretty && !empty) newline_indent();
  out_ += ']';
}

void Writer::null() {
  before_value();
  out_ += "null";
}

void Writer::boolean(bool b) {
  before_value();
  out_ += b ? "true" : "false";
}

// Appends by pointer and length: with clang and libstdc++ the iterator-pair
// append copies the whole text written so far, which made writing a long
// array of numbers quadratic.
void Writer::u64(std::uint64_t n) {
  before_value();
  // The longest 64-bit integers take 20 characters (18446744073709551615, or -9223372036854775808
  // with its sign), so to_chars cannot run out of room and ec needs no check.
  char buf[24];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, n);
  out_.append(buf, static_cast<std::size_t>(end - buf));
}

void Writer::i64(std::int64_t n) {
  before_value();
  char buf[24];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, n);
  out_.append(buf, static_cast<std::size_t>(end - buf));
}

void Writer::f64(double d) {
  before_value();
  if (!std::isfinite(d)) {
    out_ += "null";
    return;
  }
  detail::append_float(out_, d, detail::ExponentSign::always);
}

void Writer::string(std::string_view s) {
  before_value();
  append_quoted(out_, s);
}

void Writer::value(const Value& v) { write_value(v, false); }

void Writer::value_sorted(const Value& v) { write_value(v, true); }

// Adds the entries to an object that is already open and writes no braces. Entries keep the map's
// iteration order; sorting applies to the objects inside their values.
void Writer::further_members(const OpenMap& map) {
  for (const auto& [name, v] : map) {
    key(name);
    value_sorted(v);
  }
}

// Recurses once per nesting level and passes sorted down, so objects inside arrays are sorted too.
void Writer::write_value(const Value& v, bool sorted) {
  switch (v.kind()) {
    case Kind::null:
      null();
      return;
    case Kind::boolean:
      boolean(v.as_bool());
      return;
    case Kind::number: {
      const Number& n = v.as_number();
      // Numbers are written from their stored value, not from the text they were parsed from.
      switch (n.kind()) {
        case NumberKind::u64:
          u64(n.u64());
          return;
        case NumberKind::i64:
          i64(n.i64());
          return;
        case NumberKind::f64:
          f64(n.f64());
          return;
      }
      return;
    }
    case Kind::string:
      string(v.as_string());
      return;
    case Kind::array:
      begin_array();
      for (const Value& element : v.as_array()) write_value(element, sorted);
      end_array();
      return;
    case Kind::object: {
      begin_object();
      if (sorted) {
        std::vector<const Member*> members;
        members.reserve(v.as_object().size());
        for (const Member& m : v.as_object()) members.push_back(&m);
        // Sorts pointers, so no member is copied and v keeps its order. Names compare bytewise,
        // and the stable sort keeps repeated names in stored order: b:1, a:2, b:3 is written as
        // a:2, b:1, b:3.
        std::stable_sort(members.begin(), members.end(), [](const Member* a, const Member* b) {
          return std::string_view(a->name) < std::string_view(b->name);
        });
        for (const Member* m : members) {
          key(m->name);
          write_value(m->value, true);
        }
      } else {
        for (const Member& m : v.as_object()) {
          key(m.name);
          write_value(m.value, false);
        }
      }
      end_object();
      return;
    }
  }
}

std::string to_json(const Value& value, Style style) {
  Writer w(style);
  w.value(value);
  return w.take();
}

}  // namespace lw::wire
