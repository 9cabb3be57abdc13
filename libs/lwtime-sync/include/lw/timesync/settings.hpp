#pragma once
// The sync engine's settings record and the endpoint record it lists.
//
// An EngineConfig starts from the defaults below; an accepted
// client-configuration envelope then replaces the endpoint list, overwrites up
// to four values and clamps nine into ranges (envelope.hpp). Nothing else
// changes a record once built. Copies are deep (plain values).
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace lw::timesync {

// One sync endpoint: an element of the envelope's list, of the settings'
// list and of the compiled defaults. Usable when it has at least one URL.
struct EnvelopeEndpoint {
  std::string id;                 // name in logs; key of the engine's score (ids need not be unique)
  std::optional<std::string> wt;  // WebTransport URL
  std::optional<std::string> ws;  // WebSocket URL
  std::uint32_t weight = 0;       // carried along; ranking does not read it
  std::optional<std::uint32_t> group;  // preference tier, lower first; absent ranks as 4294967295

  friend bool operator==(const EnvelopeEndpoint&, const EnvelopeEndpoint&) = default;
};

// Durations are whole numbers of the unit in the name. Ranges named below are
// the clamps every accepted envelope applies.
struct EngineConfig {
  // Configured endpoints; empty means the legacy URLs, else the compiled defaults.
  std::vector<EnvelopeEndpoint> endpoints;
  // Legacy single-endpoint URLs and label hints. Nothing in this program sets
  // them; they are kept so the endpoint logic is complete.
  std::optional<std::string> legacy_wt_url;
  std::optional<std::string> legacy_ws_url;
  std::optional<std::string> legacy_ws_fallback_url;
  std::optional<std::string> platform_label_hint;
  std::optional<std::string> network_kind_hint;

  std::uint64_t connect_race_stagger_ms = 400;       // 50..5000
  std::uint64_t re_race_silence_s = 30;              // 0 disables
  std::uint64_t reconnect_backoff_max_ms = 5000;     // used as max(value, 1000)
  std::uint64_t re_race_jitter_max_ms = 10000;       // 0: no jitter
  std::uint64_t re_race_jitter_lock_age_ms = 60000;
  std::uint64_t upgrade_cooldown_ms = 120000;
  std::uint64_t samples_per_round_wt = 10;           // 1..32
  std::uint64_t samples_per_round_ws = 2;            // 1..32
  std::uint64_t monitoring_interval_ms = 2000;       // 1000..60000; envelope key
  std::uint64_t sample_history_len = 15;
  std::uint64_t offset_best_k = 5;
  double offset_converge_threshold_ns = 500000.0;
  std::uint64_t offset_stable_count = 10;
  std::uint64_t calibration_round_gap_ms = 10;       // 10..5000; envelope key
  std::uint64_t calibration_backoff_max_ms = 10;     // clamped gap..30000; envelope key
  std::uint64_t offset_fit_window = 30;
  double offset_smoothing = 0.2;
  std::uint64_t min_rtt_window_ms = 300000;
  std::uint64_t probe_timeout_cap_ms = 5000;         // 250..30000
  std::uint64_t connect_timeout_ms = 3000;           // 1000..15000
  std::uint64_t upgrade_probe_interval_ms = 30000;
  std::uint64_t drift_window = 90;
  std::uint64_t drift_min_points = 30;
  double drift_min_span_s = 60.0;
  double drift_target_ppm = 0.5;
  std::uint32_t dead_rounds_max = 3;                 // 0 disables
  bool prefer_webtransport = true;                   // envelope key
  bool webtransport_skip_cert_validation = false;

  friend bool operator==(const EngineConfig&, const EngineConfig&) = default;
};

}  // namespace lw::timesync
