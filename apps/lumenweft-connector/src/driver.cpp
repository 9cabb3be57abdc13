/*
 * Turns the events of a player adapter into timeline reports and preload candidates for the
 * service session. A single loop waits on cancellation, a periodic tick and the event channel, and
 * finishes one event before it takes the next. Playback events are matched to a media file through
 * the shared file map, handed to the tracker with the clock's current time, and the reports that
 * come back are sent in order. Queue events go around the tracker: given names are resolved and
 * sent at once, while a bare playlist position starts a background lookup. Failures of those
 * lookups come back to the loop, and its end aborts the ones still running.
 */
#include "lw/app/driver.hpp"

#include <algorithm>
#include <cstddef>
#include <exception>
#include <expected>
#include <tuple>
#include <utility>
#include <variant>

#include <boost/asio/this_coro.hpp>

#include "lw/core/interval.hpp"
#include "lw/core/select.hpp"
#include "lw/core/task.hpp"
#include "lw/log/log.hpp"
#include "lw/media/media_file.hpp"

namespace lw::app {

namespace {

constexpr std::string_view kDriverTarget = log::kProgramTarget;

uplink::PreloadCandidate candidate_for(const media::MediaFile& entry) {
  // The hash is copied into a string of its own, because the candidate is used after the access to
  // the file map has ended.
  return uplink::PreloadCandidate{std::string(entry.hash()), uplink::CandidateReason::next_in_playlist, entry.name,
                                  std::nullopt};
}

// The index in `media_dirs` of the folder that directly holds the file; one
// past the end for a file in none of them.
std::size_t folder_rank(const media::MediaFile& entry, const std::vector<std::filesystem::path>& media_dirs) {
  // Just the direct parent counts, so a file in a subfolder of a media folder ranks as outside.
  // With two folders, a file in the second gets 1 and a file elsewhere gets 2, which sorts it
  // behind both.
  const std::string_view folder = media::parent_text(entry.path);
  for (std::size_t i = 0; i < media_dirs.size(); ++i) {
    if (media::same_path(folder, media_dirs[i].native())) return i;
  }
  return media_dirs.size();
}

// The file name without its last extension, when it has one.
std::optional<std::string_view> stem_of(std::string_view file_name) {
  // Cuts at the last dot: "song.final.mp3" gives "song.final". A name without a dot gives no value
  // rather than an empty one, so it cannot match a queued name, not even an empty one.
  const std::size_t dot = file_name.rfind('.');
  if (dot == std::string_view::npos) return std::nullopt;
  return file_name.substr(0, dot);
}

timeline::MediaDescriptor descriptor_of(const MediaRef& ref) {
  return timeline::MediaDescriptor{ref.media_id, ref.file_name, std::nullopt};
}

// The state of one run. The loop awaits each handler before it waits again, so the handlers never
// overlap; the spawned lookups get their own copies of what they need and do not touch this
// object.
struct Driver {
  DriverInputs in;
  // Empty until the first warning, which is therefore not held back.
  std::optional<core::SteadyTime> last_unresolved_warning;
  // The next-item lookups still running. A lookup that failed by exception
  // fails the driver at its next pass (at most a silence tick later), so the
  // fault reaches the driver's join instead of vanishing with a dropped
  // handle; the driver's end aborts those still running.
  std::vector<core::Task<void>> lookups;

  void reap_lookups() {
    std::exception_ptr failure;
    // Removes each finished lookup and keeps the first exception found. Later exceptions of the
    // same pass are dropped, and a lookup that failed without throwing is removed quietly.
    std::erase_if(lookups, [&failure](const core::Task<void>& lookup) {
      if (!lookup.is_finished()) return false;
      std::expected<void, core::TaskFailure> ended = lookup.take_result();
      if (!ended && ended.error().threw() && !failure) failure = ended.error().exception();
      return true;
    });
    // Rethrown after the erase has finished; throwing from inside the predicate would leave the
    // vector half processed.
    if (failure) std::rethrow_exception(failure);
  }

  // Runs from the guard in track_media_files, so it also covers an end by exception.
  void abort_lookups() {
    for (const core::Task<void>& lookup : lookups) {
      if (lookup.valid()) lookup.abort();
    }
    lookups.clear();
  }

