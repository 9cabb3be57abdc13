#pragma once
// Byte-level text helpers shared by the readers of fppd's answers and of the
// box's files (/proc, git refs, FPP's config): ASCII white space only, since
// these formats are ASCII whatever their content.
#include <charconv>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace lw::fpp::detail {

constexpr bool is_ascii_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

constexpr std::string_view trim_ascii_space(std::string_view s) {
  while (!s.empty() && is_ascii_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_ascii_space(s.back())) s.remove_suffix(1);
  return s;
}

constexpr bool all_digits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

// The whole text as one number (from_chars rules: no sign for unsigned, no
// leading "+"); nothing on overflow or any other byte.
template <class T>
std::optional<T> parse_whole(std::string_view s) {
  T out{};
  if (s.empty()) return std::nullopt;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  if (ec != std::errc{} || end != s.data() + s.size()) return std::nullopt;
  return out;
}

// An optional "+", then decimal digits only, within T's range.
template <class T>
std::optional<T> parse_plus_digits(std::string_view s) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (!all_digits(s)) return std::nullopt;
  return parse_whole<T>(s);
}

// An optional "+" or "-", then decimal digits only, within the signed 64-bit
// range (the most negative value included).
inline std::optional<std::int64_t> parse_signed_digits(std::string_view s) {
  const bool negative = !s.empty() && s.front() == '-';
  if (!s.empty() && (s.front() == '+' || s.front() == '-')) s.remove_prefix(1);
  if (!all_digits(s)) return std::nullopt;
  if (!negative) return parse_whole<std::int64_t>(s);
  const std::string with_sign = "-" + std::string(s);
  return parse_whole<std::int64_t>(with_sign);
}

inline std::vector<std::string_view> split_ascii_space(std::string_view text) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && is_ascii_space(text[i])) ++i;
    const std::size_t start = i;
    while (i < text.size() && !is_ascii_space(text[i])) ++i;
    if (i > start) out.push_back(text.substr(start, i - start));
  }
  return out;
}

inline std::vector<std::string_view> lines_of(std::string_view text) {
  std::vector<std::string_view> out;
  while (!text.empty()) {
    const std::size_t nl = text.find('\n');
    out.push_back(text.substr(0, nl));
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
  }
  return out;
}

}  // namespace lw::fpp::detail
