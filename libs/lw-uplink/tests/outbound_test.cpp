/*
 * Pins the exact JSON text that serialize_outbound_message writes for connector messages, so that
 * a change in member order, number format or escaping shows up as a failed comparison. Each Golden
 * row pairs a message value with its text, which is put together from head() for the type and
 * shared envelope, then the members of that message, then in many rows a clock text. env() and
 * kEnv are a matching pair, as are the two clock values and their texts, and both halves have to
 * change together. Two plain tests at the end check type texts by variant position and the words
 * for frame rates.
 */
#include "lw/uplink/outbound.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

namespace lw::uplink {
namespace {

// Every golden row starts from this envelope. Its five values all differ, so two members written
// under each other's names would fail the comparison.
OutboundEnvelope env() {
  return OutboundEnvelope{.schema = 1, .display_id = "disp", .connector_session_id = "sess",
                          .source_observation_seq = 7, .connector_generation = 42};
}
// Has no outer braces, because head() places it straight after the type member and the row
// supplies what follows. The member order here is the order the writer must keep, and the values
// 1, 7 and 42 have to equal those in env().
const std::string kEnv =
    R"("schema":1,"display_id":"disp","connector_session_id":"sess","source_observation_seq":7,"connector_generation":42)";

// Takes its figures from the library while kNeverSynced spells them out, so changing the defaults
// breaks the rows that use this clock until the text is changed too.
ClockQuality never_synced() { return clock::default_quality(); }
// Doubles with a whole value keep a decimal part, as in 1000.0 and 50.0, while the integer age is
// written as plain digits with no point or exponent, even at sixteen digits.
const std::string kNeverSynced =
    R"({"offset_uncertainty_ms":1000.0,"freq_uncertainty_ppm":50.0,"last_sync_age_ms":4503599627370495,"lock_state":"acquiring"})";

// The two small figures lie on either side of the switch to exponent form: 0.000001 must come out
// as 1e-6, but 0.00001 stays 0.00001.
ClockQuality locked() { return ClockQuality{0.000001, 0.00001, 0, LockState::Locked}; }
// The exponent has no zero padding: 1e-6 is expected, where printf's %g would give 1e-06. Swapping
// the number formatter for a printf-style one would therefore fail here.
const std::string kLocked =
    R"({"offset_uncertainty_ms":1e-6,"freq_uncertainty_ppm":0.00001,"last_sync_age_ms":0,"lock_state":"locked"})";

// One row of the table. The message is held as the variant, so rows of different message types
// share a single list and a single test body.
struct Golden {
  const char* name;
  // An optional left as std::nullopt must vanish from the text, name and all, while one that holds
  // zero or false must still be written: MediaCatalogItems expects "duration_ms":0 and
  // DirectiveStatusFull expects "cancel_refused":false. Empty message lists are also kept, as
  // "items":[] or "playlists":[].
  OutboundMessage message;
  // The complete object, closing brace included. Number forms matter here: a rate of 1.0 stays
  // 1.0, 1e15 is written out as 1000000000000000.0, 1e16 becomes 1e+16, and negative zero keeps
  // its sign as -0.0. A NaN or infinite timeline rate becomes null, since JSON has no such
  // numbers, and the largest 64-bit unsigned value keeps all its digits, 18446744073709551615.
  std::string text;
};
// GoogleTest finds this by argument-dependent lookup, so it must stay in the same namespace as
// Golden. Without it a failing row would be shown as a dump of the object's raw bytes instead of
// its name.
void PrintTo(const Golden& c, std::ostream* os) { *os << c.name; }

// Returns an object that is still open, with no trailing comma: head("source_playlists") gives
// {"type":"source_playlists","schema":1 and so on up to "connector_generation":42. A row must
// therefore go on with a comma and end with the closing brace.
std::string head(const char* type) { return std::string(R"({"type":")") + type + "\"," + kEnv; }

// Builds the report for the ConnectorStatusFull row, with map entries put in against their sorted
// order so that the row shows the writer's order and not the order of insertion. The "v":1 that
// opens the expected player_status is not set here.
PlayerReport full_player_report() {
  PlayerReport r;
  r.player = PlayerKind::Xschedule;
  r.player_version = "2024.1";
  r.connector_version = "2.2.0";
  // With no model set, the expected platform text goes straight from "name" to "os".
  r.platform = PlayerPlatform{.name = "win", .model = std::nullopt, .os = "Windows 11", .further = {}};
  // Goes in before "arch" but is expected after it. The entries of further are written in key
  // order, following the named members and directly inside the platform object, with no "further"
  // member around them.
  r.platform->further.emplace("zeta", wire::Value(true));
  r.platform->further.emplace("arch", wire::Value("x64"));
  // A plugin that is set but has nothing in it must still appear, as "plugin":{}.
  r.plugin = PlayerPlugin{};
  // An empty detail map is dropped from the text, unlike the empty plugin above. This check is
  // expected as key, state and then its extra "hint".
  PlayerCheck empty_detail{.key = "force_local_ip", .state = "ok", .detail = {}, .further = {}};
  empty_detail.further.emplace("hint", wire::Value("x"));
  // The detail pairs are given as b, a and expected as {"a":"1","b":"2"}.
  PlayerCheck with_detail{.key = "k", .state = "warn", .detail = {{"b", "2"}, {"a", "1"}}, .further = {}};
  r.checks = {empty_detail, with_detail};
  // Sorting has to reach nested objects too: z, a here becomes {"a":null,"z":-1}. An explicit null
  // value is written as null, whereas an unset optional is left out.
  wire::Object nested{{"z", wire::Value(wire::Number::from_i64(-1))}, {"a", wire::Value(nullptr)}};
  r.further.emplace("extra", wire::Value(std::move(nested)));
  // Added after "extra" yet written before it. Both follow "checks" at the top level of
  // player_status.
  r.further.emplace("Alpha", wire::Value(wire::Number::from_f64(0.5)));
  return r;
}

// Holds no state of its own; it only ties the Golden rows to the test body below.
class OutboundGolden : public ::testing::TestWithParam<Golden> {};

TEST_P(OutboundGolden, WritesTheExactText) {
  // Starting with text already in the buffer proves that the serializer appends. If it cleared or
  // overwrote its output, the prefix would be lost and every row would fail.
  std::string out = "prefix:";
  serialize_outbound_message(GetParam().message, out);
  EXPECT_EQ(out, "prefix:" + GetParam().text);
}

INSTANTIATE_TEST_SUITE_P(
    Outbound, OutboundGolden,
    ::testing::Values(
        Golden{"SessionStartMinimal",
               SourceSessionStart{env(), "conn", SourceDescriptor{}, std::nullopt, std::nullopt, never_synced()},
               head("source_session_start") + R"(,"connector_id":"conn","source":{"kind":"show_player"},"source_clock":)" +
                   kNeverSynced + "}"},
        Golden{"SessionStartFull",
               SourceSessionStart{env(), "conn", SourceDescriptor{SourceKind::timecode_receiver, "xLights"},
                                  std::vector<std::string>{"source_upload_parts"},
                                  std::vector<TimecodeLeg>{{LegKind::ltc, "out 1", FrameRate::fps_29_97_df}},
                                  locked()},
               head("source_session_start") +
                   R"(,"connector_id":"conn","source":{"kind":"timecode_receiver","system":"xLights"},)"
                   R"("capabilities":["source_upload_parts"],"legs":[{"kind":"ltc","target":"out 1","frame_rate":"29.97DF"}],)"
                   R"("source_clock":)" + kLocked + "}"},
        Golden{"MediaCatalogEmpty", SourceMediaCatalog{env(), {}}, head("source_media_catalog") + R"(,"items":[]})"},
        Golden{"MediaCatalogItems",
               SourceMediaCatalog{env(),
                                  {CatalogItem{"m1", "h1", std::nullopt, std::nullopt, std::nullopt},
                                   CatalogItem{"m2", "h2", "Song \"A\"", 0, MediaKind::av}}},
               head("source_media_catalog") +
                   R"(,"items":[{"media_id":"m1","source_content_hash":"h1"},)"
                   R"({"media_id":"m2","source_content_hash":"h2","media_name":"Song \"A\"","duration_ms":0,"media_kind":"av"}]})"},
        Golden{"TimelineStart",
               SourceTimelineStart{env(), "conn", SourceDescriptor{}, "inst", TimelineStartReason::media_became_ready,
                                   TimelineKind::show_relative, 1700000000000, 1235, 1.0,
                                   MediaDescriptor{"m", "Name", 180000},
                                   SourceQualityFigures{LockState::Locked, 0.25, 3.0, std::nullopt, std::nullopt},
                                   locked()},
               head("source_timeline_start") +
                   R"(,"connector_id":"conn","source":{"kind":"show_player"},"source_timeline_instance_id":"inst",)"
                   R"("reason":"media_became_ready","timeline_kind":"show_relative",)"
                   R"("source_observed_at_lumenweft_reference_time_ms":1700000000000,"timeline_position_ms":1235,)"
                   R"("timeline_rate":1.0,"media":{"media_id":"m","media_name":"Name","duration_ms":180000},)"
                   R"("source_quality":{"source_lock_state":"locked","source_uncertainty_ms":0.25,"rate_error_ppm":3.0},)"
                   R"("source_clock":)" + kLocked + "}"},
        Golden{"TimelineUpdateWithoutKindAndMedia",
               SourceTimelineUpdate{env(), "inst", TimelineUpdateKind::position_residual_threshold, std::nullopt, 0,
                                    18446744073709551615ULL, std::numeric_limits<double>::quiet_NaN(), std::nullopt,
                                    SourceQualityFigures{LockState::Degraded, 1e16, 2.5e-7, 1.5e300, -0.0},
                                    never_synced()},
               head("source_timeline_update") +
                   R"(,"source_timeline_instance_id":"inst","reason":"position_residual_threshold",)"
                   R"("source_observed_at_lumenweft_reference_time_ms":0,"timeline_position_ms":18446744073709551615,)"
                   R"("timeline_rate":null,"source_quality":{"source_lock_state":"degraded","source_uncertainty_ms":1e+16,)"
                   R"("rate_error_ppm":2.5e-7,"jitter_rms_ms":1.5e+300,"observed_residual_ms":-0.0},"source_clock":)" +
                   kNeverSynced + "}"},
        Golden{"TimelineUpdateInfiniteRate",
               SourceTimelineUpdate{env(), "i", TimelineUpdateKind::pause, TimelineKind::item_relative, 1, 2,
                                    std::numeric_limits<double>::infinity(), std::nullopt,
                                    SourceQualityFigures{LockState::Lost, 1000000000000000.0, 0.0, std::nullopt, 12.34},
                                    locked()},
               head("source_timeline_update") +
                   R"(,"source_timeline_instance_id":"i","reason":"pause","timeline_kind":"item_relative",)"
                   R"("source_observed_at_lumenweft_reference_time_ms":1,"timeline_position_ms":2,"timeline_rate":null,)"
                   R"("source_quality":{"source_lock_state":"lost","source_uncertainty_ms":1000000000000000.0,)"
                   R"("rate_error_ppm":0.0,"observed_residual_ms":12.34},"source_clock":)" + kLocked + "}"},
        Golden{"TimelineStopWithoutInstance", SourceTimelineStop{env(), TimelineStopReason::media_not_ready, std::nullopt},
               head("source_timeline_stop") + R"(,"reason":"media_not_ready"})"},
        Golden{"TimelineStopWithInstance", SourceTimelineStop{env(), TimelineStopReason::operator_stop, "inst"},
               head("source_timeline_stop") + R"(,"reason":"operator_stop","source_timeline_instance_id":"inst"})"},
        Golden{"Quality",
               SourceQuality{env(), std::nullopt, SourceQualityFigures{LockState::Acquiring, 0.0001234, 1.0, 3.0, std::nullopt}},
               head("source_quality") +
                   R"(,"source_quality":{"source_lock_state":"acquiring","source_uncertainty_ms":0.0001234,)"
                   R"("rate_error_ppm":1.0,"jitter_rms_ms":3.0}})"},
        Golden{"HeartbeatClockOnly", SourceHeartbeat{env(), std::nullopt, std::nullopt, std::nullopt, locked()},
               head("source_heartbeat") + R"(,"source_clock":)" + kLocked + "}"},
        Golden{"HeartbeatFull",
               SourceHeartbeat{env(), "inst", AssertedStop{TimelineStopReason::source_lost},
                               AppliedMediaMapping{3, MappingMode::show_position, "m", 10, FrameRate::fps_25},
                               locked()},
               head("source_heartbeat") +
                   R"(,"active_source_timeline_instance_id":"inst","asserted_stop":{"reason":"source_lost"},)"
                   R"("applied_media_mapping":{"mapping_seq":3,"mode":"show_position","media_id":"m",)"
                   R"("timecode_offset_ms":10,"frame_rate":"25"},"source_clock":)" + kLocked + "}"},
        Golden{"PreloadCandidates",
               SourcePreloadCandidates{env(),
                                       {PreloadCandidate{"m", CandidateReason::next_in_playlist, "N", 5},
                                        PreloadCandidate{"n", std::nullopt, std::nullopt, std::nullopt}}},
               head("source_preload_candidates") +
                   R"(,"items":[{"media_id":"m","reason":"next_in_playlist","media_name":"N","duration_ms":5},{"media_id":"n"}]})"},
        Golden{"UploadComplete", SourceUploadComplete{env(), "m", "sha", 18446744073709551615ULL},
               head("source_upload_complete") +
                   R"(,"media_id":"m","source_content_hash":"sha","size_bytes":18446744073709551615})"},
        Golden{"UploadFailedEscapes", SourceUploadFailed{env(), "m/ü", "q\" b\\ t\t \x1f \n\r\b\f\x01"},
               head("source_upload_failed") + R"(,"media_id":"m/ü","reason":"q\" b\\ t\t \u001f \n\r\b\f\u0001"})"},
        Golden{"PlaylistsEmpty", SourcePlaylists{env(), {}}, head("source_playlists") + R"(,"playlists":[]})"},
        Golden{"Playlists",
               SourcePlaylists{env(),
                               {PlaylistReport{"Pool", 4,
                                               {PlaylistItemReport{"i1", "A", PlaylistItemType::media, "a.mp3", 1000},
                                                PlaylistItemReport{"i2", "B", PlaylistItemType::command, std::nullopt,
                                                                   std::nullopt}}},
                                PlaylistReport{"Empty", 0, {}}}},
               head("source_playlists") +
                   R"(,"playlists":[{"name":"Pool","playlist_revision":4,"items":[{"source_item_id":"i1",)"
                   R"("sequence_name":"A","type":"media","media_ref":"a.mp3","duration_ms":1000},)"
                   R"({"source_item_id":"i2","sequence_name":"B","type":"command"}]},)"
                   R"({"name":"Empty","playlist_revision":0,"items":[]}]})"},
        Golden{"ConnectorStatusBare", ConnectorStatus{env(), 1, std::nullopt, false, std::nullopt, std::nullopt, std::nullopt},
               head("connector_status") + R"(,"status_seq":1,"locally_disabled":false})"},
        Golden{"ConnectorStatusFull",
               ConnectorStatus{env(), 9, CapabilityRecord{"9.5.3", true, false, true, false, true, 0}, true, "d1",
                               PoolAffirmation{{PlaylistAffirmation{"Pool", 2}}, "digest"}, full_player_report()},
               head("connector_status") +
                   R"(,"status_seq":9,"capabilities":{"fpp_version":"9.5.3","insert_range_commands":true,)"
                   R"("status_sequence_identity":false,"queue_item_removal":true,"pending_insert_introspection":false,)"
                   R"("pending_insert_cancel":true,"insert_index_limit":0},"locally_disabled":true,)"
                   R"("locally_disabled_preserved_directive_id":"d1","pool_affirmation":{"playlists":)"
                   R"([{"playlist_name":"Pool","playlist_revision":2}],"pool_digest":"digest"},"player_status":)"
                   R"({"v":1,"player":"xschedule","player_version":"2024.1","connector_version":"2.2.0",)"
                   R"("platform":{"name":"win","os":"Windows 11","arch":"x64","zeta":true},"plugin":{},)"
                   R"("checks":[{"key":"force_local_ip","state":"ok","hint":"x"},)"
                   R"({"key":"k","state":"warn","detail":{"a":"1","b":"2"}}],"Alpha":0.5,"extra":{"a":null,"z":-1}}})"},
        Golden{"CapabilitiesWithoutLimitHaveSixMembers",
               ConnectorStatus{env(), 2, CapabilityRecord{"9", false, false, false, false, false, std::nullopt}, false,
                               "kept-but-not-sent", std::nullopt, std::nullopt},
               head("connector_status") +
                   R"(,"status_seq":2,"capabilities":{"fpp_version":"9","insert_range_commands":false,)"
                   R"("status_sequence_identity":false,"queue_item_removal":false,"pending_insert_introspection":false,)"
                   R"("pending_insert_cancel":false},"locally_disabled":false,)"
                   R"("locally_disabled_preserved_directive_id":"kept-but-not-sent"})"},
        Golden{"DirectiveStatusMinimal",
               SourceDirectiveStatus{env(), "d", fpp::DirectiveState::resident, std::nullopt, std::nullopt,
                                     std::nullopt, std::nullopt},
               head("source_directive_status") + R"(,"directive_id":"d","state":"resident"})"},
        Golden{"DirectiveStatusFull",
               SourceDirectiveStatus{env(), "d", fpp::DirectiveState::enacted, "insert_corrected",
                                     EnactedIdentity{"i", "S", "P", 3}, false, BoundaryAudit{5, "t", "s"}},
               head("source_directive_status") +
                   R"(,"directive_id":"d","state":"enacted","detail":"insert_corrected","enacted_identity":)"
                   R"({"source_item_id":"i","sequence_name":"S","playlist_name":"P","playlist_revision":3},)"
                   R"("cancel_refused":false,"boundary_audit":{"authority_epoch":5,"timeline_id":"t",)"
                   R"("source_timeline_instance_id":"s"}})"},
        Golden{"CommandStatusClearedBeforeDetail",
               SourceCommandStatus{env(), "c", fpp::CommandAction::clear_directives, fpp::AckResult::applied,
                                   std::nullopt, std::nullopt, std::vector<std::string>{"a", "b"}, "why"},
               head("source_command_status") +
                   R"(,"command_id":"c","action":"clear_directives","result":"applied","cleared":["a","b"],"detail":"why"})"},
        Golden{"CommandStatusTarget",
               SourceCommandStatus{env(), "c", fpp::CommandAction::cancel, fpp::AckResult::irrevocable, "d",
                                   fpp::DirectiveState::inserted, std::nullopt, std::nullopt},
               head("source_command_status") +
                   R"(,"command_id":"c","action":"cancel","result":"irrevocable","target_directive_id":"d",)"
                   R"("resulting_state":"inserted"})"}),
    [](const auto& info) { return std::string(info.param.name); });

