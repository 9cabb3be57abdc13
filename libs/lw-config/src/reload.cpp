#include "lw/config/reload.hpp"

#include <boost/asio/this_coro.hpp>

#include "lw/core/channel.hpp"
#include "lw/core/waiter.hpp"
#include "lw/log/log.hpp"
#include "lw/platform/folder_watcher.hpp"

namespace lw::config {
namespace {

constexpr std::string_view kTarget = "lw_config";
constexpr std::size_t kChangeCapacity = 16;

// A change report carries nothing: it only says "something in the folder
// changed".
struct Change {};

enum class Wake { cancelled, change, closed, deadline };

// Waits for the first of: the token cancelled, a change report, the change
// channel finished, or (with a deadline) the deadline. One waiter is
// registered with every source, so no wake-up is lost between the checks.
// `changes` and `time` belong to the watcher, which outlives every wait.
boost::asio::awaitable<Wake> next_wake(lw::core::CancelToken token, lw::core::Receiver<Change>& changes,
                                       lw::core::TimeSource& time, std::optional<lw::core::SteadyTime> deadline) {
  const boost::asio::any_io_executor ex = co_await boost::asio::this_coro::executor;
  for (;;) {
    auto waiter = lw::core::detail::make_waiter(ex);
    if (token.poll_cancelled(waiter)) co_return Wake::cancelled;
    if (auto item = changes.poll_recv(waiter)) co_return *item ? Wake::change : Wake::closed;
    if (!deadline) {
      co_await lw::core::detail::wait(waiter);
      continue;
    }
    if (time.steady_now() >= *deadline) co_return Wake::deadline;
    if (!co_await lw::core::detail::wait_until(waiter, time, *deadline)) co_return Wake::deadline;
  }
}

void reload(const std::filesystem::path& path, ConfigSender& sender) {
  auto record = read_config(path);
  if (!record) {
    const std::string error = display_config_warning(record.error());
    lw::log::debug(kTarget, "config reload skipped (unparseable)", {{"error", error}});
    return;
  }
  apply_reloaded_config(sender, std::move(*record));
}

}  // namespace

bool apply_reloaded_config(ConfigSender& sender, ConnectorConfig record) {
  return sender.send_if_modified([&](ConnectorConfig& current) {
    if (same_settings(current, record)) return false;
    current = std::move(record);
    return true;
  });
}

boost::asio::awaitable<void> run_config_watcher(std::filesystem::path path, ConfigSender sender,
                                                lw::core::CancelToken token, lw::core::TimeSource& time) {
  auto channel = lw::core::Channel<Change>::bounded(kChangeCapacity);
  lw::core::Receiver<Change>& changes = channel.receiver;

  // The callback runs on the watcher's thread and never waits: a report that
  // finds the channel full is dropped, since those queued already lead to
  // the re-read.
  auto watcher = lw::platform::FolderWatcher::create(
      [tx = std::move(channel.sender)](const lw::platform::FolderEvent&) mutable { (void)tx.try_send(Change{}); });
  if (!watcher) {
    const std::string error = watcher.error().message();
    lw::log::warn(kTarget, "config watcher unavailable; hot-reload disabled", {{"error", error}});
    co_return;
  }

  std::filesystem::path dir = path.parent_path();
  if (dir.empty()) dir = ".";
  if (auto watched = (*watcher)->watch(dir); !watched) {
    const std::string error = watched.error().message();
    const std::string dir_text = dir.string();
    lw::log::warn(kTarget, "config dir watch failed", {{"error", error}, {"dir", dir_text}});
    co_return;
  }

  for (;;) {
    if (co_await next_wake(token, changes, time, std::nullopt) != Wake::change) break;
    // Debounce: 500 ms after the last report of a burst.
    auto deadline = time.steady_now() + kReloadDebounce;
    Wake wake;
    while ((wake = co_await next_wake(token, changes, time, deadline)) == Wake::change)
      deadline = time.steady_now() + kReloadDebounce;
    if (wake != Wake::deadline) break;
    reload(path, sender);
  }
  (*watcher)->stop();
}

lw::core::Task<void> spawn_config_watcher(boost::asio::any_io_executor ex, std::filesystem::path path,
                                          ConfigSender sender, lw::core::CancelToken token,
                                          lw::core::TimeSource& time) {
  return lw::core::spawn(std::move(ex), run_config_watcher(std::move(path), std::move(sender), std::move(token), time));
}

}  // namespace lw::config
