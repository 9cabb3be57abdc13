#pragma once
// A test sink: while a ScopedCapture lives, it records every event of every
// level and target (whatever the filter says), structured, in order.
// Thread-safe. Captures may nest; each sees the events of its own lifetime.
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "lw/log/log.hpp"

namespace lw::log {

struct Record {
  Level level;
  std::string target;
  std::string message;
  std::vector<std::pair<std::string, std::string>> fields;  // name, Value::to_string()

  // The field's text, or nullopt when the event has no field of that name.
  std::optional<std::string> field(std::string_view name) const;
};

class ScopedCapture {
 public:
  ScopedCapture();
  ~ScopedCapture();
  ScopedCapture(const ScopedCapture&) = delete;
  ScopedCapture& operator=(const ScopedCapture&) = delete;

  std::vector<Record> records() const;
  // Records with exactly this message (any level and target).
  std::vector<Record> with_message(std::string_view message) const;
  std::size_t count(std::string_view message) const { return with_message(message).size(); }
  void clear();

 private:
  struct Impl;
  Impl* impl_;
};

}  // namespace lw::log
