/*
 * Pins the value of each listed EngineConfig default, so changing one means changing this test
 * too, and checks that a copied config shares no state with its source.
 */
#include "lw/timesync/settings.hpp"

#include <gtest/gtest.h>


namespace lw::timesync {
namespace {

TEST(EngineConfig, DefaultsAsDocumented) {
  const EngineConfig c;
  EXPECT_TRUE(c.endpoints.empty());
  // Tests presence, not content: an optional holding an empty string would fail here.
  EXPECT_FALSE(c.legacy_wt_url || c.legacy_ws_url || c.legacy_ws_fallback_url);
  EXPECT_FALSE(c.platform_label_hint || c.network_kind_hint);
  EXPECT_EQ(c.connect_race_stagger_ms, 400u);
  // This one is in seconds while its neighbours are in milliseconds; the suffix gives the unit.
  EXPECT_EQ(c.re_race_silence_s, 30u);
  EXPECT_EQ(c.reconnect_backoff_max_ms, 5000u);
  EXPECT_EQ(c.re_race_jitter_max_ms, 10000u);
  EXPECT_EQ(c.re_race_jitter_lock_age_ms, 60000u);
  EXPECT_EQ(c.upgrade_cooldown_ms, 120000u);
  EXPECT_EQ(c.samples_per_round_wt, 10u);
  EXPECT_EQ(c.samples_per_round_ws, 2u);
  EXPECT_EQ(c.monitoring_interval_ms, 2000u);
  EXPECT_EQ(c.sample_history_len, 15u);
  EXPECT_EQ(c.offset_best_k, 5u);
  // Nanoseconds, so 500000.0 is 0.5 ms.
  EXPECT_EQ(c.offset_converge_threshold_ns, 500000.0);
  EXPECT_EQ(c.offset_stable_count, 10u);
  EXPECT_EQ(c.calibration_round_gap_ms, 10u);
  EXPECT_EQ(c.calibration_backoff_max_ms, 10u);
  EXPECT_EQ(c.offset_fit_window, 30u);
  // Exact comparison of doubles works because nothing is computed: the default must be the same
  // double as this literal.
  EXPECT_EQ(c.offset_smoothing, 0.2);
  EXPECT_EQ(c.min_rtt_window_ms, 300000u);
  EXPECT_EQ(c.probe_timeout_cap_ms, 5000u);
  EXPECT_EQ(c.connect_timeout_ms, 3000u);
  EXPECT_EQ(c.upgrade_probe_interval_ms, 30000u);
  EXPECT_EQ(c.drift_window, 90u);
  EXPECT_EQ(c.drift_min_points, 30u);
  EXPECT_EQ(c.drift_min_span_s, 60.0);
  EXPECT_EQ(c.drift_target_ppm, 0.5);
  EXPECT_EQ(c.dead_rounds_max, 3u);
  EXPECT_TRUE(c.prefer_webtransport);
  EXPECT_FALSE(c.webtransport_skip_cert_validation);
}

TEST(EngineConfig, CopiesAreDeep) {
  EngineConfig a;
  a.endpoints = {EnvelopeEndpoint{"x", "https://x"}};
  a.legacy_ws_url = "wss://x/ws";
  // The edits below go to b only, through the vector element and the optional's string, so shared
  // storage would show up in a.
  EngineConfig b = a;
  b.endpoints[0].id = "y";
  *b.legacy_ws_url = "changed";
  EXPECT_EQ(a.endpoints[0].id, "x");
  EXPECT_EQ(*a.legacy_ws_url, "wss://x/ws");
  EXPECT_NE(a, b);
}

}  // namespace
}  // namespace lw::timesync
