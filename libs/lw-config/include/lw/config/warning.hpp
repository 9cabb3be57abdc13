#pragma once
// ConfigWarning: the one error type of the configuration component. Every
// variant has a fixed one-line display text that callers log and the web UI
// shows. No variant carries a value read from the file: a bad line may be the
// one that holds a credential, so only line numbers, section names and keys
// are ever quoted.
#include <cstddef>
#include <cstdint>
#include <string>
#include <system_error>
#include <variant>

namespace lw::config {

namespace warning {

// Any input/output failure: reading, creating the folder, writing, renaming.
// `error` keeps the operating system's code, so that "not found" can be told
// apart (std::errc::no_such_file_or_directory).
struct Read {
  std::error_code error;
};
// The INI reader refused the text; `error` is the reader's own message.
struct Parse {
  std::string error;
};
struct BadLine {
  std::size_t line;
};
struct DuplicateSection {
  std::size_t line;
  std::string name;  // as written between the brackets
};
struct DuplicateKey {
  std::size_t line;
  std::string section;  // "[name]" or "the top-level section"
  std::string key;
};
struct PaddedHeader {
  std::size_t line;
  std::string name;  // as written, blanks included
};
struct TextAfterHeader {
  std::size_t line;
  std::string name;
};
struct SectionCase {
  std::size_t line;
  std::string name;
};
struct KeyCase {
  std::size_t line;
  std::string section;
  std::string key;
};
struct LineBreakInValue {
  std::string key;
};
struct NotASetting {
  std::string key;
};
// A key or value to be saved that is not valid UTF-8: the file must stay
// readable, and the reader refuses a file that is not UTF-8 as a whole.
struct NotUtf8 {
  std::string key;  // as given (may itself be the invalid part)
};
// The text a save would write is longer than the reader takes
// (kMaxConfigBytes): written, it would make every later read, and so every
// later save and the next start, fail.
struct TooLong {
  std::uint64_t bytes = 0;  // the length the saved file would have
};

}  // namespace warning

// The alternatives' order is fixed: their index is the warning's tag.
using ConfigWarning =
    std::variant<warning::Read, warning::Parse, warning::BadLine, warning::DuplicateSection, warning::DuplicateKey,
                 warning::PaddedHeader, warning::TextAfterHeader, warning::SectionCase, warning::KeyCase,
                 warning::LineBreakInValue, warning::NotASetting, warning::NotUtf8, warning::TooLong>;

// The warning's display text, e.g. "line 3: section header must be written
// [v2], not [V2]".
std::string display_config_warning(const ConfigWarning& warning);

// True for the input/output kind (`Read`); every other kind means that the
// text could not be used.
inline bool is_io_failure(const ConfigWarning& warning) noexcept {
  return std::holds_alternative<warning::Read>(warning);
}

// Codes of this component's own I/O failures, reported through `Read`.
enum class ConfigErrc {
  not_utf8 = 1,         // the file's bytes are not valid UTF-8
  changed_during_save,  // another program kept rewriting the file during a save
  too_long,             // longer than kMaxConfigBytes (config.hpp)
  folder_locked,        // another program held the folder's save lock past the save's wait
};
const std::error_category& config_error_category() noexcept;
[[nodiscard]] std::error_code make_error_code(ConfigErrc code) noexcept;

}  // namespace lw::config

template <>
struct std::is_error_code_enum<lw::config::ConfigErrc> : std::true_type {};
