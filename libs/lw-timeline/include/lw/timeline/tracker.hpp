#pragma once
// The timeline tracker: turns what the player adapters observe into timeline
// start, update and stop reports on the service's clock. It keeps the one
// media that is playing, the instance announced for it and the anchor from
// which the service extrapolates the position; it holds anchors back while
// the clock is not good enough (the clock gate) and follows the active
// instance sample by sample (pause, resume, drift and seek detection).
//
// A plain record with synchronous steps: no I/O other than log events (info,
// target "lw_timeline"), no task, no lock, no clock read. The run shares one
// tracker behind the "tracker lock"; a caller holds that lock for one
// update_clock_gate plus one step, and sends the returned reports after
// releasing it. Every step returns its reports in sending order; none fails.
//
// Positions handed in must be finite and not negative. One that is not never
// reaches the median or a report: the sample is skipped with a warning, and a
// hold falls back on the anchor position.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "lw/clock/clock.hpp"
#include "lw/timeline/reports.hpp"

namespace lw::timeline {

// Nothing is playing and nothing is asserted.
struct IdleState {
  friend bool operator==(const IdleState&, const IdleState&) = default;
};

// An instance is announced. The anchor says: at anchor_lw_ms the media was at
// anchor_position_ms, moving at rate.
struct ActiveState {
  MediaDescriptor media;
  std::string instance_id;
  std::int64_t anchor_lw_ms;
  double anchor_position_ms;
  double rate;
  std::int64_t last_sample_lw_ms;
  double last_position_ms;
  bool paused;

  friend bool operator==(const ActiveState&, const ActiveState&) = default;
};

// The player plays a media that is not ready on the service; nothing is
// announced for it.
struct WithheldState {
  MediaDescriptor media;
  std::int64_t since_lw_ms;
  std::int64_t last_sample_lw_ms;
  double last_position_ms;

  friend bool operator==(const WithheldState&, const WithheldState&) = default;
};

// The last instance or withheld item ended and a stop was reported.
struct StoppedState {
  std::int64_t at_lw_ms;
  TimelineStopReason reason;

  friend bool operator==(const StoppedState&, const StoppedState&) = default;
};

using TrackerState = std::variant<IdleState, ActiveState, WithheldState, StoppedState>;

// A start that waits for the clock gate: first and latest attempt.
struct HeldStart {
  std::string media_id;
  std::int64_t since_lw_ms;
  std::int64_t last_lw_ms;

  friend bool operator==(const HeldStart&, const HeldStart&) = default;
};

struct TrackerSettings {
  // A median residual whose magnitude exceeds this counts as a deviation.
  double residual_threshold_ms = 100.0;
  // How many residuals the median is taken over (0: the median is always 0).
  std::size_t residual_window = 5;
  // A median residual below minus this is reported as a seek.
  double backward_seek_ms = 300.0;
  // How long an instance or withheld item lives without samples.
  std::int64_t no_sample_timeout_ms = 3000;
  // A sample that moved by at most this much counts as still.
  double still_threshold_ms = 1.0;
  // Clock gate limits (both inclusive).
  double gate_max_offset_uncertainty_ms = 50.0;
  std::uint64_t gate_max_sync_age_ms = 120000;
  // Allowed deviation of the first moving sample after a start.
  double first_sample_tolerance_ms = 30.0;
  // Consecutive deviating medians that trigger a re-anchor.
  std::uint32_t residual_exceed_count = 2;
  // Consecutive still samples that make a pause.
  std::uint32_t still_count = 3;
  // Whether a Degraded clock can open the gate.
  bool gate_allows_degraded = false;
  // Copied into every start report.
  TimelineKind timeline_kind = TimelineKind::item_relative;
};

// The no-sample timeout for a run: 3000 ms, or for the MultiSync players
// (xSchedule, EZPlayer; pass their configured silence) the larger of 3000 and
// that silence.
std::int64_t no_sample_timeout_ms_for(std::optional<std::uint64_t> multisync_silence_ms) noexcept;

// The clock gate rule: whether anchors may go out on a clock of this quality.
// Locked (or Degraded when allowed) with offset uncertainty and sync age both
// within the limits; a NaN uncertainty shuts it. The service link's writer
// applies the same rule to the quality it stamps on a message.
bool gate_open(const clock::ClockQuality& quality, const TrackerSettings& settings) noexcept;

// "fpp-{run_id}-{media_id}-start{seq}", whatever the player is.
std::string instance_id_for(std::string_view run_id, std::string_view media_id, std::uint64_t seq);

class TimelineTracker {
 public:
  // Idle, gate open. `run_id` is the run's ULID text, the first part of every
  // instance id.
  explicit TimelineTracker(std::string run_id, TrackerSettings settings = {});

