// Fuzzes the strict reader: any input either parses or yields a positioned
// error; a parsed value writes out (compact, pretty, sorted) to text that reads
// back to the same value, and every value's recorded position points at the
// first character of that value in the input.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "lw/wire/error.hpp"
#include "lw/wire/parse.hpp"
#include "lw/wire/value.hpp"
#include "lw/wire/write.hpp"

namespace {

using namespace lw::wire;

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

Value reparse(const std::string& text, const char* what) {
  Value again;
  auto error = parse_into(text, again);
  if (error) std::fprintf(stderr, "%s: %s\n%s\n", what, error->text().c_str(), text.c_str());
  check(!error.has_value(), what);
  return again;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  Value value;
  if (auto error = parse_into(text, value)) {
    check(!error->message.empty(), "error has a message");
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