  // The service time of an instant observed by the adapter: elapsed time
  // measured first, then now_ms read.
  std::int64_t reference_time(core::SteadyTime observed_at) const {
    const core::SteadyTime steady_now = in.time->steady_now();
    const std::int64_t now_ms = in.clock->now_ms();
    return adapter::to_service_time(now_ms, observed_at, steady_now);
  }

  bool not_ready(const MediaRef& ref) const {
    // Not ready and unknown both withhold the media.
    return in.readiness->is_media_ready(ref.media_id) != media::MediaReadiness::Ready;
  }

  // One Timeline report per tracker report, in order. False when the
  // session's end is gone: the rest is dropped.
  boost::asio::awaitable<bool> send_reports(timeline::TimelineReports reports) {
    // An empty list sends nothing and counts as success, which is the usual case for events that
    // produce no report.
    for (timeline::TimelineReport& report : reports) {
      uplink::ConnectorReport item{std::move(report)};
      auto sending = in.reports.send(std::move(item));
      const core::SendResult sent = co_await std::move(sending);
      if (sent == core::SendResult::closed) co_return false;
    }
    co_return true;
  }

  // The clock gate is updated before the silence check, within the same access to the tracker, so
  // the check works with the clock quality of this moment.
  timeline::TimelineReports on_tick() {
    return in.tracker->with([this](timeline::TimelineTracker& tracker) {
      const std::int64_t now_ms = in.clock->now_ms();
      tracker.update_clock_gate(in.clock->quality());
      return tracker.check_sample_silence(now_ms);
    });
  }

  void feed_show_stats(const adapter::AdapterEvent& event) {
    // The statistics are optional; without them the event goes on to the tracker alone.
    if (!in.show_stats) return;
    ShowStatsFeed& stats = *in.show_stats;
    // A Queued event matches no branch and leaves the statistics as they are. They get the
    // adapter's own file name, so they also hear of files the map cannot resolve.
    std::visit(
        [&stats](const auto& e) {
          using E = std::decay_t<decltype(e)>;
          if constexpr (std::is_same_v<E, adapter::Sample>) {
            stats.note_media_position(e.file, e.position_ms, e.observed_at);
          } else if constexpr (std::is_same_v<E, adapter::Cued>) {
            stats.note_playing_media(e.file, e.observed_at);
          } else if constexpr (std::is_same_v<E, adapter::Stopped>) {
            stats.note_media_stopped(e.observed_at);
          } else if constexpr (std::is_same_v<E, adapter::Held>) {
            stats.note_media_held();
          }
        },
        event);
  }

  void warn_unresolved(const std::string& file) {
    const core::SteadyTime now = in.time->steady_now();
    // The gap must be longer than the limit, so a player that keeps sampling an unknown file gives
    // one line per period, whatever the number of different files.
    if (last_unresolved_warning && now - *last_unresolved_warning <= kUnresolvedWarningEvery) return;
    // The instant is taken whether or not the level lets the event through.
    last_unresolved_warning = now;
    log::warn(kDriverTarget, "sample for unresolved media file", {{"file", file}});
  }

  // Resolves first, then gathers readiness, sequence number and time, and enters the tracker last.
  // An unresolved file ends here with a throttled warning and no report.
  timeline::TimelineReports on_sample(const adapter::Sample& sample) {
    std::optional<MediaRef> ref = resolve_media_file(*in.file_map, sample.file);
    if (!ref) {
      warn_unresolved(sample.file);
      return {};
    }
    const bool withhold = not_ready(*ref);
    // fetch_add returns the value before the addition, so the 1 is added again: a counter at 7
    // becomes 8 and this sample gets 8. Unresolved samples have returned already and use up no
    // number.
    const std::uint64_t seq = in.observations->fetch_add(1) + 1;
    const std::int64_t at = reference_time(sample.observed_at);
    const timeline::TimelineSample observation{descriptor_of(*ref), sample.position_ms, at};
    return in.tracker->with([&](timeline::TimelineTracker& tracker) {
      tracker.update_clock_gate(in.clock->quality());
      return tracker.on_sample(observation, withhold, seq);
    });
  }

  // Unlike a sample, a cue takes no sequence number, does not update the clock gate and is dropped
  // without a warning when its file is unknown.
  timeline::TimelineReports on_cued(const adapter::Cued& cued) {
    std::optional<MediaRef> ref = resolve_media_file(*in.file_map, cued.file);
    if (!ref) return {};
    const bool withhold = not_ready(*ref);
    const std::int64_t at = reference_time(cued.observed_at);
    return in.tracker->with(
        [&](timeline::TimelineTracker& tracker) { return tracker.on_media_cued(descriptor_of(*ref), withhold, at); });
  }

