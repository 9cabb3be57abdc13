/*
 * Keeps recent log lines in memory, in a bounded ring behind one lock, and cuts a byte stream into
 * lines for it. The line writer gathers bytes until a line feed, passes each finished line through
 * the UTF-8 conversion and pushes it. Once the ring is full, a push replaces the oldest line.
 * Readers copy lines out under that same lock, oldest first.
 */
#include "lw/log/buffer.hpp"

#include <algorithm>

#include "lw/core/named_mutex.hpp"
#include "lw/core/text.hpp"

namespace lw::log {

namespace {

// A ring of lines: filled up to capacity, then the oldest slot is overwritten.
struct Ring {
  // The reservation stops at 1024 slots, so a huge capacity costs no memory until lines arrive.
  explicit Ring(std::size_t capacity) { lines.reserve(std::min<std::size_t>(capacity, 1024)); }
  std::vector<std::string> lines;
  std::size_t oldest = 0;  // slot of the oldest line once the ring is full

  // The i-th line, oldest first.
  const std::string& at(std::size_t i) const { return lines[(oldest + i) % lines.size()]; }
};

}  // namespace

struct LogBuffer::State {
  explicit State(std::size_t cap) : capacity(cap), ring("log buffer lock", cap) {}
  const std::size_t capacity;
  lw::core::Guarded<Ring> ring;
};

// At least 1: with a capacity of 0 the first push would index an empty ring and divide by its
// size.
LogBuffer::LogBuffer(std::size_t capacity) : state_(std::make_shared<State>(std::max<std::size_t>(capacity, 1))) {}

std::size_t LogBuffer::capacity() const noexcept { return state_->capacity; }

std::size_t LogBuffer::size() const {
  return state_->ring.with([](const Ring& ring) { return ring.lines.size(); });
}

void LogBuffer::push(std::string_view line) {
  if (line.ends_with('\r')) line.remove_suffix(1);
  // Built before taking the lock, so the lock covers only the ring operation.
  std::string copy(line);
  state_->ring.with([&](Ring& ring) {
    if (ring.lines.size() < state_->capacity) {
      ring.lines.push_back(std::move(copy));
    } else {
      ring.lines[ring.oldest] = std::move(copy);
      // With capacity 3 holding a, b, c, pushing d fills slot 0 and moves `oldest` to 1, so
      // reading gives b, c, d.
      ring.oldest = (ring.oldest + 1) % ring.lines.size();
    }
  });
}

std::vector<std::string> LogBuffer::tail(std::size_t n) const {
  return state_->ring.with([n](const Ring& ring) {
    const std::size_t count = ring.lines.size();
    // The comparison keeps the unsigned subtraction from wrapping when fewer than `n` lines are
    // held.
    const std::size_t skip = count > n ? count - n : 0;
    std::vector<std::string> out;
    out.reserve(count - skip);
    for (std::size_t i = skip; i < count; ++i) out.push_back(ring.at(i));
    return out;
  });
}

std::string LogBuffer::text() const {
  return state_->ring.with([](const Ring& ring) {
    std::size_t total = 0;
    for (const auto& l : ring.lines) total += l.size() + 1;
    std::string out;
    out.reserve(total);
    for (std::size_t i = 0; i < ring.lines.size(); ++i) {
      if (i > 0) out += '\n';
      out += ring.at(i);
    }
    return out;
  });
}

LogBuffer new_log_buffer() { return LogBuffer(LogBuffer::default_capacity); }

LogBuffer log_buffer_with_capacity(std::size_t n) { return LogBuffer(n); }

// ---- line writer ----------------------------------------------------------

LogLineWriter::LogLineWriter(LogBuffer buffer) : buffer_(std::move(buffer)) {}

LogLineWriter::~LogLineWriter() { finish(); }

std::size_t LogLineWriter::write(std::string_view bytes) {
  pending_.append(bytes);
  std::size_t start = 0;
  for (std::size_t lf; (lf = pending_.find('\n', start)) != std::string::npos; start = lf + 1) {
    buffer_.push(core::to_valid_utf8(std::string_view(pending_).substr(start, lf - start)));
  }
  // Only the unfinished rest stays: "a\nb" pushes "a" and keeps "b" for the next write.
  pending_.erase(0, start);
  return bytes.size();
}

void LogLineWriter::finish() {
  // Input that ended in a line feed leaves nothing pending, so no empty line is added, and a
  // second call does nothing.
  if (pending_.empty()) return;
  buffer_.push(core::to_valid_utf8(pending_));
  pending_.clear();
}

}  // namespace lw::log
