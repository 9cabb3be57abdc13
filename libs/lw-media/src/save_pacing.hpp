#pragma once
// When a scan rewrites something whole that grows with the library (the hash
// cache file, the intermediate media list), so that the rewrites cost a
// bounded share of the scan however large the library is.
//
// A rewrite is wanted after every `every` recorded results, or at the first
// result once more than `or_after` whole seconds have passed since the last
// rewrite. A wanted rewrite is held back until the time since the last one
// ended is at least `cost_ratio` times what that one took, but never beyond
// `at_most_after`. With the defaults, rewriting takes at most a tenth of the
// time between two rewrites, so a scan stays linear in the number of files;
// while rewrites are cheap (a small library, or virtual time in tests, where
// they take no time at all) the count-or-time rule alone decides.
//
// What a kill loses (the results recorded since the last rewrite): at most
// `every` - 1 results, or those of at most max(`or_after`, `cost_ratio` x the
// last rewrite's duration) of work, and never those of more than
// `at_most_after` (60 s) of work; plus the one result in hand.
//
// Pure: the caller passes the steady time in. Not thread-safe; one per scan.
#include <chrono>
#include <cstddef>

#include "lw/core/time.hpp"

namespace lw::media::detail {

struct PacingRule {
  std::size_t every = 10;
  std::chrono::seconds or_after{30};
  int cost_ratio = 10;
  std::chrono::seconds at_most_after{60};
};

class RewritePacer {
 public:
  explicit RewritePacer(core::SteadyTime start, PacingRule rule = {}) : rule_(rule), last_end_(start) {}

  // One more result that the next rewrite will carry.
  void record() { ++pending_; }
  std::size_t pending() const { return pending_; }

  // Whether to rewrite now, with at least one result recorded.
  bool due(core::SteadyTime now) const {
    if (pending_ == 0) return false;
    const auto since = now - last_end_;
    const bool wanted = pending_ >= rule_.every ||
                        std::chrono::duration_cast<std::chrono::seconds>(since) >= rule_.or_after;
    if (!wanted) return false;
    return since >= rule_.cost_ratio * last_cost_ || since >= rule_.at_most_after;
  }

  // A rewrite ran from `started` to `ended` (whether or not it succeeded: a
  // failed write costs time too, and is retried at the next due point).
  void rewritten(core::SteadyTime started, core::SteadyTime ended) {
    pending_ = 0;
    last_cost_ = ended - started;
    last_end_ = ended;
  }

 private:
  PacingRule rule_;
  core::SteadyTime last_end_;
  core::SteadyClock::duration last_cost_{0};
  std::size_t pending_ = 0;
};

}  // namespace lw::media::detail
