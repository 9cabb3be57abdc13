#pragma once
// Watches the entries of folders, non-recursively: a change inside a
// subfolder is not reported, the subfolder's own creation or removal is.
//
// On Linux this is inotify. A rename over an existing file (the usual atomic
// save) is reported as the temporary name's removal and the target name's
// creation; a write in place as a modification.
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <system_error>

namespace lw::platform {

enum class FolderEventKind {
  created,   // a name appeared: a new entry, or one renamed into the folder or over another
  modified,  // an entry's content or metadata changed
  removed,   // a name went: deleted or renamed away; with an empty name, the watched folder itself
  changed,   // something changed but the system lost the details (its queue overflowed)
};

const char* to_string(FolderEventKind kind) noexcept;

struct FolderEvent {
  FolderEventKind kind;
  std::filesystem::path folder;  // the watched folder, as given to watch(); empty for `changed`
  std::string name;              // the entry's name inside it; empty when not known
};

class FolderWatcher {
 public:
  // Runs on the watcher's own thread, one event at a time. It must not block
  // or throw: hand the event off (for example with a channel's try_send) and
  // return.
  using Callback = std::function<void(const FolderEvent&)>;

  // Starts the watcher's thread; no folder is watched yet. An empty callback
  // is refused with invalid_argument.
  [[nodiscard]] static std::expected<std::unique_ptr<FolderWatcher>, std::error_code> create(Callback on_event);

  ~FolderWatcher();  // stop()
  FolderWatcher(const FolderWatcher&) = delete;
  FolderWatcher& operator=(const FolderWatcher&) = delete;

  // Watches the entries of `folder`. When this returns success every later
  // change is reported: nothing between the call and the first event is lost.
  // Fails with no_such_file_or_directory when the folder is missing and
  // not_a_directory when it is no folder. Thread-safe; watching a folder twice
  // is harmless.
  [[nodiscard]] std::expected<void, std::error_code> watch(const std::filesystem::path& folder);

  // Ends the thread. When it returns the callback runs no more and is not
  // running. Idempotent; must not be called from the callback.
  void stop();

 private:
  struct Impl;
  explicit FolderWatcher(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace lw::platform
