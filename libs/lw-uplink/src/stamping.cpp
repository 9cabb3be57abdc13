/*
 * Turns a report into the outbound message for it, combining the report's own fields with
 * connection identity and readings taken by the caller. stamp_report builds one envelope, then a
 * visitor picks the message type from the report's active alternative and moves the envelope into
 * it. Times and positions pass through small converters that force them into unsigned range, and
 * both timeline start and update derive their quality figures from the same clock reading they
 * carry. Nothing is kept between calls, so the observation number must come from the caller.
 */
#include "lw/uplink/stamping.hpp"

#include <cmath>
#include <limits>

namespace lw::uplink {

OutboundEnvelope stamp_envelope(const ConnectionIdentity& identity, std::uint64_t observation) {
  return OutboundEnvelope{.schema = 1,
                          .display_id = identity.display_id,
                          .connector_session_id = identity.connector_session_id,
                          .source_observation_seq = observation,
                          .connector_generation = identity.connector_generation};
}

// Clamps before the cast because a negative value would wrap: -1 would become 18446744073709551615
// rather than 0.
std::uint64_t observed_at_ms(std::int64_t observed_lw_ms) noexcept {
  return observed_lw_ms > 0 ? static_cast<std::uint64_t>(observed_lw_ms) : 0;
}

// Both range checks must come before the cast, since converting an out-of-range double to an
// integer is undefined behaviour. For example 0.4 gives 0, 2.5 gives 3, and positive infinity
// saturates to the maximum.
std::uint64_t position_ms(double position) noexcept {
  if (!(position > 0.0)) return 0;  // negative, zero and NaN
  const double rounded = std::round(position);  // halves away from zero
  // 2^64 is the first double that does not fit.
  if (rounded >= 18446744073709551616.0) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(rounded);
}

// Jitter is left empty here, and the residual is passed in separately because the clock reading
// does not supply it.
SourceQualityFigures source_quality_from(const ClockQuality& clock, std::optional<double> observed_residual_ms) {
  return SourceQualityFigures{.source_lock_state = clock.lock_state,
                              .source_uncertainty_ms = clock.offset_uncertainty_ms,
                              .rate_error_ppm = clock.freq_uncertainty_ppm,
                              .jitter_rms_ms = std::nullopt,
                              .observed_residual_ms = observed_residual_ms};
}

OutboundMessage stamp_report(UplinkReport report, std::uint64_t observation, const ConnectionIdentity& identity,
                             StampReadings readings) {
  OutboundEnvelope envelope = stamp_envelope(identity, observation);
  // Holds references to the locals of stamp_report, which is sound because the visit finishes
  // before that function returns. One overload runs per call, so the envelope is moved from just
  // once. Identity is const and therefore copied, while report and readings are owned by the call
  // and can be moved from.
  struct Visitor {
    OutboundEnvelope& envelope;
    const ConnectionIdentity& identity;
    StampReadings& readings;

    OutboundMessage operator()(SessionStartReport&) {
      return SourceSessionStart{std::move(envelope), identity.connector_id, identity.source, identity.capabilities,
                                std::nullopt, readings.clock};
    }
    OutboundMessage operator()(MediaCatalogReport&) {
      return SourceMediaCatalog{std::move(envelope), catalogue_items(readings.catalogue)};
    }
    OutboundMessage operator()(PlaylistsReport&) {
      return SourcePlaylists{std::move(envelope), std::move(readings.playlists)};
    }
    OutboundMessage operator()(HeartbeatReport&) {
      // Stays empty when there is no asserted stop reading, so the heartbeat carries no stop at
      // all.
      std::optional<AssertedStop> stop;
      if (readings.asserted_stop) stop = AssertedStop{*readings.asserted_stop};
      return SourceHeartbeat{std::move(envelope), std::move(readings.live_instance_id), stop, std::nullopt,
                             readings.clock};
    }
    OutboundMessage operator()(timeline::TimelineStart& r) {
      return SourceTimelineStart{std::move(envelope),
                                 identity.connector_id,
                                 identity.source,
                                 std::move(r.instance_id),
                                 r.reason,
                                 r.timeline_kind,
                                 observed_at_ms(r.observed_lw_ms),
                                 position_ms(r.position_ms),
                                 r.rate,
                                 std::move(r.media),
                                 source_quality_from(readings.clock, std::nullopt),
                                 readings.clock};
    }
    // Unlike a start, an update reports its correction as the observed residual, and it sends no
    // connector id or source.
    OutboundMessage operator()(timeline::TimelineUpdate& r) {
      return SourceTimelineUpdate{std::move(envelope),
                                  std::move(r.instance_id),
                                  r.reason,
                                  std::nullopt,
                                  observed_at_ms(r.observed_lw_ms),
                                  position_ms(r.position_ms),
                                  r.rate,
                                  std::nullopt,
                                  source_quality_from(readings.clock, r.correction_ms),
                                  readings.clock};
    }
    OutboundMessage operator()(timeline::TimelineStop& r) {
      return SourceTimelineStop{std::move(envelope), r.reason, std::move(r.instance_id)};
    }
    OutboundMessage operator()(UploadCompleteReport& r) {
      return SourceUploadComplete{std::move(envelope), std::move(r.media_id), std::move(r.source_content_hash),
                                  r.size_bytes};
    }
    OutboundMessage operator()(UploadFailedReport& r) {
      return SourceUploadFailed{std::move(envelope), std::move(r.media_id), std::move(r.reason)};
    }
  };
  // The report is passed as an lvalue so the overloads can bind non-const references and move
  // strings out of it. An alternative that no overload accepts fails to compile.
  return std::visit(Visitor{envelope, identity, readings}, report);
}

}  // namespace lw::uplink
