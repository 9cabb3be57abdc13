#include "lw/fpp_adapter/watcher.hpp"

#include <algorithm>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <variant>

#include "lw/core/select.hpp"
#include "lw/core/select_source.hpp"
#include "lw/log/log.hpp"
#include "pool_job.hpp"

namespace lw::fpp_adapter {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kWatcherTarget = "lw_adapter_fpp::watcher";
// Change signals pending at most: one is enough to cause a scan, so more only
// absorb a burst while the task is busy.
constexpr std::size_t kChangeSignalCapacity = 64;

struct ChangeSignal {};

// Folders whose watched folder itself went away, reported by the watcher's
// thread and taken by the task, which then registers them again once they
// are back.
struct RemovedFolders {
  std::mutex mutex;
  std::vector<bool> removed;  // one per media folder
};

// Runs on the file-system watcher's thread: never blocks.
struct ChangeCallback {
  core::Sender<ChangeSignal> signals;
  std::shared_ptr<RemovedFolders> removed;
  std::shared_ptr<const std::vector<fs::path>> folders;

  void operator()(const platform::FolderEvent& event) {
    // `changed` is a lost queue: changes happened but their details are gone.
    if (event.kind == platform::FolderEventKind::removed && event.name.empty() && !event.folder.empty()) {
      std::lock_guard lock(removed->mutex);
      for (std::size_t i = 0; i < folders->size(); ++i) {
        if ((*folders)[i] == event.folder) removed->removed[i] = true;
      }
    }
    signals.try_send(ChangeSignal{});  // full: a scan is due anyway; closed: the task is gone
  }
};

// A deadline that may be absent: then it is never ready and sets no timer.
struct OptionalDeadline {
  using result_type = std::monostate;
  core::TimeSource* time;
  std::optional<core::SteadyTime> when;
  std::optional<result_type> poll(const std::shared_ptr<core::Waiter>&) {
    if (when && time->steady_now() >= *when) return result_type{};
    return std::nullopt;
  }
  std::optional<core::Deadline> deadline() const {
    if (!when) return std::nullopt;
    return core::Deadline{time, *when};
  }
};

struct WatchState {
  std::unique_ptr<platform::FolderWatcher> watcher;
  std::vector<bool> watched;
};

bool any_unwatched(const std::vector<bool>& watched) {
  return std::find(watched.begin(), watched.end(), false) != watched.end();
}

// A folder not watched yet that is a directory now.
bool registrable(const std::vector<fs::path>& folders, const std::vector<bool>& watched) {
  for (std::size_t i = 0; i < folders.size(); ++i) {
    std::error_code ignored;
    if (!watched[i] && fs::is_directory(folders[i], ignored)) return true;
  }
  return false;
}

struct SetupJob {
  std::shared_ptr<const std::vector<fs::path>> folders;
  ChangeCallback callback;
  FolderWatcherFactory make_watcher;

  std::expected<WatchState, std::error_code> operator()() {
    auto watcher = make_watcher(std::move(callback));
    if (!watcher) return std::unexpected(watcher.error());
    WatchState state{std::move(*watcher), std::vector<bool>(folders->size(), false)};
    register_media_watch(*state.watcher, *folders, state.watched);
    return state;
  }
};

struct RegistrationResult {
  WatchState state;
  bool attempted = false;  // some folder was a directory to register
};

struct RegistrationJob {
  std::shared_ptr<const std::vector<fs::path>> folders;
  WatchState state;

  RegistrationResult operator()() {
    if (!registrable(*folders, state.watched)) return RegistrationResult{std::move(state), false};
    register_media_watch(*state.watcher, *folders, state.watched);
    return RegistrationResult{std::move(state), true};
  }
};

struct ScanJob {
  std::shared_ptr<media::MediaIndex> index;
  std::shared_ptr<const std::vector<fs::path>> folders;
  media::ScanOptions options;

  media::ScanOutcome operator()() { return index->scan_media_dirs(*folders, options); }
};

// Runs on a scan's pool thread: waits for room, drops the list when the
// catalogue refresh is gone.
struct IntermediateLists {
  MediaDirEventSender lists;
  void operator()(std::vector<media::MediaFile> files) {
    detail::send_from_blocking_thread(lists, std::move(files));
  }
};

struct ScanVerdict {
  bool go_on;
  std::uint64_t unsettled;
};

class MediaWatcherTask {
 public:
  MediaWatcherTask(std::vector<fs::path> folders, std::shared_ptr<media::MediaIndex> index, MediaDirEventSender lists,
                   core::CancelToken stop, core::BlockingPool* pool, core::TimeSource* time,
                   MediaWatcherSettings settings)
      : folders_(std::make_shared<const std::vector<fs::path>>(std::move(folders))),
        index_(std::move(index)),
        lists_(std::move(lists)),
        stop_(std::move(stop)),
        pool_(pool),
        time_(time),
        settings_(std::move(settings)),
        removed_(std::make_shared<RemovedFolders>()) {
    removed_->removed.assign(folders_->size(), false);
  }

