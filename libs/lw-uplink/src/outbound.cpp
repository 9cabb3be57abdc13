/*
 * Writes the connector's outgoing messages as JSON text. Serialization opens one object, writes
 * the type word, then visits the message variant to add the shared envelope and the members of the
 * concrete message. Nested values go through write_json overloads, each producing a complete
 * object, while the members functions write only keys into the object that is already open. Small
 * helpers handle enumeration words, nested records and arrays, and leave out the key when an
 * optional is empty. The file also converts a media list into catalog items and exposes the word
 * tables by enumeration type.
 */
#include "lw/uplink/outbound.hpp"

#include <array>

#include "lw/clock/quality_json.hpp"

namespace lw::uplink {
namespace {

using wire::Writer;

constexpr std::array<std::string_view, 4> kSourceKindWords{"show_player", "timecode_receiver",
                                                           "lumenweft_schedule", "voting"};
constexpr std::array<std::string_view, 3> kLegKindWords{"mtc", "ltc", "artnet"};
constexpr std::array<std::string_view, 5> kFrameRateWords{"24", "25", "29.97DF", "29.97NDF", "30"};
constexpr std::array<std::string_view, 4> kMappingModeWords{"cloud", "local", "suspended", "show_position"};
constexpr std::array<std::string_view, 4> kCandidateReasonWords{"next_in_playlist", "current_vote_leader",
                                                                "vote_candidate", "unknown"};
constexpr std::array<std::string_view, 2> kMediaKindWords{"audio", "av"};

// Indexed by the position of the alternative in the message variant, so both must keep the same
// order. A message type added in the middle of the variant needs its text at the same place, or
// every later message would carry its neighbour's type.
constexpr std::array<std::string_view, 14> kTypeTexts{
    "source_session_start",   "source_media_catalog",      "source_timeline_start",
    "source_timeline_update", "source_timeline_stop",      "source_quality",
    "source_heartbeat",       "source_preload_candidates", "source_upload_complete",
    "source_upload_failed",   "source_playlists",          "connector_status",
    "source_directive_status", "source_command_status"};

// An enumeration member, written as its word.
template <class E>
void word(Writer& w, std::string_view key, E value) {
  w.key(key);
  w.string(wire_word(value));
}

// Being more specialized, this overload is picked for optionals; an empty one writes neither key
// nor null. The key must not be written before the check, since a key without a value would break
// the object.
template <class E>
void word(Writer& w, std::string_view key, const std::optional<E>& value) {
  if (value) word(w, key, *value);
}

// A nested record member; left out when the optional is empty.
template <class T>
void record(Writer& w, std::string_view key, const T& value) {
  w.key(key);
  write_json(w, value);
}
template <class T>
void record(Writer& w, std::string_view key, const std::optional<T>& value) {
  if (value) record(w, key, *value);
}
// An empty vector still writes its key with an empty array, so a reader can tell "no entries" from
// "not reported".
template <class T>
void records(Writer& w, std::string_view key, const std::vector<T>& values) {
  w.key(key);
  w.begin_array();
  for (const T& v : values) write_json(w, v);
  w.end_array();
}
// Keeps three cases apart: no vector leaves the key out, an empty vector gives an empty array, and
// a filled one gives its elements in order.
template <class T>
void records(Writer& w, std::string_view key, const std::optional<std::vector<T>>& values) {
  if (values) records(w, key, *values);
}

}  // namespace

void write_json(Writer& w, const SourceDescriptor& v) {
  w.begin_object();
  word(w, "kind", v.kind);
  w.member("system", v.system);
  w.end_object();
}

void write_json(Writer& w, const MediaDescriptor& v) {
  w.begin_object();
  w.member("media_id", v.media_id);
  w.member("media_name", v.media_name);
  w.member("duration_ms", v.duration_ms);
  w.end_object();
}

void write_json(Writer& w, const TimecodeLeg& v) {
  w.begin_object();
  word(w, "kind", v.kind);
  w.member("target", v.target);
  word(w, "frame_rate", v.frame_rate);
  w.end_object();
}

// Delegates to the clock library, so the shape of this object is decided there and any change to
// it reaches each message that carries a source clock.
void write_json(Writer& w, const ClockQuality& v) { clock::write_quality(w, v); }

void write_json(Writer& w, const SourceQualityFigures& v) {
  w.begin_object();
  word(w, "source_lock_state", v.source_lock_state);
  w.member("source_uncertainty_ms", v.source_uncertainty_ms);
  w.member("rate_error_ppm", v.rate_error_ppm);
  w.member("jitter_rms_ms", v.jitter_rms_ms);
  w.member("observed_residual_ms", v.observed_residual_ms);
  w.end_object();
}

void write_json(Writer& w, const AssertedStop& v) {
  w.begin_object();
  word(w, "reason", v.reason);
  w.end_object();
}

// The mode and frame rate go out as words from their tables, the rest as plain members.
void write_json(Writer& w, const AppliedMediaMapping& v) {
  w.begin_object();
  w.member("mapping_seq", v.mapping_seq);
  word(w, "mode", v.mode);
  w.member("media_id", v.media_id);
  w.member("timecode_offset_ms", v.timecode_offset_ms);
  word(w, "frame_rate", v.frame_rate);
  w.end_object();
}

void write_json(Writer& w, const PreloadCandidate& v) {
  w.begin_object();
  w.member("media_id", v.media_id);
  word(w, "reason", v.reason);
  w.member("media_name", v.media_name);
  w.member("duration_ms", v.duration_ms);
  w.end_object();
}

// The two hashes fill different fields: hash() becomes the media id and full_hash() the content
// hash, so they must not be swapped. The duration is left unset here, and the kind is audio for
// whatever file is passed in.
CatalogItem catalogue_item(const media::MediaFile& file) {
  return CatalogItem{std::string(file.hash()), std::string(file.full_hash()), file.name, std::nullopt,
                     MediaKind::audio};
}

// A null list gives an empty vector, the same result as an empty list. Otherwise there is one item
// per file, in list order, with no removal of duplicates.
std::vector<CatalogItem> catalogue_items(const media::MediaList& catalogue) {
  std::vector<CatalogItem> items;
  if (!catalogue) return items;
  items.reserve(catalogue->size());
  for (const media::MediaFile& file : *catalogue) items.push_back(catalogue_item(file));
  return items;
}

void write_json(Writer& w, const CatalogItem& v) {
  w.begin_object();
  w.member("media_id", v.media_id);
  w.member("source_content_hash", v.source_content_hash);
  w.member("media_name", v.media_name);
  w.member("duration_ms", v.duration_ms);
  word(w, "media_kind", v.media_kind);
  w.end_object();
}

void write_json(Writer& w, const PlaylistItemReport& v) {
  w.begin_object();
  w.member("source_item_id", v.source_item_id);
  w.member("sequence_name", v.sequence_name);
  word(w, "type", v.type);
  w.member("media_ref", v.media_ref);
  w.member("duration_ms", v.duration_ms);
  w.end_object();
}

// Carries the full items, each through its own write_json, next to the revision; the affirmation
// below repeats only name and revision.
void write_json(Writer& w, const PlaylistReport& v) {
  w.begin_object();
  w.member("name", v.name);
  w.member("playlist_revision", v.playlist_revision);
  records(w, "items", v.items);
  w.end_object();
}

void write_json(Writer& w, const PlaylistAffirmation& v) {
  w.begin_object();
  w.member("playlist_name", v.playlist_name);
  w.member("playlist_revision", v.playlist_revision);
  w.end_object();
}

// Lists playlists by name and revision without their items, together with one digest for the pool.
void write_json(Writer& w, const PoolAffirmation& v) {
  w.begin_object();
  records(w, "playlists", v.playlists);
  w.member("pool_digest", v.pool_digest);
  w.end_object();
}

void write_json(Writer& w, const BoundaryAudit& v) {
  w.begin_object();
  w.member("authority_epoch", v.authority_epoch);
  w.member("timeline_id", v.timeline_id);
  w.member("source_timeline_instance_id", v.source_timeline_instance_id);
  w.end_object();
}

namespace {

// Like all members overloads, this expects an open object and must neither begin nor end one. The
// envelope has already been written, so its keys must not be repeated here.
void members(Writer& w, const SourceSessionStart& m) {
  w.member("connector_id", m.connector_id);
  record(w, "source", m.source);
  w.member("capabilities", m.capabilities);
  records(w, "legs", m.legs);
  record(w, "source_clock", m.source_clock);
}

void members(Writer& w, const SourceMediaCatalog& m) { records(w, "items", m.items); }

// Shared by timeline start and update, so that both report position, rate, media and quality under
// the same keys. A template is enough because it needs only equal field names, not a common base
// type.
template <class M>
void timeline_position_members(Writer& w, const M& m) {
  w.member("source_observed_at_lumenweft_reference_time_ms", m.source_observed_at_lumenweft_reference_time_ms);
  w.member("timeline_position_ms", m.timeline_position_ms);
  w.member("timeline_rate", m.timeline_rate);
  record(w, "media", m.media);
  record(w, "source_quality", m.source_quality);
  record(w, "source_clock", m.source_clock);
}

// Adds the connector id and source to what an update carries; the rest must stay in step with the
// update overload.
void members(Writer& w, const SourceTimelineStart& m) {
  w.member("connector_id", m.connector_id);
  record(w, "source", m.source);
  w.member("source_timeline_instance_id", m.source_timeline_instance_id);
  word(w, "reason", m.reason);
  word(w, "timeline_kind", m.timeline_kind);
  timeline_position_members(w, m);
}

void members(Writer& w, const SourceTimelineUpdate& m) {
  w.member("source_timeline_instance_id", m.source_timeline_instance_id);
  word(w, "reason", m.reason);
  word(w, "timeline_kind", m.timeline_kind);
  timeline_position_members(w, m);
}

void members(Writer& w, const SourceTimelineStop& m) {
  word(w, "reason", m.reason);
  w.member("source_timeline_instance_id", m.source_timeline_instance_id);
}

void members(Writer& w, const SourceQuality& m) {
  w.member("source_timeline_instance_id", m.source_timeline_instance_id);
  record(w, "source_quality", m.source_quality);
}

// The nested parts go through record, so each one held as an empty optional is simply missing from
// the heartbeat.
void members(Writer& w, const SourceHeartbeat& m) {
  w.member("active_source_timeline_instance_id", m.active_source_timeline_instance_id);
  record(w, "asserted_stop", m.asserted_stop);
  record(w, "applied_media_mapping", m.applied_media_mapping);
  record(w, "source_clock", m.source_clock);
}

void members(Writer& w, const SourcePreloadCandidates& m) { records(w, "items", m.items); }

void members(Writer& w, const SourceUploadComplete& m) {
  w.member("media_id", m.media_id);
  w.member("source_content_hash", m.source_content_hash);
  w.member("size_bytes", m.size_bytes);
}

void members(Writer& w, const SourceUploadFailed& m) {
  w.member("media_id", m.media_id);
  w.member("reason", m.reason);
}

void members(Writer& w, const SourcePlaylists& m) { records(w, "playlists", m.playlists); }

// Capabilities are written as a nested object through write_json here, whereas the session start
// passes its capabilities straight to the writer.
void members(Writer& w, const ConnectorStatus& m) {
  w.member("status_seq", m.status_seq);
  record(w, "capabilities", m.capabilities);
  w.member("locally_disabled", m.locally_disabled);
  w.member("locally_disabled_preserved_directive_id", m.locally_disabled_preserved_directive_id);
  record(w, "pool_affirmation", m.pool_affirmation);
  record(w, "player_status", m.player_status);
}

void members(Writer& w, const SourceDirectiveStatus& m) {
  w.member("directive_id", m.directive_id);
  word(w, "state", m.state);
  w.member("detail", m.detail);
  // Written out by hand because the identity's writer is named explicitly from the fpp namespace
  // instead of going through record. The check keeps record's rule that an absent value leaves no
  // key behind.
  if (m.enacted_identity) {
    w.key("enacted_identity");
    fpp::write_json(w, *m.enacted_identity);
  }
  w.member("cancel_refused", m.cancel_refused);
  record(w, "boundary_audit", m.boundary_audit);
}

// The action and both outcomes are enumeration words, while the detail is passed on as it stands.
void members(Writer& w, const SourceCommandStatus& m) {
  w.member("command_id", m.command_id);
  word(w, "action", m.action);
  word(w, "result", m.result);
  w.member("target_directive_id", m.target_directive_id);
  word(w, "resulting_state", m.resulting_state);
  w.member("cleared", m.cleared);
  w.member("detail", m.detail);
}

}  // namespace

// The argument's value is ignored; only its type selects the table. The arrays have static
// storage, so the returned spans stay valid for the life of the program.
std::span<const std::string_view> words(SourceKind) noexcept { return kSourceKindWords; }
std::span<const std::string_view> words(LegKind) noexcept { return kLegKindWords; }
std::span<const std::string_view> words(FrameRate) noexcept { return kFrameRateWords; }
std::span<const std::string_view> words(MappingMode) noexcept { return kMappingModeWords; }
std::span<const std::string_view> words(CandidateReason) noexcept { return kCandidateReasonWords; }
std::span<const std::string_view> words(MediaKind) noexcept { return kMediaKindWords; }

// The message must hold an alternative, since its index is used without a range check. Index 1,
// for example, gives "source_media_catalog".
std::string_view message_type(const OutboundMessage& message) noexcept { return kTypeTexts[message.index()]; }

// Writes into an object the caller has already opened and leaves it open, so the message's own
// members land beside the envelope's rather than in a nested object.
void serialize_envelope(const OutboundEnvelope& envelope, Writer& w) {
  w.member("schema", envelope.schema);
  w.member("display_id", envelope.display_id);
  w.member("connector_session_id", envelope.connector_session_id);
  w.member("source_observation_seq", envelope.source_observation_seq);
  w.member("connector_generation", envelope.connector_generation);
}

// Appends to out and does not clear it, so a caller reusing a buffer must empty it first. The text
// is built in a separate writer and added only once the object is closed, so out never holds a
// half-written message.
void serialize_outbound_message(const OutboundMessage& message, std::string& out) {
  Writer w;
  w.begin_object();
  w.member("type", message_type(message));
  // The lambda is instantiated for every alternative, so each needs an envelope field and a
  // members overload, or the build fails. That overload must be declared above this point: it sits
  // in an unnamed namespace, which argument-dependent lookup does not search.
  std::visit(
      [&w](const auto& m) {
        serialize_envelope(m.envelope, w);
        members(w, m);
      },
      message);
  w.end_object();
  out += w.text();
}

// Convenience form that starts from an empty string, so the result holds exactly one message.
std::string serialize_outbound_message(const OutboundMessage& message) {
  std::string out;
  serialize_outbound_message(message, out);
  return out;
}

}  // namespace lw::uplink
