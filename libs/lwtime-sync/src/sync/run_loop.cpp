/*
 * Keeps a sync engine connected, calibrated and measured through a state machine in which each
 * phase returns the next. A connect leads to calibration and then to monitoring; a lost transport
 * or too long a silence goes through sweep back to connect, while a config swap during calibration
 * goes there directly. The phases share the engine by reference, so its transport, health records
 * and settings carry over, and Loop adds the backoff and the upgrade schedule. Readers follow
 * progress through the snapshot, which the phases publish at their turning points.
 */
#include "lw/timesync/sync/run_loop.hpp"

#include <algorithm>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "lw/core/select.hpp"
#include "lw/core/random.hpp"
#include "lw/log/log.hpp"
#include "lw/timesync/sync/calibration.hpp"
#include "lw/timesync/sync/upgrade.hpp"
#include "lw/timesync/sync/waits.hpp"
#include "attempt_log.hpp"

namespace lw::timesync {

namespace {

namespace asio = boost::asio;
using std::chrono::milliseconds;
using std::chrono::nanoseconds;

using units::ms_setting;

// Where the run loop goes next. It never ends by itself: its owner drops it
// where it waits (the engine task's token).
enum class Phase { connect, calibrate, monitor, sweep };

// The loop's own values, kept across phases.
struct Loop {
  // Held by reference across every suspension, so the engine must outlive the run_loop coroutine.
  SyncEngine& engine;
  std::shared_ptr<clock::SnapshotCell> snapshot;
  Connectors connectors;
  milliseconds backoff_cap;
  // Zero means that no race has failed since the last connect.
  milliseconds backoff{0};
  // The label handed to calibrate; it stays as it is until a calibration runs to its end, even if
  // config swaps abandon earlier ones.
  std::string reason = "initial connect";
  // Monitoring: the pause between cycles and the upgrade schedule.
  milliseconds monitoring_interval{0};
  milliseconds upgrade_interval{0};
  // The moment upgrade_due measures from; set again whenever the schedule restarts or an attempt
  // begins.
  core::SteadyTime upgrade_mark{};
  // Chooses the delay in upgrade_due: the first delay plus jitter while true, the regular interval
  // afterwards.
  bool first_probe = true;
  milliseconds first_probe_jitter{0};

  core::TimeSource& time() const { return *engine.time; }
  void publish() const { publish_status(engine, *snapshot); }
  asio::awaitable<void> sleep(milliseconds d) const { return platform_sleep(*engine.time, d); }
  // The id a swap is judged against: the active endpoint's, else the best ranked one's.
  std::optional<std::string> preferred_id(const std::vector<EnvelopeEndpoint>& ranked) const {
    if (std::optional<std::string> id = active_endpoint_id(engine)) return id;
    if (ranked.empty()) return std::nullopt;
    return ranked.front().id;
  }
  // The source takes its own copy of the settings, so it judges an offer against the config as it
  // was when the wait began.
  ConfigSwapSource watch(std::optional<std::string> preferred) const {
    return ConfigSwapSource(engine.pending_envelope, engine.settings, std::move(preferred), engine.hosts);
  }