  boost::asio::awaitable<void> run() {
    auto [signal_sender, signal_receiver] = core::Channel<ChangeSignal>::bounded(kChangeSignalCapacity);
    signals_.emplace(std::move(signal_receiver));
    if (stop_.is_cancelled()) co_return;

    // The folders are watched before they are scanned, so that the one scan
    // at start sees every change made before it and the watch every change
    // after: a scan before the watch would need another after it, a second
    // look at every file of a large folder on each start.
    SetupJob setup{folders_, ChangeCallback{std::move(signal_sender), removed_, folders_}, settings_.make_watcher};
    auto setup_run = detail::run_pool_job_until(pool_, std::move(setup), stop_);
    std::optional<detail::JobResult<SetupJob>> ended = co_await std::move(setup_run);
    if (!ended) co_return;  // stopped first
    detail::JobResult<SetupJob>& ran = *ended;
    if (!ran && ran.error().is_cancelled()) co_return;  // the run is ending
    if (!ran || !*ran) {
      if (!ran) {
        log::error(kWatcherTarget, "media watcher setup task failed", {{"error", ran.error().what()}});
      } else {
        const std::string error = ran->error().message();
        log::error(kWatcherTarget, "failed to create media watcher", {{"error", error}});
      }
      // Unwatched, the folders are still catalogued once.
      auto only_scan = scan();
      (void)co_await std::move(only_scan);  // the task ends either way
      co_return;
    }
    state_ = std::move(**ran);

    auto first_scan = scan_and_schedule();
    if (!co_await std::move(first_scan)) co_return;

    for (;;) {
      take_removed_folders();
      std::optional<core::SteadyTime> retry_at;
      if (any_unwatched(state_.watched)) retry_at = time_->steady_now() + settings_.registration_retry;
      auto wait = core::select<"stop", "signal", "rescan", "retry">(core::on_cancelled(stop_), core::on_recv(*signals_),
                                                                   OptionalDeadline{time_, rescan_at_},
                                                                   OptionalDeadline{time_, retry_at});
      auto woke = co_await std::move(wait);
      using Woke = decltype(woke);
      switch (woke.index()) {
        case Woke::index_of<"stop">():
          co_return;
        case Woke::index_of<"signal">(): {
          if (!woke.get<"signal">()) co_return;
          auto quiet_run = quiet_wait();
          if (!co_await std::move(quiet_run)) co_return;
          auto sweep_run = sweep();
          if (!co_await std::move(sweep_run)) co_return;
          break;
        }
        case Woke::index_of<"rescan">(): {
          auto sweep_run = sweep();
          if (!co_await std::move(sweep_run)) co_return;
          break;
        }
        case Woke::index_of<"retry">(): {
          auto registration = register_unwatched();
          const std::optional<bool> attempted = co_await std::move(registration);
          if (!attempted) co_return;
          if (!*attempted) break;
          auto scan_run = scan_and_schedule();
          if (!co_await std::move(scan_run)) co_return;
          break;
        }
      }
    }
  }

 private:
  // True once changes have been quiet for `quiet`; false: the task ends.
  boost::asio::awaitable<bool> quiet_wait() {
    for (;;) {
      auto wait = core::select<"stop", "signal", "quiet">(core::on_cancelled(stop_), core::on_recv(*signals_),
                                                          core::on_sleep(*time_, settings_.quiet));
      auto woke = co_await std::move(wait);
      if (woke.is<"stop">()) co_return false;
      if (woke.is<"quiet">()) co_return true;
      if (!woke.get<"signal">()) co_return false;
    }
  }

  // Registers what can be watched now, then scans. False: the task ends.
  boost::asio::awaitable<bool> sweep() {
    take_removed_folders();
    if (any_unwatched(state_.watched)) {
      auto registration = register_unwatched();
      const std::optional<bool> attempted = co_await std::move(registration);
      if (!attempted) co_return false;
    }
    auto scan_run = scan_and_schedule();
    co_return co_await std::move(scan_run);
  }

  // Whether some unwatched folder was a directory (and registration was
  // tried); none: the task ends.
  boost::asio::awaitable<std::optional<bool>> register_unwatched() {
    RegistrationJob job{folders_, std::move(state_)};
    auto run = detail::run_pool_job_until(pool_, std::move(job), stop_);
    std::optional<detail::JobResult<RegistrationJob>> ended = co_await std::move(run);
    if (!ended) co_return std::nullopt;  // stopped first
    detail::JobResult<RegistrationJob>& done = *ended;
    if (!done && done.error().is_cancelled()) co_return std::nullopt;  // the run is ending
    if (!done) {
      log::error(kWatcherTarget, "media watch registration task failed", {{"error", done.error().what()}});
      co_return std::nullopt;
    }
    state_ = std::move(done->state);
    co_return done->attempted;
  }

  boost::asio::awaitable<bool> scan_and_schedule() {
    auto scan_run = scan();
    const ScanVerdict verdict = co_await std::move(scan_run);
    if (!verdict.go_on) co_return false;
    set_rescan(verdict.unsettled);
    co_return true;
  }

