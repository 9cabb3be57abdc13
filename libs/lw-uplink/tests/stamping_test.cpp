/*
 * Checks how a report and the state at the moment of sending become one outbound message.
 * stamp_report() joins the report with an observation number, the connection's identity and a set
 * of readings, and the tests look at the typed result or at its serialized text. The two number
 * conversions, position_ms() and observed_at_ms(), are tried alone first. The expected values
 * "disp", "conn", "sess", 42, 0.5 and 2.0 come from identity() and kClock, so changing those
 * helpers changes the expectations throughout.
 */
#include "lw/uplink/stamping.hpp"

#include <gtest/gtest.h>

#include <limits>

namespace lw::uplink {
namespace {

// Builds an equal value on every call, so a test can compare a stamped field with a second
// identity() instead of keeping the first one.
ConnectionIdentity identity() {
  return ConnectionIdentity{"disp", "conn", "sess", SourceDescriptor{SourceKind::show_player, "fpp"},
                            std::vector<std::string>{"source_upload_parts"}, 42};
}
const ClockQuality kClock{0.5, 2.0, 100, LockState::Locked};
StampReadings readings() { return StampReadings{.clock = kClock}; }

struct PositionCase {
  const char* name;
  double position;
  std::uint64_t sent;
};
void PrintTo(const PositionCase& c, std::ostream* os) { *os << c.name; }
class StampPosition : public ::testing::TestWithParam<PositionCase> {};
TEST_P(StampPosition, ConvertsSaturating) { EXPECT_EQ(position_ms(GetParam().position), GetParam().sent); }
// The upper rows guard the conversion from double to 64 bits, which C++ leaves undefined once the
// value does not fit. 1e20 is above 2^64 - 1 and so saturates, while 2^64 - 2048, the largest
// double below 2^64, must still convert exactly. NaN and anything negative give 0, and a half
// rounds away from zero: 1234.5 becomes 1235.
INSTANTIATE_TEST_SUITE_P(
    Stamp, StampPosition,
    ::testing::Values(PositionCase{"HalfRoundsAway", 1234.5, 1235}, PositionCase{"BelowHalfRoundsDown", 1234.4, 1234},
                      PositionCase{"Negative", -3.0, 0}, PositionCase{"NegativeHalf", -0.5, 0},
                      PositionCase{"NaN", std::numeric_limits<double>::quiet_NaN(), 0},
                      PositionCase{"Huge", 1e20, 18446744073709551615ULL},
                      PositionCase{"Infinity", std::numeric_limits<double>::infinity(), 18446744073709551615ULL},
                      PositionCase{"LargestBelow2To64", 18446744073709549568.0, 18446744073709549568ULL}),
    [](const auto& info) { return std::string(info.param.name); });

// A plain cast of -5 to an unsigned type would wrap to a value near 2^64, an instant far in the
// future.
TEST(Stamp, ObservationInstantIsClampedAtZero) {
  EXPECT_EQ(observed_at_ms(-5), 0u);
  EXPECT_EQ(observed_at_ms(0), 0u);
  EXPECT_EQ(observed_at_ms(1700000000000), 1700000000000u);
}

TEST(Stamp, HeartbeatWithoutTimelineIsEnvelopeAndClock) {
  // Comparing the whole text also pins what is absent: with no live instance and no asserted stop,
  // the heartbeat leaves those keys out rather than writing null.
  auto m = stamp_report(HeartbeatReport{}, 5, identity(), readings());
  EXPECT_EQ(serialize_outbound_message(m),
            R"({"type":"source_heartbeat","schema":1,"display_id":"disp","connector_session_id":"sess",)"
            R"("source_observation_seq":5,"connector_generation":42,"source_clock":{"offset_uncertainty_ms":0.5,)"
            R"("freq_uncertainty_ppm":2.0,"last_sync_age_ms":100,"lock_state":"locked"}})");
}

TEST(Stamp, HeartbeatCarriesLiveInstanceAndAssertedStop) {
  StampReadings r = readings();
  r.live_instance_id = "inst";
  r.asserted_stop = TimelineStopReason::media_not_ready;
  auto m = std::get<SourceHeartbeat>(stamp_report(HeartbeatReport{}, 1, identity(), r));
  EXPECT_EQ(m.active_source_timeline_instance_id, "inst");
  EXPECT_EQ(m.asserted_stop, AssertedStop{TimelineStopReason::media_not_ready});
  EXPECT_FALSE(m.applied_media_mapping);
}

TEST(Stamp, TimelineStartTakesQualityFromTheClock) {
  // The -5 and 1234.5 are chosen to need conversion, so this shows that stamping a start clamps
  // the observed instant to 0 and rounds the position to 1235.
  timeline::TimelineStart start{timeline::MediaDescriptor{"m", std::nullopt, 1000}, "inst", -5, 1234.5, 1.0,
                                TimelineKind::item_relative, TimelineStartReason::media_change};
  auto m = std::get<SourceTimelineStart>(stamp_report(start, 9, identity(), readings()));
  EXPECT_EQ(m.connector_id, "conn");
  EXPECT_EQ(m.source, identity().source);
  EXPECT_EQ(m.source_observed_at_lumenweft_reference_time_ms, 0u);
  EXPECT_EQ(m.timeline_position_ms, 1235u);
  // Lock state and both uncertainties come from the clock reading; the start report supplies
  // nothing for the last two figures, so they stay empty.
  EXPECT_EQ(m.source_quality, (SourceQualityFigures{LockState::Locked, 0.5, 2.0, std::nullopt, std::nullopt}));
  EXPECT_EQ(m.source_clock, kClock);
  EXPECT_EQ(m.envelope, (OutboundEnvelope{1, "disp", "sess", 9, 42}));
}

TEST(Stamp, TimelineUpdateCarriesTheResidualButNoKindOrMedia) {
  // The residual of -12.5 keeps its sign and fraction, and the rate of a pause is sent as 0.0.
  timeline::TimelineUpdate update{"inst", -12.5, 100, 50.0, 0.0, TimelineUpdateKind::pause};
  auto m = std::get<SourceTimelineUpdate>(stamp_report(update, 2, identity(), readings()));
  EXPECT_FALSE(m.timeline_kind);
  EXPECT_FALSE(m.media);
  EXPECT_EQ(m.source_quality.observed_residual_ms, -12.5);
  EXPECT_EQ(m.timeline_rate, 0.0);
}

TEST(Stamp, CatalogueAndPlaylistsAreTheSendingMomentsCopies) {
  StampReadings r = readings();
  r.catalogue = std::make_shared<const std::vector<media::MediaFile>>(
      std::vector<media::MediaFile>{{"m", "h", "song.mp3", "/media/song.mp3", 7}});
  r.playlists = {PlaylistReport{"P", 1, {}}};
  // Each file is an item of kind audio, named by its file name, without a
  // duration.
  EXPECT_EQ(std::get<SourceMediaCatalog>(stamp_report(MediaCatalogReport{}, 1, identity(), r)).items,
            (std::vector<CatalogItem>{{"m", "h", std::string("song.mp3"), std::nullopt, MediaKind::audio}}));
  // Readings without a catalogue must still give a valid message with an empty item list.
  EXPECT_TRUE(std::get<SourceMediaCatalog>(stamp_report(MediaCatalogReport{}, 1, identity(), StampReadings{})).items.empty());
  EXPECT_EQ(std::get<SourcePlaylists>(stamp_report(PlaylistsReport{}, 1, identity(), r)).playlists, r.playlists);
}

TEST(Stamp, SessionStartHasNoLegs) {
  auto m = std::get<SourceSessionStart>(stamp_report(SessionStartReport{}, 1, identity(), readings()));
  EXPECT_EQ(m.capabilities, identity().capabilities);
  EXPECT_FALSE(m.legs);
  EXPECT_EQ(m.source_clock, kClock);
}

TEST(Stamp, UploadAndStopReportsAreCopied) {
  auto done = std::get<SourceUploadComplete>(stamp_report(UploadCompleteReport{"m", "h", 7}, 1, identity(), readings()));
  EXPECT_EQ(done.size_bytes, 7u);
  auto failed = std::get<SourceUploadFailed>(stamp_report(UploadFailedReport{"m", "why"}, 1, identity(), readings()));
  EXPECT_EQ(failed.reason, "why");
  // A stop that names no timeline instance stays without one; stamping does not fill the gap from
  // the readings.
  auto stop = std::get<SourceTimelineStop>(
      stamp_report(timeline::TimelineStop{std::nullopt, TimelineStopReason::source_idle}, 1, identity(), readings()));
  EXPECT_FALSE(stop.source_timeline_instance_id);
}

}  // namespace
}  // namespace lw::uplink
