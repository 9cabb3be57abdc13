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
  std::expected<void, JoinError> ended = co_await task.join();
  const bool told_to_stop = stop.is_cancelled();
  if (ended) {
    if (told_to_stop) {
      debug(kTarget, name + " stopped");
    } else {
      error(kTarget, name + " exited unexpectedly; shutting down for supervisor restart");
      root.cancel();
    }
    co_return;
  }
  const std::string join_error = ended.error().to_string();
  if (told_to_stop) {
    error(kTarget, name + " aborted (panic?) while stopping", {{"error", join_error}});
  } else {
    error(kTarget, name + " aborted (panic?); shutting down for supervisor restart", {{"error", join_error}});
    root.cancel();
  }
}

}  // namespace

Task<void> supervise_task(asio::any_io_executor ex, Task<void> task, CancelToken stop, std::string name,
                          CancelToken root) {
  return lw::core::spawn(ex, supervise(std::move(task), std::move(stop), std::move(name), std::move(root)));
}

}  // namespace lw::log
