#include "lw/wire/parse.hpp"

#include <boost/json/basic_parser_impl.hpp>

#include <algorithm>
#include <cassert>
#include <cstddef>
#include <cstring>
#include <iterator>
#include <limits>
#include <string>
#include <utility>
#include <vector>

namespace lw::wire {
namespace {

namespace bj = boost::json;

// Builds the ordered Value from the parser's events. Keys, strings and numbers
// may arrive in parts; parts are gathered until the final event.
//
// The values of the open arrays and objects wait on one stack (their member
// names on a second), and a container is allocated once, at its exact size,
// when it closes: the values move twice (onto the stack, into the container)
// and no container grows by reallocation. Arrays of many small containers
// (objects of a few members) so cost one allocation each, and the stack's
// memory serves every container of the document in turn.
class Builder {
 public:
  static constexpr std::size_t max_object_size = std::numeric_limits<std::size_t>::max();
  static constexpr std::size_t max_array_size = std::numeric_limits<std::size_t>::max();
  static constexpr std::size_t max_key_size = std::numeric_limits<std::size_t>::max();
  static constexpr std::size_t max_string_size = std::numeric_limits<std::size_t>::max();

  Builder(std::size_t max_elements, std::size_t text_size) : elements_left_(max_elements) {
    // A value takes at least two bytes of text but for the last ("0," ...),
    // and no more values are built than the limit allows.
    values_.reserve(std::min({max_elements, text_size / 2 + 1, kReservedValues}));
  }

  bool on_document_begin(bj::error_code&) { return true; }
  bool on_document_end(bj::error_code&) { return true; }

  bool on_array_begin(bj::error_code& ec) {
    if (!count(ec)) return false;
    frames_.push_back(Frame{values_.size(), keys_.size()});
    return true;
  }
  bool on_array_end(std::size_t, bj::error_code&) {
    const std::size_t start = frames_.back().values;
    frames_.pop_back();
    const auto first = values_.begin() + static_cast<std::ptrdiff_t>(start);
    const std::size_t size = values_.size() - start;
    if (size >= start && size * 2 >= values_.capacity()) {
      // An array that fills at least half the stack (a large document's
      // long list) takes the stack's memory rather than a copy of it: the
      // values below it move to a new stack, its own move down by as many
      // places. Each of them was pushed once, so this stays linear.
      std::vector<Value> below;
      below.reserve(2 * start + 16);
      below.insert(below.end(), std::make_move_iterator(values_.begin()), std::make_move_iterator(first));
      values_.erase(values_.begin(), first);
      put(std::exchange(values_, std::move(below)));
      return true;
    }
    Array a(std::make_move_iterator(first), std::make_move_iterator(values_.end()));
    values_.erase(first, values_.end());
    put(std::move(a));
    return true;
  }
  bool on_object_begin(bj::error_code& ec) {
    if (!count(ec)) return false;
    frames_.push_back(Frame{values_.size(), keys_.size()});
    return true;
  }
  bool on_object_end(std::size_t, bj::error_code&) {
    const Frame frame = frames_.back();
    frames_.pop_back();
    Object o;
    o.reserve(values_.size() - frame.values);
    for (std::size_t i = frame.values, k = frame.keys; i < values_.size(); ++i, ++k) {
      o.push_back(Member{std::move(keys_[k]), std::move(values_[i])});
    }
    values_.erase(values_.begin() + static_cast<std::ptrdiff_t>(frame.values), values_.end());
    keys_.erase(keys_.begin() + static_cast<std::ptrdiff_t>(frame.keys), keys_.end());
    put(std::move(o));
    return true;
  }
  bool on_string_part(bj::string_view s, std::size_t, bj::error_code&) {
    text_.append(s.data(), s.size());
    return true;
  }
  bool on_string(bj::string_view s, std::size_t, bj::error_code& ec) {
    if (!count(ec)) return false;
    put(whole(text_, s));
    return true;
  }
  bool on_key_part(bj::string_view s, std::size_t, bj::error_code&) {
    text_.append(s.data(), s.size());
    return true;
  }
  bool on_key(bj::string_view s, std::size_t, bj::error_code&) {
    keys_.push_back(whole(text_, s));
    return true;
  }
  bool on_number_part(bj::string_view s, bj::error_code&) {
    number_.append(s.data(), s.size());
    return true;
  }
  // The kind follows the written form, and a double is rounded correctly
  // (from the text, not the parser's own conversion).
  // An integer token read whole keeps the parser's exact value; the rest are
  // read again from their written form.
  bool on_int64(std::int64_t v, bj::string_view s, bj::error_code& ec) { return integer(v, s, ec); }
  bool on_uint64(std::uint64_t v, bj::string_view s, bj::error_code& ec) { return integer(v, s, ec); }
  bool on_double(double, bj::string_view s, bj::error_code& ec) { return number(s, ec); }
  bool on_bool(bool b, bj::error_code& ec) {
    if (!count(ec)) return false;
    put(b);
    return true;
  }
  bool on_null(bj::error_code& ec) {
    if (!count(ec)) return false;
    put(nullptr);
    return true;
  }
  bool on_comment_part(bj::string_view, bj::error_code&) { return true; }
  bool on_comment(bj::string_view, bj::error_code&) { return true; }

