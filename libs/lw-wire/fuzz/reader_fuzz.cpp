// Fuzzes the strict reader: any input either parses or yields a positioned
// error; a parsed value writes out (compact, pretty, sorted) to text that reads
// back to the same value, and every value's recorded position points at the
// first character of that value in the input.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cmath>
#include <string>
#include <string_view>
#include <vector>

#include "lw/wire/error.hpp"
#include "lw/wire/parse.hpp"
#include "lw/wire/value.hpp"
#include "lw/wire/write.hpp"

namespace {

using namespace lw::wire;

// Roomy enough for the large generated seeds (up to 16 MiB); the element limit
// is met by inputs of many small values, so its error path is fuzzed too.
constexpr ParseLimits kLimits{.max_bytes = 32 << 20, .max_elements = 1 << 20};
// The writer's own output is read back without size limits: pretty output of
// a deep document may be many times larger than its input.
constexpr ParseLimits kUnlimited{.max_bytes = SIZE_MAX, .max_elements = SIZE_MAX};
// Larger inputs (the generated seeds near the caps, and what grows from them)
// are there for the reader: the writer's checks on them would only repeat
// the same work at a cost of seconds per input under the sanitizers.
constexpr std::size_t kWriterChecksUpTo = std::size_t{1} << 20;

void check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "lw_wire_fuzz: broken invariant: %s\n", what);
    std::abort();
  }
}

std::size_t offset_of(const std::vector<std::size_t>& line_starts, Position p) {
  return line_starts[p.line - 1] + p.column - 1;
}

void check_positions(const Value& v, std::string_view text,
                     const std::vector<std::size_t>& line_starts) {
  const Position p = v.position();
  check(p.known() && p.line <= line_starts.size() && p.column >= 1, "position known");
  const std::size_t at = offset_of(line_starts, p);
  check(at < text.size(), "position inside the text");
  const char c = text[at];
  switch (v.kind()) {
    case Kind::null:
      check(text.substr(at, 4) == "null", "null position");
      break;
    case Kind::boolean:
      check(text.substr(at, v.as_bool() ? 4 : 5) == (v.as_bool() ? "true" : "false"), "bool position");
      break;
    case Kind::number:
      check(text.substr(at, v.as_number().lexical().size()) == v.as_number().lexical(),
            "number position");
      break;
    case Kind::string:
      check(c == '"', "string position");
      break;
    case Kind::array:
      check(c == '[', "array position");
      for (const Value& e : v.as_array()) check_positions(e, text, line_starts);
      break;
    case Kind::object:
      check(c == '{', "object position");
      for (const Member& m : v.as_object()) check_positions(m.value, text, line_starts);
      break;
  }
  (void)describe(v);
}

bool known_syntax_message(const std::string& m) {
  static const char* const kMessages[] = {
      "EOF while parsing a value", "EOF while parsing a list", "EOF while parsing an object",
      "EOF while parsing a string", "expected value", "expected ident", "expected `:`",
      "expected `,` or `]`", "expected `,` or `}`", "key must be a string", "trailing comma",
      "trailing characters", "invalid number", "number out of range", "invalid escape",
      "control character (\\u0000-\\u001F) found while parsing a string",
      "invalid unicode code point", "lone leading surrogate in hex escape",
      "unexpected end of hex escape", "recursion limit exceeded", "too many elements"};
  for (const char* k : kMessages) {
    if (m == k) return true;
  }
  return false;
}

// Any bytes written as a JSON string read back as a string, and writing that
// string again gives the same text (invalid UTF-8 was replaced once).
void check_string_writing(std::string_view raw) {
  std::string quoted;
  append_quoted(quoted, raw);
  Value v;
  check(!parse_into(quoted, kLimits, v).has_value() && v.is_string(), "written string reads back");
  std::string again;
  append_quoted(again, v.as_string());
  check(again == quoted, "string writing is stable");
}

// The first eight bytes as a double: its written form reads back to the same
// bits, or is null when not finite.
void check_float_writing(const std::uint8_t* data, std::size_t size) {
  if (size < sizeof(double)) return;
  double d;
  std::memcpy(&d, data, sizeof d);
  const std::string text = format_f64(d);
  Value v;
  check(!parse_into(text, kLimits, v).has_value(), "written float reads back");
  if (!std::isfinite(d)) {
    check(v.is_null(), "non-finite written as null");
    return;
  }
  check(v.is_number() && v.as_number().kind() == NumberKind::f64, "written float is a float");
  const double back = v.as_number().f64();
  check(std::memcmp(&back, &d, sizeof d) == 0, "written float keeps its bits");
}

Value reparse(const std::string& text, const char* what) {
  Value again;
  auto error = parse_into(text, kUnlimited, again);
  if (error) std::fprintf(stderr, "%s: %s\n%s\n", what, error->text().c_str(), text.c_str());
  check(!error.has_value(), what);
  return again;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const bool writer_checks = size <= kWriterChecksUpTo;
  if (writer_checks) {
    check_string_writing(text);
    check_float_writing(data, size);
  }
  Value value;
  if (auto error = parse_into(text, kLimits, value)) {
    if (!known_syntax_message(error->message)) std::fprintf(stderr, "%s\n", error->message.c_str());
    check(known_syntax_message(error->message), "syntax error message is one of the documented");
    check(error->position.has_value() && error->position->line >= 1, "syntax error has a position");
    check(error->position->column <= size, "column within the text");
    (void)error->text();
    return 0;
  }

  std::vector<std::size_t> line_starts{0};
  for (std::size_t i = 0; i < size; ++i) {
    if (text[i] == '\n') line_starts.push_back(i + 1);
  }
  check_positions(value, text, line_starts);

  const std::string compact = to_json(value);
  check(reparse(compact, "compact output reads back") == value, "compact round trip");
  if (!writer_checks) return 0;
  check(reparse(to_json(value, Style::pretty), "pretty output reads back") == value,
        "pretty round trip");
  Writer sorted;
  sorted.value_sorted(value);
  const Value sorted_value = reparse(sorted.text(), "sorted output reads back");
  Writer sorted_again;
  sorted_again.value_sorted(sorted_value);
  check(sorted_again.text() == sorted.text(), "sorted output is stable");
  return 0;
}
