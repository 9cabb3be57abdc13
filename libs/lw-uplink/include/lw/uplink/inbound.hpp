#pragma once
// The service's control messages: one JSON text frame becomes one of seven
// records, or a read error with an exact text.
//
// The frame is one JSON object whose "type" member (anywhere among the
// members, compared after unescaping) names the record; every other member is
// read by the record's reader: known members converted by their rule, a known
// member twice refused, unknown ones ignored (even twice), required members
// checked in declared order, then the envelope (`schema`, `display_id`).
//
// Errors found while the top level and the tag are read, and syntax errors,
// carry the position (ReadError::text() adds " at line L column C"); errors
// found while a record is built carry none. No state is kept between frames.
// Stateless and thread-safe; runs on the caller's task.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "lw/fpp/directive.hpp"
#include "lw/timeline/reports.hpp"
#include "lw/uplink/outbound.hpp"
#include "lw/wire/parse.hpp"
#include "lw/wire/read.hpp"
#include "lw/wire/record.hpp"
#include "lw/wire/value.hpp"

namespace lw::uplink {

using wire::ControlEnvelope;

// What the service wants declared again. A text that is none of the four
// words (other letter case, "unknown", "") is Unknown, not an error.
enum class ResyncReason : std::uint8_t { takeover_probe, recovery, operator_request, pool_resync, unknown };
// "TakeoverProbe", "Recovery", "Operator", "PoolResync", "Unknown".
std::string_view debug_name(ResyncReason reason) noexcept;

struct SourceResyncRequest {
  ControlEnvelope envelope;
  ResyncReason reason = ResyncReason::unknown;
  std::optional<std::string> rebaseline_request_id;
  friend bool operator==(const SourceResyncRequest&, const SourceResyncRequest&) = default;
};

// An upload grant; interpreted by the upload intake.
struct SourceUploadRequest {
  ControlEnvelope envelope;
  std::string media_id;
  std::optional<std::string> source_content_hash;
  std::string upload_url;
  std::uint64_t expires_at_ms = 0;
  std::optional<std::string> upload_protocol;  // absent: one plain upload; "lw.upload.v1": parts
  std::optional<std::uint64_t> part_size_bytes;
  friend bool operator==(const SourceUploadRequest&, const SourceUploadRequest&) = default;
};

struct SourceMediaReady {
  ControlEnvelope envelope;
  std::string media_id;
  friend bool operator==(const SourceMediaReady&, const SourceMediaReady&) = default;
};

struct SourceMediaStatus {
  ControlEnvelope envelope;
  std::vector<std::string> ready_media_ids;  // may be empty
  friend bool operator==(const SourceMediaStatus&, const SourceMediaStatus&) = default;
};

struct SourceDisconnect {
  ControlEnvelope envelope;
  std::string reason;
  std::uint64_t retry_after_ms = 0;  // wait before the next dial
  friend bool operator==(const SourceDisconnect&, const SourceDisconnect&) = default;
};

// ---- "source_config": the operating policy. Nested records are also read
// in array form (every position present; null for an absent optional).
struct TimelinePolicy {
  std::optional<TimelineKind> default_timeline_kind;
  std::optional<std::uint64_t> correction_threshold_ms;
  std::uint64_t heartbeat_interval_ms = 0;
  std::uint64_t freshness_slack_ms = 0;
  std::uint64_t max_holdover_ms = 0;
  std::optional<double> client_freq_bound_ppm;
  friend bool operator==(const TimelinePolicy&, const TimelinePolicy&) = default;
};

struct PreloadPolicy {
  std::optional<bool> send_candidates;
  std::optional<std::uint64_t> max_candidates;
  std::optional<std::uint64_t> candidate_refresh_interval_ms;
  friend bool operator==(const PreloadPolicy&, const PreloadPolicy&) = default;
};

struct ShowRef {
  std::string show_id;
  std::uint64_t plan_version = 0;
  friend bool operator==(const ShowRef&, const ShowRef&) = default;
};

struct CommandedMediaMapping {
  std::uint64_t mapping_seq = 0;
  MappingMode mode = MappingMode::cloud;
  std::optional<std::string> media_id;
  std::optional<std::uint64_t> timecode_offset_ms;
  std::optional<FrameRate> frame_rate;
  std::optional<ShowRef> show_ref;
  friend bool operator==(const CommandedMediaMapping&, const CommandedMediaMapping&) = default;
};

struct SourceConfig {
  ControlEnvelope envelope;
  TimelinePolicy timeline_policy;
  // Read leniently: any value that is not a valid mapping counts as absent.
  std::optional<CommandedMediaMapping> media_mapping;
  std::optional<PreloadPolicy> preload_policy;
  friend bool operator==(const SourceConfig&, const SourceConfig&) = default;
};

// ---- "source_play_directive": the envelope and one action, flattened into
// one object and tagged by "action" (a word, or its number 0..3).
using fpp::DirectiveAction;

struct SourcePlayDirective {
  ControlEnvelope envelope;
  DirectiveAction action;
  friend bool operator==(const SourcePlayDirective&, const SourcePlayDirective&) = default;
};

using ControlMessage = std::variant<SourceConfig, SourceResyncRequest, SourceUploadRequest, SourceMediaReady,
                                    SourceMediaStatus, SourceDisconnect, SourcePlayDirective>;

// The "type" text of each variant, in variant order.
std::string_view message_type(const ControlMessage& message) noexcept;

// What reading one frame may cost: 16 MiB, above the session's WebSocket
// message cap (kInboundFrameCap, 1 MiB: a larger frame is dropped by the
// socket before it reaches this reader, so a frame that arrives is never
// refused for its size here), and 2^18 values (a message holds a few dozen;
// the long lists, such as "ready_media_ids", a few thousand). Memory stays
// within about twice the frame's size plus 42 MB (2^18 values at the
// reader's most per value, see parse.hpp); time is linear in the frame's
// size, syntax errors included.
inline constexpr std::size_t kControlFrameMaxBytes = std::size_t{16} << 20;
inline constexpr wire::ParseLimits kControlFrameLimits{.max_bytes = kControlFrameMaxBytes,
                                                       .max_elements = std::size_t{1} << 18};

// Reads one text frame within `limits`. The error's text() is what gets
// logged; a frame past a limit gives "document too large" or "too many
// elements" (with a position, like a syntax error).
[[nodiscard]] wire::ReadResult<ControlMessage> parse_control_message(std::string_view text,
                                                       const wire::ParseLimits& limits = kControlFrameLimits);

// The same syntax rules and limits, none of the message rules: for picking
// "type", "directive_id" and "command_id" out of a refused frame.
[[nodiscard]] wire::ReadResult<wire::Value> parse_json_document(std::string_view text,
                                                  const wire::ParseLimits& limits = kControlFrameLimits);

// The record readers, from the members held aside (the message object
// without its "type"). Exposed for tests of the nested records.
[[nodiscard]] wire::ReadResult<TimelinePolicy> read_timeline_policy(const wire::Value& v);
[[nodiscard]] wire::ReadResult<PreloadPolicy> read_preload_policy(const wire::Value& v);
[[nodiscard]] wire::ReadResult<ShowRef> read_show_ref(const wire::Value& v);
[[nodiscard]] wire::ReadResult<CommandedMediaMapping> read_commanded_media_mapping(const wire::Value& v);
// Never fails: a value that is not a valid mapping gives none.
std::optional<CommandedMediaMapping> read_media_mapping_leniently(const wire::Value& v);
[[nodiscard]] wire::ReadResult<fpp::ClearScope> read_clear_scope(const wire::Value& v);

}  // namespace lw::uplink