  asio::awaitable<Phase> connect_phase();
  asio::awaitable<Phase> calibration_phase();
  asio::awaitable<Phase> monitoring();
  asio::awaitable<Phase> sweep();
  void swap_to(const std::string& text);
  Phase give_up_transport();
  void start_monitoring();
  bool upgrade_due() const;
  void feed_round(ProbeRound& round);
};

// Repeats until an endpoint connects. Each pass applies the pending envelope and ranks again, so a
// config that came in meanwhile shapes the next race.
asio::awaitable<Phase> Loop::connect_phase() {
  for (;;) {
    apply_pending_envelope(engine);
    std::vector<EnvelopeEndpoint> ranked = rank_endpoints(engine);
    std::optional<std::string> preferred = preferred_id(ranked);
    std::vector<std::string> ids;
    // The ranked list is moved into the race, and the winner comes back only as an index; this
    // copy in the same order turns it into an id.
    for (const EnvelopeEndpoint& e : ranked) ids.push_back(e.id);
    const ClientLabels labels = engine.label_hints->labels();
    engine.state = clock::EngineState::Connecting;

    auto race = race_endpoints(std::move(ranked), race_settings(engine.settings, labels, engine.attempt_log),
                               connectors, time());
    // Without a preferred id, materially_differs returns false, so this watch reports no swap and
    // the race decides alone.
    auto swap = watch(std::move(preferred));
    // first_of, not `||`: a fault in the race must not wait behind the watch.
    auto first = core::first_of<"race", "swap">(std::move(race), std::move(swap));
    auto outcome = co_await std::move(first);

    if (outcome.is<"swap">()) {
      log::info(sync_log_target,
                "mid-connect config swap: fresh config materially differs; cancelling in-flight connect and "
                "re-racing immediately");
      swap_to(outcome.get<"swap">());
      continue;
    }

    std::expected<RaceWin, SyncTransportError>& result = outcome.get<"race">();
    if (!result) {
      // Only the top-ranked endpoint is charged for a failed race. The list can be empty, and
      // front() would then be undefined.
      if (!ids.empty()) engine.endpoint_health[ids.front()].record_failure();
      ++engine.failed_races;
      engine.state = clock::EngineState::Reconnecting;
      // Doubles from 1000 ms up to the cap: with a cap of 5000 the waits are 1000, 2000, 4000,
      // 5000, 5000.
      backoff = backoff == milliseconds::zero() ? milliseconds(1000) : std::min(backoff * 2, backoff_cap);
      // Counted by the failure, not by its attempt number or delay.
      const std::string failed = "All endpoints failed to connect (" + result.error().display() + ")";
      attempt_line(engine.attempt_log, log::Level::warn,
                   failed + "; re-racing in " + std::to_string(backoff.count()) + "ms (attempt " +
                       std::to_string(engine.failed_races) + ")",
                   failed);
      publish();
      // No watch runs beside this sleep; an envelope arriving now is applied at the top of the
      // next pass.
      co_await sleep(backoff);
      continue;
    }

    RaceWin& win = *result;
    const std::string& id = ids.at(win.index);
    engine.active_endpoint = endpoint_position(engine, id);
    engine.endpoint_health[id].record_connect();
    // A win by an endpoint outside the best group leaves this true, and monitoring then looks for
    // a better one.
    engine.upgrade_wanted = !active_in_best_group(engine);
    const TransportKind kind = win.connected.kind;
    set_connection(engine, std::move(win.connected.transport), kind, win.connected.path, win.connected.connect_ms, id,
                   labels.network_kind);
    log::info(sync_log_target, "Connected: endpoint '" + id + "' via " + std::string(display_text(kind)) + " (rank " +
                                   std::to_string(win.index) + ")");
    engine.failed_races = 0;
    backoff = milliseconds::zero();
    co_return Phase::calibrate;
  }
}

// A displacing envelope interrupted the race or the calibration: apply it,
// leave the slot to a newer text if one arrived meanwhile, and let readers
// see that the engine is reconnecting (a race publishes nothing until it ends).
void Loop::swap_to(const std::string& text) {
  apply_envelope_text(engine, text);
  engine.pending_envelope->clear_pending_if_same(text);
  engine.state = clock::EngineState::Reconnecting;
  publish();
}

// Runs the calibration against a watch for new config, as connect_phase does with its race. The
// calibration's result is not examined: once it ends, monitoring follows.
asio::awaitable<Phase> Loop::calibration_phase() {
  std::optional<std::string> preferred = preferred_id(rank_endpoints(engine));
  const std::string label = reason;
  auto calibration = calibrate(engine, label);
  auto swap = watch(std::move(preferred));
  auto first = core::first_of<"calibrated", "swap">(std::move(calibration), std::move(swap));
  auto outcome = co_await std::move(first);

  if (outcome.is<"swap">()) {
    log::info(sync_log_target,
              "mid-calibration config swap: fresh config materially differs; abandoning calibration and re-racing "
              "immediately");
    // Done before swap_to, so the status published there describes the engine after the drop.
    drop_transport(engine);
    swap_to(outcome.get<"swap">());
    co_return Phase::connect;
  }

  publish();
  reason = "re-race";
  start_monitoring();
  co_return Phase::monitor;
}

// Monitoring gives up its transport: readers see Reconnecting, the sweep follows.
Phase Loop::give_up_transport() {
  engine.state = clock::EngineState::Reconnecting;
  publish();
  return Phase::sweep;
}

// Reads the intervals from the current settings and starts the upgrade schedule over, so the first
// attempt waits first_upgrade_delay with no jitter.
void Loop::start_monitoring() {
  monitoring_interval = ms_setting(engine.settings.monitoring_interval_ms);
  upgrade_interval = ms_setting(engine.settings.upgrade_probe_interval_ms);
  upgrade_mark = time().steady_now();
  first_probe = true;
  first_probe_jitter = milliseconds::zero();
}

// Tells only whether the time has come; the caller also checks that an upgrade is wanted.
bool Loop::upgrade_due() const {
  const nanoseconds since = time().steady_now() - upgrade_mark;
  return first_probe ? since >= first_probe_jitter + first_upgrade_delay : since >= upgrade_interval;
}

// Feeds a round's samples into the estimators and publishes the model.
void Loop::feed_round(ProbeRound& round) {
  // One reading serves the whole round, so its samples and its drift point share a single time.
  const std::int64_t m = engine.time_base.mono_ns();
  // The round must hold at least one sample, as best is dereferenced below; monitoring checks this
  // first.
  const ProbeSample* best = nullptr;
  for (const ProbeSample& sample : round.samples) {
    feed_sample(engine, sample, m);
    // The shortest round trip leaves the least room for offset error, which is at most half of it.
    if (!best || round_trip_ns(sample) < round_trip_ns(*best)) best = &sample;
  }
  refit_offset(engine.offset_fit);
  if (engine.offset_filter.converged) {
    // Once the filter has converged, this many rounds pass before drift points are taken, one
    // counted off per round.
    if (engine.drift_skip_rounds > 0) {
      --engine.drift_skip_rounds;
    } else {
      push_drift_point(engine.drift, m, round_trip_ns(*best), offset_ns(*best));
    }
  }
  publish_model(engine);
  // Halving the limit keeps 2 * keep from overflowing.
  const std::size_t keep = std::size_t(std::min<std::uint64_t>(engine.settings.sample_history_len, SIZE_MAX / 2));
  // Trimming waits until the history exceeds twice its length, so the shifting is not paid every
  // round: with keep at 100, 201 entries are cut to the newest 100.
  if (engine.sample_history.size() > 2 * keep) {
    engine.sample_history.erase(engine.sample_history.begin(),
                                engine.sample_history.end() - static_cast<std::ptrdiff_t>(keep));
  }
}

// Each cycle sleeps, takes in live config, perhaps tries an upgrade, runs a probe round and then
// judges the transport. It ends only through give_up_transport.
asio::awaitable<Phase> Loop::monitoring() {
  for (;;) {
    co_await sleep(monitoring_interval);
    // An outage's last counts, written once their interval has ended.
    if (engine.attempt_log) engine.attempt_log->flush();

    if (live_apply_while_locked(engine)) {
      monitoring_interval = ms_setting(engine.settings.monitoring_interval_ms);
      upgrade_interval = ms_setting(engine.settings.upgrade_probe_interval_ms);
      // A live config that makes a better group desirable restarts the first-probe schedule. The
      // jitter spreads out clients that received the same config together.
      if (engine.upgrade_wanted) {
        upgrade_mark = time().steady_now();
        first_probe = true;
        first_probe_jitter = first_upgrade_jitter(engine);
        log::debug(sync_log_target, "live config apply: first upgrade probe jittered +" +
                                        std::to_string(first_probe_jitter.count()) + "ms");
      }
    }

    if (upgrade_due() && engine.upgrade_wanted) {
      // Moved before the attempt, so after a failure the next one is due a full upgrade_interval
      // from this start.
      upgrade_mark = time().steady_now();
      first_probe = false;
      first_probe_jitter = milliseconds::zero();
      // On success the engine is already on a new, calibrated transport, so the rest of this cycle
      // is skipped and the schedule starts again.
      if (co_await upgrade_probe(engine, *snapshot, connectors)) {
        first_probe = true;
        upgrade_mark = time().steady_now();
        continue;
      }
    }

    bool lost = !engine.transport_kind;
    if (!lost) {
      const std::uint64_t count = engine.transport_kind == TransportKind::WebTransport
                                      ? engine.settings.samples_per_round_wt
                                      : engine.settings.samples_per_round_ws;
      const milliseconds timeout =
          ms_setting(probe_timeout_ms(engine.rtt_stats, 400, engine.settings.probe_timeout_cap_ms));
      ProbeRound round = co_await run_probe_round(engine, count, timeout);
      // Checked after the round, since a step during it would separate t1 from t4, and rebased
      // even when no reply came.
      const WallStepCheck wall = check_wall_step(engine);
      if (wall.stepped) rebase_wall_step(engine, wall.delta_ns);

      if (round.samples.empty()) {
        ++engine.dead_rounds;
        if (const std::optional<std::string> id = active_endpoint_id(engine)) {
          EndpointHealth& health = engine.endpoint_health[*id];
          ++health.dead_rounds;
          health.add_score(-1);
        }
        // A timeout may be mere packet loss, so the transport stays and the dead round is counted.
        // Failures without a single timeout mean that sending or receiving broke, and the
        // transport is given up at once.
        if (round.timed_out >= 1) {
          log::debug(sync_log_target, "Monitor ping timeout (dead_rounds=" + std::to_string(engine.dead_rounds) + ")");
        } else {
          lost = true;
        }
      } else {
        // Any reply proves the server reachable, so these are updated even when a wall step makes
        // the offsets unusable.
        engine.dead_rounds = 0;
        engine.last_success = engine.time_base.mono_ns();
        // Offsets measured across a wall-clock step mix two time scales.
        if (!wall.stepped) feed_round(round);
        publish();
      }
    }

    if (lost) {
      const SyncTransportError closed{SyncTransportError::Kind::ConnectionClosed, {}};
      log::warn(sync_log_target, "Transport lost (" + closed.display() + "); re-racing all endpoints");
      co_return give_up_transport();
    }

    if (re_race_due(engine)) {
      std::string since = "None";
      if (engine.last_success) {
        since = "Some(" + std::to_string(units::whole_s(engine.time_base.mono_ns() - *engine.last_success)) + ")";
      }
      log::warn(sync_log_target, "Re-race trigger: dead_rounds=" + std::to_string(engine.dead_rounds) +
                                     " last_success=" + since + "s ago; re-racing all endpoints");
      co_return give_up_transport();
    }
  }
}

asio::awaitable<Phase> Loop::sweep() {
  // An engine without a lock gets age 0 and therefore skips the jitter unless the threshold is 0
  // too.
  const std::int64_t lock_age_ms =
      engine.locked_at ? units::whole_ms(engine.time_base.mono_ns() - *engine.locked_at) : 0;
  // The sign test must come first: a negative age cast to unsigned would be huge and pass any
  // threshold.
  if (lock_age_ms >= 0 && std::uint64_t(lock_age_ms) >= engine.settings.re_race_jitter_lock_age_ms &&
      engine.settings.re_race_jitter_max_ms != 0) {
    const milliseconds j = re_race_jitter(engine);
    log::debug(sync_log_target, "re-race jitter: sleeping " + std::to_string(j.count()) + "ms before sweep");
    co_await sleep(j);
  }
  // Cleared only after the age was read above. A dead_rounds left at its limit could let a single
  // dead round on the next transport trigger another sweep.
  engine.locked_at.reset();
  engine.dead_rounds = 0;
  drop_transport(engine);
  co_return Phase::connect;
}

}  // namespace

// A limit of 0 turns its test off. With dead_rounds_max at 3 the third dead round in a row
// triggers; with the silence limit on, an engine that has had no success yet counts as silent.
bool re_race_due(const SyncEngine& engine) {
  const EngineConfig& s = engine.settings;
  if (s.dead_rounds_max != 0 && engine.dead_rounds >= s.dead_rounds_max) return true;
  if (s.re_race_silence_s == 0) return false;
  if (!engine.last_success) return true;
  const std::int64_t seconds = units::whole_s(engine.time_base.mono_ns() - *engine.last_success);
  return seconds >= 0 && std::uint64_t(seconds) >= s.re_race_silence_s;
}

// Draws a delay from 0 to max_ms inclusive: for max_ms = 5 the bound is 6, and a draw of 20 gives
// 2 ms. Mixing in the seed gives engines with different seeds different delays at the same clock
// reading.
milliseconds jitter_delay(const SyncEngine& engine, std::uint64_t max_ms) {
  if (max_ms == 0) return milliseconds::zero();
  const std::uint64_t n = static_cast<std::uint64_t>(engine.time_base.mono_ns());
  core::SplitMix64 step{n ^ engine.seed};
  const std::uint64_t z = step.next();
  // max_ms + 1 wraps to 0 only for the largest value, where every draw is in range.
  const std::uint64_t bound = max_ms + 1;
  const std::uint64_t delay = bound == 0 ? z : z % bound;
  return ms_setting(delay);
}

milliseconds re_race_jitter(const SyncEngine& engine) {
  return jitter_delay(engine, engine.settings.re_race_jitter_max_ms);
}

// The window is a whole upgrade interval: a setting of 60000 adds between 0 and 60000 ms to
// first_upgrade_delay.
milliseconds first_upgrade_jitter(const SyncEngine& engine) {
  return jitter_delay(engine, engine.settings.upgrade_probe_interval_ms);
}

asio::awaitable<void> run_loop(SyncEngine& engine, std::shared_ptr<clock::SnapshotCell> snapshot,
                               Connectors connectors) {
  // The floor of 1000 matches the first backoff; with a cap of 200 the second wait would drop from
  // 1000 to 200. The cap is read once, so later config changes do not move it.
  Loop loop{engine, std::move(snapshot), std::move(connectors),
            ms_setting(std::max<std::uint64_t>(engine.settings.reconnect_backoff_max_ms, 1000))};
  Phase phase = Phase::connect;
  for (;;) {
    switch (phase) {
      case Phase::connect:
        phase = co_await loop.connect_phase();
        break;
      case Phase::calibrate:
        phase = co_await loop.calibration_phase();
        break;
      case Phase::monitor:
        phase = co_await loop.monitoring();
        break;
      case Phase::sweep:
        phase = co_await loop.sweep();
        break;
    }
  }
}

}  // namespace lw::timesync