  // Carries the position at which the player was held. Readiness is not asked here, since the
  // tracker call takes no withhold flag.
  timeline::TimelineReports on_held(const adapter::Held& held) {
    std::optional<MediaRef> ref = resolve_media_file(*in.file_map, held.file);
    if (!ref) return {};
    const std::int64_t at = reference_time(held.observed_at);
    return in.tracker->with([&](timeline::TimelineTracker& tracker) {
      tracker.update_clock_gate(in.clock->quality());
      return tracker.on_player_held(descriptor_of(*ref), held.position_ms, at);
    });
  }

  // A stop names no file to the tracker, so it is passed on even when the media that was playing
  // could not be resolved.
  timeline::TimelineReports on_stopped(const adapter::Stopped& stopped) {
    const std::int64_t at = reference_time(stopped.observed_at);
    return in.tracker->with([at](timeline::TimelineTracker& tracker) { return tracker.on_player_stopped(at); });
  }

  boost::asio::awaitable<void> on_queued(adapter::Queued queued) {
    // Names win over a position: when the adapter already lists sequences, the playlist is not
    // asked.
    if (!queued.sequences.empty()) {
      auto sending = send_preload_candidates(std::move(queued.sequences), in.media_dirs, in.file_map, in.reports);
      co_await std::move(sending);
      co_return;
    }
    // A lookup needs both a position and a hook that can answer for it; without either the event
    // has no effect.
    if (!queued.position || !in.next_playlist_items) co_return;
    boost::asio::any_io_executor ex = co_await boost::asio::this_coro::executor;
    // Runs by itself: the driver goes on with the next event meanwhile.
    boost::asio::awaitable<void> preload = preload_next_playlist_items(
        std::move(*queued.position), in.media_dirs, in.next_playlist_items, in.file_map, in.reports);
    // The handle is kept so that reap_lookups can see a failure and abort_lookups can end the
    // task. The lookup takes its arguments by value and can outlast this call.
    lookups.push_back(core::spawn(ex, std::move(preload)));
  }

  // False when the driver must end.
  boost::asio::awaitable<bool> on_event(adapter::AdapterEvent event) {
    // Set before anything is resolved, so an event for an unknown file still counts as seen.
    in.event_seen->store(true);
    // Must come before the branches below, because the queued branch moves the contents out of the
    // event.
    feed_show_stats(event);
    timeline::TimelineReports reports;
    if (auto* sample = std::get_if<adapter::Sample>(&event)) {
      reports = on_sample(*sample);
    } else if (auto* cued = std::get_if<adapter::Cued>(&event)) {
      reports = on_cued(*cued);
    } else if (auto* held = std::get_if<adapter::Held>(&event)) {
      reports = on_held(*held);
    } else if (auto* stopped = std::get_if<adapter::Stopped>(&event)) {
      reports = on_stopped(*stopped);
    } else {
      adapter::Queued queued = std::move(std::get<adapter::Queued>(event));
      auto handling = on_queued(std::move(queued));
      co_await std::move(handling);
    }
    auto sending = send_reports(std::move(reports));
    co_return co_await std::move(sending);
  }

