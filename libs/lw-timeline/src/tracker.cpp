/*
 * Follows one media item at a time through four states (idle, active, withheld, stopped) and
 * returns the start, update and stop reports that each event causes. While active, a timeline is a
 * line through an anchor: position equals anchor position plus elapsed service time times rate.
 * Samples are compared with that line, and pauses, resumes and corrections move the anchor. A shut
 * clock gate holds back starts and updates, while stops still go out. Callers feed the gate
 * through update_clock_gate; the change takes effect in the calls that follow.
 */
#include "lw/timeline/tracker.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>

#include "lw/core/saturating_time.hpp"
#include "lw/log/log.hpp"

namespace lw::timeline {
namespace {

constexpr std::string_view kTarget = "lw_timeline";

// Differences of service times saturate instead of overflowing: a time far in
// the past or future then simply counts as "longer than any timeout".
std::int64_t sat_sub(std::int64_t a, std::int64_t b) noexcept { return core::saturating_difference(a, b); }

// Zero is usable. NaN and both infinities are not, so the extrapolation and the residuals start
// from finite numbers.
bool usable_position(double position_ms) noexcept {
  return std::isfinite(position_ms) && position_ms >= 0.0;
}

// An extrapolated position (the service time may lie before the anchor, or
// the numbers may be absurd) is kept finite and not negative before it is
// reported.
double reportable_position(double position_ms) noexcept {
  // This test runs before the infinity test, so minus infinity becomes 0 and only plus infinity is
  // mapped to the largest double.
  if (!(position_ms >= 0.0)) return 0.0;  // negative or NaN
  if (!std::isfinite(position_ms)) return std::numeric_limits<double>::max();
  return position_ms;
}

// Returns a view into the descriptor, which has to outlive the log call that uses it.
std::string_view media_label(const MediaDescriptor& media) noexcept {
  return media.media_name ? std::string_view(*media.media_name) : std::string_view(media.media_id);
}

}  // namespace

// The default is a floor: a silence of 1000 ms still gives 3000, while 10000 gives 10000.
std::int64_t no_sample_timeout_ms_for(std::optional<std::uint64_t> multisync_silence_ms) noexcept {
  constexpr std::int64_t kDefault = 3000;
  if (!multisync_silence_ms) return kDefault;
  return std::max(kDefault, core::saturating_signed(*multisync_silence_ms));
}

// Decides from the lock state first, then from two inclusive limits. Degraded passes the first
// step only if the settings allow it, and then has to meet the same limits as Locked.
bool gate_open(const clock::ClockQuality& q, const TrackerSettings& s) noexcept {
  switch (q.lock_state) {
    case clock::LockState::Degraded:
      if (!s.gate_allows_degraded) return false;
      [[fallthrough]];
    case clock::LockState::Locked:
      // Written so that a NaN uncertainty shuts the gate.
      return q.offset_uncertainty_ms <= s.gate_max_offset_uncertainty_ms &&
             q.last_sync_age_ms <= s.gate_max_sync_age_ms;
    case clock::LockState::Acquiring:
    case clock::LockState::Lost:
      return false;
  }
  return false;
}

std::string instance_id_for(std::string_view run_id, std::string_view media_id, std::uint64_t seq) {
  std::string id;
  // Room for the longest result: "fpp-" is 4, the dash 1, "-start" 6, and a 64-bit number has at
  // most 20 digits. Run "r1", media "A" and seq 7 give "fpp-r1-A-start7".
  id.reserve(4 + run_id.size() + 1 + media_id.size() + 6 + 20);
  id.append("fpp-").append(run_id).append("-").append(media_id).append("-start");
  id.append(std::to_string(seq));
  return id;
}

TimelineTracker::TimelineTracker(std::string run_id, TrackerSettings settings)
    : state_(IdleState{}), run_id_(std::move(run_id)), settings_(settings) {
  // The ring gets its full size here and push_residual takes its window length from that size. The
  // scratch buffer is reserved to the same length, so computing a median does not allocate for
  // each sample.
  residuals_.resize(settings_.residual_window);
  median_scratch_.reserve(settings_.residual_window);
}

std::optional<std::string> TimelineTracker::active_instance_id() const {
  if (const auto* active = std::get_if<ActiveState>(&state_)) return active->instance_id;
  return std::nullopt;
}

// ---- steps of the driver -------------------------------------------------

TimelineReports TimelineTracker::on_sample(const TimelineSample& sample, bool not_ready, std::uint64_t seq) {
  // Rejected before any state is touched, so such a sample does not count as a sign of life for
  // check_sample_silence either.
  if (!usable_position(sample.position_ms)) {
    log::warn(kTarget, "timeline sample ignored: position is not a finite, non-negative number",
              {{"media_id", sample.media.media_id}, {"position_ms", sample.position_ms}});
    return {};
  }
  if (auto* active = std::get_if<ActiveState>(&state_)) {
    // Readiness is not consulted for the item that is already active; on_media_cued is the path
    // that can withhold it.
    if (active->media.media_id == sample.media.media_id) return on_active_sample(*active, sample);
    // A different item replaces the active one without a stop report: the new start alone tells of
    // the change. If the gate is shut, the old instance stays active until a later sample can
    // start the new item or silence ends it.
    return begin_media(sample, not_ready, seq, false);
  }
  if (auto* withheld = std::get_if<WithheldState>(&state_)) {
    if (withheld->media.media_id != sample.media.media_id) return begin_media(sample, not_ready, seq, true);
    // Still withheld: remember where the player is, so that on_media_ready can extrapolate from
    // the latest sample and the silence timeout starts again.
    if (not_ready) {
      withheld->last_sample_lw_ms = sample.observed_lw_ms;
      withheld->last_position_ms = sample.position_ms;
      return {};
    }
    return start_instance(sample, seq);
  }
  // From idle or stopped. Only after a stop does the start have to be preceded by WithheldEnded,
  // hence the flag.
  return begin_media(sample, not_ready, seq, std::holds_alternative<StoppedState>(state_));
}

TimelineReports TimelineTracker::on_media_cued(const MediaDescriptor& media, bool not_ready,
                                               std::int64_t observed_lw_ms) {
  if (!not_ready) return {};
  // A repeated cue for the withheld item changes nothing, so it neither repeats the stop nor
  // resets the remembered position to 0. A cue for an item that is active, even the same one, does
  // go on and ends its instance.
  if (const auto* withheld = std::get_if<WithheldState>(&state_);
      withheld && withheld->media.media_id == media.media_id) {
    return {};
  }
  return withhold_media(media, observed_lw_ms, 0.0);
}

// Pauses at once on word from the player, without waiting for the still samples that
// on_active_sample needs. It applies only to the active item, and only if that is not paused
// already.
TimelineReports TimelineTracker::on_player_held(const MediaDescriptor& media, double position_ms,
                                                std::int64_t observed_lw_ms) {
  auto* active = std::get_if<ActiveState>(&state_);
  if (!active || active->media.media_id != media.media_id || active->paused) return {};
  // NaN takes the anchor's position without a warning; a negative or infinite value does the same
  // but is logged.
  if (!usable_position(position_ms) && !std::isnan(position_ms)) {
    log::warn(kTarget, "timeline hold position ignored: not a finite, non-negative number",
              {{"media_id", media.media_id}, {"position_ms", position_ms}});
  }
  // A hold never moves the timeline backwards; an unusable position leaves
  // the anchor's.
  const double p = usable_position(position_ms) ? std::max(position_ms, active->anchor_position_ms)
                                                : active->anchor_position_ms;
  // Stored even if the gate is shut: the hold counts as a sign of life, and the next sample is
  // judged still or moving against this position.
  active->last_sample_lw_ms = observed_lw_ms;
  active->last_position_ms = p;
  if (gate_shut_) {
    // One still sample after the gate opens then completes the pause.
    still_samples_ = settings_.still_count == 0 ? 0 : settings_.still_count - 1;
    return {};
  }
  active->paused = true;
  reanchor(*active, observed_lw_ms, p, 0.0);
  clear_residual_tracking();
  log::info(kTarget, "timeline pause: player holds",
            {{"media", media_label(media)},
             {"media_id", media.media_id},
             {"instance_id", active->instance_id},
             {"position_ms", round_position_ms(p)}});
  return {TimelineUpdate{active->instance_id, std::nullopt, observed_lw_ms, p, 0.0, TimelineUpdateKind::pause}};
}

TimelineReports TimelineTracker::on_player_stopped(std::int64_t observed_lw_ms) {
  // Done in any state: a start that was waiting for the gate belongs to playback that has now
  // ended, and its waiting time must not show up in a later start.
  held_start_.reset();
  if (const auto* active = std::get_if<ActiveState>(&state_)) {
    log::info(kTarget, "timeline stop: player stopped",
              {{"media", media_label(active->media)},
               {"media_id", active->media.media_id},
               {"instance_id", active->instance_id}});
    // The report copies the instance id before state_ is assigned, since that assignment destroys
    // the ActiveState that active points to.
    TimelineReports reports{TimelineStop{active->instance_id, TimelineStopReason::source_idle}};
    state_ = StoppedState{observed_lw_ms, TimelineStopReason::source_idle};
    clear_residual_tracking();
    return reports;
  }
  if (const auto* withheld = std::get_if<WithheldState>(&state_)) {
    log::info(kTarget, "withheld item ended: player stopped",
              {{"media", media_label(withheld->media)}, {"media_id", withheld->media.media_id}});
    state_ = StoppedState{observed_lw_ms, TimelineStopReason::source_idle};
    clear_residual_tracking();
    return {TimelineStop{std::nullopt, TimelineStopReason::source_idle}};
  }
  // Idle and stopped report nothing, so a repeated stop keeps the first reason and is not sent
  // twice.
  return {};
}

TimelineReports TimelineTracker::check_sample_silence(std::int64_t now_lw_ms) {
  const std::int64_t timeout = settings_.no_sample_timeout_ms;
  // Uses the last time the start was held back, not the first, so a long wait for the gate does
  // not expire while samples keep coming.
  if (held_start_ && sat_sub(now_lw_ms, held_start_->last_lw_ms) > timeout) held_start_.reset();
  if (const auto* active = std::get_if<ActiveState>(&state_)) {
    const std::int64_t silent = sat_sub(now_lw_ms, active->last_sample_lw_ms);
    // Silence equal to the timeout is still tolerated: with 3000 ms, 3000 passes and 3001 stops. A
    // service time before the last sample gives a negative silence, which passes too.
    if (silent <= timeout) return {};
    log::info(kTarget, "timeline stop: no samples for this media",
              {{"media", media_label(active->media)},
               {"media_id", active->media.media_id},
               {"instance_id", active->instance_id},
               {"silent_ms", silent}});
    TimelineReports reports{TimelineStop{active->instance_id, TimelineStopReason::source_idle}};
    state_ = StoppedState{now_lw_ms, TimelineStopReason::source_idle};
    clear_residual_tracking();
    return reports;
  }
  if (const auto* withheld = std::get_if<WithheldState>(&state_)) {
    if (sat_sub(now_lw_ms, withheld->last_sample_lw_ms) <= timeout) return {};
    log::info(kTarget, "withheld item ended: no samples",
              {{"media", media_label(withheld->media)}, {"media_id", withheld->media.media_id}});
    state_ = StoppedState{now_lw_ms, TimelineStopReason::source_idle};
    clear_residual_tracking();
    // No instance id here: the instance, if there was one, was already named in the stop that
    // withhold_media reported.
    return {TimelineStop{std::nullopt, TimelineStopReason::source_idle}};
  }
  return {};
}

// ---- steps of the service link ---------------------------------------------

TimelineReports TimelineTracker::on_media_ready(std::string_view media_id, std::int64_t now_lw_ms,
                                                std::uint64_t seq) {
  const auto* withheld = std::get_if<WithheldState>(&state_);
  if (!withheld || withheld->media.media_id != media_id) return {};
  const std::int64_t elapsed = sat_sub(now_lw_ms, withheld->last_sample_lw_ms);
  // The last sample is too old to extrapolate from, so the item is dropped. The tracker goes to
  // idle and reports only WithheldEnded; the next sample begins afresh.
  if (elapsed > settings_.no_sample_timeout_ms) {
    state_ = IdleState{};
    clear_residual_tracking();
    return {WithheldEnded{}};
  }
  // The player went on playing while the media was withheld. A service time
  // before the last sample would extrapolate backwards; it is kept at 0 or
  // more.
  const TimelineSample sample{
      withheld->media,
      reportable_position(withheld->last_position_ms + static_cast<double>(elapsed)),
      now_lw_ms,
  };
  return start_instance(sample, seq);
}

void TimelineTracker::update_clock_gate(const clock::ClockQuality& quality) {
  const bool shut = !gate_open(quality, settings_);
  // Acts on changes only, so repeated quality reports in the same condition do not fill the log.
  if (shut == gate_shut_) return;
  if (shut) {
    log::info(kTarget, "clock gate shut: timeline anchors held until the clock locks",
              {{"lock_state", clock::debug_text(quality.lock_state)},
               {"offset_uncertainty_ms", quality.offset_uncertainty_ms},
               {"last_sync_age_ms", quality.last_sync_age_ms}});
  } else {
    log::info(kTarget, "clock gate open: timeline anchors flow again",
              {{"lock_state", clock::debug_text(quality.lock_state)},
               {"offset_uncertainty_ms", quality.offset_uncertainty_ms}});
  }
  gate_shut_ = shut;
}

// Sends the present condition again as a whole, for a receiver that may have lost it. Withheld and
// stopped repeat their stop without an instance id and regardless of the gate; idle has nothing to
// say.
TimelineReports TimelineTracker::reassert_timeline(std::int64_t now_lw_ms) {
  if (std::holds_alternative<WithheldState>(state_)) {
    return {TimelineStop{std::nullopt, TimelineStopReason::media_not_ready}};
  }
  if (const auto* stopped = std::get_if<StoppedState>(&state_)) {
    return {TimelineStop{std::nullopt, stopped->reason}};
  }
  auto* active = std::get_if<ActiveState>(&state_);
  if (!active) return {};
  if (gate_shut_) {
    if (!reassert_pending_) {
      log::info(kTarget, "timeline re-assert held: clock not locked; sends on the first sample after it locks",
                {{"media", media_label(active->media)},
                 {"media_id", active->media.media_id},
                 {"instance_id", active->instance_id}});
      // on_active_sample picks this up on the first sample after the gate opens. Repeated requests
      // meanwhile collapse into one.
      reassert_pending_ = true;
    }
    return {};
  }
  reassert_pending_ = false;
  std::int64_t t;
  double p;
  double r;
  if (!active->paused && still_samples_ > 0) {
    // The player may be stopping: the last sample is better than an
    // extrapolation that runs on past it.
    t = active->last_sample_lw_ms;
    p = active->last_position_ms;
    r = active->rate;
  } else {
    t = now_lw_ms;
    // With an anchor of 20000 at time 1000 and rate 1, time 3500 gives 22500. A paused anchor has
    // rate 0, so the position stays where it was.
    p = static_cast<double>(sat_sub(now_lw_ms, active->anchor_lw_ms)) * active->rate + active->anchor_position_ms;
    r = active->paused ? 0.0 : active->rate;
  }
  p = reportable_position(p);
  log::info(kTarget, "timeline re-asserted",
            {{"media", media_label(active->media)},
             {"media_id", active->media.media_id},
             {"instance_id", active->instance_id},
             {"position_ms", round_position_ms(p)},
             {"paused", active->paused}});
  // The tracker takes over exactly the line it reports, so later residuals are measured against
  // what the service was told.
  reanchor(*active, t, p, r);
  // The instance id is the existing one: this start restates the running instance and does not
  // open a new one.
  return {TimelineStart{active->media, active->instance_id, t, p, r, settings_.timeline_kind,
                        TimelineStartReason::media_change}};
}

// For an anchor that has already been sent. Returns false if the instance is no longer the active
// one, as its anchor has then been superseded; true means the re-assertion is pending.
bool TimelineTracker::mark_anchor_reassert(std::string_view instance_id) {
  const auto* active = std::get_if<ActiveState>(&state_);
  if (!active || active->instance_id != instance_id) return false;
  if (!reassert_pending_) {
    log::info(kTarget, "timeline anchor went out on a clock that had dropped; re-asserting on the next good sample",
              {{"media", media_label(active->media)},
               {"media_id", active->media.media_id},
               {"instance_id", active->instance_id}});
    reassert_pending_ = true;
  }
  return true;
}

// ---- internal steps ---------------------------------------------------------

TimelineReports TimelineTracker::begin_media(const TimelineSample& sample, bool not_ready, std::uint64_t seq,
                                             bool after_stop) {
  if (not_ready) {
    // The service already has a media_not_ready stop for the previous item.
    const auto* stopped = std::get_if<StoppedState>(&state_);
    // Worked out before withhold_media replaces state_, which the stopped pointer refers into.
    const bool already_told = std::holds_alternative<WithheldState>(state_) ||
                              (stopped && stopped->reason == TimelineStopReason::media_not_ready);
    auto reports = withhold_media(sample.media, sample.observed_lw_ms, sample.position_ms);
    // The state has moved on to the new item although nothing is reported. If A is withheld and B
    // is not ready either, B becomes the withheld item and the stop sent for A still holds.
    if (already_told) return {};
    return reports;
  }
  if (gate_shut_) {
    // The state is left as it is, so the next sample of this item comes through here again and
    // starts it once the gate is open, at that sample's own time and position.
    log_start_held(sample.media, sample.observed_lw_ms);
    return {};
  }
  return start(sample, seq, TimelineStartReason::media_change, after_stop);
}

// Leaves the withheld state for an item that is now ready. With the gate shut it stays withheld,
// but with fresh time and position.
TimelineReports TimelineTracker::start_instance(const TimelineSample& sample, std::uint64_t seq) {
  if (gate_shut_) {
    if (auto* withheld = std::get_if<WithheldState>(&state_)) {
      withheld->last_sample_lw_ms = sample.observed_lw_ms;
      withheld->last_position_ms = sample.position_ms;
    }
    log_start_held(sample.media, sample.observed_lw_ms);
    return {};
  }
  return start(sample, seq, TimelineStartReason::media_became_ready, true);
}

TimelineReports TimelineTracker::start(const TimelineSample& sample, std::uint64_t seq,
                                       TimelineStartReason reason, bool withheld_ended) {
  std::string instance_id = instance_id_for(run_id_, sample.media.media_id, seq);
  log_timeline_start(sample, instance_id, reason);
  TimelineReports reports;
  reports.reserve(withheld_ended ? 2 : 1);
  // Comes before the start, so the receiver drops the stop condition first and then sees the new
  // timeline.
  if (withheld_ended) reports.emplace_back(WithheldEnded{});
  clear_residual_tracking();
  // Has to follow clear_residual_tracking, which sets this flag to false.
  first_sample_check_ = true;
  // Copies instance_id into the report; the next statement moves the string away, so the two
  // cannot change places.
  reports.emplace_back(TimelineStart{sample.media, instance_id, sample.observed_lw_ms, sample.position_ms, 1.0,
                                     settings_.timeline_kind, reason});
  // The first sample serves both as the anchor and as the last sample, at rate 1 and not paused.
  state_ = ActiveState{sample.media,        std::move(instance_id), sample.observed_lw_ms, sample.position_ms, 1.0,
                       sample.observed_lw_ms, sample.position_ms,  false};
  return reports;
}

// Ends an active instance, if there is one, and remembers the item as withheld. The stop names the
// instance it ended; from any other state the id is empty.
TimelineReports TimelineTracker::withhold_media(const MediaDescriptor& media, std::int64_t observed_lw_ms,
                                                double position_ms) {
  std::optional<std::string> stopped_instance;
  if (auto* active = std::get_if<ActiveState>(&state_)) stopped_instance = std::move(active->instance_id);
  if (stopped_instance) {
    log::info(kTarget, "timeline withheld: media not ready on this connector",
              {{"media", media_label(media)}, {"media_id", media.media_id}, {"stopped_instance_id", *stopped_instance}});
  } else {
    log::info(kTarget, "timeline withheld: media not ready on this connector",
              {{"media", media_label(media)}, {"media_id", media.media_id}});
  }
  held_start_.reset();
  // `media` may refer into the current state; copy it before replacing.
  MediaDescriptor copy = media;
  state_ = WithheldState{std::move(copy), observed_lw_ms, observed_lw_ms, position_ms};
  clear_residual_tracking();
  return {TimelineStop{std::move(stopped_instance), TimelineStopReason::media_not_ready}};
}

// Judges a sample twice: against the previous sample to tell still from moving, then, if moving,
// against the anchor line to find drift. At most one report results.
TimelineReports TimelineTracker::on_active_sample(ActiveState& active, const TimelineSample& sample) {
  const std::int64_t t = sample.observed_lw_ms;
  const double p = sample.position_ms;
  const double d = std::abs(p - active.last_position_ms);
  const std::int64_t previous_t = active.last_sample_lw_ms;
  const double previous_p = active.last_position_ms;
  // Overwritten before the decisions below, so the old pair is saved first for the case in which a
  // resume has to wait.
  active.last_sample_lw_ms = t;
  active.last_position_ms = p;
  // Written so that a NaN distance counts as moving.
  const bool moved = !(d <= settings_.still_threshold_ms);

  std::optional<TimelineUpdate> update;
  if (active.paused) {
    if (moved) {
      if (gate_shut_) {
        // The resume waits for an open gate; keep the paused position so the
        // next sample is measured against it again.
        active.last_sample_lw_ms = previous_t;
        active.last_position_ms = previous_p;
      } else {
        active.paused = false;
        reanchor(active, t, p, 1.0);
        clear_residual_tracking();
        update = TimelineUpdate{active.instance_id, std::nullopt, t, p, 1.0, TimelineUpdateKind::resume};
      }
    }
  } else if (!moved) {
    if (still_samples_ < std::numeric_limits<std::uint32_t>::max()) ++still_samples_;
    // While the gate is shut the counter keeps counting, so the pause comes
    // with the first still sample after it opens.
    if (still_samples_ >= settings_.still_count && !gate_shut_) {
      active.paused = true;
      // The pause is anchored at the sample that completes the count, not at the first still one.
      reanchor(active, t, p, 0.0);
      clear_residual_tracking();
      update = TimelineUpdate{active.instance_id, std::nullopt, t, p, 0.0, TimelineUpdateKind::pause};
    }
  } else {
    // Still samples have to be consecutive; one moving sample starts the count again.
    still_samples_ = 0;
    // With an anchor of 10000 at time 5000 and rate 1, a sample of 10450 at time 5400 meets a
    // prediction of 10400: the residual is +50, the player being ahead.
    const double predicted =
        static_cast<double>(sat_sub(t, active.anchor_lw_ms)) * active.rate + active.anchor_position_ms;
    const double residual = p - predicted;
    bool corrected = false;
    // A start rests on a single sample, so the first moving sample after it may correct the anchor
    // alone, without the median. With the gate shut the flag stays set and the check waits.
    if (first_sample_check_ && !gate_shut_) {
      first_sample_check_ = false;
      if (std::abs(residual) > settings_.first_sample_tolerance_ms) {
        reanchor(active, t, p, 1.0);
        // The stored residuals refer to the old anchor and would distort the median against the
        // new one. For the same reason a corrected residual is not pushed.
        reset_residual_window();
        update = TimelineUpdate{active.instance_id, residual, t, p, 1.0,
                                TimelineUpdateKind::position_residual_threshold};
        corrected = true;
      }
    }
    if (!corrected) {
      push_residual(residual);
      const double median = median_residual();
      // The median keeps one outlier from moving the anchor: 40, 900 and 50 give 50. One median
      // back within the threshold also clears the count of exceeding samples.
      if (std::abs(median) <= settings_.residual_threshold_ms) {
        exceed_samples_ = 0;
      } else {
        if (exceed_samples_ < std::numeric_limits<std::uint32_t>::max()) ++exceed_samples_;
        if (exceed_samples_ >= settings_.residual_exceed_count && !gate_shut_) {
          reanchor(active, t, p, 1.0);
          reset_residual_window();
          // Only a large backward jump is called a seek. With backward_seek_ms at 1000, a median
          // of -1500 gives seek, while +1500 gives position_residual_threshold.
          const auto kind = median < -settings_.backward_seek_ms ? TimelineUpdateKind::seek
                                                                  : TimelineUpdateKind::position_residual_threshold;
          update = TimelineUpdate{active.instance_id, median, t, p, 1.0, kind};
        }
      }
    }
  }

  // Runs last, when the anchor already includes this sample's pause, resume or correction, so the
  // re-asserted start carries that change.
  if (reassert_pending_ && !gate_shut_) {
    // The whole anchor goes out again instead of this sample's update.
    return reassert_timeline(t);
  }
  if (update) return {std::move(*update)};
  return {};
}

void TimelineTracker::log_timeline_start(const TimelineSample& sample, const std::string& instance_id,
                                         TimelineStartReason reason) {
  std::optional<std::int64_t> held_ms;
  // A wait is reported only if it was for this very item; a wait recorded for another one is
  // discarded without being logged.
  if (held_start_ && held_start_->media_id == sample.media.media_id) {
    held_ms = sat_sub(sample.observed_lw_ms, held_start_->since_lw_ms);
  }
  held_start_.reset();
  reassert_pending_ = false;  // a new start supersedes a pending re-assertion
  const std::string_view media = media_label(sample.media);
  const std::int64_t position = round_position_ms(sample.position_ms);
  if (held_ms) {
    log::info(kTarget, "timeline start",
              {{"media", media},
               {"media_id", sample.media.media_id},
               {"instance_id", instance_id},
               {"position_ms", position},
               {"reason", debug_name(reason)},
               {"held_ms", *held_ms}});
  } else {
    log::info(kTarget, "timeline start",
              {{"media", media},
               {"media_id", sample.media.media_id},
               {"instance_id", instance_id},
               {"position_ms", position},
               {"reason", debug_name(reason)}});
  }
}

void TimelineTracker::log_start_held(const MediaDescriptor& media, std::int64_t observed_lw_ms) {
  // Logs once per item, then only moves last_lw_ms. since_lw_ms keeps the first time, from which
  // log_timeline_start computes held_ms.
  if (held_start_ && held_start_->media_id == media.media_id) {
    held_start_->last_lw_ms = observed_lw_ms;
    return;
  }
  log::info(kTarget, "timeline start held: clock not locked; sends on the first sample after it locks",
            {{"media", media_label(media)}, {"media_id", media.media_id}});
  held_start_ = HeldStart{media.media_id, observed_lw_ms, observed_lw_ms};
}

// Used when the state changes or the timeline pauses or resumes. The ring's contents stay in
// place; with the count at 0 they are no longer read.
void TimelineTracker::clear_residual_tracking() noexcept {
  residual_head_ = 0;
  residual_count_ = 0;
  still_samples_ = 0;
  exceed_samples_ = 0;
  first_sample_check_ = false;
}

void TimelineTracker::reanchor(ActiveState& active, std::int64_t t, double p, double rate) noexcept {
  active.anchor_lw_ms = t;
  active.anchor_position_ms = p;
  active.rate = rate;
}

// The smaller reset after a correction during play: the still counter and the first-sample flag
// are left alone.
void TimelineTracker::reset_residual_window() noexcept {
  residual_head_ = 0;
  residual_count_ = 0;
  exceed_samples_ = 0;
}

void TimelineTracker::push_residual(double residual) {
  const std::size_t window = residuals_.size();
  // A NaN would break the ordering the median needs; finite positions and
  // anchors never produce one.
  if (window == 0 || std::isnan(residual)) return;
  if (residual_count_ < window) {
    // The head stays at 0 until the ring is full, and from then on marks the oldest entry. In a
    // full window of 5 with the head at 0, the next value replaces slot 0 and the head becomes 1.
    residuals_[(residual_head_ + residual_count_) % window] = residual;
    ++residual_count_;
  } else {
    residuals_[residual_head_] = residual;  // overwrite the oldest
    residual_head_ = (residual_head_ + 1) % window;
  }
}

double TimelineTracker::median_residual() {
  // Also the result for a window of length 0, so the median then reports no drift at all.
  if (residual_count_ == 0) return 0.0;
  median_scratch_.clear();
  const std::size_t window = residuals_.size();
  // Sorts a copy, because the ring has to keep its order of arrival for the next overwrite.
  for (std::size_t i = 0; i < residual_count_; ++i) {
    median_scratch_.push_back(residuals_[(residual_head_ + i) % window]);
  }
  // Residuals come from finite positions and anchors, so they are ordered.
  std::sort(median_scratch_.begin(), median_scratch_.end());
  const std::size_t n = median_scratch_.size();
  if (n % 2 == 1) return median_scratch_[n / 2];
  // An even count takes the mean of the middle two: 40, 50, 60 and 900 give 55.
  return (median_scratch_[n / 2 - 1] + median_scratch_[n / 2]) * 0.5;
}

}  // namespace lw::timeline
