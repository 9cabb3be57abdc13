#pragma once
// Keeps a line that outside input can repeat without bound (a frame a broken
// or hostile service sends ten thousand times a second, a bad packet from the
// LAN, a refused page request) to a few lines. Per kind and source, the first
// `lines` events of an interval are logged as they are; the rest are held
// back and counted, and once the interval has ended one summary line gives
// their count, at the level and under the target of the event:
//
//   WARN lw_uplink: dropping a control message this build cannot parse error=... type=...
//   WARN lw_uplink: repeated message="dropping a control message this build cannot parse" count=149999 interval_s=60
//
// While the events go on, each interval gives one summary line and no first
// line; an interval that ends with nothing held back ends the episode, and
// the next event is logged as it is again.
//
//   log::RepeatGate repeats(time);
//   repeats.warn(kTarget, "dropping a frame", from, {{"error", error}});
//
// The kind is the event's target and message (a fixed text, as every
// message is); the source is the caller's name for where the input came from
// (a peer's address; "" when the owner has only one, e.g. the service of one
// session) or for what else sets these events apart from others of the same
// message, shown as the summary's `source` field when not empty.
//
// When summaries are written: by the next event of any kind after their
// interval has ended, by flush() (an owner with a periodic tick calls it
// there, so that a flood that stopped is summed up without waiting for the
// next event), and by the destructor, which also sums up the intervals still
// running. No count is lost.
//
// Bounded: at most `max_keys` kinds and sources are followed at once (64 by
// default); the events of a further source are counted under the source
// "(other sources)", so that a peer forging its address cannot grow the
// table. An event that no writer or capture would take (below the filter's
// level) is neither logged nor counted.
//
// Time: the steady clock of the TimeSource given, which must outlive the
// gate. Thread-safe: a mutex is held to decide, never while a line is
// written.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <string_view>

#include "lw/core/time.hpp"
#include "lw/log/log.hpp"

namespace lw::log {

// The message of a summary line.
inline constexpr std::string_view kRepeatedMessage = "repeated";
// The source that events of sources past the table's size are counted under.
inline constexpr std::string_view kOtherSources = "(other sources)";

class RepeatGate {
 public:
  struct Options {
    // The length of an interval; one summary line per kind and source each.
    std::chrono::seconds interval{60};
    // Events logged as they are per kind, source and interval (at least 1).
    std::size_t lines = 1;
    // Kinds and sources followed at once (at least 1).
    std::size_t max_keys = 64;
  };

  explicit RepeatGate(core::TimeSource& time);
  RepeatGate(core::TimeSource& time, Options options);
  // Writes the summaries of every interval, ended or not.
  ~RepeatGate();
  RepeatGate(const RepeatGate&) = delete;
  RepeatGate& operator=(const RepeatGate&) = delete;

  // Logs the event as log::event does, or holds it back as above. The
  // field values are read during the call only.
  void event(Level level, std::string_view target, std::string_view message, std::string_view source,
             std::initializer_list<Field> fields = {});
  void debug(std::string_view target, std::string_view message, std::string_view source,
             std::initializer_list<Field> fields = {}) {
    event(Level::debug, target, message, source, fields);
  }
  void info(std::string_view target, std::string_view message, std::string_view source,
            std::initializer_list<Field> fields = {}) {
    event(Level::info, target, message, source, fields);
  }
  void warn(std::string_view target, std::string_view message, std::string_view source,
            std::initializer_list<Field> fields = {}) {
    event(Level::warn, target, message, source, fields);
  }
  void error(std::string_view target, std::string_view message, std::string_view source,
             std::initializer_list<Field> fields = {}) {
    event(Level::error, target, message, source, fields);
  }

  // As event(), for a message that carries values of its own (an attempt's
  // number, a delay): the events are counted by `kind`, the fixed part of
  // their message (target, kind and source are the key); each one that
  // gets through is logged with its own `message`, and a summary names the
  // kind and shows the last message it held back:
  //
  //   WARN lw_x: repeated message="All endpoints failed (refused)" last="All endpoints failed (refused); attempt 9" count=7 interval_s=60
  void event_of_kind(Level level, std::string_view target, std::string_view kind, std::string_view message,
                     std::string_view source, std::initializer_list<Field> fields = {});

  // Writes the summaries of the intervals that have ended.
  void flush();

  // Events held back so far, summed up or not.
  std::uint64_t held_back() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace lw::log
