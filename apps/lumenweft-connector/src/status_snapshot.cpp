/*
 * Builds the JSON status document of a run from the live sources: timeline, media readiness,
 * uploads, link, clock and player. The sources are read one after another, so the document is a
 * close approximation of one moment and not an atomic picture. Values that are missing or cannot
 * be expressed mostly become null, which keeps their keys present for the reader. The run's own
 * facts are laid over the finished snapshot at the end, and the whole is sorted again.
 */
#include "lw/core/version.hpp"
#include "lw/app/status_snapshot.hpp"

#include <cmath>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <variant>

#include "lw/app/web_context.hpp"
#include "lw/media/index.hpp"
#include "lw/uplink/outbound.hpp"
#include "lw/wire/parse.hpp"
#include "lw/wire/write.hpp"

namespace lw::app {

namespace {

// The tracker's state reduced to what the page shows. The default "idle" stands when no branch of
// `timeline_facts` matches, and the empty optionals are written as null. `held_media_id` is not
// written itself; it only lets the snapshot replace an id in `current_file` with a name.
struct TimelineFacts {
  std::string state = "idle";
  std::optional<std::string> current_file;
  std::optional<std::string> instance_id;
  std::optional<std::string> asserted_stop;
  std::optional<std::string> held_media_id;  // a start held back for the clock
};

std::string shown_name(const timeline::MediaDescriptor& media) { return media.media_name.value_or(media.media_id); }

std::string_view stop_name(timeline::TimelineStopReason reason) {
  switch (reason) {
    case timeline::TimelineStopReason::media_not_ready: return "MediaNotReady";
    case timeline::TimelineStopReason::source_idle: return "SourceIdle";
    case timeline::TimelineStopReason::source_lost: return "SourceLost";
    case timeline::TimelineStopReason::operator_stop: return "OperatorStop";
  }
  // Reached only by a value that matches none of the cases above.
  return "SourceLost";
}

// The order of the branches is the order of precedence. An active item wins over a held start, and
// a held start wins over a stopped state. For example, an item X withheld while the held start is
// also X is shown as "active" with X as its file; if the held start is Y, X is shown as
// "withheld".
TimelineFacts timeline_facts(const timeline::TimelineTracker& tracker) {
  TimelineFacts facts;
  const timeline::TrackerState& state = tracker.state();
  if (const auto* active = std::get_if<timeline::ActiveState>(&state)) {
    facts.state = active->paused ? "paused" : "active";
    facts.current_file = shown_name(active->media);
    // An empty id counts as no instance, so the page gets null and not an empty string.
    if (!active->instance_id.empty()) facts.instance_id = active->instance_id;
  } else if (const auto* withheld = std::get_if<timeline::WithheldState>(&state);
             withheld != nullptr && !(tracker.held_start() && tracker.held_start()->media_id == withheld->media.media_id)) {
    // A withheld item whose media became ready while the clock was not
    // locked stays withheld in the tracker until the start goes out; only
    // then is it "media not ready" to the owner. Otherwise it is held.
    facts.state = "withheld";
    facts.current_file = shown_name(withheld->media);
    facts.asserted_stop = "MediaNotReady";
  } else if (const auto& held = tracker.held_start(); held) {
    // The player plays but its start waits for the clock: shown as the
    // active state without an instance, so the page can tell it is held.
    // Its media id is named from the catalogue once that is read.
    facts.state = "active";
    facts.current_file = held->media_id;
    facts.held_media_id = held->media_id;
  } else if (const auto* stopped = std::get_if<timeline::StoppedState>(&state)) {
    facts.state = "stopped";
    facts.asserted_stop = std::string(stop_name(stopped->reason));
  }
  return facts;
}

wire::Value optional_text(const std::optional<std::string>& text) {
  return text ? wire::Value(*text) : wire::Value(nullptr);
}

// JSON has no notation for NaN or infinity, so such a value is written as null.
wire::Value finite_or_null(double value) {
  return std::isfinite(value) ? wire::Value(wire::Number::from_f64(value)) : wire::Value(nullptr);
}

// The byte counts appear only while uploading and the error only after a failure; in the other
// phases the object holds `phase` alone.
wire::Value upload_status_json(const media::UploadStatus& status) {
  wire::OpenMap doc;
  doc["phase"] = wire::Value(media::upload_phase_word(status));
  if (const auto* uploading = std::get_if<media::UploadUploading>(&status)) {
    doc["sent_bytes"] = wire::Value(wire::Number::from_u64(uploading->sent_bytes));
    doc["total_bytes"] = wire::Value(wire::Number::from_u64(uploading->total_bytes));
  } else if (const auto* failed = std::get_if<media::UploadFailedStatus>(&status)) {
    doc["error"] = wire::Value(failed->error);
  }
  return sorted_object(std::move(doc));
}

// Any JSON object with its keys put in byte order, nested ones too.
wire::Value sorted_deep(wire::Value value) {
  // Array elements keep their order, since it carries meaning; only the objects inside them are
  // sorted.
  if (value.is_array()) {
    for (auto& element : value.as_array()) element = sorted_deep(std::move(element));
    return value;
  }
  if (!value.is_object()) return value;
  wire::OpenMap map;
  for (auto& member : value.as_object()) map[member.name] = sorted_deep(std::move(member.value));
  return sorted_object(std::move(map));
}

// "fppd_silence": who did not answer the last read of fppd's status.
std::string_view fppd_silence_word(fpp::FppdAnswer answer) {
  // The caller leaves out `unknown` and `answered` before it asks, so in practice "timeout" stands
  // for `no_answer_in_time`.
  switch (answer) {
    case fpp::FppdAnswer::web_server_silent: return "web_server";
    case fpp::FppdAnswer::fppd_silent: return "fppd";
    case fpp::FppdAnswer::unknown:
    case fpp::FppdAnswer::answered:
    case fpp::FppdAnswer::no_answer_in_time: break;
  }
  return "timeout";
}

// The report only knows how to write itself as text, so it is written and parsed back to get a
// value that can be sorted and embedded. Text the parser refuses under these limits (16,777,216
// and 1,048,576) is treated like an absent report, and the rest of the status is still delivered.
std::optional<wire::Value> player_report_json(const std::optional<uplink::PlayerReport>& report) {
  if (!report) return std::nullopt;
  wire::Writer writer;
  uplink::write_json(writer, *report);
  auto parsed = wire::parse(writer.text(), wire::ParseLimits{std::size_t{1} << 24, std::size_t{1} << 20});
  if (!parsed) return std::nullopt;
  return sorted_deep(std::move(*parsed));
}

}  // namespace

wire::Value status_snapshot_json(const StatusSources& sources) {
  // The facts are copied out inside `with`, so nothing below touches the tracker again.
  const TimelineFacts timeline_read =
      sources.tracker->with([](const timeline::TimelineTracker& tracker) { return timeline_facts(tracker); });
  TimelineFacts timeline = timeline_read;
  // Taken once and used twice: for the ids to look up and for the readiness array. A second
  // snapshot could hold an id that has no entry in `names`, which `name_of` relies on.
  const std::vector<std::pair<std::string, media::MediaReadiness>> readiness_now =
      sources.readiness->readiness_snapshot();
  // The names of only the ids shown (the held media, the readiness board),
  // each the first the catalogue gives it: a map of the whole catalogue
  // would be rebuilt for every poll of the page.
  std::map<std::string, std::optional<std::string>, std::less<>> names;
  // Emplacing an id that is already there changes nothing, so a held item that is also on the
  // readiness board gets one entry.
  if (timeline.held_media_id) names.emplace(*timeline.held_media_id, std::nullopt);
  for (const auto& [id, state] : readiness_now) names.emplace(id, std::nullopt);
  if (!names.empty()) {
    // Only the list handle is copied out, and the walk over the files happens after `with` has
    // returned. The handle may be empty, in which case no id gets a name.
    const media::MediaList catalogue =
        sources.catalogue->with([](const media::MediaList& held) { return held; });
    if (catalogue) {
      for (const media::MediaFile& file : *catalogue) {
        const auto wanted = names.find(file.hash());
        // A name is set only while the entry is still empty. If the catalogue lists a.mp3 and then
        // b.mp3 under the same hash, a.mp3 stays.
        if (wanted != names.end() && !wanted->second) wanted->second = file.name;
      }
    }
  }
  // Dereferences the lookup unchecked, so call it only with ids that were put in `names` above.
  // The returned reference stays valid because the map is not changed afterwards.
  auto name_of = [&names](const std::string& id) -> const std::optional<std::string>& {
    return names.find(id)->second;
  };
  // Without a catalogue name, `current_file` keeps the media id set by `timeline_facts`.
  if (timeline.held_media_id) {
    if (const auto& name = name_of(*timeline.held_media_id)) timeline.current_file = *name;
  }
  wire::Array readiness;
  for (const auto& [id, state] : readiness_now) {
    const std::optional<std::string>& name = name_of(id);
    // An unnamed item gets a null `media_name` here, not its id, which is already in `media_id`.
    readiness.push_back(sorted_object({{"media_id", wire::Value(id)},
                                       {"media_name", name ? wire::Value(*name) : wire::Value(nullptr)},
                                       {"state", wire::Value(media::wire_word(state))}}));
  }
  wire::Array uploads;
  for (const auto& [id, status] : sources.uploads->upload_board_snapshot()) {
    uploads.push_back(sorted_object({{"media_id", wire::Value(id)}, {"status", upload_status_json(status)}}));
  }
  wire::Array problems;
  for (const media::MediaProblem& problem : sources.problems->media_problems_snapshot()) {
    problems.push_back(sorted_object({{"file_name", wire::Value(problem.file_name)},
                                      {"path", wire::Value(problem.path.string())},
                                      {"error", wire::Value(problem.error)},
                                      {"attempts", wire::Value(wire::Number::from_u64(problem.attempts))},
                                      {"folder", wire::Value(problem.folder)}}));
  }
  const uplink::LinkStatus link = sources.link.get();
  const config::ConnectorConfig config = sources.config.get();
  // One queued or running upload is enough for `fileStatus` to read "uploading"; finished and
  // failed ones leave it at "ready".
  bool uploading = false;
  for (const auto& [id, status] : sources.uploads->upload_board_snapshot()) {
    uploading |= std::holds_alternative<media::UploadQueued>(status) ||
                 std::holds_alternative<media::UploadUploading>(status);
  }

  wire::OpenMap doc;
  doc["service"] = wire::Value("lumenweft-connector");
  doc["version"] = wire::Value(core::kVersion);
  doc["protocol_schema"] = wire::Value(wire::Number::from_u64(1));
  doc["connected"] = wire::Value(link.state == "active");
  add_config_facts(doc, config);
  doc["connectorType"] = wire::Value(sources.label);
  doc["connectorVersion"] = wire::Value(core::kVersion);
  doc["currentFile"] = optional_text(timeline.current_file);
  doc["fileStatus"] = wire::Value(uploading ? "uploading" : "ready");
  // Without a time source `now` stays empty, and the link status is serialized without a current
  // time.
  std::optional<core::SteadyTime> now;
  if (sources.time != nullptr) now = sources.time->steady_now();
  doc["session"] = sorted_deep(uplink::serialize_link_status(link, now));
  doc["timeline"] = sorted_object({{"state", wire::Value(timeline.state)},
                                   {"current_file", optional_text(timeline.current_file)},
                                   {"instance_id", optional_text(timeline.instance_id)},
                                   {"asserted_stop", optional_text(timeline.asserted_stop)}});
  doc["readiness"] = wire::Value(std::move(readiness));
  doc["uploads"] = wire::Value(std::move(uploads));
  doc["media_problems"] = wire::Value(std::move(problems));
  wire::OpenMap clock;
  // Reported whether or not the clock is real; `running` tells the reader which of the two it is.
  clock["now_lw_ms"] = wire::Value(wire::Number::from_i64(sources.clock->now_ms()));
  if (sources.clock->is_real()) {
    const clock::ClockQuality quality = sources.clock->quality();
    clock["running"] = wire::Value(true);
    clock["lock_state"] = wire::Value(clock::wire_word(quality.lock_state));
    clock["offset_uncertainty_ms"] = finite_or_null(quality.offset_uncertainty_ms);
    clock["freq_uncertainty_ppm"] = finite_or_null(quality.freq_uncertainty_ppm);
    clock["last_sync_age_ms"] = wire::Value(wire::Number::from_u64(quality.last_sync_age_ms));
  } else {
    // The quality is not asked of a clock that is not real. Its four keys are still written, as
    // null, so the object has the same six keys in both cases.
    clock["running"] = wire::Value(false);
    for (const char* key : {"lock_state", "offset_uncertainty_ms", "freq_uncertainty_ppm", "last_sync_age_ms"}) {
      clock[key] = wire::Value(nullptr);
    }
  }
  doc["clock"] = sorted_object(std::move(clock));
  doc["player_status"] = player_report_json(sources.player_report.get()).value_or(wire::Value(nullptr));
  if (sources.fppd_answer) {
    // Loaded once, so that both keys below describe the same answer even if another one is stored
    // meanwhile. `unknown` writes neither key, `answered` writes only `fppd_answering` as true,
    // and `fppd_silent` writes false together with "fppd".
    const fpp::FppdAnswer answer = sources.fppd_answer->load();
    if (answer != fpp::FppdAnswer::unknown) doc["fppd_answering"] = wire::Value(answer == fpp::FppdAnswer::answered);
    if (answer != fpp::FppdAnswer::unknown && answer != fpp::FppdAnswer::answered)
      doc["fppd_silence"] = wire::Value(fppd_silence_word(answer));
  }
  return sorted_object(std::move(doc));
}

wire::Value run_status_json(const StatusSources& sources, config::PlayerKind player, const std::string& run_id,
                            const std::optional<core::WatchReceiver<EzplayerState>>& ezplayer) {
  // The snapshot comes back as a finished object, so its members are moved into an open map where
  // keys can be added, and the result is sorted once more. A key set below replaces a snapshot
  // member of the same name.
  wire::Value snapshot = status_snapshot_json(sources);
  wire::OpenMap doc;
  for (auto& member : snapshot.as_object()) doc[member.name] = std::move(member.value);
  doc["player"] = wire::Value(config::wire_word(player));
  doc["player_required"] = wire::Value(false);
  doc["run_id"] = wire::Value(run_id);
  // The `ezplayer` key is absent, not null, for other players and when no receiver was given.
  if (player == config::PlayerKind::Ezplayer && ezplayer) {
    doc["ezplayer"] = ezplayer->borrow([](const EzplayerState& state) { return player_show_status(state); });
  }
  return sorted_object(std::move(doc));
}

}  // namespace lw::app