  bool number_out_of_range() const { return number_out_of_range_; }
  bool too_many_elements() const { return too_many_elements_; }
  Value take_root() { return std::move(root_); }

 private:
  // Where an open container's values and member names begin on the stacks.
  struct Frame {
    std::size_t values;
    std::size_t keys;
  };

  // The stack's first reservation, in values: larger documents let it grow.
  static constexpr std::size_t kReservedValues = std::size_t{1} << 12;

  // The whole text of a string or key: the final part `s` after the parts
  // gathered in `parts` (copied once; `parts` is left empty).
  static std::string whole(std::string& parts, bj::string_view s) {
    if (parts.empty()) return std::string(s.data(), s.size());
    parts.append(s.data(), s.size());
    return std::exchange(parts, {});
  }

  // Counts one more value; stops the parser once the limit is passed, before
  // the value takes any memory.
  bool count(bj::error_code& ec) {
    if (elements_left_ == 0) {
      too_many_elements_ = true;
      ec = bj::error::exception;
      return false;
    }
    --elements_left_;
    return true;
  }

  template <class Int>
  bool integer(Int v, bj::string_view s, bj::error_code& ec) {
    if (!number_.empty()) return number(s, ec);
    if (!count(ec)) return false;
    put(Number::from_integer_token(std::string_view(s.data(), s.size()), v));
    return true;
  }

  bool number(bj::string_view s, bj::error_code& ec) {
    if (!count(ec)) return false;
    std::string_view text(s.data(), s.size());
    if (!number_.empty()) {
      number_.append(text);
      text = number_;
    }
    Number n;
    if (!Number::from_lexical(text, n)) {
      // The grammar was checked by the parser, so only a non-finite value
      // (1e400) gets here.
      number_out_of_range_ = true;
      ec = bj::error::exception;
      return false;
    }
    number_.clear();
    put(std::move(n));
    return true;
  }

  // A finished value: onto the stack, or the root when nothing is open.
  template <class T>
  void put(T&& v) {
    if (frames_.empty()) {
      root_ = Value(std::forward<T>(v));
    } else {
      values_.emplace_back(std::forward<T>(v));
    }
  }

