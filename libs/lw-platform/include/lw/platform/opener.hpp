#pragma once
// Opens a web address or a folder with the desktop's default program.
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include <sys/types.h>

namespace lw::platform {

class Opener {
 public:
  virtual ~Opener() = default;
  // Starts the opening program with `target` as its only argument and does
  // not wait for it. Thread-safe and stateless between calls. An error says
  // the program could not be started; what it does later is not reported.
  [[nodiscard]] virtual std::expected<void, std::error_code> open(std::string_view target) = 0;
  // Whether there is a desktop to open anything on. Without one, callers
  // say where the thing is instead of starting a program that can only fail.
  virtual bool has_display() const { return true; }
};

// Starts `program` (looked up in PATH when it has no slash) directly with the
// argument vector {program, target}; no shell is involved, so nothing in the
// target is interpreted. The child gets descriptors 1 and 2 of this process,
// /dev/null as its stdin and no other descriptor, its own session (a terminal's ctrl-c here does not reach it)
// and default signal handling. The process's reaper thread (owned, joined at
// exit) collects it when it ends, so it never stays behind as a zombie. An empty target, one with a NUL byte and one
// starting with "-" (which the program would take for an option) are refused
// with std::errc::invalid_argument.
class SpawnOpener final : public Opener {
 public:
  explicit SpawnOpener(std::string program = "xdg-open");
  [[nodiscard]] std::expected<void, std::error_code> open(std::string_view target) override;
  // A graphical session to open on: DISPLAY or WAYLAND_DISPLAY set and not
  // empty, read at each call.
  bool has_display() const override;
  // As open(), giving the child's process id (for tests).
  [[nodiscard]] std::expected<pid_t, std::error_code> spawn(std::string_view target);
  const std::string& program() const noexcept { return program_; }

 private:
  std::string program_;
};

// The test double: remembers every target instead of opening it, and fails
// every call with `error` while one is set. Thread-safe.
class RecordingOpener final : public Opener {
 public:
  [[nodiscard]] std::expected<void, std::error_code> open(std::string_view target) override;
  bool has_display() const override;
  void fail_with(std::optional<std::error_code> error);
  // What has_display() answers (true until set).
  void set_display(bool present);
  // The targets of the calls that succeeded, in order.
  std::vector<std::string> opened() const;

 private:
  mutable std::mutex mutex_;
  std::optional<std::error_code> error_;
  std::vector<std::string> opened_;
  bool display_ = true;
};

}  // namespace lw::platform
