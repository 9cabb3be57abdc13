/*
 * Drives 200 fresh trackers through 300 random steps each, with a single generator that makes all
 * the choices. A step moves a simulated clock and position, calls one tracker method and then
 * compares the returned reports with the state left behind. The state itself is checked too, so a
 * bad anchor is noticed even when nothing was reported. Since each draw depends on those before
 * it, adding or removing a draw changes what a given seed replays.
 */
#include "lw/timeline/tracker.hpp"

#include <cmath>
#include <cstdlib>
#include <iostream>
#include <limits>
#include <random>
#include <string>
#include <variant>

#include <gtest/gtest.h>

// Random step sequences, checked against what must hold after every step:
// whatever the adapters and the clock throw at it, no report carries a
// position that is not finite or negative, a rate other than 0 or 1, or an
// instance id other than the one the tracker then holds.
//
// The seed is printed; LW_TIMELINE_SEED=<n> replays one.

namespace lw::timeline {
namespace {

constexpr const char* kRun = "01J0RUN0000000000000000000";

std::uint64_t seed_from_env_or_random() {
  // The value is read as decimal; text that does not begin with a number gives seed 0.
  if (const char* s = std::getenv("LW_TIMELINE_SEED")) return std::strtoull(s, nullptr, 10);
  return std::random_device{}();
}

TEST(TrackerRandom, ReportsStayWellFormed) {
  const std::uint64_t seed = seed_from_env_or_random();
  std::cout << "LW_TIMELINE_SEED=" << seed << "\n";
  // Attaches the seed to each failure message, so it can be found without the printed line.
  SCOPED_TRACE("LW_TIMELINE_SEED=" + std::to_string(seed));
  std::mt19937_64 rng(seed);
  // Gives 0 to n - 1. The slight bias of the remainder does not matter for such small n.
  auto pick = [&](int n) { return int(rng() % std::uint64_t(n)); };
  auto uniform = [&](double lo, double hi) { return std::uniform_real_distribution<double>(lo, hi)(rng); };

  // The first entry is listed twice so that it comes up twice as often as each of the others. The
  // NaN entry exercises the comparison in gate_open that has to shut the gate.
  const clock::ClockQuality qualities[] = {
      {5.0, 1.0, 1000, clock::LockState::Locked},
      {5.0, 1.0, 1000, clock::LockState::Locked},
      {80.0, 1.0, 1000, clock::LockState::Locked},
      {std::numeric_limits<double>::quiet_NaN(), 1.0, 0, clock::LockState::Locked},
      {1.0, 1.0, 0, clock::LockState::Degraded},
      clock::default_quality(),
  };
  const char* const medias[] = {"A", "B", "C"};
  // Only 1e300 is a usable position; the other four have to be refused or replaced. It is kept in
  // to test arithmetic with very large but finite numbers.
  const double nasty[] = {std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity(),
                          -std::numeric_limits<double>::infinity(), -1.0, 1e300};

  for (int run = 0; run < 200; ++run) {
    TimelineTracker tracker(kRun);
    std::int64_t t = 1'700'000'000'000;
    double pos = 0.0;
    std::uint64_t seq = 0;
    std::string old_id;
    for (int step = 0; step < 300; ++step) {
      // About one step in ten turns the clock back by up to 4999 ms, so service times before the
      // anchor or the last sample do occur.
      t += pick(10) == 0 ? -pick(5000) : pick(200);
      pos += pick(8) == 0 ? uniform(-5000.0, 5000.0) : uniform(0.0, 200.0);
      if (pos < 0.0) pos = 0.0;
      // The odd value is used for this step only; pos keeps the plausible walk going for the next
      // one.
      double p = pick(20) == 0 ? nasty[pick(5)] : pos;
      const MediaDescriptor media{medias[pick(3)], std::nullopt, std::nullopt};
      const bool not_ready = pick(4) == 0;
      TimelineReports reports;
      // Cases 0 to 7 take one draw in eleven each, and 8 to 10 fall to the default, so samples
      // make up about three steps in eleven.
      switch (pick(11)) {
        case 0: tracker.update_clock_gate(qualities[pick(6)]); break;
        case 1: reports = tracker.on_media_cued(media, not_ready, t); break;
        case 2: reports = tracker.on_player_held(media, p, t); break;
        case 3: reports = tracker.on_player_stopped(t); break;
        case 4: reports = tracker.check_sample_silence(t + pick(5000)); break;
        case 5: reports = tracker.on_media_ready(media.media_id, t, ++seq); break;
        // The offset is -1000, 0 or +1000 ms, so a re-assertion may ask for a time before the
        // anchor.
        case 6: reports = tracker.reassert_timeline(t + pick(3) * 1000 - 1000); break;
        case 7: {
          const auto id = tracker.active_instance_id();
          // Offers the active id about half the time, otherwise the last one seen. That may still
          // be the active one, so the expected result is computed by comparing the two.
          const std::string candidate = pick(2) == 0 && id ? *id : old_id;
          EXPECT_EQ(tracker.mark_anchor_reassert(candidate), id && candidate == *id);
          break;
        }
        default: reports = tracker.on_sample(TimelineSample{media, p, t}, not_ready, ++seq); break;
      }
      if (auto id = tracker.active_instance_id()) old_id = *id;

      // Read after the step, so the reports are compared with the state the call left behind.
      const auto* active = std::get_if<ActiveState>(&tracker.state());
      for (const auto& report : reports) {
        if (const auto* start = std::get_if<TimelineStart>(&report)) {
          EXPECT_TRUE(std::isfinite(start->position_ms) && start->position_ms >= 0.0) << start->position_ms;
          EXPECT_TRUE(start->rate == 0.0 || start->rate == 1.0) << start->rate;
          ASSERT_NE(active, nullptr) << "a Start leaves an active instance";
          EXPECT_EQ(start->instance_id, active->instance_id);
          // rfind with position 0 can match only at the start, so this is a prefix test; the
          // sequence number after it is left open.
          EXPECT_EQ(start->instance_id.rfind(std::string("fpp-") + kRun + "-" + start->media.media_id + "-start", 0),
                    0u);
        } else if (const auto* update = std::get_if<TimelineUpdate>(&report)) {
          EXPECT_TRUE(std::isfinite(update->position_ms) && update->position_ms >= 0.0) << update->position_ms;
          EXPECT_TRUE(update->rate == 0.0 || update->rate == 1.0) << update->rate;
          if (update->correction_ms) {
            EXPECT_TRUE(std::isfinite(*update->correction_ms));
          }
          ASSERT_NE(active, nullptr) << "an Update belongs to the active instance";
          EXPECT_EQ(update->instance_id, active->instance_id);
        }
      }
      if (active) {
        EXPECT_TRUE(std::isfinite(active->anchor_position_ms) && active->anchor_position_ms >= 0.0);
        EXPECT_TRUE(std::isfinite(active->last_position_ms) && active->last_position_ms >= 0.0);
      }
      // EXPECT does not end the test, so stopping here keeps the first bad step from being buried
      // under those that follow from it.
      if (::testing::Test::HasFailure()) return;
    }
  }
}

}  // namespace
}  // namespace lw::timeline
