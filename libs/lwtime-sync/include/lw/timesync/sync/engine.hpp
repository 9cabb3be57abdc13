#pragma once
// The sync engine's state record and the operations its run loop,
// calibration and upgrade probe share: the pending-envelope slot, applying
// envelopes (also live, while locked), the bookkeeping of the current
// connection, upgrade candidates, the clock model and status it publishes,
// and the absorption of wall-clock steps.
//
// The record belongs to the engine task alone; only its shared handles
// (`model`, `pending_envelope`, `label_hints`) are touched by other tasks,
// each under its own protocol. Nothing in the record stops the engine: its
// task's cancellation token does, by dropping the run loop where it waits
// (run_sync_engine_task, start.hpp). Every time reading goes
// through `time_base` (an injectable TimeSource), so the operations run on
// virtual time in tests. Log events go to lwtime_sync::sync with their values
// in the message text.
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "lw/clock/model.hpp"
#include "lw/clock/snapshot.hpp"
#include "lw/clock/time_base.hpp"
#include "lw/core/random.hpp"
#include "lw/core/watch.hpp"
#include "lw/timesync/endpoints.hpp"
#include "lw/timesync/service_hosts.hpp"
#include "lw/timesync/settings.hpp"
#include "lw/timesync/sync/connect.hpp"
#include "lw/timesync/sync/estimators.hpp"
#include "lw/timesync/sync/probe.hpp"
#include "lw/timesync/transport/transport.hpp"

namespace lw::timesync {

inline constexpr std::string_view sync_log_target = "lwtime_sync::sync";

// The slot in which the configuration refresh task leaves the latest
// envelope text for the engine. Reading never empties it; only the engine
// takes or clears it. Thread-safe; the lock is held only to store, test,
// copy or take.
class PendingEnvelope {
 public:
  PendingEnvelope();
  // Replaces whatever the slot holds, and wakes the offers' subscribers.
  void offer_envelope(std::string text);
  // Changes with every offer made after this call.
  core::WatchReceiver<std::uint64_t> subscribe_offers() const;
  bool pending_present() const;
  std::optional<std::string> peek_pending() const;
  // Takes the text out, leaving the slot empty.
  std::optional<std::string> take_pending();
  // Empties the slot when it holds exactly `text`; otherwise nothing changes.
  void clear_pending_if_same(std::string_view text);

 private:
  mutable std::mutex lock_;
  std::optional<std::string> text_;
  std::uint64_t offers_ = 0;
  core::Watch<std::uint64_t> offered_;
};

// Per-endpoint health; the score stays within -100..100.
struct EndpointHealth {
  std::uint32_t connects = 0;
  std::uint32_t failures = 0;
  std::uint32_t locks = 0;
  std::uint32_t dead_rounds = 0;
  std::int32_t score = 0;