// Fixes four positions of the variant. Putting a new alternative at the front would shift the
// others by one and fail here, so code that relies on the index gets an early warning.
TEST(Outbound, TypeTextsFollowVariantOrder) {
  // in_place_index picks the alternative by number and default-constructs it, so the check depends
  // on position alone and needs no message content.
  EXPECT_EQ(message_type(OutboundMessage(std::in_place_index<0>)), "source_session_start");
  EXPECT_EQ(message_type(OutboundMessage(std::in_place_index<5>)), "source_quality");
  EXPECT_EQ(message_type(OutboundMessage(std::in_place_index<11>)), "connector_status");
  EXPECT_EQ(message_type(OutboundMessage(std::in_place_index<13>)), "source_command_status");
}

// Covers rates that the golden rows do not use; those rows have 25 and 29.97DF. The rate is a word
// and not a number because 29.97 needs its DF or NDF ending to tell the two counting schemes
// apart.
TEST(Outbound, FrameRatesAreTexts) {
  EXPECT_EQ(wire_word(FrameRate::fps_24), "24");
  EXPECT_EQ(wire_word(FrameRate::fps_29_97_ndf), "29.97NDF");
  EXPECT_EQ(wire_word(FrameRate::fps_30), "30");
}

}  // namespace
}  // namespace lw::uplink
