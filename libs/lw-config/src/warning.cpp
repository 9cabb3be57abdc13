/*
 * Turns configuration failures into text for people. ConfigErrc values become std::error_code
 * objects of one category, and display_config_warning turns a ConfigWarning into one English
 * message. The two meet in warning::Read, which carries an error code: its message comes from that
 * code's own category, so an operating system error and a ConfigErrc are shown by the same branch.
 */
#include "lw/config/warning.hpp"

#include <string>
#include <type_traits>

#include "lw/config/config.hpp"
#include "lw/core/text.hpp"
#include "text.hpp"

namespace lw::config {
namespace {

std::string line_prefix(std::size_t line) { return "line " + std::to_string(line); }

class ConfigCategory final : public std::error_category {
 public:
  const char* name() const noexcept override { return "lw_config"; }
  std::string message(int code) const override {
    // There is no default label, so a compiler that checks enum switches can point out an
    // enumerator without a text. A number that matches no case falls through to the general text
    // below.
    switch (static_cast<ConfigErrc>(code)) {
      case ConfigErrc::not_utf8:
        return "stream did not contain valid UTF-8";
      case ConfigErrc::changed_during_save:
        return "the file was changed by another program while it was being saved";
      case ConfigErrc::too_long:
        // The limit is spelled out in digits, so a change of kMaxConfigBytes has to be made here
        // too. The tests compare this text word for word.
        return "the file is longer than 1048576 bytes, too long for a configuration";
      case ConfigErrc::folder_locked:
        return "another program is changing the settings file; try again";
    }
    return "unknown configuration error";
  }
};

}  // namespace

const std::error_category& config_error_category() noexcept {
  // Error codes compare their categories by address, so all codes must share this one object. It
  // is built on first use, which also works during static initialisation.
  static const ConfigCategory category;
  return category;
}

std::error_code make_error_code(ConfigErrc code) noexcept { return {static_cast<int>(code), config_error_category()}; }

std::string display_config_warning(const ConfigWarning& w) {
  return std::visit(
      [](const auto& v) -> std::string {
        using T = std::decay_t<decltype(v)>;
        // The branches must be if constexpr: the lambda is compiled once per alternative, and
        // Read, for one, is used through error, not line.
        if constexpr (std::is_same_v<T, warning::Read>) {
          return "failed to read config: " + v.error.message();
        } else if constexpr (std::is_same_v<T, warning::Parse>) {
          return "failed to parse INI: " + v.error;
        } else if constexpr (std::is_same_v<T, warning::BadLine>) {
          return line_prefix(v.line) + " is neither a comment, a section header nor a key";
        } else if constexpr (std::is_same_v<T, warning::DuplicateSection>) {
          return line_prefix(v.line) + ": [" + v.name + "] appears more than once and only the first is read";
        } else if constexpr (std::is_same_v<T, warning::DuplicateKey>) {
          return line_prefix(v.line) + ": `" + v.key + "` appears more than once in " + v.section +
                 " and only the first is read";
        } else if constexpr (std::is_same_v<T, warning::PaddedHeader>) {
          // A name of " v2 " gives "must be written [v2], not [ v2 ]".
          return line_prefix(v.line) + ": section header must be written [" + std::string(detail::trim(v.name)) +
                 "], not [" + v.name + "] \u2014 the padding is part of the name to the Go reader";
        } else if constexpr (std::is_same_v<T, warning::TextAfterHeader>) {
          return line_prefix(v.line) + ": nothing may follow the section header [" + v.name +
                 "] on the same line, not even a comment";
        } else if constexpr (std::is_same_v<T, warning::SectionCase>) {
          return line_prefix(v.line) + ": section header must be written [" + detail::to_lower(v.name) + "], not [" +
                 v.name + "]";
        } else if constexpr (std::is_same_v<T, warning::KeyCase>) {
          return line_prefix(v.line) + ": `" + v.key + "` in " + v.section + " must be written `" +
                 detail::to_lower(v.key) + "` \u2014 the two connectors disagree about key case";
        } else if constexpr (std::is_same_v<T, warning::LineBreakInValue>) {
          return "the value for `" + v.key + "` contains a line break, which this file cannot hold";
        } else if constexpr (std::is_same_v<T, warning::NotASetting>) {
          return "`" + v.key + "` is not a setting and cannot be changed here";
        } else if constexpr (std::is_same_v<T, warning::NotUtf8>) {
          // The key itself may hold the undecodable bytes, so it is made valid before it goes into
          // the message.
          return "the value for `" + core::to_valid_utf8(v.key) + "` is not valid UTF-8, which this file cannot hold";
        } else {
          // A newly added alternative without a branch of its own lands here and stops the build.
          static_assert(std::is_same_v<T, warning::TooLong>);
          return "the file would be " + std::to_string(v.bytes) + " bytes, longer than the " +
                 std::to_string(kMaxConfigBytes) + " bytes a configuration may hold";
        }
      },
      w);
}

}  // namespace lw::config
