/*
 * Reports entry changes in watched folders through one callback, which runs on a background
 * thread. create() opens an inotify descriptor and an eventfd and then starts the thread; watch()
 * adds folders after that. The thread sleeps in poll(), splits what it reads into single events
 * and looks up each event's folder by its watch descriptor, in a map shared with watch() under a
 * mutex. stop() wakes the thread through the eventfd and joins it.
 */
#include "lw/platform/folder_watcher.hpp"

#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>
#include <thread>
#include <utility>

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>

#include "lw/core/io_thread.hpp"
#include "lw/log/log.hpp"

namespace lw::platform {
namespace {

constexpr std::string_view watcher_log_target = "lw_platform::folder_watcher";

// Entry changes of the folder, and the folder itself going away.
constexpr std::uint32_t watch_mask = IN_CREATE | IN_MOVED_TO | IN_MODIFY | IN_ATTRIB | IN_DELETE | IN_MOVED_FROM |
                                     IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR;

std::error_code watcher_last_error() { return {errno, std::generic_category()}; }

// The first matching test wins. A queue overflow means events were lost, so it becomes the
// unspecific `changed`. A rename inside the folder arrives as two events and gives a `removed` and
// a `created`.
std::optional<FolderEventKind> kind_of(std::uint32_t mask) {
  if (mask & IN_Q_OVERFLOW) return FolderEventKind::changed;
  if (mask & (IN_CREATE | IN_MOVED_TO)) return FolderEventKind::created;
  if (mask & (IN_DELETE | IN_MOVED_FROM | IN_DELETE_SELF | IN_MOVE_SELF)) return FolderEventKind::removed;
  if (mask & (IN_MODIFY | IN_ATTRIB)) return FolderEventKind::modified;
  return std::nullopt;  // IN_IGNORED and the like: bookkeeping, no change
}

}  // namespace

const char* to_string(FolderEventKind kind) noexcept {
  switch (kind) {
    case FolderEventKind::created: return "created";
    case FolderEventKind::modified: return "modified";
    case FolderEventKind::removed: return "removed";
    case FolderEventKind::changed: return "changed";
  }
  return "?";
}

struct FolderWatcher::Impl {
  Callback on_event;
  int inotify_fd = -1;
  int stop_fd = -1;
  std::thread thread;

  std::mutex mutex;  // guards folders
  std::map<int, std::filesystem::path> folders;  // watch descriptor -> folder as given

  // Must run after the thread has ended, since run() uses both descriptors. After a failed
  // create() either may still be -1.
  ~Impl() {
    if (inotify_fd >= 0) ::close(inotify_fd);
    if (stop_fd >= 0) ::close(stop_fd);
  }

  std::filesystem::path folder_of(int wd) {
    std::lock_guard lock(mutex);
    auto it = folders.find(wd);
    return it == folders.end() ? std::filesystem::path() : it->second;
  }

  void forget(int wd) {
    std::lock_guard lock(mutex);
    folders.erase(wd);
  }

  void run() {
    core::name_this_thread("lw-folder-watch");
    // Large enough for many events per read; inotify never splits an event.
    alignas(inotify_event) char buffer[64 * 1024];
    // The stop descriptor is tested first below, so a stop request wins over events still queued,
    // and those are dropped.
    pollfd fds[2] = {{stop_fd, POLLIN, 0}, {inotify_fd, POLLIN, 0}};
    for (;;) {
      const int n = ::poll(fds, 2, -1);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        lw::log::warn(watcher_log_target, "folder watcher stopped", {{"error", watcher_last_error().message()}});
        return;
      }
      if (fds[0].revents != 0) return;
      if (fds[1].revents == 0) continue;
      const ssize_t got = ::read(inotify_fd, buffer, sizeof buffer);
      if (got < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      if (got <= 0) {
        lw::log::warn(watcher_log_target, "folder watcher stopped", {{"error", watcher_last_error().message()}});
        return;
      }
      for (ssize_t at = 0; at < got;) {
        inotify_event header;
        std::memcpy(&header, buffer + at, sizeof header);
        const char* name_bytes = buffer + at + sizeof(inotify_event);
        // header.len includes the NUL padding after the name, so it gives the step to the next
        // event, while strnlen() finds the real name. For "a.txt" with len 16 and a 16-byte
        // header, `at` goes from 0 to 32 and the name has 5 characters.
        at += ssize_t(sizeof(inotify_event) + header.len);
        deliver(header, header.len > 0 ? std::string(name_bytes, ::strnlen(name_bytes, header.len)) : std::string());
      }
    }
  }

  void deliver(const inotify_event& header, std::string name) {
    if (header.mask & IN_IGNORED) {
      forget(header.wd);  // the folder is gone or unwatched; its descriptor may be reused
      return;
    }
    const auto kind = kind_of(header.mask);
    if (!kind) return;
    FolderEvent event{*kind, {}, std::move(name)};
    // An overflow belongs to no single watch, so its folder stays empty. folder_of() has released
    // the lock before on_event runs, so the callback may call watch().
    if (*kind != FolderEventKind::changed) event.folder = folder_of(header.wd);
    on_event(event);
  }
};

std::expected<std::unique_ptr<FolderWatcher>, std::error_code> FolderWatcher::create(Callback on_event) {
  if (!on_event) return std::unexpected(std::make_error_code(std::errc::invalid_argument));
  auto impl = std::make_unique<Impl>();
  impl->on_event = std::move(on_event);
  impl->inotify_fd = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
  if (impl->inotify_fd < 0) return std::unexpected(watcher_last_error());
  impl->stop_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (impl->stop_fd < 0) return std::unexpected(watcher_last_error());
  try {
    impl->thread = std::thread([raw = impl.get()] { raw->run(); });
  } catch (const std::system_error& e) {
    return std::unexpected(e.code());
  }
  return std::unique_ptr<FolderWatcher>(new FolderWatcher(std::move(impl)));
}

FolderWatcher::FolderWatcher(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

FolderWatcher::~FolderWatcher() { stop(); }

std::expected<void, std::error_code> FolderWatcher::watch(const std::filesystem::path& folder) {
  // The descriptor is recorded under the lock before the thread can look it
  // up: events for it wait in the kernel's queue until the thread reads them,
  // and the thread takes the same lock to name their folder.
  std::lock_guard lock(impl_->mutex);
  const int wd = ::inotify_add_watch(impl_->inotify_fd, folder.c_str(), watch_mask);
  if (wd < 0) return std::unexpected(watcher_last_error());
  // Adding a folder that is already watched returns the same descriptor, so the path given last is
  // the one reported.
  impl_->folders[wd] = folder;
  return {};
}

// A second call returns at once, because join() leaves the thread not joinable. Must not be called
// from the callback: the thread would then join itself.
void FolderWatcher::stop() {
  if (!impl_->thread.joinable()) return;
  const std::uint64_t one = 1;
  [[maybe_unused]] const auto written = ::write(impl_->stop_fd, &one, sizeof one);
  impl_->thread.join();
}

}  // namespace lw::platform
