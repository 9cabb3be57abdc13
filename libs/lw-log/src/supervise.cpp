/*
 * Turns task endings and failures reported by the core library into log lines. The two install
 * points hand a function pointer to the core code, which calls back with each ending or unjoined
 * failure, while log_part_failure is called directly with the caller's own target.
 */
#include "lw/log/supervise.hpp"

#include <expected>
#include <utility>

#include "lw/log/log.hpp"

namespace lw::log {
namespace {

using lw::core::TaskFailure;

constexpr std::string_view kTarget = kProgramTarget;

// Building the line can itself throw, for instance when memory runs out. It is swallowed here,
// because an exception leaving a noexcept function would terminate the program.
void log_unjoined_failure(const TaskFailure& error) noexcept {
  try {
    log::error(kTarget, "a task that nobody joined threw", {{"error", error.to_string()}});
  } catch (...) {
  }
}

}  // namespace

void log_task_ending(const lw::core::TaskEnding& ending) {
  const std::string& name = ending.name;
  if (ending.result) {
    // A short task that returned normally is no news; a lifetime task gets a line even then.
    if (ending.supervision != lw::core::Supervision::lifetime) return;
    if (ending.told_to_stop) {
      debug(kTarget, name + " stopped");
    } else {
      error(kTarget, name + " exited unexpectedly; shutting down for supervisor restart");
    }
    return;
  }
  // A short task aborted by its owner is no failure.
  if (ending.supervision != lw::core::Supervision::lifetime && !ending.threw()) return;
  // Reached by lifetime tasks with any failure, and by short ones only when they threw.
  const std::string join_error = ending.result.error().to_string();
  if (ending.told_to_stop) {
    error(kTarget, name + " aborted (panic?) while stopping", {{"error", join_error}});
  } else {
    error(kTarget, name + " aborted (panic?); shutting down for supervisor restart", {{"error", join_error}});
  }
}

void log_part_failure(std::string_view target, std::string_view task, const TaskFailure& failure,
                      std::string_view next) {
  error(target, "task failed", {{"task", std::string(task)}, {"error", failure.to_string()}, {"next", std::string(next)}});
}

lw::core::TaskEndingReporter task_ending_logger() { return &log_task_ending; }

void log_unjoined_failures() { lw::core::set_unjoined_failure_reporter(&log_unjoined_failure); }

}  // namespace lw::log