  void add_score(std::int32_t delta);
  // A won race or an endpoint switched to: connects + 1, score + 1.
  void record_connect() {
    ++connects;
    add_score(1);
  }
  // A failed race (its first endpoint) or a failed upgrade candidate:
  // failures + 1, score - 2.
  void record_failure() {
    ++failures;
    add_score(-2);
  }
};

// One raw sample with the monotonic instant (ns since the origin) of its round.
struct HistorySample {
  std::int64_t round_mono_ns = 0;
  ProbeSample sample;
};

// Wall time minus monotonic time at the previous check.
struct WallStepDetector {
  static constexpr std::int64_t threshold_ns = 250'000'000;
  bool has_previous = false;
  std::int64_t previous = 0;
};

struct SyncEngine {
  EngineConfig settings;
  ServiceHosts hosts;  // the namespace and defaults the endpoint list is built with
  std::vector<EnvelopeEndpoint> endpoints;
  std::optional<std::size_t> active_endpoint;
  TransportPtr transport;
  std::optional<TransportKind> transport_kind;  // empty without a transport
  std::optional<ConnectPath> connect_path;      // empty without a transport
  std::optional<std::uint32_t> connect_ms;
  std::optional<std::string> endpoint_id;
  std::optional<std::string> network_label;
  clock::EngineState state = clock::EngineState::Stopped;
  std::map<std::string, EndpointHealth, std::less<>> endpoint_health;
  bool upgrade_wanted = false;
  std::uint32_t failed_races = 0;
  std::uint32_t dead_rounds = 0;
  // Monotonic instants, ns since the origin.
  std::optional<std::int64_t> last_success;
  std::optional<std::int64_t> locked_at;
  std::optional<std::int64_t> calibration_started_at;
  std::optional<std::int64_t> last_upgrade_at;
  std::uint32_t drift_skip_rounds = 2;
  std::vector<HistorySample> sample_history;
  RttStats rtt_stats;
  OffsetFilter offset_filter;
  OffsetFit offset_fit;
  MinRttWindow min_rtt_window;
  DriftTracker drift;
  WallStepDetector wall_step;
  std::uint32_t wall_steps = 0;
  core::TimeSource* time = nullptr;  // clocks and sleeps of every engine operation
  clock::TimeBase time_base;         // *time with the process-wide monotonic origin
  std::shared_ptr<clock::ClockModel> model;
  std::shared_ptr<LabelHints> label_hints;
  std::shared_ptr<PendingEnvelope> pending_envelope;
  // The lines each failed connect repeats while the service cannot be
  // reached: the first few of an outage as they are, then a count per line
  // every few minutes (attempt_log.hpp). Flushed by monitoring's ticks.
  AttemptLog attempt_log;
  std::uint64_t seed = 0;
};

// A fresh engine: endpoints from the settings, estimators from the settings,
// a fresh unpublished model on `time` (monotonic readings counted from the
// process-wide origin), an empty slot, the attempt log's gate, the label hints
// of the settings, a seed drawn from `random`. `time` must outlive the engine.
SyncEngine new_engine_state(EngineConfig settings, core::TimeSource& time = core::real_time(),
                            core::RandomSource& random = core::system_random(),
                            ServiceHosts hosts = compiled_service_hosts());

// A ranked copy of the endpoints: group ascending (absent last), score
// descending, list position.
std::vector<EnvelopeEndpoint> rank_endpoints(const SyncEngine& engine);

// --- probing ------------------------------------------------------------------

// A probe round over the engine's current transport, with the insane samples
// removed (logged at debug when any were). Without a transport nothing is
// sent and every probe counts as failed. Runs on the engine's task.
boost::asio::awaitable<ProbeRound> run_probe_round(SyncEngine& engine, std::uint64_t count,
                                                   std::chrono::nanoseconds timeout);

// Feeds one accepted sample, in this order, into the RTT stats, the offset
// filter, the offset fit, the min-RTT window (at `round_mono_ns`) and the
// sample history. True when the offset filter converged with this sample.
// The caller refits the offset once after the round's last fed sample.
bool feed_sample(SyncEngine& engine, const ProbeSample& sample, std::int64_t round_mono_ns);

// --- envelopes ---------------------------------------------------------------

// Parses and applies one envelope text to the settings and rebuilds the
// endpoint list; true when a version-1 envelope was applied. An unparseable
// text is logged and changes nothing. `active_endpoint` is left to the caller.
bool apply_envelope_text(SyncEngine& engine, std::string_view text);
// Takes the pending text (if any) and applies it.
bool apply_pending_envelope(SyncEngine& engine);
// apply_pending_envelope, then finds the connected endpoint in the new list:
// still there in the best group, or raises upgrade_wanted. Never drops the
// transport.
bool live_apply_while_locked(SyncEngine& engine);

// --- connection ----------------------------------------------------------------

void set_connection(SyncEngine& engine, TransportPtr transport, TransportKind kind, ConnectPath path,
                    std::uint32_t connect_ms, std::string_view endpoint_id, std::optional<std::string> network_label);
void drop_transport(SyncEngine& engine);
// The first element of `endpoints` with this id.
std::optional<std::size_t> endpoint_position(const SyncEngine& engine, std::string_view id);
std::optional<std::string> active_endpoint_id(const SyncEngine& engine);
bool active_in_best_group(const SyncEngine& engine);
// Ranked endpoints with a group strictly smaller than the active one's.
std::vector<EnvelopeEndpoint> upgrade_candidates(const SyncEngine& engine);

// --- estimators, model, status ----------------------------------------------------

// Empties the offset fit and the min-RTT window.
void reset_estimators(SyncEngine& engine);
// Whether the drift fit is good enough to publish a rate: valid, enough
// points over a long enough span, standard error within the target.
bool frequency_known(const DriftTracker& drift);
// Publishes offset and rate into the model; nothing before any estimate.
void publish_model(SyncEngine& engine);
clock::EngineStatus build_engine_status(const SyncEngine& engine);
// Publishes a status: build_engine_status handed to publish_snapshot with
// the engine's model.
void publish_status(const SyncEngine& engine, clock::SnapshotCell& snapshot);

// --- wall clock --------------------------------------------------------------------

struct WallStepCheck {
  bool stepped = false;    // |delta_ns| above WallStepDetector::threshold_ns
  std::int64_t delta_ns = 0;  // change of wall minus monotonic since the previous check;
                              // positive when the wall clock jumped forward
};
WallStepCheck check_wall_step(SyncEngine& engine);
// Has each estimator shift its stored offsets by -d (their shift_offsets),
// re-publishes or re-bases the model, logs.
void rebase_wall_step(SyncEngine& engine, std::int64_t d);

// printf-style text of one number ("%.3f"), for log messages.
std::string format_fixed(const char* format, double value);

}  // namespace lw::timesync
