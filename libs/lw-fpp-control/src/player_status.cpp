/*
 * Runs one polling coroutine that asks fppd for its MultiSync state, platform, settings and
 * status, adds clock, show and file checks, and sends the resulting player reports onward.
 * Readings go into one ReportState, whose updates hand back a report when there is something to
 * send. Until fppd has answered once, the loop only probes, with growing pauses that a shared flag
 * can cut short. Sleeps, requests and file jobs race a stop token, and a step that loses that race
 * tells the loop to end. File reads run on a blocking pool, one step after another.
 */
#include "lw/fpp/player_status.hpp"

#include <cassert>
#include <cmath>
#include <expected>
#include <limits>
#include <variant>

#include "lw/core/first_of.hpp"
#include "lw/core/select.hpp"
#include "lw/core/text.hpp"
#include "lw/core/unicode.hpp"
#include "lw/fpp/multisync.hpp"
#include "lw/log/log.hpp"

namespace lw::fpp {

namespace asio = boost::asio;
using core::SteadyTime;
using std::chrono::nanoseconds;

namespace {

constexpr std::string_view kStatusTarget = "lw_fpp_control::player_status";
constexpr std::chrono::seconds kPeersTimeout{3};

// Truncates toward zero where the clock's tick is coarser than a nanosecond.
core::SteadyClock::duration steady(nanoseconds d) { return std::chrono::duration_cast<core::SteadyClock::duration>(d); }

// Gives `a=1, b=2` in the map's own order, and an empty string for an empty map.
std::string detail_text(const DetailMap& detail) {
  std::string out;
  for (const auto& [k, v] : detail) {
    if (!out.empty()) out += ", ";
    out += k + "=" + v;
  }
  return out;
}

// The operation's result, or nothing when `stop` fired first.
template <class T>
asio::awaitable<std::optional<T>> unless_stopped(asio::awaitable<T> op, core::CancelToken stop) {
  auto stopped = core::on_cancelled(stop);
  auto raced = core::first_of<"done", "stop">(std::move(op), std::move(stopped));
  auto ended = co_await std::move(raced);
  // An empty result means only that `stop` won. Failures of the operation travel inside T, so
  // callers test two layers: first for stop, then for the error.
  if (ended.template is<"stop">()) co_return std::nullopt;
  co_return std::move(ended.template get<"done">());
}

// A blocking job's result; nothing when it failed or `stop` fired first (or
// the pool shut down: the run is ending). A job that failed is logged, once
// until a job succeeds again (`*failure_logged`).
template <class T, class F>
asio::awaitable<std::optional<T>> blocking(core::BlockingPool* pool, F job, core::CancelToken stop, bool* stopped,
                                           bool* failure_logged) {
  auto running = pool->run(std::move(job));
  std::optional<std::expected<T, core::TaskFailure>> result = co_await unless_stopped(std::move(running), stop);
  // `*stopped` is written on this path alone, so callers must pass it in as false. They need it
  // because an ending run and a failed job both return nothing.
  if (!result || (!*result && result->error().is_cancelled())) {
    *stopped = true;
    co_return std::nullopt;
  }
  if (!*result) {
    if (!*failure_logged)
      log::warn(kStatusTarget, "player status file read failed", {{"error", result->error().what()}});
    *failure_logged = true;
    co_return std::nullopt;  // counts as a read without result
  }
  *failure_logged = false;
  co_return std::move(**result);
}

// A member that is missing, not a string or blank gives nothing, so the caller can fall back to
// another key. Trimming comes before the cut, so outer blanks do not use up the 128 characters.
std::optional<std::string> platform_member(const wire::Value& info, std::string_view key) {
  const std::string* s = string_member(info, key);
  if (s == nullptr) return std::nullopt;
  std::string trimmed = core::trim_white_space(*s);
  if (trimmed.empty()) return std::nullopt;
  return truncate_chars(trimmed, 128);
}

// Holds what one run remembers between polls. run() awaits the steps one at a time, so a single
// flow of control touches these members and they carry no lock.
class PlayerStatusTask {
 public:
  explicit PlayerStatusTask(PlayerStatusConfig config)
      : c_(std::move(config)), state_(c_.connector_version), time_(*c_.time) {}

