#include "lw/timesync/sync/calibration.hpp"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <string>

#include "lw/log/log.hpp"
#include "lw/timesync/sync/waits.hpp"

namespace lw::timesync {

namespace {

using units::ns_to_ms_exact;

// Starts every calibration from empty estimators, except the RTT statistics,
// which keep describing the path across reconnects.
void start_calibration(SyncEngine& engine) {
  engine.state = clock::EngineState::Calibrating;
  engine.offset_filter.clear();
  reset_estimators(engine);
  reset_drift_tracker(engine.drift);
  // The first monitoring rounds after a calibration still settle; they do
  // not feed the drift tracker.
  engine.drift_skip_rounds = 2;
  engine.sample_history.clear();
  engine.calibration_started_at = engine.time_base.mono_ns();
}

void enter_lock(SyncEngine& engine, std::string_view reason, double lock_ms) {
  engine.state = clock::EngineState::Locked;
  engine.locked_at = engine.time_base.mono_ns();
  engine.dead_rounds = 0;
  if (const std::optional<std::string> id = active_endpoint_id(engine)) {
    EndpointHealth& health = engine.endpoint_health[*id];
    ++health.locks;
    health.add_score(3);
  }
  log::info(sync_log_target, "Lock achieved (" + std::string(reason) + "): " +
                                 format_fixed("%.3f", offset_at_min_rtt_ms(engine.offset_fit)) + "ms offset, " +
                                 format_fixed("%.1f", lock_ms) + "ms lock time, " +
                                 std::to_string(engine.offset_filter.pushes) + " samples");
}

void budget_spent(SyncEngine& engine) {
  if (engine.offset_filter.pushes > 0) {
    // The model published after the last kept round stays in force.
    log::warn(sync_log_target, "Calibration did not converge after " + std::to_string(engine.offset_filter.pushes) +
                                   " samples, using best estimate: " +
                                   format_fixed("%.3f", offset_at_min_rtt_ms(engine.offset_fit)) + "ms");
    engine.state = clock::EngineState::Locked;
    return;
  }
  log::warn(sync_log_target, "Calibration produced zero samples; staying unsynced (Reconnecting)");
  engine.state = clock::EngineState::Reconnecting;
}

}  // namespace

boost::asio::awaitable<std::optional<double>> calibrate(SyncEngine& engine, std::string reason) {
  start_calibration(engine);
  // The adaptive timeout's cap, fixed: the RTT statistics of a new path
  // are not yet worth trusting.
  const std::chrono::nanoseconds timeout = units::ms_setting(engine.settings.probe_timeout_cap_ms);
  if (!engine.transport || !engine.transport_kind) co_return std::nullopt;

  const std::uint64_t probes = engine.transport_kind == TransportKind::WebTransport
                                   ? engine.settings.samples_per_round_wt
                                   : engine.settings.samples_per_round_ws;
  const std::uint64_t gap = std::max<std::uint64_t>(engine.settings.calibration_round_gap_ms, 1);
  const std::uint64_t ceiling = std::max(engine.settings.calibration_backoff_max_ms, gap);
  std::uint64_t backoff = gap;

  for (int index = 0; index < calibration_round_limit; ++index) {
    const std::int64_t round_start = engine.time_base.mono_ns();
    ProbeRound round = co_await run_probe_round(engine, probes, timeout);
    const std::int64_t after_round = engine.time_base.mono_ns();
    log::debug(sync_log_target, "calib round " + std::to_string(index) + ": " + std::to_string(round.samples.size()) +
                                    " samples, " + std::to_string(round.failed) + " failed, " +
                                    std::to_string(round.timed_out) + " timeouts, " +
                                    format_fixed("%.0f", ns_to_ms_exact(after_round - round_start)) + "ms");
    if (!round.samples.empty()) engine.last_success = after_round;

    // Offsets measured across a wall-clock step mix two time scales: the
    // stored ones are re-based, this round's are dropped, and the next round
    // follows at once.
    if (const WallStepCheck wall = check_wall_step(engine); wall.stepped) {
      rebase_wall_step(engine, wall.delta_ns);
      continue;
    }

    const std::int64_t round_end = engine.time_base.mono_ns();
    bool converged = false;
    for (const ProbeSample& sample : round.samples) {
      if (feed_sample(engine, sample, round_end)) {
        converged = true;
        break;
      }
    }
    const bool lossy = round.failed != 0 || round.timed_out != 0;
    round = ProbeRound{};  // a round's samples are not kept past their processing
    refit_offset(engine.offset_fit);
    // The smoothed fit still carries its seed from the first round, however
    // slow or lopsided that was; the lock publishes the estimate that
    // decided it, and later refits smooth on from there.
    if (converged) engine.offset_fit.smoothed = engine.offset_filter.estimate;
    publish_model(engine);

    if (converged) {
      const double lock_ms = ns_to_ms_exact(round_end - *engine.calibration_started_at);
      enter_lock(engine, reason, lock_ms);
      co_return lock_ms;
    }

    backoff = lossy ? std::min(backoff * 2, ceiling) : gap;
    if (index < calibration_round_limit - 1) {
      const std::chrono::milliseconds pause(backoff);
      co_await platform_sleep(*engine.time, pause);
    }
  }
  budget_spent(engine);
  co_return std::nullopt;
}

}  // namespace lw::timesync
