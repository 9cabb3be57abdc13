// Routing of events to the capture sinks (tests) and, once logging is
// installed, to the process's writers.
#include <algorithm>
#include <atomic>
#include <charconv>
#include <mutex>
#include <vector>

#include "lw/log/capture.hpp"
#include "lw/log/log.hpp"
#include "lw/log/writers.hpp"
#include "registry.hpp"

namespace lw::log {

std::string_view level_word(Level level) noexcept {
  switch (level) {
    case Level::trace: return "TRACE";
    case Level::debug: return "DEBUG";
    case Level::info: return "INFO";
    case Level::warn: return "WARN";
    case Level::error: return "ERROR";
  }
  // Reached only by a value outside the enumerators.
  return "INFO";
}

std::string Value::to_string() const {
  struct Visitor {
    std::string operator()(std::monostate) const { return "none"; }
    std::string operator()(bool b) const { return b ? "true" : "false"; }
    std::string operator()(std::int64_t v) const { return std::to_string(v); }
    std::string operator()(std::uint64_t v) const { return std::to_string(v); }
    std::string operator()(double v) const {
      char buf[64];
      // Without a format argument, to_chars gives the shortest text that reads back as the same
      // double (0.1 gives "0.1"), which fits in this buffer, so `ec` needs no check.
      auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
      return std::string(buf, end);
    }
    std::string operator()(std::string_view v) const { return std::string(v); }
    std::string operator()(DebugText v) const { return std::string(v.text); }
  };
  return std::visit(Visitor{}, v_);
}

namespace detail {

// Never destroyed: threads that are still logging while the process exits
// (detached workers, static destructors) must not find it torn down. The open
// log file needs no closing, since every line is written through at once.
Registry& registry() {
  static Registry& instance = *new Registry;
  return instance;
}

}  // namespace detail

// While a capture is live the answer is true for every level and target, because captures record
// events without filtering; otherwise the installed filter decides. Callers that skip work on
// false therefore still feed the captures.
bool enabled(Level level, std::string_view target) noexcept {
  auto& reg = detail::registry();
  if (reg.captures.load(std::memory_order_relaxed) > 0) return true;
  return reg.writer_enabled(level, target);
}

bool writers_enabled(Level level, std::string_view target) noexcept {
  return detail::registry().writer_enabled(level, target);
}

// Captures are served first and regardless of the filter; the writers then get the event only if
// the filter lets it through. The relaxed count merely spares the lock and the copying when no
// capture exists, as the sink list itself is read under the mutex.
void emit(Level level, std::string_view target, std::string_view message, Fields fields) {
  auto& reg = detail::registry();
  if (reg.captures.load(std::memory_order_relaxed) > 0) {
    Record record{level, std::string(target), std::string(message), {}};
    record.fields.reserve(fields.size());
    // The record owns its strings, since it outlives the views passed to this call. Values are
    // kept as plain text, without the quoting a written line gets.
    for (const Field& f : fields) record.fields.emplace_back(std::string(f.name), f.value.to_string());
    std::lock_guard lock(reg.capture_mutex);
    for (auto* sink : reg.capture_sinks) sink->push_back(record);
  }
  if (reg.writer_enabled(level, target)) reg.write(level, target, message, fields);
}

// ---- capture -------------------------------------------------------------

std::optional<std::string> Record::field(std::string_view name) const {
  // With duplicate names the first field wins.
  for (const auto& [n, v] : fields)
    if (n == name) return v;
  return std::nullopt;
}

struct ScopedCapture::Impl {
  std::vector<Record> records;
};

ScopedCapture::ScopedCapture() : impl_(new Impl) {
  auto& reg = detail::registry();
  std::lock_guard lock(reg.capture_mutex);
  // The registry holds a raw pointer to this vector. It lives in the heap-allocated Impl, so its
  // address stays the same until the destructor removes it.
  reg.capture_sinks.push_back(&impl_->records);
  reg.captures.fetch_add(1);
}

ScopedCapture::~ScopedCapture() {
  auto& reg = detail::registry();
  {
    // The sink is taken off the list under the mutex that emit holds while pushing. The block ends
    // before the delete, and by then no emit can still reach the vector.
    std::lock_guard lock(reg.capture_mutex);
    std::erase(reg.capture_sinks, &impl_->records);
    reg.captures.fetch_sub(1);
  }
  delete impl_;
}

std::vector<Record> ScopedCapture::records() const {
  std::lock_guard lock(detail::registry().capture_mutex);
  // The copy is made before the lock is released, so other threads may go on logging while the
  // caller reads it.
  return impl_->records;
}

std::vector<Record> ScopedCapture::with_message(std::string_view message) const {
  std::vector<Record> out;
  std::lock_guard lock(detail::registry().capture_mutex);
  for (const auto& r : impl_->records)
    if (r.message == message) out.push_back(r);
  return out;
}

void ScopedCapture::clear() {
  std::lock_guard lock(detail::registry().capture_mutex);
  impl_->records.clear();
}

}  // namespace lw::log
