#pragma once
// Process-wide state of the logging facility.
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "lw/log/capture.hpp"
#include "lw/log/filter.hpp"
#include "lw/log/log.hpp"

namespace lw::log::detail {

// The installed writers; immutable once installed, each writer serialises its
// own lines. Defined in setup.cpp.
class Installation;
void write_to(Installation& installation, Level level, std::string_view target, std::string_view message,
              Fields fields);

struct Registry {
  std::atomic<int> captures{0};
  std::mutex capture_mutex;
  std::vector<std::vector<Record>*> capture_sinks;

  // The active filter; null while logging is not installed. Filters are never
  // freed once published (see keep_filter), so a reader needs no lock and no
  // reference count: enabled() is one atomic load and a short comparison.
  std::atomic<const LogFilter*> filter{nullptr};

  std::mutex install_mutex;  // guards everything below
  std::shared_ptr<Installation> installation;
  std::uint64_t generation = 0;  // bumped by every install and shutdown
  // Every filter ever published, deduplicated: a process only ever uses a few
  // distinct filters (the level words and the filter variable's value), so
  // keeping them bounds memory while letting readers go lock-free.
  std::vector<std::unique_ptr<const LogFilter>> kept_filters;

  // The kept copy of `filter`. Call with install_mutex held.
  const LogFilter* keep_filter(const LogFilter& f) {
    for (const auto& k : kept_filters)
      if (*k == f) return k.get();
    kept_filters.push_back(std::make_unique<const LogFilter>(f));
    return kept_filters.back().get();
  }

  bool writer_enabled(Level level, std::string_view target) const noexcept {
    const LogFilter* f = filter.load(std::memory_order_acquire);
    return f != nullptr && f->allows(level, target);
  }

  void write(Level level, std::string_view target, std::string_view message, Fields fields) {
    std::shared_ptr<Installation> current;
    {
      std::lock_guard lock(install_mutex);
      current = installation;
    }
    if (current) write_to(*current, level, target, message, fields);
  }
};

Registry& registry();

}  // namespace lw::log::detail
