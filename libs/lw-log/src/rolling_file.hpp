#pragma once
// The daily rolling log file: lumenweft-connector.YYYY-MM-DD.log in one
// folder, by the UTC date of each event. Files are appended to, so a restart
// on the same day continues that day's file.
#include <chrono>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

namespace lw::log::detail {

// Writes all of `text` to `fd`, retrying after signals; failures are ignored
// (a missing console; a closed pipe, once the program ignores SIGPIPE as it
// must for its sockets anyway): the other writers still get the line.
void write_all(int fd, std::string_view text);

class RollingFile {
 public:
  static constexpr std::size_t max_files = 14;

  // Creates the folder when missing and opens the file of now's day. When
  // the folder or that file cannot be used, "warning: no log files in
  // {folder}: {error}" goes to standard error and the file is tried again
  // as write() says.
  static std::unique_ptr<RollingFile> open(std::filesystem::path folder, std::chrono::system_clock::time_point now);
  ~RollingFile();
  RollingFile(const RollingFile&) = delete;
  RollingFile& operator=(const RollingFile&) = delete;

  // Appends one whole line; the first line of a new UTC day opens that day's
  // file first, after removing the oldest files so that at most max_files
  // remain with it. A line is written whole or not at all: one the disk had
  // no room for is cut off the file again, so the next line starts on a line
  // of its own; lines the file does not take are said once on standard
  // error, "warning: log lines dropped from {file}: {error}", and again only
  // after it took a line. A file removed while
  // open (its folder deleted) is noticed within a second of `now` (or at the
  // next failed write) and the day's file is made afresh, the folder with
  // it, starting with warn "log file was removed while in use; reopened"
  // {path}. A file that cannot be opened (at start, a day change or such a
  // reopen) is said once on standard error, "warning: no log files in
  // {folder}: {error}", and again only after the file was back; lines
  // until then reach the other writers alone. It is tried again a minute
  // later, or, when something other than a folder stands in the folder's
  // place, at the first line after that is gone (looked for at most once a
  // second). Thread-safe: lines are never interleaved.
  void write(std::chrono::system_clock::time_point now, std::string_view line);

  // "lumenweft-connector.2026-12-12.log"
  static std::string file_name(std::chrono::sys_days day);
  // The day of such a file name; nullopt for any other name.
  static std::optional<std::chrono::sys_days> day_of(std::string_view name);

 private:
  explicit RollingFile(std::filesystem::path folder) : folder_(std::move(folder)) {}
  // Removes old files and opens `day`'s file. Holds mutex_ (or runs before
  // the object is shared).
  std::error_code open_day(std::chrono::sys_days day);
  void prune(std::chrono::sys_days keep);
  // Reopens the day's file when the open one has no name left. Holds mutex_.
  void reopen_if_removed(std::chrono::system_clock::time_point now);
  // Notes a failed open: when to try again, and the line on standard error
  // unless this outage was already told. Holds mutex_.
  void failed(std::chrono::system_clock::time_point now, std::error_code error);
  // Whether a closed file may be tried again now. Holds mutex_.
  bool may_retry(std::chrono::system_clock::time_point now);
  // Something other than a folder stands at the folder's name.
  bool folder_blocked() const;
  // Writes all of `line` or, when the file takes only part of it, cuts that
  // part off again. The write's error when the line is not in the file.
  // Holds mutex_.
  std::error_code write_whole(std::string_view line);

  std::mutex mutex_;
  const std::filesystem::path folder_;
  std::chrono::sys_days day_{};
  int fd_ = -1;
  // After a failed open, the next attempt waits until then.
  std::chrono::system_clock::time_point retry_at_{};
  // The last failed open was for something other than a folder in the
  // folder's place; when its name is next looked at.
  bool blocked_ = false;
  std::chrono::system_clock::time_point blocked_check_at_{};
  // The failure since the file was last open has been said on standard error.
  bool told_ = false;
  // When the open file is next checked for having been removed.
  std::chrono::system_clock::time_point removal_check_at_{};
  // Lines the open file did not take (a full disk) have been said on
  // standard error since it last took one.
  bool dropping_told_ = false;
};

}  // namespace lw::log::detail
