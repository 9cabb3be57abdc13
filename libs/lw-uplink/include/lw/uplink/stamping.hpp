#pragma once
// Turns a queued report into its wire message at the moment it is sent: the
// envelope, the members taken from the report, and the members read at
// sending time (clock quality, the tracker's live instance and asserted stop,
// the catalogue and the playlists). Nothing is stamped when a report is queued.
#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "lw/clock/clock.hpp"
#include "lw/timeline/reports.hpp"
#include "lw/uplink/outbound.hpp"

namespace lw::uplink {

// The connection's identity, fixed for one connection.
struct ConnectionIdentity {
  std::string display_id;
  std::string connector_id;
  std::string connector_session_id;
  SourceDescriptor source;
  std::optional<std::vector<std::string>> capabilities;
  std::uint64_t connector_generation = 0;
};

// What is read anew for every message; the catalogue and the playlists only
// for the message that carries them.
struct StampReadings {
  ClockQuality clock = clock::default_quality();
  std::optional<std::string> live_instance_id;             // the tracker's live timeline, if any
  std::optional<TimelineStopReason> asserted_stop;         // the stop the tracker asserts, if any
  media::MediaList catalogue;                                // the media catalogue (shared, not copied)
  std::vector<PlaylistReport> playlists;                   // a copy of the pool's playlists
};

// The reports of the connector's components, as the link reads them.
struct SessionStartReport {};
struct MediaCatalogReport {};
struct PlaylistsReport {};
struct HeartbeatReport {};
struct UploadCompleteReport {
  std::string media_id;
  std::string source_content_hash;
  std::uint64_t size_bytes = 0;
};
struct UploadFailedReport {
  std::string media_id;
  std::string reason;
};
using UplinkReport =
    std::variant<SessionStartReport, MediaCatalogReport, PlaylistsReport, HeartbeatReport, timeline::TimelineStart,
                 timeline::TimelineUpdate, timeline::TimelineStop, UploadCompleteReport, UploadFailedReport>;

// schema 1, the identity's display, session and generation, and the
// observation number (already advanced for this message).
OutboundEnvelope stamp_envelope(const ConnectionIdentity& identity, std::uint64_t observation);

// An observation instant on the service time base: the value when positive, else 0.
std::uint64_t observed_at_ms(std::int64_t observed_lw_ms) noexcept;
// A position in ms: max(value, 0) (NaN gives 0), rounded half away from zero,
// saturating at 2^64-1.
std::uint64_t position_ms(double position_ms) noexcept;

// Source quality of timeline starts and updates comes from the clock sample,
// not from the player.
SourceQualityFigures source_quality_from(const ClockQuality& clock, std::optional<double> observed_residual_ms);

// The message for one report. Cannot fail.
OutboundMessage stamp_report(UplinkReport report, std::uint64_t observation, const ConnectionIdentity& identity,
                             StampReadings readings);

}  // namespace lw::uplink
