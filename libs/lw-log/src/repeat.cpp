#include "lw/log/repeat.hpp"

#include <algorithm>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace lw::log {

namespace {

// One kind and source: the interval running and what it let through.
struct RepeatKey {
  Level level;
  std::string target;
  std::string message;
  std::string source;
  core::SteadyTime started;
  std::size_t logged = 0;  // lines written as they are in this interval
  std::uint64_t held = 0;  // events held back in this interval
  std::optional<std::string> last;  // of a kind whose messages differ: the last one held back
};

// A summary decided under the lock and written after it.
struct RepeatSummary {
  Level level;
  std::string target;
  std::string message;
  std::string source;
  std::uint64_t count;
  std::int64_t seconds;
  std::optional<std::string> last;
};

std::int64_t repeat_whole_seconds(core::SteadyClock::duration d) {
  // Rounded up: a summary never claims a shorter span than it covers.
  return std::chrono::ceil<std::chrono::seconds>(d).count();
}

void write_repeat_summary(const RepeatSummary& s) {
  std::vector<Field> fields{{"message", s.message}};
  if (s.last) fields.push_back({"last", *s.last});
  fields.push_back({"count", s.count});
  fields.push_back({"interval_s", s.seconds});
  if (!s.source.empty()) fields.push_back({"source", s.source});
  emit(s.level, s.target, kRepeatedMessage, Fields(fields.data(), fields.size()));
}

}  // namespace

struct RepeatGate::Impl {
  Impl(core::TimeSource& t, Options o) : time(t), options(o) {}

  core::TimeSource& time;
  Options options;
  mutable std::mutex mutex;
  std::vector<RepeatKey> keys;  // at most options.max_keys; few, so searched in order
  std::uint64_t held_total = 0;

  // Under the lock: ends the intervals that have ended at `now` (all of them
  // when `all`), collecting their summaries. A key whose interval held
  // events back goes on with a fresh interval that lets no first line
  // through (the episode goes on); one that held nothing back ends it.
  void close_intervals(core::SteadyTime now, bool all, std::vector<RepeatSummary>& out) {
    std::erase_if(keys, [&](RepeatKey& key) {
      const core::SteadyTime ends = key.started + options.interval;
      if (!all && now < ends) return false;
      if (key.held == 0) return true;
      const core::SteadyTime until = all ? std::min(now, ends) : ends;
      out.push_back({key.level, key.target, key.message, key.source, key.held,
                     repeat_whole_seconds(until - key.started), key.last});
      if (all) return true;
      key.held = 0;
      key.last.reset();
      key.logged = options.lines;
      key.started = ends;
      // A whole quiet interval since: the episode is over.
      return now >= key.started + options.interval;
    });
  }

  // Under the lock: whether this event is written as it is. A full table
  // gives its oldest key's place (after summing up its count in `out`) to
  // the catch-all source.
  // `text`: the message of an event counted by kind, kept when held back.
  bool admit(Level level, std::string_view target, std::string_view message, std::string_view source,
             core::SteadyTime now, std::vector<RepeatSummary>& out, std::optional<std::string_view> text = {}) {
    const auto same = [&](const RepeatKey& k, std::string_view src) {
      return k.message == message && k.target == target && k.source == src;
    };
    auto it = std::find_if(keys.begin(), keys.end(), [&](const RepeatKey& k) { return same(k, source); });
    if (it == keys.end() && keys.size() >= options.max_keys) {
      source = kOtherSources;
      it = std::find_if(keys.begin(), keys.end(), [&](const RepeatKey& k) { return same(k, source); });
      if (it == keys.end()) {
        auto oldest = std::min_element(keys.begin(), keys.end(),
                                       [](const RepeatKey& a, const RepeatKey& b) { return a.started < b.started; });
        if (oldest->held > 0) {
          out.push_back({oldest->level, oldest->target, oldest->message, oldest->source, oldest->held,
                         repeat_whole_seconds(now - oldest->started), oldest->last});
        }
        keys.erase(oldest);
        it = keys.end();
      }
    }
    if (it == keys.end()) {
      keys.push_back({level, std::string(target), std::string(message), std::string(source), now, 1, 0, {}});
      return true;
    }
    if (it->logged < options.lines) {
      ++it->logged;
      return true;
    }
    ++it->held;
    ++held_total;
    if (text) it->last = std::string(*text);
    return false;
  }

  // Logs the event or holds it back (keyed by `kind`); `keep_text`: the
  // kind's messages differ, and the last one held back is kept for its
  // summary.
  void pass(Level level, std::string_view target, std::string_view kind, std::string_view message,
            std::string_view source, std::initializer_list<Field> fields, bool keep_text) {
    if (!enabled(level, target)) return;
    std::vector<RepeatSummary> summaries;
    bool admitted = false;
    {
      std::lock_guard lock(mutex);
      const core::SteadyTime now = time.steady_now();
      close_intervals(now, false, summaries);
      admitted = admit(level, target, kind, source, now, summaries,
                       keep_text ? std::optional<std::string_view>(message) : std::nullopt);
    }
    // Older counts first.
    for (const RepeatSummary& s : summaries) write_repeat_summary(s);
    if (admitted) emit(level, target, message, Fields(fields.begin(), fields.size()));
  }
};

RepeatGate::RepeatGate(core::TimeSource& time) : RepeatGate(time, Options{}) {}

RepeatGate::RepeatGate(core::TimeSource& time, Options options)
    : impl_(std::make_unique<Impl>(time, options)) {
  impl_->options.lines = std::max<std::size_t>(impl_->options.lines, 1);
  impl_->options.max_keys = std::max<std::size_t>(impl_->options.max_keys, 1);
}

RepeatGate::~RepeatGate() {
  std::vector<RepeatSummary> summaries;
  {
    std::lock_guard lock(impl_->mutex);
    impl_->close_intervals(impl_->time.steady_now(), true, summaries);
  }
  for (const RepeatSummary& s : summaries) write_repeat_summary(s);
}

void RepeatGate::event(Level level, std::string_view target, std::string_view message, std::string_view source,
                       std::initializer_list<Field> fields) {
  impl_->pass(level, target, message, message, source, fields, false);
}

void RepeatGate::event_of_kind(Level level, std::string_view target, std::string_view kind, std::string_view message,
                               std::string_view source, std::initializer_list<Field> fields) {
  impl_->pass(level, target, kind, message, source, fields, true);
}

void RepeatGate::flush() {
  std::vector<RepeatSummary> summaries;
  {
    std::lock_guard lock(impl_->mutex);
    impl_->close_intervals(impl_->time.steady_now(), false, summaries);
  }
  for (const RepeatSummary& s : summaries) write_repeat_summary(s);
}

std::uint64_t RepeatGate::held_back() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->held_total;
}

}  // namespace lw::log
