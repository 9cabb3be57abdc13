/*
 * Splits the shortest digits and the exponent out of the std::to_chars text, then lays them out
 * again by hand. The result is appended, so what `out` already holds stays in front of it.
 */
#include "float_text.hpp"

#include <cassert>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <system_error>

namespace lw::wire::detail {

void append_float(std::string& out, double value, ExponentSign sign) {
  assert(std::isfinite(value));
  // The sign bit is tested rather than value < 0, so minus zero keeps its sign and gives "-0.0".
  if (std::signbit(value)) {
    out += '-';
    value = -value;
  }
  if (value == 0) {
    out += "0.0";
    return;
  }
  // Scientific form with no precision gives the shortest digits that read
  // back to the same double: d[.ddd]e(+|-)XX.
  char buf[64];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
  assert(ec == std::errc());
  std::string digits;
  const char* p = buf;
  for (; p != end && *p != 'e'; ++p) {
    if (*p != '.') digits += *p;
  }
  assert(p != end);
  int exponent = 0;
  const char* exp_begin = p + 1;
  if (*exp_begin == '+') ++exp_begin;  // from_chars takes no plus sign
  std::from_chars(exp_begin, static_cast<const char*>(end), exponent);
  const int n = static_cast<int>(digits.size());

  if (exponent >= -5 && exponent <= 15) {
    if (exponent >= 0) {
      const int int_len = exponent + 1;
      // 1500 has digits "15" and exponent 3, so two zeros pad it to four places: "1500.0".
      if (n <= int_len) {
        out.append(digits);
        out.append(static_cast<std::size_t>(int_len - n), '0');
        out += ".0";
      } else {
        out.append(digits, 0, static_cast<std::size_t>(int_len));
        out += '.';
        out.append(digits, static_cast<std::size_t>(int_len));
      }
    } else {
      out += "0.";
      // 1.5e-5 gets four zeros before its digits: "0.000015".
      out.append(static_cast<std::size_t>(-exponent - 1), '0');
      out.append(digits);
    }
    return;
  }
  out += digits[0];
  if (n > 1) {
    out += '.';
    out.append(digits, 1);
  }
  out += 'e';
  if (exponent < 0) {
    out += '-';
  } else if (sign == ExponentSign::always) {
    out += '+';
  }
  // std::to_string drops the zero padding of to_chars: "1e-07" becomes "1e-7".
  out += std::to_string(std::abs(exponent));
}

}  // namespace lw::wire::detail
