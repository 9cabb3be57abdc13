#pragma once
// One running instance per user, and the "open your page" signal that a
// second launch sends to the instance that runs.
//
// On Linux the instance lock is an flock on "<dir>/<name>.lock" and the
// signal is a datagram on the Unix socket "<dir>/<name>.OpenPage.sock", where
// <dir> is the configuration folder. The lock dies with its process, so a
// crashed instance never blocks the next start; the socket file it leaves
// behind is replaced by the next instance that holds the lock.
#include <chrono>
#include <expected>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <system_error>

namespace lw::platform {

inline constexpr std::string_view default_instance_name = "LumenweftConnector";

class InstanceLock {
 public:
  enum class State {
    held,            // this process is the one instance while the object lives
    other_instance,  // another process holds the lock
    failed,          // the lock could not be tried (see error()); callers treat it as no other instance
  };

  // Never blocks. Creates `dir` when it is missing. Two locks taken in one
  // process exclude each other too (each owns its own open file).
  static InstanceLock acquire(const std::filesystem::path& dir,
                              std::string_view name = default_instance_name);

  InstanceLock(InstanceLock&& other) noexcept;
  InstanceLock& operator=(InstanceLock&& other) noexcept;
  InstanceLock(const InstanceLock&) = delete;
  InstanceLock& operator=(const InstanceLock&) = delete;
  ~InstanceLock();  // releases the lock when held

  State state() const noexcept { return state_; }
  [[nodiscard]] std::error_code error() const noexcept { return error_; }
  const std::filesystem::path& path() const noexcept { return path_; }

 private:
  InstanceLock(State state, std::error_code error, std::filesystem::path path, int fd) noexcept
      : state_(state), error_(error), path_(std::move(path)), fd_(fd) {}

  State state_;
  std::error_code error_;
  std::filesystem::path path_;
  int fd_;
};

// The receiving end of the open-page signal, held by the first instance.
// Several signals that arrive before a wait returns count as one.
// wait/wait_for are meant for one waiting thread; stop() may be called from
// any thread.
class OpenPageListener {
 public:
  enum class Wake { signalled, timed_out, stopped };

  // Binds the socket in `dir`. Call only while holding the InstanceLock of
  // the same folder: a socket file already there is then known to be stale and
  // is replaced. Anything else at that path (a folder, a file) is left alone and
  // the creation fails.
  [[nodiscard]] static std::expected<OpenPageListener, std::error_code> create(
      const std::filesystem::path& dir, std::string_view name = default_instance_name);

  OpenPageListener(OpenPageListener&&) noexcept;
  OpenPageListener& operator=(OpenPageListener&&) noexcept;
  ~OpenPageListener();  // closes the socket and removes its file

  // Blocks until at least one signal arrived since the previous wake, or stop().
  Wake wait();
  // As wait(), giving up after `timeout` (0 only checks what is pending).
  Wake wait_for(std::chrono::milliseconds timeout);
  // Wakes a waiting (and every later) wait with `stopped`.
  void stop();

  const std::filesystem::path& socket_path() const;

 private:
  struct Impl;
  explicit OpenPageListener(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// Sent by a second launch. Fails (for example with connection_refused or
// no_such_file_or_directory) when no listener is there: the caller then opens
// the page itself.
[[nodiscard]] std::expected<void, std::error_code> signal_open_page(const std::filesystem::path& dir,
                                                      std::string_view name = default_instance_name);

}  // namespace lw::platform
