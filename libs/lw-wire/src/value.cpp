/*
 * Implements numbers that carry their written form beside a numeric value, and lookup and
 * comparison of values. Text goes through a grammar check and then to the narrowest fitting kind:
 * u64, i64 for negatives, otherwise f64. The kind says which of the numeric members is valid, so
 * each factory sets both together. Short texts are stored inside the number and longer ones in a
 * heap block.
 */
#include "lw/wire/value.hpp"

#include <charconv>
#include <cmath>
#include <limits>
#include <system_error>
#include <type_traits>

namespace lw::wire {

// What the reader's memory figures rest on (64-bit targets): a number keeps
// its written form within its 32 bytes, and a value is 48.
static_assert(sizeof(void*) != 8 || sizeof(Number) == 32);
static_assert(sizeof(void*) != 8 || sizeof(Value) == 48);
// Containers relocate their values by moving them, never by copying.
static_assert(std::is_nothrow_move_constructible_v<Value> && std::is_nothrow_move_constructible_v<Member>);

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Checks the RFC 8259 number grammar and reports where its parts are.
struct NumberShape {
  bool negative = false;
  // The views point into the text given to shape_of and are valid only as long as it is.
  // "-12.50e+3" gives "12", "50" and "3", with the signs kept in the flags.
  std::string_view int_digits;
  std::string_view frac_digits;
  bool has_frac = false;
  bool has_exp = false;
  bool exp_negative = false;
  std::string_view exp_digits;
};

// Fields of absent parts are not reset, so `s` must be freshly constructed.
bool shape_of(std::string_view t, NumberShape& s) {
  std::size_t i = 0;
  const std::size_t n = t.size();
  if (i < n && t[i] == '-') {
    s.negative = true;
    ++i;
  }
  const std::size_t int_start = i;
  if (i >= n || !is_digit(t[i])) return false;
  // A leading zero ends the integer part. In "01" the scan then stops at the 1, and the final i ==
  // n test refuses the text.
  if (t[i] == '0') {
    ++i;
  } else {
    while (i < n && is_digit(t[i])) ++i;
  }
  s.int_digits = t.substr(int_start, i - int_start);
  if (i < n && t[i] == '.') {
    s.has_frac = true;
    const std::size_t start = ++i;
    while (i < n && is_digit(t[i])) ++i;
    if (i == start) return false;
    s.frac_digits = t.substr(start, i - start);
  }
  if (i < n && (t[i] == 'e' || t[i] == 'E')) {
    s.has_exp = true;
    ++i;
    if (i < n && (t[i] == '+' || t[i] == '-')) {
      s.exp_negative = t[i] == '-';
      ++i;
    }
    const std::size_t start = i;
    while (i < n && is_digit(t[i])) ++i;
    // At least one digit is required, so "1e" and "1e+" fail.
    if (i == start) return false;
    s.exp_digits = t.substr(start, i - start);
  }
  return i == n;
}

// For a value that std::from_chars reports out of range: whether it is too
// large (true) or too small (false). Decided from the decimal exponent of the
// first significant digit.
bool overflows(const NumberShape& s) {
  long long exp = 0;
  for (char c : s.exp_digits) {
    exp = exp * 10 + (c - '0');
    // Stopping here also keeps a very long exponent from overflowing `exp`.
    if (exp > 1'000'000'000) break;  // far beyond any double either way
  }
  if (s.exp_negative) exp = -exp;
  long long lead = 0;
  bool found = false;
  for (std::size_t k = 0; k < s.int_digits.size(); ++k) {
    if (s.int_digits[k] != '0') {
      // The power of ten of the first nonzero digit: 2 for "120", and -3 for "0.005" in the
      // fraction loop below.
      lead = static_cast<long long>(s.int_digits.size() - k - 1);
      found = true;
      break;
    }
  }
  if (!found) {
    for (std::size_t k = 0; k < s.frac_digits.size(); ++k) {
      if (s.frac_digits[k] != '0') {
        lead = -static_cast<long long>(k + 1);
        found = true;
        break;
      }
    }
  }
  // The caller already knows the value is out of range, so the sign of the sum is enough:
  // "0.001e400" gives -3 + 400 and is too large, "1e-400" is too small.
  return found && lead + exp > 0;
}

}  // namespace

Number::Number(const Number& other) : u64_(other.u64_), kind_(other.kind_) { set_lexical(other.lexical()); }

Number& Number::operator=(const Number& other) {
  // The copy is complete before this number changes, so a failed allocation leaves it as it was.
  if (this != &other) *this = Number(other);
  return *this;
}

// `text` must not be a view of this number's own text, because release() runs before the bytes are
// copied.
void Number::set_lexical(std::string_view text) {
  release();
  if (text.size() <= kInline) {
    std::memcpy(text_, text.data(), text.size());
    text_size_ = static_cast<std::uint8_t>(text.size());
    return;
  }
  char* data = new char[text.size()];
  std::memcpy(data, text.data(), text.size());
  const std::size_t size = text.size();
  // The pointer and the size are stored as bytes within text_; memcpy does this without needing
  // alignment. kOnHeap then takes the place of the length to mark this layout.
  std::memcpy(text_ + kHeapData, &data, sizeof data);
  std::memcpy(text_ + kHeapSize, &size, sizeof size);
  text_size_ = kOnHeap;
}

Number Number::from_u64(std::uint64_t value) {
  Number n;
  n.kind_ = NumberKind::u64;
  n.u64_ = value;
  return n;
}

Number Number::from_i64(std::int64_t value) {
  // Non-negative values become u64, so 5 has the same kind from either factory and compares equal.
  if (value >= 0) return from_u64(static_cast<std::uint64_t>(value));
  Number n;
  n.kind_ = NumberKind::i64;
  n.i64_ = value;
  return n;
}

Number Number::from_f64(double value) {
  Number n;
  n.kind_ = NumberKind::f64;
  n.f64_ = value;
  return n;
}

// The caller vouches that `value` is what `text` spells; the two are not compared.
Number Number::from_integer_token(std::string_view text, std::int64_t value) {
  Number n;
  n.set_lexical(text);
  if (value < 0) {
    n.kind_ = NumberKind::i64;
    n.i64_ = value;
  } else if (value == 0 && !text.empty() && text.front() == '-') {
    n.kind_ = NumberKind::f64;  // "-0" is the floating-point minus zero
    n.f64_ = -0.0;
  } else {
    n.kind_ = NumberKind::u64;
    n.u64_ = static_cast<std::uint64_t>(value);
  }
  return n;
}

Number Number::from_integer_token(std::string_view text, std::uint64_t value) {
  Number n;
  n.set_lexical(text);
  n.kind_ = NumberKind::u64;
  n.u64_ = value;
  return n;
}

bool Number::from_lexical(std::string_view text, Number& out) {
  NumberShape shape;
  if (!shape_of(text, shape)) return false;
  // `out` is written only once the number is known to be good.
  const auto accept = [&](NumberKind kind, auto value) {
    out.set_lexical(text);
    out.kind_ = kind;
    if constexpr (std::is_same_v<decltype(value), std::uint64_t>) {
      out.u64_ = value;
    } else if constexpr (std::is_same_v<decltype(value), std::int64_t>) {
      out.i64_ = value;
    } else {
      out.f64_ = value;
    }
    return true;
  };
  const bool integral = !shape.has_frac && !shape.has_exp;
  // "-0" skips the integer kinds, since an integer cannot hold the sign of zero, and is read as a
  // double below.
  if (integral && !(shape.negative && shape.int_digits == "0")) {
    if (!shape.negative) {
      std::uint64_t u = 0;
      auto [p, ec] = std::from_chars(shape.int_digits.data(),
                                     shape.int_digits.data() + shape.int_digits.size(), u);
      // An integer that does not fit falls through to the double conversion:
      // "18446744073709551616" becomes an f64 but keeps its digits as text.
      if (ec == std::errc()) return accept(NumberKind::u64, u);
    } else {
      std::int64_t i = 0;
      auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), i);
      if (ec == std::errc()) return accept(NumberKind::i64, i);
    }
  }
  double d = 0;
  auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), d);
  if (ec == std::errc::result_out_of_range) {
    // Too large is an error, too small is rounded to zero with its sign kept: "1e400" is refused
    // and "-1e-400" becomes -0.0.
    if (overflows(shape)) return false;
    d = shape.negative ? -0.0 : 0.0;
  } else if (ec != std::errc() || p != text.data() + text.size()) {
    return false;
  }
  if (!std::isfinite(d)) return false;
  return accept(NumberKind::f64, d);
}

