#pragma once
// Supervision of a long-lived task of a run: a task that ends, panics or is
// cancelled while nobody told it to stop ends the whole run, so that a fresh
// run is started.
//
// supervise_task spawns a supervisor that waits for `task` to end, then reads
// `stop` (the task's own stop token) once, logs one event with target
// "lumenweft_connector" and, when the task was not told to stop, cancels
// `root` (the run's root token, whose cancellation is the run's internal
// shutdown and reaches every child token of the run):
//
//   ended normally, stop cancelled       debug "{name} stopped"
//   ended normally, stop not cancelled   error "{name} exited unexpectedly; shutting down for supervisor restart"
//   panicked/cancelled, stop cancelled   error "{name} aborted (panic?) while stopping"                  {error}
//   panicked/cancelled, not cancelled    error "{name} aborted (panic?); shutting down for supervisor restart" {error}
//
// `error` is the join error's text (lw::core::JoinError::to_string). The
// token is read only after the task ended, so a task that ends because its
// token (or the root) was cancelled counts as told to stop, and one that ends
// before its token is cancelled counts as unexpected. Cancelling an already
// cancelled root changes nothing, so several failing tasks end the run once.
//
// The supervisor runs on its own strand of `ex`. Its handle may be dropped
// (it runs on by itself) or joined by the shutdown. Aborting the supervisor
// logs nothing and leaves `root` alone.
//
// A run's lw::core::TaskScope reports its tasks' endings through
// task_ending_logger(), by the same table: a `lifetime` task is reported
// exactly as above; any other task is reported only when it panicked (the two
// "aborted (panic?)" rows), since it may end by itself and an abort comes
// from its owner.
#include <string>

#include <boost/asio/any_io_executor.hpp>

#include "lw/core/cancel.hpp"
#include "lw/core/task.hpp"
#include "lw/core/task_scope.hpp"

namespace lw::log {

// Logs one ending of a scope's task by the table above.
void log_task_ending(const lw::core::TaskEnding& ending);

// The reporter for a run's scope: log_task_ending.
lw::core::TaskEndingReporter task_ending_logger();

// Installs the lw::core unjoined-panic reporter that logs at error, target
// "lumenweft_connector", "a task that nobody joined panicked" {error}.
void log_unjoined_panics();

lw::core::Task<void> supervise_task(boost::asio::any_io_executor ex, lw::core::Task<void> task,
                                    lw::core::CancelToken stop, std::string name, lw::core::CancelToken root);

}  // namespace lw::log
