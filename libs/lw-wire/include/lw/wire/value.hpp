#pragma once
// The ordered JSON value that every strict reader of the connector works on.
//
// Unlike Boost.JSON's value, it keeps what the wire rules need:
//  - object members in the order they were written, duplicates included, so a
//    record reader can refuse a known member given twice and ignore an unknown
//    one given twice;
//  - each number's written form, from which its kind is decided (an integer is
//    only an integer when it was written as one);
//  - the line and column where each value began in the parsed text, so that
//    errors found later, while a record is built, can still point at it.
//
// This header (like error.hpp, parse.hpp's core and write.hpp) does not use
// std::expected, so that the fuzz build can compile it with toolchains whose
// standard library lacks it.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace lw::wire {

enum class Kind : std::uint8_t { null, boolean, number, string, array, object };

// Where a value began in the text it was parsed from: 1-based line, 1-based
// column counted in bytes. Line 0 means unknown (a value built in code).
struct Position {
  std::uint32_t line = 0;
  std::uint32_t column = 0;
  bool known() const { return line != 0; }
  friend bool operator==(const Position&, const Position&) = default;
};

// How a JSON number is held. The kind follows the written form only:
//  - u64: digits without fraction or exponent, 0 to 18446744073709551615;
//  - i64: the same with a minus sign, -1 to -9223372036854775808;
//  - f64: everything else: a fraction or an exponent (5.0, 5e0), minus zero,
//    and integers beyond those ranges (2^64 is 1.8446744073709552e19).
enum class NumberKind : std::uint8_t { u64, i64, f64 };

class Number {
 public:
  Number() = default;
  Number(const Number& other);
  Number& operator=(const Number& other);
  // The text moves with the bytes that hold it (in place, or the heap
  // block's address); the source keeps none.
  Number(Number&& other) noexcept : u64_(other.u64_), kind_(other.kind_), text_size_(other.text_size_) {
    std::memcpy(text_, other.text_, kInline);
    other.text_size_ = 0;
  }
  Number& operator=(Number&& other) noexcept {
    if (this != &other) {
      release();
      u64_ = other.u64_;
      kind_ = other.kind_;
      text_size_ = other.text_size_;
      std::memcpy(text_, other.text_, kInline);
      other.text_size_ = 0;
    }
    return *this;
  }
  ~Number() { release(); }

  static Number from_u64(std::uint64_t value);
  // A non-negative value is held as u64, as a parsed one would be.
  static Number from_i64(std::int64_t value);
  // The value must be finite; the writer turns a non-finite one into null,
  // but no parsed number is ever non-finite.
  static Number from_f64(double value);

  // Reads a JSON number token (RFC 8259 grammar, nothing around it) and
  // classifies it by the rules above. The floating-point value is the
  // correctly rounded one; an underflow gives a (signed) zero. Returns false
  // when the text is not a number token or its value is not finite (1e400);
  // `out` is then unchanged.
  static bool from_lexical(std::string_view text, Number& out);
  // The number from_lexical gives for an integer token (digits with an
  // optional minus sign, nothing else) that a reader has already checked
  // and converted: `value` is its value ("-0" is 0; the unsigned form is
  // for tokens without a minus sign). Saves a second reading of the digits.
  static Number from_integer_token(std::string_view text, std::int64_t value);
  static Number from_integer_token(std::string_view text, std::uint64_t value);

  NumberKind kind() const { return kind_; }
  bool is_integer() const { return kind_ != NumberKind::f64; }
  // Valid for kind u64 only.
  std::uint64_t u64() const { return u64_; }
  // Valid for kind i64 only (always negative).
  std::int64_t i64() const { return i64_; }
  // The value as a double, whatever the kind (an integer may round).
  double f64() const;
  // The text the number was written as, or empty for a number built in code.
  std::string_view lexical() const {
    if (text_size_ != kOnHeap) return {text_, text_size_};
    return {heap_data(), heap_size()};
  }

  // Same kind and same value (the written form is not compared; -0.0 and 0.0
  // differ).
  friend bool operator==(const Number& a, const Number& b);

 private:
  // The written form is kept in the number itself up to kInline bytes (every
  // 64-bit integer, and doubles of up to 17 significant digits with a short
  // exponent), on the heap beyond. A document of numbers so costs no
  // allocation per number, and a Value stays 48 bytes.
  static constexpr std::size_t kInline = 22;
  static constexpr std::uint8_t kOnHeap = 0xFF;