double Number::f64() const {
  switch (kind_) {
    case NumberKind::u64:
      return static_cast<double>(u64_);
    case NumberKind::i64:
      return static_cast<double>(i64_);
    case NumberKind::f64:
      return f64_;
  }
  return f64_;
}

bool operator==(const Number& a, const Number& b) {
  // Kinds must agree, so 1 and 1.0 differ. The written form is not compared, so 1.0 and 1.00 are
  // equal.
  if (a.kind_ != b.kind_) return false;
  switch (a.kind_) {
    case NumberKind::u64:
      return a.u64_ == b.u64_;
    case NumberKind::i64:
      return a.i64_ == b.i64_;
    case NumberKind::f64:
      // 0.0 == -0.0 holds for doubles, so the sign bits are compared as well to tell them apart.
      return a.f64_ == b.f64_ && std::signbit(a.f64_) == std::signbit(b.f64_);
  }
  return false;
}

// A linear search that returns the first member of that name, or null when there is none or this
// is not an object. The pointer refers into this value and does not outlive it.
const Value* Value::find(std::string_view name) const {
  if (!is_object()) return nullptr;
  for (const Member& m : as_object()) {
    if (m.name == name) return &m.value;
  }
  return nullptr;
}

bool operator==(const Value& a, const Value& b) { return a.data_ == b.data_; }

}  // namespace lw::wire
