#pragma once
// Process-wide state of the logging facility.
#include <atomic>
#include <mutex>
#include <vector>

#include "lw/log/capture.hpp"
#include "lw/log/log.hpp"

namespace lw::log::detail {

struct Registry {
  std::atomic<int> captures{0};
  std::mutex capture_mutex;
  std::vector<std::vector<Record>*> capture_sinks;

  // The installed writers. Until logging is installed nothing passes.
  bool writer_enabled(Level, std::string_view) const noexcept { return false; }
  void write(Level, std::string_view, std::string_view, Fields) {}
};

Registry& registry();

}  // namespace lw::log::detail