  void set_lexical(std::string_view text);
  void release() noexcept {
    if (text_size_ == kOnHeap) delete[] heap_data();
    text_size_ = 0;
  }
  // On the heap, text_ holds the text's address and size at these offsets
  // (8-byte aligned within the number).
  static constexpr std::size_t kHeapData = 6;
  static constexpr std::size_t kHeapSize = 14;
  const char* heap_data() const {
    const char* p = nullptr;
    std::memcpy(&p, text_ + kHeapData, sizeof p);
    return p;
  }
  std::size_t heap_size() const {
    std::size_t n = 0;
    std::memcpy(&n, text_ + kHeapSize, sizeof n);
    return n;
  }

  union {
    std::uint64_t u64_ = 0;
    std::int64_t i64_;
    double f64_;
  };
  NumberKind kind_ = NumberKind::u64;
  std::uint8_t text_size_ = 0;  // bytes of text_ in use, or kOnHeap
  char text_[kInline] = {};
};

class Value;
struct Member;

using Array = std::vector<Value>;
// Members in written order; the same name may occur more than once.
using Object = std::vector<Member>;

class Value {
 public:
  // Constructors are defined below, once Member is complete (some compilers
  // instantiate the variant's members eagerly).
  Value();  // null
  Value(std::nullptr_t);
  explicit Value(bool b);
  Value(const Number& n);
  Value(Number&& n);
  Value(std::string s);
  Value(std::string_view s);
  Value(const char* s);
  Value(Array a);
  Value(Object o);

  Value(const Value&) = default;
  Value(Value&&) = default;
  Value& operator=(const Value&) = default;
  Value& operator=(Value&&) = default;
  // Elements and members go last first: the reverse of the order the reader
  // allocated them. Freed from the first, a large document's blocks merge
  // into one free run that reaches the top of glibc's heap only with the
  // last free, and the whole run goes back to the kernel; freed from the
  // last, they join the heap's top one by one and the heap keeps up to its
  // trim threshold for the next document (measured: a 16 MiB document of
  // small objects read again in a fifth of the time, its pages no longer
  // faulting anew).
  // (Defined below, once Member is complete.)
  ~Value();

  Kind kind() const { return static_cast<Kind>(data_.index()); }
  bool is_null() const { return kind() == Kind::null; }
  bool is_bool() const { return kind() == Kind::boolean; }
  bool is_number() const { return kind() == Kind::number; }
  bool is_string() const { return kind() == Kind::string; }
  bool is_array() const { return kind() == Kind::array; }
  bool is_object() const { return kind() == Kind::object; }

  // Each accessor requires the matching kind (checked by std::get).
  bool as_bool() const { return std::get<bool>(data_); }
  const Number& as_number() const { return std::get<Number>(data_); }
  const std::string& as_string() const { return std::get<std::string>(data_); }
  const Array& as_array() const { return std::get<Array>(data_); }
  Array& as_array() { return std::get<Array>(data_); }
  const Object& as_object() const { return std::get<Object>(data_); }
  Object& as_object() { return std::get<Object>(data_); }

  // The first member with this exact name (byte comparison), or nullptr when
  // there is none or this is not an object.
  const Value* find(std::string_view name) const;

  Position position() const { return position_; }
  void set_position(Position p) { position_ = p; }

  // Structural equality: same kinds, same values, members in the same order.
  // Positions and written number forms are ignored.
  friend bool operator==(const Value& a, const Value& b);

 private:
  // Alternative order matches Kind.
  std::variant<std::monostate, bool, Number, std::string, Array, Object> data_;
  Position position_;
};

struct Member {
  std::string name;
  Value value;
  friend bool operator==(const Member&, const Member&) = default;
};

inline Value::Value() = default;
inline Value::Value(std::nullptr_t) {}
inline Value::Value(bool b) : data_(b) {}
inline Value::Value(const Number& n) : data_(n) {}
inline Value::Value(Number&& n) : data_(std::move(n)) {}
inline Value::Value(std::string s) : data_(std::move(s)) {}
inline Value::Value(std::string_view s) : data_(std::string(s)) {}
inline Value::Value(const char* s) : data_(std::string(s)) {}
inline Value::Value(Array a) : data_(std::move(a)) {}
inline Value::~Value() {
  if (auto* a = std::get_if<Array>(&data_)) {
    while (!a->empty()) a->pop_back();
  } else if (auto* o = std::get_if<Object>(&data_)) {
    while (!o->empty()) o->pop_back();
  }
}
inline Value::Value(Object o) : data_(std::move(o)) {}

// An open map of further members: text keys to any JSON value. std::map over
// std::string orders keys by their bytes, which is the order the writer needs.
using OpenMap = std::map<std::string, Value, std::less<>>;

}  // namespace lw::wire
