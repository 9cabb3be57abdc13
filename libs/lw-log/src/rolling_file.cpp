#include "rolling_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <vector>

#include "format.hpp"

namespace lw::log::detail {
namespace {

constexpr std::string_view prefix = "lumenweft-connector.";
constexpr std::string_view suffix = ".log";
constexpr auto retry_interval = std::chrono::minutes(1);
// A check of the open file costs a system call: at most one a second, not
// one per line.
constexpr auto removal_check_interval = std::chrono::seconds(1);
constexpr std::string_view kRollingFileTarget = "lw_log";

std::optional<unsigned> digits(std::string_view s) {
  unsigned value = 0;
  for (const char c : s)
    if (c < '0' || c > '9') return std::nullopt;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return value;
}

}  // namespace

std::string RollingFile::file_name(std::chrono::sys_days day) {
  const std::chrono::year_month_day ymd(day);
  char buf[64];
  std::snprintf(buf, sizeof buf, "lumenweft-connector.%04d-%02u-%02u.log", int(ymd.year()), unsigned(ymd.month()),
                unsigned(ymd.day()));
  return buf;
}

std::optional<std::chrono::sys_days> RollingFile::day_of(std::string_view name) {
  if (!name.starts_with(prefix) || !name.ends_with(suffix)) return std::nullopt;
  name.remove_prefix(prefix.size());
  name.remove_suffix(suffix.size());
  // YYYY-MM-DD exactly
  if (name.size() != 10 || name[4] != '-' || name[7] != '-') return std::nullopt;
  const auto y = digits(name.substr(0, 4)), m = digits(name.substr(5, 2)), d = digits(name.substr(8, 2));
  if (!y || !m || !d) return std::nullopt;
  const std::chrono::year_month_day ymd{std::chrono::year(int(*y)), std::chrono::month(*m), std::chrono::day(*d)};
  if (!ymd.ok()) return std::nullopt;
  return std::chrono::sys_days(ymd);
}

std::unique_ptr<RollingFile> RollingFile::open(std::filesystem::path folder,
                                               std::chrono::system_clock::time_point now) {
  std::unique_ptr<RollingFile> file(new RollingFile(std::move(folder)));
  const auto day = std::chrono::floor<std::chrono::days>(now);
  if (const std::error_code ec = file->open_day(day)) file->failed(now, ec);
  return file;
}

RollingFile::~RollingFile() {
  if (fd_ >= 0) ::close(fd_);
}

void RollingFile::prune(std::chrono::sys_days keep) {
  // Only files named exactly like ours are counted and removed; the day in
  // the name orders them (it is the day each file was started).
  std::vector<std::pair<std::chrono::sys_days, std::filesystem::path>> old;
  std::error_code ec;
  for (std::filesystem::directory_iterator it(folder_, ec), end; !ec && it != end; it.increment(ec)) {
    const auto day = day_of(it->path().filename().native());
    if (!day || *day == keep) continue;
    std::error_code type_ec;
    if (!it->is_regular_file(type_ec) || it->is_symlink(type_ec)) continue;
    old.emplace_back(*day, it->path());
  }
  if (old.size() < max_files) return;
  std::sort(old.begin(), old.end());
  const std::size_t remove = old.size() - (max_files - 1);
  for (std::size_t i = 0; i < remove; ++i) std::filesystem::remove(old[i].second, ec);
}

std::error_code RollingFile::open_day(std::chrono::sys_days day) {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  day_ = day;
  // The folder may have been deleted while the program ran.
  std::error_code folder_ec;
  std::filesystem::create_directories(folder_, folder_ec);
  if (!folder_ec && !std::filesystem::is_directory(folder_, folder_ec) && !folder_ec)
    folder_ec = std::make_error_code(std::errc::not_a_directory);
  if (folder_ec) return folder_ec;
  prune(day);
  const auto path = folder_ / file_name(day);
  const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return std::error_code(errno, std::generic_category());
  fd_ = fd;
  told_ = false;
  blocked_ = false;
  return {};
}

bool RollingFile::folder_blocked() const {
  struct stat st {};
  return ::lstat(folder_.c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
}

void write_all(int fd, std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    text.remove_prefix(std::size_t(n));
  }
}

void RollingFile::failed(std::chrono::system_clock::time_point now, std::error_code error) {
  retry_at_ = now + retry_interval;
  blocked_ = folder_blocked();
  blocked_check_at_ = now + removal_check_interval;
  if (told_) return;
  told_ = true;
  // The file is where a failure would be told, and it is gone: standard
  // error is the one place left that a person may read. Once per outage.
  write_all(STDERR_FILENO, "warning: no log files in " + folder_.string() + ": " + error.message() + "\n");
}

bool RollingFile::may_retry(std::chrono::system_clock::time_point now) {
  if (now >= retry_at_) return true;
  // Something other than a folder in the folder's place: the file can be
  // made again the moment that is gone, which a look at the folder's name
  // (at most once a second, on a write) tells without trying.
  if (!blocked_) return false;
  if (now < blocked_check_at_ && blocked_check_at_ - now <= removal_check_interval) return false;
  blocked_check_at_ = now + removal_check_interval;
  return !folder_blocked();
}

void RollingFile::reopen_if_removed(std::chrono::system_clock::time_point now) {
  // A clock stepped back checks at once rather than a step later.
  if (now < removal_check_at_ && removal_check_at_ - now <= removal_check_interval) return;
  removal_check_at_ = now + removal_check_interval;
  struct stat st {};
  if (::fstat(fd_, &st) != 0 || st.st_nlink > 0) return;
  if (const std::error_code ec = open_day(day_)) {
    failed(now, ec);
    return;
  }
  const std::string reopened = (folder_ / file_name(day_)).string();
  const Field path{"path", reopened};
  // The file itself is where a failure would be told: if even this line
  // cannot be written, the next line's write meets the same fault and the
  // check after a failed write tries again.
  (void)write_whole(format_line(now, Level::warn, kRollingFileTarget, "log file was removed while in use; reopened",
                                Fields(&path, 1), false));
}

std::error_code RollingFile::write_whole(std::string_view line) {
  std::size_t written = 0;
  std::error_code error = std::make_error_code(std::errc::io_error);
  while (written < line.size()) {
    const ssize_t n = ::write(fd_, line.data() + written, line.size() - written);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) error = std::error_code(errno, std::generic_category());
    if (n <= 0) break;
    written += std::size_t(n);
  }
  if (written == line.size()) return {};
  if (written > 0) {
    // Appending leaves the offset at the end of the file, which the part
    // just written ends: cut back to where the line began.
    const off_t end = ::lseek(fd_, 0, SEEK_CUR);
    // Best effort, with nowhere else to report to: a truncate that fails
    // leaves the part in the file, which no later write can mend.
    if (end >= off_t(written)) (void)::ftruncate(fd_, end - off_t(written));
  }
  return error;
}

