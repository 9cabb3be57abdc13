#pragma once
// Installs the process's logging: one replaceable filter and three writers that
// receive every event it lets through, each line written synchronously by the
// thread that logs:
//   - a daily rolling file in <config_dir>/logs, named
//     lumenweft-connector.YYYY-MM-DD.log by the UTC date, appended to, a new
//     file at the first event of each UTC day, at most 14 such files kept
//     (oldest date first removed); never coloured;
//   - standard output, coloured exactly when it is a terminal (NO_COLOR plays
//     no part);
//   - the LogBuffer, through a LogLineWriter per event; never coloured.
//
// Line format, the same on every writer:
//   2026-12-12T13:47:02.123456Z  INFO lw_uplink: reconnecting attempt=3 error="connection refused"
// UTC time stamp with microseconds, the level word right-aligned in 5 columns,
// the target and a colon, the message, then each field as name=value separated
// by blanks. Numbers and booleans are written bare, an absent value as none. A
// text value is written bare unless it is empty or holds a blank, a double
// quote or a control character (C0, DEL or C1); then it is quoted, with
// \" \\ \n \r \t \0 and \u{XX} escapes inside, so that a field can never break
// a line or carry a terminal escape sequence.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>

#include "lw/log/buffer.hpp"
#include "lw/log/filter.hpp"

namespace lw::core {
class TimeSource;
}

namespace lw::log {

struct LoggingOptions {
  // Time stamps and the file's day come from this wall clock; null: the real
  // one. Must outlive the installation.
  const lw::core::TimeSource* time = nullptr;
  // Where the standard-output writer writes. A descriptor that is not open at
  // installation (no console) gets no lines at all.
  int stdout_fd = 1;
  // Colour on standard output; nullopt: on exactly when stdout_fd is a terminal.
  std::optional<bool> colour;
};

// Replaces the installed filter while the program runs. Cheap to copy; every
// copy refers to the same installation.
class LogFilterHandle {
 public:
  // A handle that belongs to no installation: reload() does nothing and
  // returns false. Lets records that carry a handle be built in tests.
  LogFilterHandle() = default;

  // Installs `filter` for all writers at once. Returns false (and changes
  // nothing) when the installation this handle belongs to has been shut down.
  bool reload(const LogFilter& filter) const;

 private:
  friend LogFilterHandle init_logging(const std::optional<std::string>&, LogBuffer,
                                      const std::filesystem::path&, const LoggingOptions&);
  explicit LogFilterHandle(std::uint64_t installation) : installation_(installation) {}
  std::uint64_t installation_ = 0;  // 0: none (installations count from 1)
};

// The log folder: <config_dir>/logs.
std::filesystem::path log_folder(const std::filesystem::path& config_dir);

// Installs logging for the whole process with apply_log_level(log_level) as
// the filter. The log folder is created when missing; when it or the day's
// file cannot be used, "warning: no log files in <folder>: <error>" goes to
// standard error and logging goes on without the file, which is tried again
// while the program runs: a minute later, or, when a file or other non-folder
// stands in the folder's place, as soon as that is gone (looked for at most
// once a second, when a line is logged). A later outage is said once again. Installing while
// logging is installed is a programming error: the process ends.
LogFilterHandle init_logging(const std::optional<std::string>& log_level, LogBuffer log_buffer,
                             const std::filesystem::path& config_dir, const LoggingOptions& options = {});

// Uninstalls the writers and the filter (closing the file), so that tests can
// install logging again in the same process. Events logged meanwhile on other
// threads go to the old writers or nowhere. Existing handles stop working.
void shutdown_logging();

// The installed filter; nullopt while logging is not installed. For tests of
// the code that reloads the filter, and for reports of the active level.
std::optional<LogFilter> active_filter();

// Test helper: installs logging for its lifetime (init_logging, then
// shutdown_logging when it goes).
class ScopedLogging {
 public:
  ScopedLogging(const std::optional<std::string>& log_level, LogBuffer log_buffer,
                const std::filesystem::path& config_dir, const LoggingOptions& options = {})
      : handle_(init_logging(log_level, std::move(log_buffer), config_dir, options)) {}
  ~ScopedLogging() { shutdown_logging(); }
  ScopedLogging(const ScopedLogging&) = delete;
  ScopedLogging& operator=(const ScopedLogging&) = delete;

  const LogFilterHandle& handle() const noexcept { return handle_; }

 private:
  LogFilterHandle handle_;
};

}  // namespace lw::log
