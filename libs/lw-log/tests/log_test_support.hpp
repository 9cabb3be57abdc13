#pragma once
// Helpers shared by the logging tests: environment and temp-folder guards, a
// settable wall clock, and capture of a file descriptor's output.
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "lw/core/time.hpp"
#include "lw/test_support/temp_dir.hpp"

namespace lw::log::testing {

// Sets or unsets an environment variable for the guard's lifetime.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, std::optional<std::string> value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    set(value);
  }
  ~ScopedEnv() { set(old_); }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;
  void set(const std::optional<std::string>& value) {
    if (value) ::setenv(name_, value->c_str(), 1);
    else ::unsetenv(name_);
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

using lw::test_support::TempDir;

inline std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

inline void write_file(const std::filesystem::path& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

// A wall clock the test sets; the steady clock and sleeps are not used by
// logging.
class SetWallTime final : public lw::core::TimeSource {
 public:
  explicit SetWallTime(lw::core::WallTime start) : wall_(start.time_since_epoch().count()) {}
  void set(lw::core::WallTime when) { wall_.store(when.time_since_epoch().count()); }
  lw::core::WallTime wall_now() const override {
    return lw::core::WallTime(lw::core::WallClock::duration(wall_.load()));
  }
  lw::core::SteadyTime steady_now() const override { return lw::core::SteadyTime(); }
  boost::asio::awaitable<bool> try_sleep_until(lw::core::SteadyTime) override { co_return true; }

 private:
  std::atomic<lw::core::WallClock::duration::rep> wall_;
};

// sys_days{2026y/12/12} + 13h... as a WallTime.
inline lw::core::WallTime utc(int y, unsigned mo, unsigned d, int h = 0, int mi = 0, int s = 0,
                              std::chrono::nanoseconds sub = {}) {
  using namespace std::chrono;
  return time_point_cast<lw::core::WallClock::duration>(
      sys_days(year(y) / month(mo) / day(d)) + hours(h) + minutes(mi) + seconds(s) + sub);
}

// While alive, what is written to `fd` goes to a temp file instead.
class FdCapture {
 public:
  explicit FdCapture(int fd) : fd_(fd) {
    std::fflush(nullptr);
    saved_ = ::dup(fd_);
    char name[] = "/tmp/lw_log_fd.XXXXXX";
    temp_ = ::mkstemp(name);
    ::unlink(name);
    ::dup2(temp_, fd_);
  }
  ~FdCapture() {
    restore();
    ::close(temp_);
  }
  FdCapture(const FdCapture&) = delete;
  FdCapture& operator=(const FdCapture&) = delete;

  // Stops capturing (idempotent) and returns everything captured.
  std::string finish() {
    restore();
    std::string out;
    char buf[4096];
    ::lseek(temp_, 0, SEEK_SET);
    for (ssize_t n; (n = ::read(temp_, buf, sizeof buf)) > 0;) out.append(buf, std::size_t(n));
    return out;
  }

 private:
  void restore() {
    if (saved_ < 0) return;
    std::fflush(nullptr);
    ::dup2(saved_, fd_);
    ::close(saved_);
    saved_ = -1;
  }
  int fd_;
  int saved_ = -1;
  int temp_ = -1;
};

// An unlinked temp file to stand in for standard output.
class TempOutput {
 public:
  TempOutput() {
    char name[] = "/tmp/lw_log_out.XXXXXX";
    fd_ = ::mkstemp(name);
    ::unlink(name);
  }
  ~TempOutput() { ::close(fd_); }
  TempOutput(const TempOutput&) = delete;
  TempOutput& operator=(const TempOutput&) = delete;
  int fd() const { return fd_; }
  std::string text() const {
    std::string out;
    char buf[4096];
    for (off_t at = 0;;) {
      const ssize_t n = ::pread(fd_, buf, sizeof buf, at);
      if (n <= 0) break;
      out.append(buf, std::size_t(n));
      at += n;
    }
    return out;
  }

 private:
  int fd_;
};

}  // namespace lw::log::testing