  asio::awaitable<void> run();

 private:
  // Takes the result of a ReportState update as it comes; an empty one sends nothing.
  void publish(const std::optional<PlayerReport>& report) {
    if (report) c_.report_tx->send(report);
  }
  // Each returns false when the stop token fired.
  asio::awaitable<bool> system_info_step();
  asio::awaitable<bool> audio_and_stats_step();
  asio::awaitable<bool> plugin_commit_step();
  // The outer optional is empty when stop fired; the inner one is empty when the survey ended
  // without a check to offer.
  asio::awaitable<std::optional<std::optional<PlayerCheck>>> survey_outputs();
  void apply_multisync(const MultiSyncObservation& observation);

  // Must stay the first member: state_ and time_ are initialised from it, and time_ refers to the
  // object behind c_.time, which must not be null.
  PlayerStatusConfig c_;
  ReportState state_;
  core::TimeSource& time_;
  // An unset platform or audio time means due at once. An unset stats time does not:
  // audio_and_stats_step first arms it.
  std::optional<SteadyTime> platform_due_, audio_due_, stats_due_;
  // Set by the first system info read that succeeds, even one naming no platform, and not cleared
  // by later failures.
  bool info_answered_ = false;
  // The newest finite rate, and the one last accepted for the clock check.
  std::optional<double> rate_last_, rate_kept_;
  // Kept across surveys so that a read without a header can still be reported with the last one
  // seen.
  std::optional<SequenceHeader> last_sequence_header_;
  bool commit_unreadable_logged_ = false;
  // Shared by the show file job and the plugin job, so a success of either one lets the next
  // failure of both be logged again.
  bool job_failure_logged_ = false;
};

asio::awaitable<void> PlayerStatusTask::run() {
  // Zero makes the first probe run without delay.
  nanoseconds wait{0};
  nanoseconds interval = c_.base_poll;
  for (;;) {
    // The flag's change is watched only while it is down: the start-up's
    // successful probe then ends a long back-off at once.
    if (c_.fppd_answered->is_set()) {
      auto woke =
          co_await core::select<"stop", "poll">(core::on_cancelled(c_.stop), core::on_sleep(time_, steady(wait)));
      if (woke.is<"stop">()) co_return;
    } else {
      core::WatchReceiver<bool> flag = c_.fppd_answered->subscribe();
      // Waking by "answered" leads to a probe at once, just as an elapsed sleep does; only "stop"
      // ends the loop.
      auto woke = co_await core::select<"stop", "poll", "answered">(
          core::on_cancelled(c_.stop), core::on_sleep(time_, steady(wait)), core::on_changed(flag));
      if (woke.is<"stop">()) co_return;
    }

    auto reading = read_multisync(c_.client);
    std::optional<MultiSyncRead> read = co_await unless_stopped(std::move(reading), c_.stop);
    if (!read) co_return;
    // mark() is true only for the caller that raised the flag, so this is logged at most once, and
    // not here if other code raised it first.
    if (read->answered && c_.fppd_answered->mark()) log::info(kStatusTarget, "fppd answered; watching its MultiSync setting");

    // The flag decides, not this probe's own answer: once it is up, a probe that got no answer
    // still goes on to the steps below, and its observation is applied.
    if (!c_.fppd_answered->is_set()) {
      const std::string next = core::duration_text(interval);
      log::debug(kStatusTarget, "fppd has not answered yet; not treating this host as FPP", {{"next_poll_in", next}});
      // Sleep the current interval, then grow it for the round after. With a base of 5 s and a cap
      // of 60 s the pauses run 5, 10, 20, 40, 60, 60.
      wait = interval;
      interval = next_poll_interval(interval, c_.base_poll, kPollCap);
      continue;
    }
    wait = c_.base_poll;

    if (!platform_due_ || time_.steady_now() >= *platform_due_) {
      if (!co_await system_info_step()) co_return;
    }
    if (c_.stats) {
      const SteadyTime now = time_.steady_now();
      // Either due time starts the same step. It reads the audio settings on each call and tests
      // the stats time again itself.
      if (!audio_due_ || now >= *audio_due_ || (stats_due_ && now >= *stats_due_)) {
        if (!co_await audio_and_stats_step()) co_return;
      }
    }
    if (!co_await plugin_commit_step()) co_return;
    // Read first but applied last, so a stop during the steps above leaves this observation
    // unpublished.
    apply_multisync(read->observation);
  }
}

// A failed read still returns true, since false is reserved for stop. It leaves the state
// untouched, so what was published earlier stands until the next due time.
asio::awaitable<bool> PlayerStatusTask::system_info_step() {
  auto reading = read_fpp_platform_info(c_.client, kFppStatusTimeout);
  std::optional<FppResult<wire::Value>> info = co_await unless_stopped(std::move(reading), c_.stop);
  if (!info) co_return false;
  if (!*info) {
    const std::string error = info->error().text();
    log::debug(kStatusTarget, "FPP platform read failed", {{"error", error}});
  } else {
    const wire::Value& answer = **info;
    if (const std::string* version = string_member(answer, "Version");
        version != nullptr && !core::trim_white_space(*version).empty())
      publish(state_.set_info_version(truncate_chars(*version, 64)));
    PlatformInfo platform;
    platform.name = platform_member(answer, "Platform");
    platform.model = platform_member(answer, "SubPlatform");
    if (!platform.model) platform.model = platform_member(answer, "Variant");
    platform.os = platform_member(answer, "OSVersion");
    // fppd answers OSVersion only from the FPP image's own file; a box
    // installed on a stock system still names its OSRelease.
    if (!platform.os) platform.os = platform_member(answer, "OSRelease");
    // One known field is enough. An answer with none of the three leaves the earlier platform in
    // place.
    if (platform.name || platform.model || platform.os) {
      info_answered_ = true;
      // Has to come before set_platform, which takes the new value by move and replaces the one
      // compared here.
      if (state_.platform() != platform) {
        log::info(kStatusTarget, "FPP platform",
                  {{"name", platform.name.value_or("")}, {"model", platform.model.value_or("")},
                   {"os", platform.os.value_or("")}});
      }
      publish(state_.set_platform(std::move(platform)));
    } else {
      if (!info_answered_) log::debug(kStatusTarget, "fppd's system info names no platform");
      info_answered_ = true;
    }
  }
  // Before the first successful read the retry follows periods.second, afterwards periods.first,
  // even when a later read fails.
  platform_due_ = time_.steady_now() + steady(info_answered_ ? c_.periods.first : c_.periods.second);
  co_return true;
}

// Gathers up to five checks. One that could not be built stays empty and is skipped at the end, so
// an earlier check under its key is not overwritten.
asio::awaitable<bool> PlayerStatusTask::audio_and_stats_step() {
  std::optional<PlayerCheck> audio;
  std::string card_name = "AudioCardType";
  auto reading_card = read_fpp_setting(c_.client, card_name, kFppStatusTimeout);
  auto card = co_await unless_stopped(std::move(reading_card), c_.stop);
  if (!card) co_return false;
  // The audio check needs both settings, so the second request is made only when the first gave a
  // value.
  if (*card) {
    std::string output_name = "AudioOutput";
    auto reading_output = read_fpp_setting(c_.client, output_name, kFppStatusTimeout);
    auto output = co_await unless_stopped(std::move(reading_output), c_.stop);
    if (!output) co_return false;
    if (*output) audio = build_audio_check(**card, **output);
  }

  const std::optional<double> rate = c_.stats->clock_rate ? c_.stats->clock_rate() : std::nullopt;
  // A NaN must not get through: once kept, each later comparison with it would be false and the
  // kept rate could never change again.
  if (rate && std::isfinite(*rate)) {
    rate_last_ = rate;
    // Estimator noise must not republish the report: only steps of 10 ppm count.
    if (!rate_kept_ || std::abs(*rate - *rate_kept_) >= 10.0) rate_kept_ = rate;
  }
  std::optional<PlayerCheck> clock = build_clock_check(rate_kept_);

  std::optional<PlayerCheck> start, load, output;
  const SteadyTime now = time_.steady_now();
  // With a non-zero period the first pass only arms the timer, which leaves the show statistics
  // time to gather before they are collected.
  if (!stats_due_) stats_due_ = now + steady(c_.periods.second);
  if (now >= *stats_due_) {
    if (c_.stats->show_stats) {
      // The lock ends with this block, before survey_outputs is awaited, so the mutex is not held
      // while the coroutine is suspended.
      std::lock_guard lock(c_.stats->show_stats->mutex);
      start = c_.stats->show_stats->stats.collect_show_stats();
      load = c_.stats->show_stats->stats.collect_host_stats(rate_last_);
    }
    if (c_.stats->media_dir) {
      auto surveyed = co_await survey_outputs();
      if (!surveyed) co_return false;
      output = std::move(*surveyed);
    }
    // Reads the clock again, so the period counts from the end of the survey rather than its
    // start.
    stats_due_ = time_.steady_now() + steady(c_.periods.first);
  }

  for (std::optional<PlayerCheck>* check : {&audio, &clock, &start, &load, &output}) {
    if (!*check) continue;
    const PlayerCheck& c = **check;
    const auto& kept = state_.kept_checks();
    const auto same = std::ranges::find(kept, c.key, &PlayerCheck::key);
    // Logs only a new or changed check. This must precede the upsert, which moves from the object
    // `c` refers to.
    if (same == kept.end() || *same != c) {
      const std::string detail = detail_text(c.detail);
      log::info(kStatusTarget, "host diagnostics", {{"key", c.key}, {"state", c.state}, {"detail", detail}});
    }
    publish(state_.upsert_check(std::move(**check)));
  }
  audio_due_ = time_.steady_now() + steady(rate_kept_ ? c_.periods.first : c_.periods.second);
  co_return true;
}

// Combines the current sequence, the peer counts and the show files into one check. A failed
// status or peer request only leaves its part empty, while a failed file job or a missing summary
// gives no check.
asio::awaitable<std::optional<std::optional<PlayerCheck>>> PlayerStatusTask::survey_outputs() {
  std::optional<std::string> sequence;
  auto reading_status = read_fppd_status(c_.client, std::nullopt);
  auto status = co_await unless_stopped(std::move(reading_status), c_.stop);
  if (!status) co_return std::nullopt;
  if (*status) {
    if (const std::string* s = string_member(**status, "current_sequence")) {
      std::string trimmed = core::trim_white_space(*s);
      if (!trimmed.empty()) sequence = std::move(trimmed);
    }
  }

  std::optional<PeerCounts> peers;
  net::HttpRequest request;
  request.url = "/fppd/multiSyncSystems";
  auto asking = c_.client->send(std::move(request), kPeersTimeout);
  auto systems = co_await unless_stopped(std::move(asking), c_.stop);
  if (!systems) co_return std::nullopt;
  if (*systems && (*systems)->status >= 200 && (*systems)->status <= 299)
    peers = count_multisync_peers((*systems)->body);

  bool stopped = false;
  // Captures copies, because the job runs on the pool and should not reach into the task's
  // members.
  auto job = [media = *c_.stats->media_dir, sequence, model = c_.device_tree_model] {
    return read_show_files(media, sequence, model);
  };
  auto reading = blocking<ShowFiles>(c_.pool, std::move(job), c_.stop, &stopped, &job_failure_logged_);
  std::optional<ShowFiles> files = co_await std::move(reading);
  // Tested before `files`, which is empty in both cases: stop ends the run, a failed job only
  // skips this check.
  if (stopped) co_return std::nullopt;
  if (!files) co_return std::optional<PlayerCheck>();
  if (files->header) last_sequence_header_ = files->header;
  if (!files->summary) co_return std::optional<PlayerCheck>();
  co_return build_output_check(files->summary, last_sequence_header_, peers);
}

// Has no due time, so the checkout is read in each round that gets past the answered flag.
asio::awaitable<bool> PlayerStatusTask::plugin_commit_step() {
  bool stopped = false;
  auto job = [dir = c_.plugin_dir] { return read_git_head(dir); };
  auto reading =
      blocking<std::optional<std::string>>(c_.pool, std::move(job), c_.stop, &stopped, &job_failure_logged_);
  std::optional<std::optional<std::string>> commit = co_await std::move(reading);
  if (stopped) co_return false;
  // The outer optional is empty when the job failed, the inner one when no commit was found. Both
  // keep the last known commit.
  if (commit && *commit) {
    commit_unreadable_logged_ = false;
    if (!state_.plugin() || state_.plugin()->commit != **commit)
      log::info(kStatusTarget, "FPP plugin checkout", {{"commit", **commit}});
    publish(state_.set_plugin_commit(std::move(**commit)));
  } else if (!commit_unreadable_logged_) {
    const std::string dir = c_.plugin_dir.string();
    log::debug(kStatusTarget, "FPP plugin commit unreadable; keeping the last known", {{"dir", dir}});
    commit_unreadable_logged_ = true;
  }
  co_return true;
}

// Logs only when the state update yields a report, so an observation that yields none stays out of
// the log.
void PlayerStatusTask::apply_multisync(const MultiSyncObservation& observation) {
  std::optional<PlayerReport> report = state_.apply_multisync(observation);
  if (!report) return;
  const std::string detail = detail_text(observation.detail);
  switch (observation.state) {
    case MultiSyncState::on:
      log::info(kStatusTarget, "fppd MultiSync is on");
      break;
    case MultiSyncState::unknown:
      log::warn(kStatusTarget, "fppd MultiSync state unknown (fppd unreadable)", {{"detail", detail}});
      break;
    default:
      log::warn(kStatusTarget, "fppd MultiSync is not on; phones cannot follow the show",
                {{"state", state_word(observation.state)}, {"detail", detail}});
  }
  publish(report);
}

}  // namespace

FppdAnsweredFlag::FppdAnsweredFlag() : sender_(core::Watch<bool>::make(false).sender) {}

bool FppdAnsweredFlag::mark() {
  // The exchange returns the old value, so the lambda reports a change only on the step from false
  // to true. Later calls leave the value alone and return false.
  return sender_.send_if_modified([](bool& up) { return !std::exchange(up, true); });
}

bool FppdAnsweredFlag::is_set() const { return sender_.get(); }

core::WatchReceiver<bool> FppdAnsweredFlag::subscribe() const { return sender_.subscribe(); }

FppdAnsweredFlagPtr new_fppd_answered_flag() { return std::make_shared<FppdAnsweredFlag>(); }

void mark_fppd_answered(const FppdAnsweredFlagPtr& flag) { flag->mark(); }

// Doubles without overflow: beyond half the maximum it saturates instead of multiplying. A cap
// below the base is ignored, so base 90 s with cap 60 s stays at 90 s.
nanoseconds next_poll_interval(nanoseconds current, nanoseconds base, nanoseconds cap) {
  const nanoseconds limit = std::max(base, cap);
  const nanoseconds doubled =
      current > nanoseconds::max() / 2 ? nanoseconds::max() : current * 2;
  return std::min(doubled, limit);
}

asio::awaitable<void> run_player_status(PlayerStatusConfig config) {
  // These five must be set, as the task dereferences them unchecked. `stats` may be null, which
  // turns the audio and stats step off.
  assert(config.client && config.fppd_answered && config.report_tx && config.time && config.pool);
  // The task lives in this coroutine's frame, so it and the config last until run() returns.
  PlayerStatusTask task(std::move(config));
  co_await task.run();
}

core::Task<void> spawn_player_status(asio::any_io_executor executor, PlayerStatusConfig config) {
  return core::spawn(std::move(executor), run_player_status(std::move(config)));
}

}  // namespace lw::fpp
