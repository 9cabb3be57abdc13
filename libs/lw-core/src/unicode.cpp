#include "lw/core/unicode.hpp"

#include <unicode/locid.h>
#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

namespace lw::core {
namespace {

std::string to_utf8(const icu::UnicodeString& s) {
  std::string out;
  s.toUTF8String(out);
  return out;
}

std::string normalize(std::string_view text, bool compose) {
  UErrorCode status = U_ZERO_ERROR;
  const icu::Normalizer2* norm =
      compose ? icu::Normalizer2::getNFCInstance(status) : icu::Normalizer2::getNFDInstance(status);
  if (U_FAILURE(status)) return std::string(text);
  const icu::UnicodeString result = norm->normalize(icu::UnicodeString::fromUTF8(text), status);
  if (U_FAILURE(status)) return std::string(text);
  return to_utf8(result);
}

}  // namespace

std::string trim_white_space(std::string_view text) {
  const icu::UnicodeString s = icu::UnicodeString::fromUTF8(text);
  int32_t begin = 0;
  int32_t end = s.length();
  while (begin < end && u_isUWhiteSpace(s.char32At(begin))) begin = s.moveIndex32(begin, 1);
  while (end > begin) {
    const int32_t prev = s.moveIndex32(end, -1);
    if (!u_isUWhiteSpace(s.char32At(prev))) break;
    end = prev;
  }
  return to_utf8(icu::UnicodeString(s, begin, end - begin));
}

std::string to_lower(std::string_view text) {
  icu::UnicodeString s = icu::UnicodeString::fromUTF8(text);
  s.toLower(icu::Locale::getRoot());
  return to_utf8(s);
}

std::string to_nfc(std::string_view text) { return normalize(text, true); }
std::string to_nfd(std::string_view text) { return normalize(text, false); }

}  // namespace lw::core