  // A Sample of the player. `not_ready`: the readiness set does not report the
  // media ready (not ready and unknown both withhold). `seq`: the run's start
  // sequence number, incremented by the caller for this sample.
  TimelineReports on_sample(const TimelineSample& sample, bool not_ready, std::uint64_t seq);
  // The player started on a media; a not-ready one is withheld at once.
  TimelineReports on_media_cued(const MediaDescriptor& media, bool not_ready, std::int64_t observed_lw_ms);
  // The player holds the active media: a pause, reported at the larger of the
  // given position and the anchor's.
  TimelineReports on_player_held(const MediaDescriptor& media, double position_ms, std::int64_t observed_lw_ms);
  // The player stopped: ends whatever is active or withheld; drops a held start.
  TimelineReports on_player_stopped(std::int64_t observed_lw_ms);
  // Called once a second: ends what has had no sample for longer than the
  // timeout (strictly), and expires a held start the same way.
  TimelineReports check_sample_silence(std::int64_t now_lw_ms);
  // The service declared `media_id` ready: a withheld media of that id starts
  // at its extrapolated position, or ends when its last sample is too old.
  TimelineReports on_media_ready(std::string_view media_id, std::int64_t now_lw_ms, std::uint64_t seq);

  // Applies the gate rule to the current clock quality; logs when the verdict
  // changes. Opening the gate sends nothing by itself: what waits behind it
  // moves on the next sample.
  void update_clock_gate(const clock::ClockQuality& quality);
  // Sends the current anchor again (as a Start with the same instance id), or
  // the stop of a withheld or stopped item. While the gate is shut the
  // re-assertion waits for the next sample after the gate opens.
  TimelineReports reassert_timeline(std::int64_t now_lw_ms);
  // An anchor of `instance_id` went out on a clock the gate would shut: when
  // that is the active instance, re-assert it on the next good sample. Returns
  // whether it is the active instance.
  bool mark_anchor_reassert(std::string_view instance_id);

  const TrackerState& state() const noexcept { return state_; }
  // The active instance's id; none unless an instance is announced.
  std::optional<std::string> active_instance_id() const;
  bool gate_shut() const noexcept { return gate_shut_; }
  bool reassert_pending() const noexcept { return reassert_pending_; }
  const std::optional<HeldStart>& held_start() const noexcept { return held_start_; }
  const TrackerSettings& settings() const noexcept { return settings_; }
  const std::string& run_id() const noexcept { return run_id_; }

  // From the service's timeline policy.
  void set_residual_threshold_ms(double threshold_ms) noexcept { settings_.residual_threshold_ms = threshold_ms; }
  void set_timeline_kind(TimelineKind kind) noexcept { settings_.timeline_kind = kind; }

 private:
  TimelineReports begin_media(const TimelineSample& sample, bool not_ready, std::uint64_t seq, bool after_stop);
  TimelineReports start_instance(const TimelineSample& sample, std::uint64_t seq);
  TimelineReports start(const TimelineSample& sample, std::uint64_t seq, TimelineStartReason reason,
                        bool withheld_ended);
  TimelineReports withhold_media(const MediaDescriptor& media, std::int64_t observed_lw_ms, double position_ms);
  TimelineReports on_active_sample(ActiveState& active, const TimelineSample& sample);
  void log_timeline_start(const TimelineSample& sample, const std::string& instance_id,
                          TimelineStartReason reason);
  void log_start_held(const MediaDescriptor& media, std::int64_t observed_lw_ms);
  void clear_residual_tracking() noexcept;
  void reset_residual_window() noexcept;
  void push_residual(double residual);
  double median_residual();
  void reanchor(ActiveState& active, std::int64_t t, double p, double rate) noexcept;

  TrackerState state_;
  std::string run_id_;
  TrackerSettings settings_;
  // Ring buffer of the latest residuals: capacity residual_window, oldest at
  // residual_head_.
  std::vector<double> residuals_;
  std::size_t residual_head_ = 0;
  std::size_t residual_count_ = 0;
  std::vector<double> median_scratch_;
  std::optional<HeldStart> held_start_;
  std::uint32_t still_samples_ = 0;
  std::uint32_t exceed_samples_ = 0;
  bool gate_shut_ = false;
  bool reassert_pending_ = false;
  bool first_sample_check_ = false;
};

}  // namespace lw::timeline