  void set_rescan(std::uint64_t unsettled) {
    rescan_at_.reset();
    if (unsettled > 0) {
      rescan_at_ = time_->steady_now() +
                   std::chrono::duration_cast<core::SteadyClock::duration>(settings_.settle) +
                   settings_.rescan_margin;
    }
  }

  // A folder whose watched folder went away is registered again once it is
  // back: its old watch ended with it.
  void take_removed_folders() {
    std::lock_guard lock(removed_->mutex);
    for (std::size_t i = 0; i < removed_->removed.size(); ++i) {
      if (!removed_->removed[i]) continue;
      removed_->removed[i] = false;
      if (i < state_.watched.size() && state_.watched[i]) {
        state_.watched[i] = false;
        log::debug(kWatcherTarget, "media dir removed; watched again once it is back",
                   {{"dir", (*folders_)[i].string()}});
      }
    }
  }

  boost::asio::awaitable<ScanVerdict> scan() {
    media::ScanOptions options;
    options.cancel = [stop = stop_] { return stop.is_cancelled(); };
    options.on_change = IntermediateLists{lists_};
    options.settle = settings_.settle;
    // The catalogue refresh keeps the last list sent: a rescan that finds
    // the same files sends nothing, and makes no copy of them meanwhile.
    options.omit_unchanged = true;
    options.held = held_;
    ScanJob job{index_, folders_, std::move(options)};
    auto run = pool_->run(std::move(job));
    std::expected<media::ScanOutcome, core::TaskFailure> outcome = co_await std::move(run);
    if (!outcome && outcome.error().is_cancelled()) co_return ScanVerdict{false, 0};  // the run is ending
    if (!outcome) {
      log::error(kWatcherTarget, "media scan task failed", {{"error", outcome.error().what()}});
      // It may have sent intermediate lists: which one is held is unknown.
      held_.reset();
      co_return ScanVerdict{true, 0};
    }
    if (outcome->cancelled) co_return ScanVerdict{false, 0};
    if (!outcome->unchanged) {
      auto send = lists_.send(std::move(outcome->files));
      if (co_await std::move(send) == core::SendResult::closed) co_return ScanVerdict{false, 0};
    } else if (lists_.is_closed()) {
      co_return ScanVerdict{false, 0};  // no one holds the list any more
    }
    held_ = outcome->fingerprint;
    co_return ScanVerdict{true, outcome->unsettled};
  }

  std::shared_ptr<const std::vector<fs::path>> folders_;
  std::shared_ptr<media::MediaIndex> index_;
  MediaDirEventSender lists_;
  core::CancelToken stop_;
  core::BlockingPool* pool_;
  core::TimeSource* time_;
  MediaWatcherSettings settings_;
  std::shared_ptr<RemovedFolders> removed_;
  std::optional<core::Receiver<ChangeSignal>> signals_;
  WatchState state_;
  std::optional<core::SteadyTime> rescan_at_;
  std::optional<std::uint64_t> held_;  // the fingerprint of the last list sent
};

}  // namespace

void register_media_watch(platform::FolderWatcher& watcher, const std::vector<fs::path>& folders,
                          std::vector<bool>& watched) {
  for (std::size_t i = 0; i < folders.size(); ++i) {
    if (watched[i]) continue;
    const fs::path& folder = folders[i];
    const auto added = watcher.watch(folder);
    if (added) {
      watched[i] = true;
      log::debug(kWatcherTarget, "watching media dir", {{"dir", folder.string()}});
      continue;
    }
    const std::string error = added.error().message();
    std::error_code status_error;
    [[maybe_unused]] const fs::file_status status = fs::status(folder, status_error);
    if (status_error) {
      log::debug(kWatcherTarget, "media dir absent; not watched yet", {{"dir", folder.string()}, {"error", error}});
    } else {
      log::warn(kWatcherTarget, "media dir watch failed; will retry, and its files are rescanned on any other change",
                {{"dir", folder.string()}, {"error", error}});
    }
  }
}

boost::asio::awaitable<void> run_media_watcher(std::vector<fs::path> folders, std::shared_ptr<media::MediaIndex> index,
                                               MediaDirEventSender lists, core::CancelToken stop, core::BlockingPool* pool,
                                               core::TimeSource* time, MediaWatcherSettings settings) {
  MediaWatcherTask task(std::move(folders), std::move(index), std::move(lists), std::move(stop), pool, time,
                        std::move(settings));
  auto body = task.run();
  co_await std::move(body);
}

core::Task<void> spawn_media_watcher(boost::asio::any_io_executor ex, std::vector<fs::path> folders,
                                     std::shared_ptr<media::MediaIndex> index, MediaDirEventSender lists,
                                     core::CancelToken stop, core::TimeSource& time, core::BlockingPool& pool,
                                     MediaWatcherSettings settings) {
  return core::spawn(std::move(ex), run_media_watcher(std::move(folders), std::move(index), std::move(lists),
                                                      std::move(stop), &pool, &time, std::move(settings)));
}

}  // namespace lw::fpp_adapter
