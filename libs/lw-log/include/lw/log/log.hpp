#pragma once
// The only logging API of the project: an event has a level, a target (the
// module path, e.g. "lw_uplink" or "lumenweft_connector::tray"), a fixed
// message and named fields. The active filter is consulted before anything is
// formatted, so events below the level cost a check and the field list.
//
//   lw::log::warn("lw_uplink", "reconnecting", {{"attempt", 3}, {"error", ec.message()}});
//
// Before logging is installed (init_logging) events reach only test capture
// sinks; they are otherwise dropped.
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>

namespace lw::log {

// The program's own log target: its entry, run, shutdown and task
// supervision log under it; its modules log under "lumenweft_connector::<module>".
inline constexpr std::string_view kProgramTarget = "lumenweft_connector";

// Most verbose first.
enum class Level : std::uint8_t { trace, debug, info, warn, error };

// "TRACE", "DEBUG", "INFO", "WARN", "ERROR".
std::string_view level_word(Level level) noexcept;

// A text already in a value's debug form (a quoted text, a bracketed list of
// quoted texts): written as it stands, never quoted again, blanks and all.
// Held as a view, like any text.
struct DebugText {
  std::string_view text;
};

// A field's value. Text is held as a view: it must outlive the call, which a
// temporary std::string passed in the field list does.
class Value {
 public:
  using Storage = std::variant<std::monostate, bool, std::int64_t, std::uint64_t, double, std::string_view, DebugText>;

  Value() = default;  // absent (an empty optional)
  Value(bool v) : v_(v) {}
  Value(double v) : v_(v) {}
  Value(float v) : v_(double(v)) {}
  template <class T>
    requires(std::is_integral_v<T> && !std::is_same_v<T, bool> && std::is_signed_v<T>)
  Value(T v) : v_(std::int64_t(v)) {}
  template <class T>
    requires(std::is_integral_v<T> && !std::is_same_v<T, bool> && std::is_unsigned_v<T>)
  Value(T v) : v_(std::uint64_t(v)) {}
  Value(std::string_view v) : v_(v) {}
  Value(const std::string& v) : v_(std::string_view(v)) {}
  Value(const char* v) : v_(std::string_view(v)) {}
  Value(DebugText v) : v_(v) {}
  template <class T>
  Value(const std::optional<T>& v) {
    if (v) *this = Value(*v);
  }

  bool absent() const noexcept { return std::holds_alternative<std::monostate>(v_); }
  const Storage& storage() const noexcept { return v_; }
  // The value as it appears in a line: text (and debug text) as is, numbers
  // in decimal, booleans as true/false, absent as "none".
  std::string to_string() const;

 private:
  Storage v_;
};

struct Field {
  std::string_view name;
  Value value;
};

using Fields = std::span<const Field>;

// Appends `text` in double quotes with \" \\ \n \r \t \0 escaped and every
// other control character (C0, DEL, C1) as \u{XX} (lw::core::append_debug_quoted):
// how log lines quote a field, and the form of texts in values' debug forms.
void append_quoted(std::string& out, std::string_view text);

// Whether an event of this level and target passes the active filter, or a
// capture sink is installed.
bool enabled(Level level, std::string_view target) noexcept;

// Delivers the event to every writer (and capture sink) unconditionally.
void emit(Level level, std::string_view target, std::string_view message, Fields fields = {});

inline void event(Level level, std::string_view target, std::string_view message,
                  std::initializer_list<Field> fields = {}) {
  if (enabled(level, target)) emit(level, target, message, Fields(fields.begin(), fields.size()));
}
inline void trace(std::string_view target, std::string_view message, std::initializer_list<Field> fields = {}) {
  event(Level::trace, target, message, fields);
}
inline void debug(std::string_view target, std::string_view message, std::initializer_list<Field> fields = {}) {
  event(Level::debug, target, message, fields);
}
inline void info(std::string_view target, std::string_view message, std::initializer_list<Field> fields = {}) {
  event(Level::info, target, message, fields);
}
inline void warn(std::string_view target, std::string_view message, std::initializer_list<Field> fields = {}) {
  event(Level::warn, target, message, fields);
}
inline void error(std::string_view target, std::string_view message, std::initializer_list<Field> fields = {}) {
  event(Level::error, target, message, fields);
}

}  // namespace lw::log
