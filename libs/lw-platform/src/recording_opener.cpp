/*
 * Stores each target handed to open instead of launching anything, with one mutex guarding the
 * targets, the display flag and the injected error. While an error is set, open returns it and
 * records nothing, until fail_with receives nullopt.
 */
#include "lw/platform/opener.hpp"

namespace lw::platform {

std::expected<void, std::error_code> RecordingOpener::open(std::string_view target) {
  std::lock_guard lock(mutex_);
  if (error_) return std::unexpected(*error_);
  opened_.emplace_back(target);
  return {};
}

bool RecordingOpener::has_display() const {
  std::lock_guard lock(mutex_);
  return display_;
}

void RecordingOpener::set_display(bool present) {
  std::lock_guard lock(mutex_);
  display_ = present;
}

void RecordingOpener::fail_with(std::optional<std::error_code> error) {
  std::lock_guard lock(mutex_);
  error_ = error;
}

std::vector<std::string> RecordingOpener::opened() const {
  std::lock_guard lock(mutex_);
  return opened_;
}

}  // namespace lw::platform
