#pragma once
// How the endings of a run's tasks are logged. A run's lw::core::TaskScope
// joins each task, reads its stop token once after the end and hands the
// ending to task_ending_logger(), which logs one event with target
// "lumenweft_connector"; the scope then cancels the run's root when the
// ending ends the run (a `lifetime` task that was not told to stop), so that
// a fresh run is started. For a `lifetime` task:
//
//   ended normally, stop cancelled       debug "{name} stopped"
//   ended normally, stop not cancelled   error "{name} exited unexpectedly; shutting down for supervisor restart"
//   panicked/cancelled, stop cancelled   error "{name} aborted (panic?) while stopping"                  {error}
//   panicked/cancelled, not cancelled    error "{name} aborted (panic?); shutting down for supervisor restart" {error}
//
// `error` is the join error's text (lw::core::TaskFailure::to_string). The
// token is read only after the task ended, so a task that ends because its
// token (or the root) was cancelled counts as told to stop, and one that ends
// before its token is cancelled counts as unexpected. Cancelling an already
// cancelled root changes nothing, so several failing tasks end the run once.
//
// Any other task is reported only when it threw (the two "aborted
// (panic?)" rows), since it may end by itself and an abort comes from its
// owner.
#include <string_view>

#include "lw/core/task.hpp"
#include "lw/core/task_scope.hpp"

namespace lw::log {

// Logs one ending of a scope's task by the table above.
void log_task_ending(const lw::core::TaskEnding& ending);

// The reporter for a run's scope: log_task_ending.
lw::core::TaskEndingReporter task_ending_logger();

// A part of a component (a connection's reader or writer, one page
// connection, one run of a request) that ended by an exception while the
// component goes on: one line at error in the component's target, "task
// failed" {task, error, next}, with the part's name, the failure
// (TaskFailure::to_string) and what the component does next ("its
// connection ends"). A part whose failure the component passes on (it ends
// with the exception) is not logged by the component: its owner logs that
// ending once, by the table above.
void log_part_failure(std::string_view target, std::string_view task, const lw::core::TaskFailure& failure,
                      std::string_view next);

// Installs the lw::core unjoined-failure reporter that logs at error, target
// "lumenweft_connector", "a task that nobody joined threw" {error}.
void log_unjoined_failures();

}  // namespace lw::log