  std::vector<Frame> frames_;
  std::vector<Value> values_;
  std::vector<std::string> keys_;
  Value root_;
  std::string text_;
  std::string number_;
  std::size_t elements_left_;
  bool number_out_of_range_ = false;
  bool too_many_elements_ = false;
};

bool is_ws(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Line and column of byte index `i`, counted as bytes consumed on its line
// (so the byte at index i-1 is at column i - line start).
Position position_at(std::string_view t, std::size_t i) {
  i = std::min(i, t.size());
  const std::string_view before = t.substr(0, i);
  const auto newlines = static_cast<std::size_t>(std::count(before.begin(), before.end(), '\n'));
  const std::size_t last_newline = before.rfind('\n');
  const std::size_t line_start = last_newline == std::string_view::npos ? 0 : last_newline + 1;
  const std::size_t line = std::min<std::size_t>(1 + newlines, UINT32_MAX);
  const std::size_t column = std::min<std::size_t>(i - line_start, UINT32_MAX);
  return Position{static_cast<std::uint32_t>(line), static_cast<std::uint32_t>(column)};
}

// The position serde-style readers report for a problem at byte `off`: the
// column of that byte (1-based), or the end of the text when it ended early.
Position position_of_byte(std::string_view t, std::size_t off) {
  return position_at(t, std::min(t.size(), off + 1));
}

ReadError syntax(std::string message, std::string_view t, std::size_t off,
                 ReadErrorKind kind = ReadErrorKind::other) {
  return ReadError{std::move(message), position_of_byte(t, off), kind};
}

// The error for a literal (true, false, null) that starts at `s` but is not
// written out whole.
ReadError bad_literal(std::string_view t, std::size_t s) {
  std::string_view lit = t[s] == 't' ? "true" : t[s] == 'f' ? "false" : "null";
  std::size_t m = 0;
  while (m < lit.size() && s + m < t.size() && t[s + m] == lit[m]) ++m;
  if (s + m >= t.size()) return syntax("EOF while parsing a value", t, t.size());
  return syntax("expected ident", t, s + m);
}

ReadError string_error(std::string_view t, std::size_t start, std::size_t off, bj::error ev) {
  if (off >= t.size()) return syntax("EOF while parsing a string", t, t.size());
  switch (ev) {
    case bj::error::illegal_leading_surrogate:
    case bj::error::illegal_trailing_surrogate:
      return syntax("lone leading surrogate in hex escape", t, off);
    case bj::error::expected_utf16_escape:
      return syntax("unexpected end of hex escape", t, off);
    case bj::error::expected_hex_digit:
      return syntax("invalid escape", t, off);
    default:
      break;
  }
  const auto b = static_cast<unsigned char>(t[off]);
  if (b < 0x20) return syntax("control character (\\u0000-\\u001F) found while parsing a string", t, off);
  // Inside an escape, or right after a leading surrogate that wants its pair?
  std::size_t k = start + 1;
  while (k < off) {
    if (t[k] != '\\') {
      ++k;
      continue;
    }
    const std::size_t len = (k + 1 < t.size() && t[k + 1] == 'u') ? 6 : 2;
    if (off < k + len) return syntax("invalid escape", t, off);
    if (k + len == off && len == 6 && k + 2 < t.size() && (t[k + 2] == 'd' || t[k + 2] == 'D') &&
        k + 3 < t.size() && std::string_view("89abAB").find(t[k + 3]) != std::string_view::npos) {
      return syntax("unexpected end of hex escape", t, off);
    }
    k += len;
  }
  if (b >= 0x80) return syntax("invalid unicode code point", t, off);
  return syntax("invalid escape", t, off);
}

enum class Expect {
  value_top,
  value_after_open,   // after "["
  value_after_comma,  // after "," in an array
  value_after_colon,
  key_after_open,   // after "{"
  key_after_comma,  // after "," in an object
  colon,
  comma_or_end,
  done,
};

// Works out what went wrong at byte `off`, where the parser stopped. The text
// before `off` is a valid prefix, so a light scan recovers the context.
ReadError classify(std::string_view t, std::size_t off, bj::error ev) {
  if (ev == bj::error::too_deep) return syntax("recursion limit exceeded", t, off);
  std::vector<char> stack;
  Expect expect = Expect::value_top;
  auto after_value = [&] { expect = stack.empty() ? Expect::done : Expect::comma_or_end; };
  std::size_t i = 0;
  while (i < off && i < t.size()) {
    const char c = t[i];
    if (is_ws(c)) {
      ++i;
      continue;
    }
    switch (c) {
      case '{':
        stack.push_back('{');
        expect = Expect::key_after_open;
        ++i;
        continue;
      case '[':
        stack.push_back('[');
        expect = Expect::value_after_open;
        ++i;
        continue;
      case '}':
      case ']':
        if (!stack.empty()) stack.pop_back();
        after_value();
        ++i;
        continue;
      case ',':
        expect = (!stack.empty() && stack.back() == '[') ? Expect::value_after_comma
                                                          : Expect::key_after_comma;
        ++i;
        continue;
      case ':':
        expect = Expect::value_after_colon;
        ++i;
        continue;
      case '"': {
        std::size_t j = i + 1;
        while (j < t.size() && t[j] != '"') j += (t[j] == '\\') ? 2 : 1;
        if (off <= j) return string_error(t, i, off, ev);
        const bool was_key = expect == Expect::key_after_open || expect == Expect::key_after_comma;
        i = j + 1;
        if (was_key) {
          expect = Expect::colon;
        } else {
          after_value();
        }
        continue;
      }
      default:
        break;
    }
    if (c == '-' || is_digit(c)) {
      const auto [j, complete] = scan_number_token(t, i);
      // An incomplete number, or a digit right after a complete one ("01").
      if (off < j || (off == j && (!complete || (off < t.size() && is_digit(t[off]))))) {
        return syntax("invalid number", t, off);
      }
      i = j;
      after_value();
      continue;
    }
    if (c == 't' || c == 'f' || c == 'n') {
      std::string_view lit = c == 't' ? "true" : c == 'f' ? "false" : "null";
      if (t.substr(i, lit.size()) != lit) return bad_literal(t, i);
      i += lit.size();
      after_value();
      continue;
    }
    // Not reachable for a prefix the parser accepted; report it plainly.
    return syntax("expected value", t, i);
  }

  const bool eof = off >= t.size();
  const char c = eof ? '\0' : t[off];
  const bool in_array = !stack.empty() && stack.back() == '[';
  switch (expect) {
    case Expect::value_top:
    case Expect::value_after_open:
    case Expect::value_after_comma:
    case Expect::value_after_colon:
      if (eof) {
        return syntax(expect == Expect::value_after_open ? "EOF while parsing a list"
                                                         : "EOF while parsing a value",
                      t, off);
      }
      if (c == ']' && expect == Expect::value_after_comma) return syntax("trailing comma", t, off);
      if (c == 't' || c == 'f' || c == 'n') return bad_literal(t, off);
      if (c == '-' || is_digit(c)) return syntax("invalid number", t, off);
      if (c == '"') return string_error(t, off, off, ev);
      return syntax("expected value", t, off);
    case Expect::key_after_open:
    case Expect::key_after_comma:
      if (eof) {
        return syntax(expect == Expect::key_after_open ? "EOF while parsing an object"
                                                       : "EOF while parsing a value",
                      t, off);
      }
      if (c == '}' && expect == Expect::key_after_comma) return syntax("trailing comma", t, off);
      return syntax("key must be a string", t, off);
    case Expect::colon:
      return syntax(eof ? "EOF while parsing an object" : "expected `:`", t, off);
    case Expect::comma_or_end:
      if (eof) return syntax(in_array ? "EOF while parsing a list" : "EOF while parsing an object", t, off);
      return syntax(in_array ? "expected `,` or `]`" : "expected `,` or `}`", t, off);
    case Expect::done:
      break;
  }
  return syntax("trailing characters", t, off, ReadErrorKind::trailing_characters);
}

// Gives every value the position where it begins. Runs over text the parser
// accepted, in the same order the values were built.
class Locator {
 public:
  explicit Locator(std::string_view t) : t_(t) {}

  void assign(Value& v) {
    skip_ws();
    v.set_position(Position{line_, static_cast<std::uint32_t>(
                                       std::min<std::size_t>(i_ - line_start_ + 1, UINT32_MAX))});
    switch (v.kind()) {
      case Kind::null:
        i_ += 4;
        break;
      case Kind::boolean:
        i_ += v.as_bool() ? 4 : 5;
        break;
      case Kind::number:
        i_ += v.as_number().lexical().size();
        break;
      case Kind::string:
        skip_string();
        break;
      case Kind::array:
        ++i_;  // [
        for (Value& element : v.as_array()) {
          assign(element);
          skip_ws();
          if (i_ < t_.size() && t_[i_] == ',') ++i_;
        }
        skip_ws();
        ++i_;  // ]
        break;
      case Kind::object:
        ++i_;  // {
        for (Member& m : v.as_object()) {
          skip_ws();
          skip_string();
          skip_ws();
          ++i_;  // :
          assign(m.value);
          skip_ws();
          if (i_ < t_.size() && t_[i_] == ',') ++i_;
        }
        skip_ws();
        ++i_;  // }
        break;
    }
  }

 private:
  void skip_ws() {
    while (i_ < t_.size() && is_ws(t_[i_])) {
      if (t_[i_] == '\n') {
        ++line_;
        line_start_ = i_ + 1;
      }
      ++i_;
    }
  }
  // Raw line feeds cannot occur inside a JSON string. The closing quote is
  // found with memchr (long strings are most of a large document's bytes); a
  // quote after an odd run of backslashes is escaped and skipped.
  void skip_string() {
    assert(i_ < t_.size() && t_[i_] == '"');
    ++i_;
    for (;;) {
      const void* quote = std::memchr(t_.data() + i_, '"', t_.size() - i_);
      if (!quote) {
        i_ = t_.size();
        return;
      }
      const std::size_t at = static_cast<std::size_t>(static_cast<const char*>(quote) - t_.data());
      std::size_t run = at;
      while (run > i_ && t_[run - 1] == '\\') --run;
      i_ = at + 1;
      if ((at - run) % 2 == 0) return;
    }
  }

  std::string_view t_;
  std::size_t i_ = 0;
  std::uint32_t line_ = 1;
  std::size_t line_start_ = 0;
};

}  // namespace

bool is_size_limit_error(const ReadError& error) {
  return error.kind == ReadErrorKind::size_limit;
}

NumberToken scan_number_token(std::string_view t, std::size_t from) {
  const std::size_t n = t.size();
  std::size_t j = from;
  auto digits = [&] {
    const std::size_t start = j;
    while (j < n && is_digit(t[j])) ++j;
    return j > start;
  };
  if (j < n && t[j] == '-') ++j;
  if (j < n && t[j] == '0') {
    ++j;
  } else if (!digits()) {
    return {j, false};
  }
  if (j < n && t[j] == '.') {
    ++j;
    if (!digits()) return {j, false};
  }
  if (j < n && (t[j] == 'e' || t[j] == 'E')) {
    ++j;
    if (j < n && (t[j] == '+' || t[j] == '-')) ++j;
    if (!digits()) return {j, false};
  }
  return {j, true};
}

std::optional<ReadError> parse_into(std::string_view text, const ParseLimits& limits, Value& out) {
  // Refused before any of it is read, so an oversized text costs nothing.
  if (text.size() > limits.max_bytes) return syntax(std::string(kDocumentTooLarge), text, limits.max_bytes, ReadErrorKind::size_limit);
  bj::parse_options options;
  options.max_depth = limits.max_depth;
  bj::basic_parser<Builder> parser(options, limits.max_elements, text.size());
  bj::error_code ec;
  const std::size_t consumed = parser.write_some(false, text.data(), text.size(), ec);
  if (ec) {
    if (parser.handler().number_out_of_range()) {
      return ReadError{"number out of range", position_at(text, consumed)};
    }
    if (parser.handler().too_many_elements()) return syntax(std::string(kTooManyElements), text, consumed, ReadErrorKind::size_limit);
    const auto ev = static_cast<bj::error>(ec.value());
    return classify(text, consumed, ec.category() == bj::error_code(bj::error::syntax).category()
                                        ? ev
                                        : bj::error::syntax);
  }
  Value root = parser.handler().take_root();
  if (consumed < text.size()) {
    // Only a number can be followed directly by a digit: "01", "-01".
    if (root.is_number() && is_digit(text[consumed])) return syntax("invalid number", text, consumed);
    return syntax("trailing characters", text, consumed, ReadErrorKind::trailing_characters);
  }
  Locator(text).assign(root);
  out = std::move(root);
  return std::nullopt;
}

}  // namespace lw::wire
