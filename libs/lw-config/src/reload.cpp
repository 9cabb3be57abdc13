#include "lw/config/reload.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <cstdint>
#include <optional>
#include <utility>

#include "lw/core/channel.hpp"
#include "lw/core/select.hpp"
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
// channel finished, or (with a deadline) the deadline. What is ready before
// the wait goes in that order (a cancellation never loses to the debounce's
// deadline, a change never to it either); select takes nothing it does not
// return, so no report is lost between the calls. `changes` and `time`
// belong to the watcher, which outlives every wait.
boost::asio::awaitable<Wake> next_wake(lw::core::CancelToken token, lw::core::Receiver<Change>& changes,
                                       lw::core::TimeSource& time, std::optional<lw::core::SteadyTime> deadline) {
  if (token.is_cancelled()) co_return Wake::cancelled;
  if (changes.try_recv()) co_return Wake::change;
  if (!deadline) {
    auto wait = lw::core::select<"stop", "change">(lw::core::on_cancelled(token), lw::core::on_recv(changes));
    auto woke = co_await std::move(wait);
    if (woke.is<"stop">()) co_return Wake::cancelled;
    co_return woke.get<"change">() ? Wake::change : Wake::closed;
  }
  auto wait = lw::core::select<"stop", "change", "deadline">(lw::core::on_cancelled(token), lw::core::on_recv(changes),
                                                             lw::core::on_deadline(time, *deadline));
  auto woke = co_await std::move(wait);
  if (woke.is<"stop">()) co_return Wake::cancelled;
  if (woke.is<"change">()) co_return woke.get<"change">() ? Wake::change : Wake::closed;
  co_return Wake::deadline;
}

// What the path held when it was read: enough to tell one version of the
// file (or of whatever stands in its place) from the next.
struct FileMark {
  int error = 0;  // stat's errno; 0 when it succeeded
  dev_t device = 0;
  ino_t inode = 0;
  mode_t mode = 0;
  off_t size = 0;
  std::int64_t modified_s = 0;
  long modified_ns = 0;
  friend bool operator==(const FileMark&, const FileMark&) = default;
};

FileMark mark_of(const std::filesystem::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return FileMark{.error = errno};
  return FileMark{0, st.st_dev, st.st_ino, st.st_mode, st.st_size, st.st_mtim.tv_sec, st.st_mtim.tv_nsec};
}

struct ReloadRead {
  std::expected<ConnectorConfig, ConfigWarning> record;
  FileMark mark;
};

// Applies the record a reload read, or says why it could not: at warn once
// for each version of the file and reason, since a connector that silently
// keeps old settings looks like one that ignores its file; at debug when
// the same unreadable file is read again (any change in its folder, a
// state file's save among them, brings a read).
class ReloadReport {
 public:
  void apply(ReloadRead read, const std::filesystem::path& path, ConfigSender& sender) {
    if (read.record) {
      last_failure_.reset();
      apply_reloaded_config(sender, std::move(*read.record));
      return;
    }
    std::string error = display_config_warning(read.record.error());
    const std::string file = path.string();
    const bool seen = last_failure_ && last_failure_->first == error && last_failure_->second == read.mark;
    const auto level = seen ? lw::log::Level::debug : lw::log::Level::warn;
    lw::log::event(level, kTarget, "config reload skipped (unparseable)", {{"error", error}, {"file", file}});
    last_failure_.emplace(std::move(error), read.mark);
  }

 private:
  std::optional<std::pair<std::string, FileMark>> last_failure_;
};

}  // namespace

bool apply_reloaded_config(ConfigSender& sender, ConnectorConfig record) {
  return sender.send_if_modified([&](ConnectorConfig& current) {
    if (same_settings(current, record)) return false;
    current = std::move(record);
    return true;
  });
}

boost::asio::awaitable<void> run_config_watcher(std::filesystem::path path, ConfigSender sender,
                                                lw::core::CancelToken token, lw::core::TimeSource& time,
                                                lw::core::BlockingPool& blocking) {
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

  ReloadReport report;
  for (;;) {
    if (co_await next_wake(token, changes, time, std::nullopt) != Wake::change) break;
    // Debounce: 500 ms after the last report of a burst.
    auto deadline = time.steady_now() + kReloadDebounce;
    Wake wake;
    while ((wake = co_await next_wake(token, changes, time, deadline)) == Wake::change)
      deadline = time.steady_now() + kReloadDebounce;
    if (wake != Wake::deadline) break;
    // The read waits on the disk: off the runtime's threads. The lambda is
    // named first: GCC 12 destroys a capturing lambda twice when it is a
    // temporary inside a co_await. The mark is taken first: a file replaced
    // during the read is then seen as a new version at the next read.
    auto read = [path] {
      FileMark mark = mark_of(path);
      return ReloadRead{read_config(path), mark};
    };
    auto reading = blocking.run(std::move(read));
    std::expected<ReloadRead, lw::core::TaskFailure> outcome = co_await std::move(reading);
    if (token.is_cancelled()) break;
    if (!outcome) outcome.error().rethrow();
    report.apply(std::move(*outcome), path, sender);
  }
  (*watcher)->stop();
}

lw::core::Task<void> spawn_config_watcher(boost::asio::any_io_executor ex, std::filesystem::path path,
                                          ConfigSender sender, lw::core::CancelToken token,
                                          lw::core::TimeSource& time, lw::core::BlockingPool& blocking) {
  return lw::core::spawn(std::move(ex),
                         run_config_watcher(std::move(path), std::move(sender), std::move(token), time, blocking));
}

}  // namespace lw::config
