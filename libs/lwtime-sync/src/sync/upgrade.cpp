/*
 * Tries to move a connected engine to a better endpoint while its present connection stays in
 * place. upgrade_probe races the candidates, then side_lock makes the winner prove itself on its
 * own connection with a private filter; only then is the engine's transport replaced and
 * calibrated anew. Race and proof share one deadline, a monitoring interval long. A failed attempt
 * returns false and changes nothing of the engine but, in some cases, an endpoint's health record.
 */
#include "lw/timesync/sync/upgrade.hpp"

#include <algorithm>
#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "lw/clock/time_base.hpp"
#include "lw/log/log.hpp"
#include "lw/timesync/sync/calibration.hpp"
#include "lw/timesync/sync/waits.hpp"

namespace lw::timesync {

namespace {

namespace asio = boost::asio;
using std::chrono::milliseconds;
using std::chrono::nanoseconds;

std::string whole_ms(nanoseconds d) { return std::to_string(clock::whole_ms_or_zero(d)); }

// Only a completed upgrade sets last_upgrade_at, so failed attempts start no cooldown. The
// saturating conversion keeps a huge setting from overflowing into a short or negative one.
bool cooling_down(const SyncEngine& engine) {
  if (!engine.last_upgrade_at) return false;
  const std::int64_t since = engine.time_base.mono_ns() - *engine.last_upgrade_at;
  return since < units::ms_to_ns_saturating(engine.settings.upgrade_cooldown_ms);
}

// Probe rounds on the candidate's own connection into a private offset
// filter until it converges, the rounds run out or `left` is spent. Feeds
// nothing of the engine.
asio::awaitable<bool> side_lock(const SyncEngine& engine, SyncTransport& candidate, TransportKind kind,
                                nanoseconds left) {
  const EngineConfig& s = engine.settings;
  core::TimeSource& time = *engine.time;
  OffsetFilter filter = new_offset_filter(s.offset_best_k, s.offset_converge_threshold_ns, s.offset_stable_count);
  const std::uint64_t count = kind == TransportKind::WebTransport ? s.samples_per_round_wt : s.samples_per_round_ws;
  // At least 1 ms, so a setting of 0 still leaves a pause between rounds.
  const milliseconds gap(std::max<std::uint64_t>(s.calibration_round_gap_ms, 1));
  const nanoseconds cap = units::ms_setting(s.probe_timeout_cap_ms);
  const core::SteadyTime deadline = time.steady_now() + left;

  for (int round_number = 1; round_number <= side_lock_round_limit; ++round_number) {
    const nanoseconds remaining = deadline - time.steady_now();
    if (remaining <= nanoseconds::zero()) co_return false;
    // The round gets the smaller of the time left and the cap: with 700 ms left and a cap of 500
    // it waits 500 ms for replies, and a round starting with 200 left waits 200.
    ProbeRound round = co_await probe_round(candidate, count, std::min(remaining, cap), time);
    if (const std::uint64_t dropped = drop_insane_samples(round); dropped > 0) {
      log::debug(sync_log_target, "side-lock dropped " + std::to_string(dropped) + " insane sample(s)");
    }
    for (const ProbeSample& sample : round.samples) {
      // The first sample that makes the filter converge settles it; the rest of the round is not
      // needed.
      if (push_sample(filter, round_trip_ns(sample), offset_ns(sample))) co_return true;
    }
    // Avoids a pointless sleep once the time is spent. A gap that itself runs past the deadline is
    // caught at the top of the loop.
    if (deadline - time.steady_now() <= nanoseconds::zero()) co_return false;
    co_await platform_sleep(time, gap);
  }
  co_return false;
}

}  // namespace

asio::awaitable<bool> upgrade_probe(SyncEngine& engine, clock::SnapshotCell& snapshot, Connectors connectors) {
  if (cooling_down(engine)) co_return false;
  std::vector<EnvelopeEndpoint> candidates = upgrade_candidates(engine);
  if (candidates.empty()) co_return false;

  core::TimeSource& time = *engine.time;
  const milliseconds budget = units::ms_setting(engine.settings.monitoring_interval_ms);
  const core::SteadyTime deadline = time.steady_now() + budget;
  // Kept because the candidates are moved into the race, whose winner is known only by its index
  // in this order.
  std::vector<std::string> ids;
  for (const EnvelopeEndpoint& c : candidates) ids.push_back(c.id);
  const ClientLabels labels = engine.label_hints->labels();
  RaceSettings race = race_settings(engine.settings, labels, engine.attempt_log);

  auto racing = race_endpoints_within(budget, std::move(candidates), std::move(race), connectors, time);
  std::optional<std::expected<RaceWin, SyncTransportError>> raced = co_await std::move(racing);
  // An empty optional means the budget ran out, and no endpoint is charged for it. A race that
  // ended in an error is handled next and charges the first candidate.
  if (!raced) {
    log::debug(sync_log_target, "Upgrade probe: no candidate connected within the " + whole_ms(budget) + "ms budget");
    co_return false;
  }
  if (!*raced) {
    log::debug(sync_log_target, "Upgrade probe: preferred endpoints still unreachable: " + raced->error().display());
    engine.endpoint_health[ids.front()].record_failure();
    co_return false;
  }

  const std::string id = ids.at((*raced)->index);
  ConnectedTransport won = std::move((*raced)->connected);
  raced.reset();
  // Clamped because the race may have used up the budget; with zero left, side_lock returns false
  // before sending a probe.
  const nanoseconds left = std::max(deadline - time.steady_now(), nanoseconds::zero());
  const bool locked = co_await side_lock(engine, *won.transport, won.kind, left);
  if (!locked) {
    log::debug(sync_log_target, "Upgrade probe: candidate '" + id + "' connected via " +
                                    std::string(display_text(won.kind)) + " but failed to prove a lock within " +
                                    whole_ms(left) + "ms; keeping incumbent");
    engine.endpoint_health[id].record_failure();
    won.transport.reset();  // an orderly close: the connection ends with the object
    co_return false;
  }

  log::info(sync_log_target,
            "Upgrade: endpoint '" + id + "' proved a lock via " + std::string(display_text(won.kind)) + "; switching");
  // Must precede active_in_best_group, which judges the endpoint that is active now.
  engine.active_endpoint = endpoint_position(engine, id);
  engine.upgrade_wanted = !active_in_best_group(engine);
  engine.last_upgrade_at = engine.time_base.mono_ns();
  engine.endpoint_health[id].record_connect();
  set_connection(engine, std::move(won.transport), won.kind, won.path, won.connect_ms, id, labels.network_kind);
  const std::string reason = "upgrade re-baseline";
  // Runs after set_connection so that it measures over the new transport; what side_lock learned
  // stayed in its private filter.
  co_await calibrate(engine, reason);
  publish_status(engine, snapshot);
  co_return true;
}

}  // namespace lw::timesync
