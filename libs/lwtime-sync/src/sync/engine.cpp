/*
 * Runs a clock-sync engine from probe replies to a published wall-clock offset. A probe round uses
 * the current transport, feed_sample passes its samples to the estimators, publish_model turns the
 * fit into the shared clock model, and publish_status adds quality figures for snapshot readers.
 * Config envelopes wait in PendingEnvelope, which has its own lock, until one is taken and the
 * endpoint list is rebuilt. The functions on SyncEngine take no lock for its fields, so they rely
 * on callers not overlapping.
 */
#include "lw/timesync/sync/engine.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>

#include "attempt_log.hpp"
#include "lw/log/log.hpp"
#include "lw/timesync/envelope.hpp"

namespace lw::timesync {

namespace {

std::uint32_t best_group(const std::vector<EnvelopeEndpoint>& endpoints) {
  std::uint32_t best = no_group_rank;
  for (const EnvelopeEndpoint& e : endpoints) best = std::min(best, group_rank(e));
  return best;
}

using units::wrapping_sub;

}  // namespace

PendingEnvelope::PendingEnvelope() : offered_(core::Watch<std::uint64_t>::make(0)) {}

// Holds one text at a time, so a second offer replaces one not yet taken. The running count is
// sent, so offering the same text twice still sends two different values.
void PendingEnvelope::offer_envelope(std::string text) {
  std::uint64_t offers = 0;
  {
    std::lock_guard guard(lock_);
    text_ = std::move(text);
    offers = ++offers_;
  }
  // Sent after the lock is released: the send may wake the engine's watch.
  offered_.sender.send(offers);
}

// The copy starts with the current count marked as seen, so only later offers are news to it;
// pending_present covers a text that is already waiting.
core::WatchReceiver<std::uint64_t> PendingEnvelope::subscribe_offers() const {
  core::WatchReceiver<std::uint64_t> receiver = offered_.receiver;
  receiver.mark_seen();
  return receiver;
}

bool PendingEnvelope::pending_present() const {
  std::lock_guard guard(lock_);
  return text_.has_value();
}

std::optional<std::string> PendingEnvelope::peek_pending() const {
  std::lock_guard guard(lock_);
  return text_;
}

std::optional<std::string> PendingEnvelope::take_pending() {
  std::lock_guard guard(lock_);
  std::optional<std::string> out = std::move(text_);
  // Moving from an optional leaves it engaged with a moved-from string, so without this reset
  // pending_present would still report a text.
  text_.reset();
  return out;
}

// Pairs with peek_pending: a newer, different text offered after the peek stays in place.
void PendingEnvelope::clear_pending_if_same(std::string_view text) {
  std::lock_guard guard(lock_);
  if (text_ && *text_ == text) text_.reset();
}

// The bounds let a long run of one outcome be undone: 95 plus 10 stays at 100.
void EndpointHealth::add_score(std::int32_t delta) { score = std::clamp(score + delta, -100, 100); }

// Keeps the address of time, so the time source must outlive the engine. hosts is read back
// through e.hosts once moved, while settings moves last because the steps before it still read
// from it.
SyncEngine new_engine_state(EngineConfig settings, core::TimeSource& time, core::RandomSource& random,
                            ServiceHosts hosts) {
  SyncEngine e;
  const clock::TimeBase time_base(time, clock::monotonic_origin());
  e.time = &time;
  e.hosts = std::move(hosts);
  e.endpoints = endpoints_from_settings(settings, e.hosts);
  e.offset_filter = new_offset_filter(settings.offset_best_k, settings.offset_converge_threshold_ns,
                                      settings.offset_stable_count);
  e.offset_fit = new_offset_fit(settings);
  e.drift = new_drift_tracker(settings.drift_window, settings.drift_min_points, settings.drift_min_span_s,
                              settings.drift_target_ppm);
  e.min_rtt_window = new_min_rtt_window(settings.min_rtt_window_ms);
  e.sample_history.reserve(64);
  e.seed = random.next_u64();
  e.time_base = time_base;
  e.model = std::make_shared<clock::ClockModel>(time_base);
  e.label_hints = std::make_shared<LabelHints>(settings.platform_label_hint, settings.network_kind_hint);
  e.pending_envelope = std::make_shared<PendingEnvelope>();
  e.attempt_log = std::make_shared<log::RepeatGate>(
      time, log::RepeatGate::Options{.interval = kAttemptSummaryInterval, .lines = kAttemptLinesShown});
  e.settings = std::move(settings);
  return e;
}

std::vector<EnvelopeEndpoint> rank_endpoints(const SyncEngine& engine) {
  return rank_endpoint_list(engine.endpoints, [&engine](std::string_view id) -> std::int32_t {
    auto it = engine.endpoint_health.find(id);
    return it == engine.endpoint_health.end() ? 0 : it->second.score;
  });
}

boost::asio::awaitable<ProbeRound> run_probe_round(SyncEngine& engine, std::uint64_t count,
                                                   std::chrono::nanoseconds timeout) {
  // Without a transport there is nothing to wait for, so the whole count is reported as failed at
  // once.
  if (!engine.transport) {
    ProbeRound none;
    none.failed = count;
    co_return none;
  }
  ProbeRound round = co_await probe_round(*engine.transport, count, timeout, *engine.time);
  if (const std::uint64_t dropped = drop_insane_samples(round); dropped > 0) {
    log::debug(sync_log_target,
               "dropped " + std::to_string(dropped) + " insane sample(s) (negative RTT / unordered T2,T3)");
  }
  co_return round;
}

// Returns true only for the push on which the offset filter converges, not for later ones. The fit
// merely stores its pair here: once it has a smoothed value, the offset that publish_model sends
// out moves after refit_offset, not after this call. The drift tracker is not fed here.
bool feed_sample(SyncEngine& engine, const ProbeSample& sample, std::int64_t round_mono_ns) {
  const std::int64_t rtt = round_trip_ns(sample);
  const std::int64_t offset = offset_ns(sample);
  update_rtt_stats(engine.rtt_stats, rtt);
  const bool converged = push_sample(engine.offset_filter, rtt, offset);
  push_fit_pair(engine.offset_fit, rtt, offset);
  push_min_rtt(engine.min_rtt_window, round_mono_ns, rtt);
  engine.sample_history.push_back(HistorySample{round_mono_ns, sample});
  return converged;
}

bool apply_envelope_text(SyncEngine& engine, std::string_view text) {
  std::expected<bool, EnvelopeError> applied = parse_config_envelope(text, engine.settings);
  if (!applied) {
    log::warn(sync_log_target, "ignoring unparseable config envelope: " + applied.error().text());
    return false;
  }
  engine.endpoints = endpoints_from_settings(engine.settings, engine.hosts);
  return *applied;
}

// The text is taken before it is parsed, so an envelope that fails to parse is dropped, not
// retried.
bool apply_pending_envelope(SyncEngine& engine) {
  std::optional<std::string> text = engine.pending_envelope->take_pending();
  if (!text) return false;
  log::info(sync_log_target, "applying pending config envelope (endpoint list + profile rebuilt)");
  return apply_envelope_text(engine, *text);
}

bool live_apply_while_locked(SyncEngine& engine) {
  // Must be read before the apply: active_endpoint is an index into the old list, and the rebuilt
  // list may hold another entry there.
  const std::optional<std::string> id = active_endpoint_id(engine);
  const bool applied = apply_pending_envelope(engine);
  if (!applied || !id) return applied;
  const std::optional<std::size_t> position = endpoint_position(engine, *id);
  // The transport is left alone, so probing can go on while a replacement is sought. Only the
  // index is cleared, since it has no entry to refer to.
  if (!position) {
    engine.active_endpoint.reset();
    engine.upgrade_wanted = true;
    log::info(sync_log_target, "live config apply: active endpoint '" + *id +
                                   "' removed from the fresh list; keeping the lock and migrating via the upgrade path");
    return applied;
  }
  engine.active_endpoint = position;
  const std::uint32_t g = group_rank(engine.endpoints[*position]);
  const std::uint32_t best = best_group(engine.endpoints);
  // Lower group ranks are better. An active endpoint now in group 2 of a list that also has group
  // 1 asks for an upgrade, while one in the best group cancels an earlier request.
  engine.upgrade_wanted = g != best;
  if (g != best) {
    log::info(sync_log_target, "live config apply: active endpoint '" + *id + "' now in group " + std::to_string(g) +
                                   " (best group " + std::to_string(best) + "); upgrade prober engaged");
  }
  return applied;
}

void set_connection(SyncEngine& engine, TransportPtr transport, TransportKind kind, ConnectPath path,
                    std::uint32_t connect_ms, std::string_view endpoint_id, std::optional<std::string> network_label) {
  engine.transport.reset();  // the old connection ends before the new one is recorded
  engine.transport = std::move(transport);
  engine.transport_kind = kind;
  engine.connect_path = path;
  engine.connect_ms = connect_ms;
  engine.endpoint_id = std::string(endpoint_id);
  engine.network_label = std::move(network_label);
}

void drop_transport(SyncEngine& engine) {
  engine.transport.reset();
  engine.transport_kind.reset();
  engine.connect_path.reset();
  engine.connect_ms.reset();
  engine.endpoint_id.reset();
  engine.network_label.reset();
  engine.active_endpoint.reset();
}

std::optional<std::size_t> endpoint_position(const SyncEngine& engine, std::string_view id) {
  for (std::size_t i = 0; i < engine.endpoints.size(); ++i) {
    if (engine.endpoints[i].id == id) return i;
  }
  return std::nullopt;
}

std::optional<std::string> active_endpoint_id(const SyncEngine& engine) {
  if (!engine.active_endpoint || *engine.active_endpoint >= engine.endpoints.size()) return std::nullopt;
  return engine.endpoints[*engine.active_endpoint].id;
}

bool active_in_best_group(const SyncEngine& engine) {
  if (!engine.active_endpoint || *engine.active_endpoint >= engine.endpoints.size()) return false;
  return group_rank(engine.endpoints[*engine.active_endpoint]) == best_group(engine.endpoints);
}

// Lists strictly better endpoints in ranked order. With the active one in group 2, groups 0 and 1
// qualify, but group 2 and endpoints without a group do not. Without a valid active index, the bar
// is no_group_rank.
std::vector<EnvelopeEndpoint> upgrade_candidates(const SyncEngine& engine) {
  std::uint32_t active = no_group_rank;
  if (engine.active_endpoint && *engine.active_endpoint < engine.endpoints.size()) {
    active = group_rank(engine.endpoints[*engine.active_endpoint]);
  }
  std::vector<EnvelopeEndpoint> out;
  for (EnvelopeEndpoint& e : rank_endpoints(engine)) {
    if (e.group && *e.group < active) out.push_back(std::move(e));
  }
  return out;
}

// The offset filter, drift tracker, RTT statistics and sample history are kept, so convergence and
// a learnt frequency survive. The model also keeps its last published offset.
void reset_estimators(SyncEngine& engine) {
  engine.offset_fit.clear();
  engine.min_rtt_window.entries.clear();
}

// Needs enough points, a long enough span and a small enough standard error. Slopes are in ns per
// s, which equals ppb, so a slope_se of 500 is 0.5 ppm and meets a target of 0.5.
bool frequency_known(const DriftTracker& d) {
  if (!d.valid || d.points.size() < d.min_points || d.points.empty()) return false;
  if (wrapping_sub(d.points.back().time_ns, d.points.front().time_ns) < d.min_span_ns) return false;
  return d.target_ppm >= units::ppb_to_ppm(d.slope_se);  // not-a-number fails
}

void publish_model(SyncEngine& engine) {
  // With no data, offset_at_min_rtt falls back to 0, and publishing that would overwrite a real
  // offset.
  if (!engine.offset_fit.smoothed && engine.offset_fit.pairs.empty()) return;
  const std::int64_t offset = saturating_i64(offset_at_min_rtt(engine.offset_fit));
  const bool known = frequency_known(engine.drift);
  // An unproven slope is withheld: the rate goes out as 0.0 and the flag tells readers that it is
  // not known.
  engine.model->publish_model(offset, known ? units::ppb_to_rate(engine.drift.slope) : 0.0, known);
}

clock::EngineStatus build_engine_status(const SyncEngine& engine) {
  clock::EngineStatus s;
  if (!engine.offset_fit.pairs.empty()) {
    std::int64_t m = engine.offset_fit.pairs.front().first;
    for (const RttOffset& p : engine.offset_fit.pairs) m = std::min(m, p.first);
    s.min_rtt_ms = units::ns_to_ms(double(m));
  }
  if (engine.drift.valid) {
    s.freq_estimate_ppm = units::ppb_to_ppm(engine.drift.slope);
    s.freq_estimate_uncertainty_ppm = units::ppb_to_ppm(engine.drift.slope_se);
    s.freq_uncertainty_ppm = units::ppb_to_ppm(engine.drift.slope_se);
  } else {
    s.freq_uncertainty_ppm = std::numeric_limits<double>::infinity();
  }
  s.last_rtt_ms = engine.sample_history.empty() ? 0.0 : units::ns_to_ms(double(round_trip_ns(engine.sample_history.back().sample)));
  s.freq_uncertainty_known = frequency_known(engine.drift);
  s.converged = engine.offset_filter.converged;
  s.engine_state = engine.state;
  // The published offset is the smoothed fit; the offset filter, which
  // decides the lock, reads the same samples independently. Their distance
  // is error the round trips alone do not show.
  if (engine.offset_filter.pushes > 0 && engine.model->model_published()) {
    // A published 1,200,000 ns against a filter estimate of 1,000,000 ns gives a floor of 0.2 ms.
    s.offset_uncertainty_floor_ms =
        units::ns_to_ms(std::fabs(double(engine.model->model_offset_ns()) - engine.offset_filter.estimate));
  }
  return s;
}

void publish_status(const SyncEngine& engine, clock::SnapshotCell& snapshot) {
  clock::publish_snapshot(snapshot, *engine.model, build_engine_status(engine));
}

// Wall minus monotonic time changes when the wall clock is set, so the difference is compared with
// that of the previous call. The first call only records it. The reference moves on every time, so
// a step is reported once, and slow changes within threshold_ns per call are not reported.
WallStepCheck check_wall_step(SyncEngine& engine) {
  const std::int64_t d = wrapping_sub(engine.time_base.wall_ns(), engine.time_base.mono_ns());
  WallStepCheck check;
  if (engine.wall_step.has_previous) {
    check.delta_ns = wrapping_sub(d, engine.wall_step.previous);
    // |delta| without overflow at the smallest value.
    check.stepped =
        check.delta_ns > WallStepDetector::threshold_ns || check.delta_ns < -WallStepDetector::threshold_ns;
  }
  engine.wall_step.has_previous = true;
  engine.wall_step.previous = d;
  return check;
}

// A wall clock that jumped forward by d needs each stored offset reduced by d to give the same
// corrected time: with d at +500 ms, an offset of 200 ms becomes -300 ms. The three estimators
// shift together so that old and new samples stay comparable.
void rebase_wall_step(SyncEngine& engine, std::int64_t d) {
  ++engine.wall_steps;
  engine.offset_fit.shift_offsets(d);
  engine.offset_filter.shift_offsets(d);
  engine.drift.shift_offsets(d);

  // A fit with data republishes from its shifted values. If it is empty but the model still
  // carries an offset, that offset is shifted directly, or corrected time would jump by d.
  if (engine.offset_fit.smoothed || !engine.offset_fit.pairs.empty()) {
    publish_model(engine);
  } else if (engine.model->model_published()) {
    engine.model->store_offset_ns(wrapping_sub(engine.model->model_offset_ns(), d));
  }
  const std::string step = format_fixed("%+.1f", units::ns_to_ms(double(d)));
  if (engine.model->model_published()) {
    log::warn(sync_log_target, "wall-clock step detected (" + step + " ms): published offset re-based to " +
                                   format_fixed("%.3f", units::ns_to_ms(double(engine.model->model_offset_ns()))) + " ms (step #" +
                                   std::to_string(engine.wall_steps) + ")");
  } else {
    log::warn(sync_log_target, "wall-clock step detected (" + step +
                                   " ms) before any model was published; nothing to re-base (step #" +
                                   std::to_string(engine.wall_steps) + ")");
  }
}

std::string format_fixed(const char* format, double value) {
  char buffer[64];
  std::snprintf(buffer, sizeof buffer, format, value);
  return buffer;
}

}  // namespace lw::timesync
