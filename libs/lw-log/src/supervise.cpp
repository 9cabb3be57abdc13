#include "lw/log/supervise.hpp"

#include <expected>
#include <utility>

#include "lw/log/log.hpp"

namespace lw::log {
namespace {

namespace asio = boost::asio;
using lw::core::CancelToken;
using lw::core::JoinError;
using lw::core::Task;

constexpr std::string_view kTarget = kProgramTarget;

asio::awaitable<void> supervise(Task<void> task, CancelToken stop, std::string name, CancelToken root) {
  const std::expected<void, JoinError> ended = co_await task.join();
  const lw::core::TaskEnding ending{name, ended, stop.is_cancelled(), lw::core::Supervision::lifetime};
  log_task_ending(ending);
  if (ending.ends_run()) root.cancel();
}

void log_unjoined_panic(const JoinError& error) noexcept {
  try {
    log::error(kTarget, "a task that nobody joined panicked", {{"error", error.to_string()}});
  } catch (...) {
  }
}

}  // namespace

void log_task_ending(const lw::core::TaskEnding& ending) {
  const std::string& name = ending.name;
  if (ending.result) {
    if (ending.supervision != lw::core::Supervision::lifetime) return;
    if (ending.told_to_stop) {
      debug(kTarget, name + " stopped");
    } else {
      error(kTarget, name + " exited unexpectedly; shutting down for supervisor restart");
    }
    return;
  }
  // A short task aborted by its owner is no failure.
  if (ending.supervision != lw::core::Supervision::lifetime && !ending.panicked()) return;
  const std::string join_error = ending.result.error().to_string();
  if (ending.told_to_stop) {
    error(kTarget, name + " aborted (panic?) while stopping", {{"error", join_error}});
  } else {
    error(kTarget, name + " aborted (panic?); shutting down for supervisor restart", {{"error", join_error}});
  }
}

lw::core::TaskEndingReporter task_ending_logger() { return &log_task_ending; }

void log_unjoined_panics() { lw::core::set_unjoined_panic_reporter(&log_unjoined_panic); }

Task<void> supervise_task(asio::any_io_executor ex, Task<void> task, CancelToken stop, std::string name,
                          CancelToken root) {
  return lw::core::spawn(ex, supervise(std::move(task), std::move(stop), std::move(name), std::move(root)));
}

}  // namespace lw::log
