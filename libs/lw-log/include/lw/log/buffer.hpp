#pragma once
// The in-memory ring of the most recent log lines that the local web page shows
// and the support bundle uploads, so neither has to read the log files.
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace lw::log {

// A shared handle: copies are cheap and all see the same lines. Thread-safe;
// every operation holds the "log buffer lock" only for the queue operation or
// the copy. Bounded by line count, oldest evicted first, so logging never
// grows memory without bound.
class LogBuffer {
 public:
  static constexpr std::size_t default_capacity = 2000;

  // Keeps at most `capacity` lines; 0 is taken as 1.
  explicit LogBuffer(std::size_t capacity = default_capacity);

  std::size_t capacity() const noexcept;
  std::size_t size() const;

  // Appends one line, without one carriage return at its end; when the buffer
  // is full the oldest line is dropped first.
  void push(std::string_view line);

  // Copies of the last n lines, oldest first (all lines when there are fewer).
  std::vector<std::string> tail(std::size_t n) const;

  // All lines, oldest first, joined with "\n" (none after the last line; an
  // empty buffer gives an empty text).
  std::string text() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

// The process's buffer: 2000 lines.
LogBuffer new_log_buffer();
// A buffer of n lines (1 when n is 0).
LogBuffer log_buffer_with_capacity(std::size_t n);

// A byte sink into a buffer, one per written event: bytes are cut into lines at
// each line feed; each line (with one trailing carriage return dropped) is made
// valid UTF-8 and pushed. So an event whose text holds several lines becomes
// several buffer lines, and one written in pieces becomes one line. finish()
// (or the destructor) pushes an unfinished last line. Not thread-safe itself:
// each logging thread uses its own writer.
class LogLineWriter {
 public:
  explicit LogLineWriter(LogBuffer buffer);
  ~LogLineWriter();
  LogLineWriter(const LogLineWriter&) = delete;
  LogLineWriter& operator=(const LogLineWriter&) = delete;

  // Takes all of the bytes; returns how many (always bytes.size()).
  std::size_t write(std::string_view bytes);
  void finish();

 private:
  LogBuffer buffer_;
  std::string pending_;
};

}  // namespace lw::log
