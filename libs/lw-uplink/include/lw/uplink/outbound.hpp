#pragma once
// The reports the connector sends to the service: fourteen messages, each one
// compact JSON object in one WebSocket text frame.
//
// Every message is written as {"type":..., the five envelope members, its own
// members in declared order}. Optional members (std::optional) are left out
// when empty, never written as null; the only null is a non-finite double.
// Floats use the shortest round-trip digits (3.0, 1e+16, 2.5e-7); open maps
// of further members follow the declared members in byte order of their keys.
//
// Pure values and functions: no I/O, no locks.
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "lw/clock/clock.hpp"
#include "lw/config/config.hpp"
#include "lw/fpp/capability.hpp"
#include "lw/fpp/directive.hpp"
#include "lw/fpp/pool_report.hpp"
#include "lw/fpp/report.hpp"
#include "lw/media/media_file.hpp"
#include "lw/timeline/reports.hpp"
#include "lw/wire/value.hpp"
#include "lw/wire/write.hpp"
#include "lw/wire/words.hpp"

namespace lw::uplink {

using clock::ClockQuality;
using clock::LockState;
using timeline::MediaDescriptor;
using timeline::TimelineKind;
using timeline::TimelineStartReason;
using timeline::TimelineStopReason;
using timeline::TimelineUpdateKind;

// ---- Enumerations shared by both directions; words in declaration order.
enum class SourceKind : std::uint8_t { show_player, timecode_receiver, lumenweft_schedule, voting };
enum class LegKind : std::uint8_t { mtc, ltc, artnet };
// "24", "25", "29.97DF", "29.97NDF", "30": always JSON texts.
enum class FrameRate : std::uint8_t { fps_24, fps_25, fps_29_97_df, fps_29_97_ndf, fps_30 };
enum class MappingMode : std::uint8_t { cloud, local, suspended, show_position };
enum class CandidateReason : std::uint8_t { next_in_playlist, current_vote_leader, vote_candidate, unknown };
enum class MediaKind : std::uint8_t { audio, av };
using fpp::PlaylistItemType;
using config::PlayerKind;

std::span<const std::string_view> words(SourceKind) noexcept;
std::span<const std::string_view> words(LegKind) noexcept;
std::span<const std::string_view> words(FrameRate) noexcept;
std::span<const std::string_view> words(MappingMode) noexcept;
std::span<const std::string_view> words(CandidateReason) noexcept;
std::span<const std::string_view> words(MediaKind) noexcept;

using wire::wire_word;

// ---- Envelope: members of the report object itself, right after "type".
struct OutboundEnvelope {
  std::uint32_t schema = 1;
  std::string display_id;
  std::string connector_session_id;
  std::uint64_t source_observation_seq = 0;
  std::uint64_t connector_generation = 0;
  friend bool operator==(const OutboundEnvelope&, const OutboundEnvelope&) = default;
};

// ---- Nested records.
struct SourceDescriptor {
  SourceKind kind = SourceKind::show_player;
  std::optional<std::string> system;
  friend bool operator==(const SourceDescriptor&, const SourceDescriptor&) = default;
};

struct TimecodeLeg {
  LegKind kind = LegKind::mtc;
  std::string target;
  FrameRate frame_rate = FrameRate::fps_30;
  friend bool operator==(const TimecodeLeg&, const TimecodeLeg&) = default;
};

struct SourceQualityFigures {
  LockState source_lock_state = LockState::Acquiring;
  double source_uncertainty_ms = 0.0;
  double rate_error_ppm = 0.0;
  std::optional<double> jitter_rms_ms;
  // Observed minus predicted position; positive when the player is ahead.
  std::optional<double> observed_residual_ms;
  friend bool operator==(const SourceQualityFigures&, const SourceQualityFigures&) = default;
};

struct AssertedStop {
  TimelineStopReason reason = TimelineStopReason::source_idle;
  friend bool operator==(const AssertedStop&, const AssertedStop&) = default;
};

struct AppliedMediaMapping {
  std::uint64_t mapping_seq = 0;
  MappingMode mode = MappingMode::cloud;
  std::optional<std::string> media_id;
  std::optional<std::uint64_t> timecode_offset_ms;
  std::optional<FrameRate> frame_rate;
  friend bool operator==(const AppliedMediaMapping&, const AppliedMediaMapping&) = default;
};

struct PreloadCandidate {
  std::string media_id;
  std::optional<CandidateReason> reason;
  std::optional<std::string> media_name;
  std::optional<std::uint64_t> duration_ms;
  friend bool operator==(const PreloadCandidate&, const PreloadCandidate&) = default;
};

struct CatalogItem {
  std::string media_id;
  std::string source_content_hash;
  std::optional<std::string> media_name;
  std::optional<std::uint64_t> duration_ms;
  std::optional<MediaKind> media_kind;
  friend bool operator==(const CatalogItem&, const CatalogItem&) = default;
};

// One file's item: its media id, content hash and file name, kind audio, no
// duration.
CatalogItem catalogue_item(const media::MediaFile& file);
// The items of the media catalogue as the connector keeps it: the merged
// media list itself, shared with the file map rather than copied into items
// (null: no media). Each file is one item; the items are made only when the
// catalogue is sent.
std::vector<CatalogItem> catalogue_items(const media::MediaList& catalogue);

using fpp::PlaylistItemReport;

using fpp::PlaylistReport;

// What the fppd capability probe found, written by the record's own writer.
using fpp::CapabilityRecord;

using fpp::PlaylistAffirmation;

using fpp::PoolAffirmation;

using fpp::EnactedIdentity;

using fpp::BoundaryAudit;

// The player report, as the FPP player-status task and the other players'
// checks build it. Each record has an open map of further members, written
// after the declared members, keys in byte order, nested objects sorted too.
using PlayerPlatform = fpp::PlatformInfo;
using PlayerPlugin = fpp::PluginInfo;
using fpp::PlayerCheck;
using fpp::PlayerReport;

// ---- The fourteen messages, in variant order.
struct SourceSessionStart {
  OutboundEnvelope envelope;
  std::string connector_id;
  SourceDescriptor source;
  std::optional<std::vector<std::string>> capabilities;
  std::optional<std::vector<TimecodeLeg>> legs;
  ClockQuality source_clock = clock::default_quality();
  friend bool operator==(const SourceSessionStart&, const SourceSessionStart&) = default;
};

struct SourceMediaCatalog {
  OutboundEnvelope envelope;
  std::vector<CatalogItem> items;
  friend bool operator==(const SourceMediaCatalog&, const SourceMediaCatalog&) = default;
};

struct SourceTimelineStart {
  OutboundEnvelope envelope;
  std::optional<std::string> connector_id;
  std::optional<SourceDescriptor> source;
  std::string source_timeline_instance_id;
  TimelineStartReason reason = TimelineStartReason::media_change;
  TimelineKind timeline_kind = TimelineKind::item_relative;
  std::uint64_t source_observed_at_lumenweft_reference_time_ms = 0;
  std::uint64_t timeline_position_ms = 0;
  double timeline_rate = 1.0;
  std::optional<MediaDescriptor> media;
  SourceQualityFigures source_quality;
  ClockQuality source_clock = clock::default_quality();
  friend bool operator==(const SourceTimelineStart&, const SourceTimelineStart&) = default;
};

struct SourceTimelineUpdate {
  OutboundEnvelope envelope;
  std::string source_timeline_instance_id;
  TimelineUpdateKind reason = TimelineUpdateKind::seek;
  std::optional<TimelineKind> timeline_kind;
  std::uint64_t source_observed_at_lumenweft_reference_time_ms = 0;
  std::uint64_t timeline_position_ms = 0;
  double timeline_rate = 1.0;
  std::optional<MediaDescriptor> media;
  SourceQualityFigures source_quality;
  ClockQuality source_clock = clock::default_quality();
  friend bool operator==(const SourceTimelineUpdate&, const SourceTimelineUpdate&) = default;
};

struct SourceTimelineStop {
  OutboundEnvelope envelope;
  TimelineStopReason reason = TimelineStopReason::source_idle;
  std::optional<std::string> source_timeline_instance_id;
  friend bool operator==(const SourceTimelineStop&, const SourceTimelineStop&) = default;
};

// Defined for completeness; the connector never builds one.
struct SourceQuality {
  OutboundEnvelope envelope;
  std::optional<std::string> source_timeline_instance_id;
  SourceQualityFigures source_quality;
  friend bool operator==(const SourceQuality&, const SourceQuality&) = default;
};

struct SourceHeartbeat {
  OutboundEnvelope envelope;
  std::optional<std::string> active_source_timeline_instance_id;
  std::optional<AssertedStop> asserted_stop;
  std::optional<AppliedMediaMapping> applied_media_mapping;
  ClockQuality source_clock = clock::default_quality();
  friend bool operator==(const SourceHeartbeat&, const SourceHeartbeat&) = default;
};

struct SourcePreloadCandidates {
  OutboundEnvelope envelope;
  std::vector<PreloadCandidate> items;
  friend bool operator==(const SourcePreloadCandidates&, const SourcePreloadCandidates&) = default;
};

struct SourceUploadComplete {
  OutboundEnvelope envelope;
  std::string media_id;
  std::string source_content_hash;
  std::uint64_t size_bytes = 0;
  friend bool operator==(const SourceUploadComplete&, const SourceUploadComplete&) = default;
};

struct SourceUploadFailed {
  OutboundEnvelope envelope;
  std::string media_id;
  std::string reason;
  friend bool operator==(const SourceUploadFailed&, const SourceUploadFailed&) = default;
};

struct SourcePlaylists {
  OutboundEnvelope envelope;
  std::vector<PlaylistReport> playlists;
  friend bool operator==(const SourcePlaylists&, const SourcePlaylists&) = default;
};

struct ConnectorStatus {
  OutboundEnvelope envelope;
  std::uint64_t status_seq = 0;
  std::optional<CapabilityRecord> capabilities;
  bool locally_disabled = false;
  std::optional<std::string> locally_disabled_preserved_directive_id;
  std::optional<PoolAffirmation> pool_affirmation;
  std::optional<PlayerReport> player_status;
  friend bool operator==(const ConnectorStatus&, const ConnectorStatus&) = default;
};

struct SourceDirectiveStatus {
  OutboundEnvelope envelope;
  std::string directive_id;
  fpp::DirectiveState state = fpp::DirectiveState::accepted;
  std::optional<std::string> detail;
  std::optional<EnactedIdentity> enacted_identity;
  std::optional<bool> cancel_refused;
  std::optional<BoundaryAudit> boundary_audit;
  friend bool operator==(const SourceDirectiveStatus&, const SourceDirectiveStatus&) = default;
};

// A CommandAck with its command id; `detail` is written last, after `cleared`.
struct SourceCommandStatus {
  OutboundEnvelope envelope;
  std::string command_id;
  fpp::CommandAction action = fpp::CommandAction::cancel;
  fpp::AckResult result = fpp::AckResult::applied;
  std::optional<std::string> target_directive_id;
  std::optional<fpp::DirectiveState> resulting_state;
  std::optional<std::vector<std::string>> cleared;
  std::optional<std::string> detail;
  friend bool operator==(const SourceCommandStatus&, const SourceCommandStatus&) = default;
};

using OutboundMessage =
    std::variant<SourceSessionStart, SourceMediaCatalog, SourceTimelineStart, SourceTimelineUpdate,
                 SourceTimelineStop, SourceQuality, SourceHeartbeat, SourcePreloadCandidates,
                 SourceUploadComplete, SourceUploadFailed, SourcePlaylists, ConnectorStatus,
                 SourceDirectiveStatus, SourceCommandStatus>;

// The "type" text of each variant, in variant order.
std::string_view message_type(const OutboundMessage& message) noexcept;

// Appends the JSON text of `message` to `out`: no line end, nothing before or
// after the object. Cannot fail: every value above has a JSON form.
void serialize_outbound_message(const OutboundMessage& message, std::string& out);
std::string serialize_outbound_message(const OutboundMessage& message);

// Writes the five envelope members into the object being written.
void serialize_envelope(const OutboundEnvelope& envelope, wire::Writer& w);

// Nested records, each as one JSON object (also used by the page's status).
// The capability record and the player report's records are written by
// their own writers in lw-fpp-control, found here too.
using fpp::write_json;
void write_json(wire::Writer& w, const ClockQuality& v);
void write_json(wire::Writer& w, const SourceDescriptor& v);
void write_json(wire::Writer& w, const MediaDescriptor& v);
void write_json(wire::Writer& w, const TimecodeLeg& v);
void write_json(wire::Writer& w, const SourceQualityFigures& v);
void write_json(wire::Writer& w, const AssertedStop& v);
void write_json(wire::Writer& w, const AppliedMediaMapping& v);
void write_json(wire::Writer& w, const PreloadCandidate& v);
void write_json(wire::Writer& w, const CatalogItem& v);
void write_json(wire::Writer& w, const PlaylistItemReport& v);
void write_json(wire::Writer& w, const PlaylistReport& v);
void write_json(wire::Writer& w, const PlaylistAffirmation& v);
void write_json(wire::Writer& w, const PoolAffirmation& v);
void write_json(wire::Writer& w, const BoundaryAudit& v);

}  // namespace lw::uplink
