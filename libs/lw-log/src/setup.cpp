#include "lw/log/setup.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "format.hpp"
#include "lw/core/time.hpp"
#include "registry.hpp"
#include "rolling_file.hpp"

namespace lw::log {
namespace detail {

class Installation {
 public:
  Installation(const core::TimeSource& time, std::unique_ptr<RollingFile> file, int stdout_fd, bool colour,
               LogBuffer buffer)
      : time_(time), file_(std::move(file)), stdout_fd_(stdout_fd), colour_(colour), buffer_(std::move(buffer)) {}

  void write(Level level, std::string_view target, std::string_view message, Fields fields) {
    const auto now = time_.wall_now();
    const std::string plain = format_line(now, level, target, message, fields, false);
    if (file_) file_->write(now, plain);
    if (stdout_fd_ >= 0) {
      const std::string coloured = colour_ ? format_line(now, level, target, message, fields, true) : std::string();
      std::lock_guard lock(stdout_mutex_);
      write_all(stdout_fd_, colour_ ? coloured : plain);
    }
    LogLineWriter writer(buffer_);
    writer.write(plain);
    writer.finish();
  }

 private:
  const core::TimeSource& time_;
  const std::unique_ptr<RollingFile> file_;
  const int stdout_fd_;
  const bool colour_;
  std::mutex stdout_mutex_;
  LogBuffer buffer_;
};

void write_to(Installation& installation, Level level, std::string_view target, std::string_view message,
              Fields fields) {
  installation.write(level, target, message, fields);
}

}  // namespace detail

bool LogFilterHandle::reload(const LogFilter& filter) const {
  auto& reg = detail::registry();
  std::lock_guard lock(reg.install_mutex);
  if (installation_ == 0 || !reg.installation || reg.generation != installation_) return false;
  reg.filter.store(reg.keep_filter(filter), std::memory_order_release);
  return true;
}

std::filesystem::path log_folder(const std::filesystem::path& config_dir) { return config_dir / "logs"; }

LogFilterHandle init_logging(const std::optional<std::string>& log_level, LogBuffer log_buffer,
                             const std::filesystem::path& config_dir, const LoggingOptions& options) {
  const core::TimeSource& time = options.time ? *options.time : core::real_time();
  const LogFilter filter = apply_log_level(log_level);

  // A descriptor closed now (no console) gets no lines, even when a file is
  // opened under its number later: checked before the log file is opened,
  // which would be the first to take that number.
  const int stdout_fd = ::fcntl(options.stdout_fd, F_GETFD) < 0 ? -1 : options.stdout_fd;

  // A folder or file it cannot use is said on standard error by the file
  // writer, which tries again while the program runs.
  auto file = detail::RollingFile::open(log_folder(config_dir), time.wall_now());

  const bool colour = stdout_fd >= 0 && options.colour.value_or(::isatty(stdout_fd) == 1);
  auto installation =
      std::make_shared<detail::Installation>(time, std::move(file), stdout_fd, colour, std::move(log_buffer));

  auto& reg = detail::registry();
  std::lock_guard lock(reg.install_mutex);
  if (reg.installation) {
    // Only one subscriber per process; a second set-up is a programming error.
    detail::write_all(STDERR_FILENO, "logging is already installed\n");
    std::abort();
  }
  reg.installation = std::move(installation);
  ++reg.generation;
  reg.filter.store(reg.keep_filter(filter), std::memory_order_release);
  return LogFilterHandle(reg.generation);
}

std::optional<LogFilter> active_filter() {
  const LogFilter* filter = detail::registry().filter.load(std::memory_order_acquire);
  if (filter == nullptr) return std::nullopt;
  return *filter;
}

void shutdown_logging() {
  std::shared_ptr<detail::Installation> old;
  auto& reg = detail::registry();
  std::lock_guard lock(reg.install_mutex);
  reg.filter.store(nullptr, std::memory_order_release);
  old = std::move(reg.installation);
  ++reg.generation;
}

}  // namespace lw::log