void RollingFile::write(std::chrono::system_clock::time_point now, std::string_view line) {
  std::lock_guard lock(mutex_);
  const auto day = std::chrono::floor<std::chrono::days>(now);
  // A day change either way (also a clock stepped back) moves to that day's
  // file, so a file only ever holds lines of its own date.
  if (day != day_ || (fd_ < 0 && may_retry(now))) {
    if (const std::error_code ec = open_day(day)) failed(now, ec);
    removal_check_at_ = now + removal_check_interval;
  }
  if (fd_ < 0) return;
  reopen_if_removed(now);
  if (fd_ < 0) return;
  const std::error_code error = write_whole(line);
  if (!error) {
    dropping_told_ = false;
    return;
  }
  // A failed write may be the first sign of a removed file.
  struct stat st {};
  if (::fstat(fd_, &st) == 0 && st.st_nlink == 0) {
    removal_check_at_ = {};
    reopen_if_removed(now);
    return;
  }
  // The file is there but takes no lines (a full disk): said once per
  // outage, which ends at the next line the file takes.
  if (dropping_told_) return;
  dropping_told_ = true;
  write_all(STDERR_FILENO, "warning: log lines dropped from " + (folder_ / file_name(day_)).string() + ": " +
                               error.message() + "\n");
}

}  // namespace lw::log::detail