  boost::asio::awaitable<void> run() {
    // Created once outside the loop, so the ticks keep their own rhythm instead of starting over
    // with each event.
    core::Interval tick(*in.time, kSilenceCheckEvery, core::Interval::Phase::on_grid);
    for (;;) {
      auto wait = core::select<"stop", "tick", "event">(core::on_cancelled(in.token), core::on_tick(tick),
                                                            core::on_recv(in.events));
      auto ready = co_await std::move(wait);
      // Done before the outcome is looked at, so a failed lookup is raised even on the pass that
      // sees the stop.
      reap_lookups();
      if (ready.is<"stop">()) co_return;
      bool go_on = true;
      if (ready.is<"tick">()) {
        timeline::TimelineReports reports = on_tick();
        auto sending = send_reports(std::move(reports));
        go_on = co_await std::move(sending);
      } else {
        std::optional<adapter::AdapterEvent> event = std::move(ready.get<"event">());
        if (!event) co_return;  // the adapter's channel is closed and drained
        auto handling = on_event(std::move(*event));
        go_on = co_await std::move(handling);
      }
      // The session's receiving end is gone, so further events would have nowhere to go.
      if (!go_on) co_return;
    }
  }
};

}  // namespace

std::optional<MediaRef> resolve_media_file(core::Guarded<media::MediaFileMap>& file_map, std::string_view file) {
  // The pointer from find belongs to the map, so hash and name are copied into the result before
  // the access ends.
  return file_map.with([file](const media::MediaFileMap& map) -> std::optional<MediaRef> {
    const media::MediaFile* found = map.find(file);
    if (found == nullptr) return std::nullopt;
    return MediaRef{std::string(found->hash()), found->name};
  });
}

std::optional<uplink::PreloadCandidate> resolve_queued_name(core::Guarded<media::MediaFileMap>& file_map,
                                                            const std::vector<std::filesystem::path>& media_dirs,
                                                            std::string_view name) {
  // An exact name wins at once; otherwise entries whose stem equals the name compete by rank. For
  // "Carol", with Carol.mp4 in folder 0 and Carol.mp3 in folder 1, the ranks are (true, 0) and
  // (false, 1). False sorts first, so the mp3 wins despite its later folder.
  return file_map.with([&](const media::MediaFileMap& map) -> std::optional<uplink::PreloadCandidate> {
    if (const media::MediaFile* exact = map.find(name)) return candidate_for(*exact);
    // This pointer and the name view in best_rank refer to entries of the map and must not leave
    // this callback.
    const media::MediaFile* best = nullptr;
    std::tuple<bool, std::size_t, std::string_view> best_rank;
    map.for_each([&](const media::MediaFile& entry) {
      const std::string_view file_name = entry.name;
      if (stem_of(file_name) != name) return;
      // Ascending: audio first, then the earlier folder, then the name.
      const std::tuple<bool, std::size_t, std::string_view> rank{!media::is_audio_file(file_name),
                                                                  folder_rank(entry, media_dirs), file_name};
      // With equal ranks the entry met first stays.
      if (best == nullptr || rank < best_rank) {
        best = &entry;
        best_rank = rank;
      }
    });
    if (best == nullptr) return std::nullopt;
    return candidate_for(*best);
  });
}

boost::asio::awaitable<void> send_preload_candidates(std::vector<std::string> names,
                                                     std::vector<std::filesystem::path> media_dirs,
                                                     SharedFileMap file_map, ReportSender reports) {
  // Candidates keep the order of the names. A name that resolves to nothing is skipped without a
  // log line, and a repeated name gives a repeated candidate.
  std::vector<uplink::PreloadCandidate> candidates;
  for (const std::string& name : names) {
    if (auto candidate = resolve_queued_name(*file_map, media_dirs, name)) candidates.push_back(std::move(*candidate));
  }
  // Without this an empty report would be sent when no name is known.
  if (candidates.empty()) co_return;
  uplink::ConnectorReport report{std::move(candidates)};
  // A session that is gone drops the candidates.
  auto sending = reports.send(std::move(report));
  (void)co_await std::move(sending);
}

boost::asio::awaitable<void> preload_next_playlist_items(adapter::PlaylistPosition position,
                                                         std::vector<std::filesystem::path> media_dirs,
                                                         NextPlaylistItemHook hook, SharedFileMap file_map,
                                                         ReportSender reports) {
  // The hook is a by-value parameter, so the callable lives in this coroutine's frame for as long
  // as its answer is awaited. An exception from it ends this task and reaches the driver through
  // reap_lookups.
  auto asking = hook(std::move(position));
  std::vector<std::string> names = co_await std::move(asking);
  auto sending =
      send_preload_candidates(std::move(names), std::move(media_dirs), std::move(file_map), std::move(reports));
  co_await std::move(sending);
}

boost::asio::awaitable<void> track_media_files(DriverInputs inputs) {
  Driver driver{std::move(inputs), std::nullopt, {}};
  // Declared after the driver and so destroyed before it, while the list of lookups still exists.
  // It acts on a normal end and on an exception alike.
  struct AbortLookups {
    Driver& driver;
    ~AbortLookups() { driver.abort_lookups(); }
  } abort_at_end{driver};
  auto running = driver.run();
  co_await std::move(running);
}

}  // namespace lw::app
