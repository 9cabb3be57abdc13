#pragma once
// Byte-level text helpers: ASCII case and UTF-8 well-formedness. Header-only
// and free of ICU and Asio, so that the wire format (which links neither)
// shares them. Full Unicode case mapping and normalisation are in unicode.hpp.
#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>

namespace lw::core {

// ---- ASCII case: only 'A'..'Z' and 'a'..'z' are folded; every other byte,
// UTF-8 included, compares as itself (protocol words, host names, extensions).

constexpr char ascii_lower(char c) noexcept {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

inline std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = ascii_lower(c);
  return out;
}

constexpr bool ascii_iequals(std::string_view a, std::string_view b) noexcept {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
  return true;
}

// ---- UTF-8

// One step through UTF-8 bytes: the well-formed sequence at the position, or
// the maximal invalid subpart there (the longest prefix of a well-formed
// sequence that cannot be completed, or else one byte). Well-formed excludes
// overlong forms, surrogates and values above U+10FFFF.
struct Utf8Step {
  std::size_t size;         // bytes taken, at least 1
  bool valid;               // a whole well-formed sequence
  char32_t code_point = 0;  // its value when valid
};

// `i` must be below text.size().
constexpr Utf8Step next_utf8(std::string_view text, std::size_t i) noexcept {
  const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
  const unsigned char lead = byte(i);
  if (lead < 0x80) return {1, true, lead};
  // Length of the sequence and the allowed range of its second byte; the
  // narrowed ranges are what exclude the ill-formed values above.
  std::size_t length = 0;
  unsigned char low = 0x80, high = 0xBF;
  char32_t value = 0;
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2, value = lead & 0x1F;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3, value = lead & 0x0F;
    if (lead == 0xE0) low = 0xA0;
    if (lead == 0xED) high = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4, value = lead & 0x07;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;
  } else {
    return {1, false};  // a continuation without a lead, C0, C1 or F5..FF
  }
  std::size_t taken = 1;
  while (taken < length && i + taken < text.size()) {
    const unsigned char b = byte(i + taken);
    const bool fits = taken == 1 ? (b >= low && b <= high) : (b >= 0x80 && b <= 0xBF);
    if (!fits) break;
    value = (value << 6) | (b & 0x3F);
    ++taken;
  }
  if (taken < length) return {taken, false};
  return {length, true, value};
}

constexpr bool is_valid_utf8(std::string_view bytes) noexcept {
  for (std::size_t i = 0; i < bytes.size();) {
    const Utf8Step step = next_utf8(bytes, i);
    if (!step.valid) return false;
    i += step.size;
  }
  return true;
}

// The Unicode White_Space property (a fixed, small set of code points).
constexpr bool is_white_space(char32_t c) noexcept {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

inline constexpr std::string_view kReplacementCharacter = "\xEF\xBF\xBD";  // U+FFFD

// The bytes as UTF-8: each maximal invalid subpart becomes one U+FFFD, the
// substitution the Unicode Standard recommends (and WHATWG's decoder does).
inline std::string to_valid_utf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (std::size_t i = 0; i < bytes.size();) {
    const Utf8Step step = next_utf8(bytes, i);
    if (step.valid) {
      out.append(bytes.substr(i, step.size));
    } else {
      out += kReplacementCharacter;
    }
    i += step.size;
  }
  return out;
}

// Appends `text` in double quotes as log lines and error texts show an
// outside value: \" \\ \n \r \t \0 escaped, every other control character
// (C0, DEL and the two-byte C1 controls U+0080 to U+009F, CSI U+009B among
// them) as \u{XX}, everything else as it is. No terminal escape sequence
// can pass through it, and a field can never break a line.
inline void append_debug_quoted(std::string& out, std::string_view text) {
  constexpr char kHex[] = "0123456789abcdef";
  const auto code = [&](unsigned c) {
    out += "\\u{";
    if (c >= 0x10) out += kHex[c >> 4];
    out += kHex[c & 0xF];
    out += '}';
  };
  out += '"';
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\0': out += "\\0"; break;
      default:
        if (c < 0x20 || c == 0x7F) {
          code(c);
        } else if (c == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
                   static_cast<unsigned char>(text[i + 1]) <= 0x9F) {
          code(static_cast<unsigned char>(text[++i]));
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += '"';
}

// Whether `text` holds a character append_debug_quoted escapes or a blank
// (what makes a log field need quotes).
constexpr bool has_control_or_blank(std::string_view text) noexcept {
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c <= 0x20 || c == 0x7F || c == '"') return true;
    if (c == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
        static_cast<unsigned char>(text[i + 1]) <= 0x9F)
      return true;
  }
  return false;
}

// A wait as log lines show it: "30s", or "1500ms" when not whole seconds
// (below a millisecond is dropped).
inline std::string duration_text(std::chrono::nanoseconds d) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
  return ms % 1000 == 0 ? std::to_string(ms / 1000) + "s" : std::to_string(ms) + "ms";
}

}  // namespace lw::core
