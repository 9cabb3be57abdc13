#include "lw/uplink/inbound.hpp"

#include <array>
#include <utility>

#include "lw/wire/error.hpp"
#include "lw/wire/parse.hpp"

namespace lw::uplink {
namespace {

using wire::Member;
using wire::ReadError;
using wire::ReadResult;
using wire::RecordReader;
using wire::Value;
using Held = std::vector<const Member*>;

constexpr std::array<std::string_view, 7> kTypeTexts{
    "source_config",     "source_resync_request", "source_upload_request", "source_media_ready",
    "source_media_status", "source_disconnect",   "source_play_directive"};
constexpr std::array<std::string_view, 7> kRecordNames{
    "SourceConfig",      "SourceResyncRequest", "SourceUploadRequest", "SourceMediaReady",
    "SourceMediaStatus", "SourceDisconnect",    "SourcePlayDirective"};
constexpr std::array<std::string_view, 4> kResyncWords{"takeover_probe", "recovery", "operator", "pool_resync"};
constexpr std::array<std::string_view, 4> kActionWords{"play", "cancel", "release", "clear_directives"};

// Errors met while a record is built from held members are logged without a
// position: the values came from the frame, but the message is about the record.
ReadError unpositioned(ReadError e) {
  e.position.reset();
  return e;
}

template <class T>
ReadResult<T> fail(ReadResult<void>& r) {
  return std::unexpected(std::move(r.error()));
}

wire::EnumOptions null_unit_only() { return wire::EnumOptions{.unit_may_be_empty_object = false}; }

// ---- source_config

ReadResult<SourceConfig> read_source_config(const Held& held) {
  SourceConfig out;
  std::optional<Value> mapping;
  auto r = RecordReader("SourceConfig")
               .required("timeline_policy", out.timeline_policy, read_timeline_policy)
               .optional("media_mapping", mapping)
               .optional("preload_policy", out.preload_policy, read_preload_policy)
               .envelope(out.envelope)
               .read_members(held);
  if (!r) return fail<SourceConfig>(r);
  if (mapping) out.media_mapping = read_media_mapping_leniently(*mapping);
  return out;
}

// ---- the five small messages

ReadResult<SourceResyncRequest> read_source_resync_request(const Held& held) {
  SourceResyncRequest out;
  auto r = RecordReader("SourceResyncRequest")
               .required("reason", out.reason,
                         [](const Value& v) {
                           return wire::read_enum_or<ResyncReason>(v, kResyncWords, ResyncReason::unknown);
                         })
               .optional("rebaseline_request_id", out.rebaseline_request_id)
               .envelope(out.envelope)
               .read_members(held);
  if (!r) return fail<SourceResyncRequest>(r);
  return out;
}

ReadResult<SourceUploadRequest> read_source_upload_request(const Held& held) {
  SourceUploadRequest out;
  auto r = RecordReader("SourceUploadRequest")
               .required("media_id", out.media_id)
               .optional("source_content_hash", out.source_content_hash)
               .required("upload_url", out.upload_url)
               .required("expires_at_ms", out.expires_at_ms)
               .optional("upload_protocol", out.upload_protocol)
               .optional("part_size_bytes", out.part_size_bytes)
               .envelope(out.envelope)
               .read_members(held);
  if (!r) return fail<SourceUploadRequest>(r);
  return out;
}

ReadResult<SourceMediaReady> read_source_media_ready(const Held& held) {
  SourceMediaReady out;
  auto r = RecordReader("SourceMediaReady").required("media_id", out.media_id).envelope(out.envelope).read_members(held);
  if (!r) return fail<SourceMediaReady>(r);
  return out;
}

ReadResult<SourceMediaStatus> read_source_media_status(const Held& held) {
  SourceMediaStatus out;
  auto r = RecordReader("SourceMediaStatus")
               .required("ready_media_ids", out.ready_media_ids)
               .envelope(out.envelope)
               .read_members(held);
  if (!r) return fail<SourceMediaStatus>(r);
  return out;
}

ReadResult<SourceDisconnect> read_source_disconnect(const Held& held) {
  SourceDisconnect out;
  auto r = RecordReader("SourceDisconnect")
               .required("reason", out.reason)
               .required("retry_after_ms", out.retry_after_ms)
               .envelope(out.envelope)
               .read_members(held);
  if (!r) return fail<SourceDisconnect>(r);
  return out;
}

// ---- source_play_directive

ReadResult<fpp::CancelCommand> read_cancel_action(const Held& body) {
  fpp::CancelCommand out;
  auto r = RecordReader("Cancel")
               .required("command_id", out.command_id)
               .required("target_directive_id", out.target_directive_id)
               .required("reason", out.reason)
               .read_members(body);
  if (!r) return fail<fpp::CancelCommand>(r);
  return out;
}

ReadResult<fpp::ReleaseCommand> read_release_action(const Held& body) {
  fpp::ReleaseCommand out;
  auto r = RecordReader("Release")
               .required("command_id", out.command_id)
               .required("target_directive_id", out.target_directive_id)
               .required("enact", out.enact, wire::enum_reader<fpp::ReleaseEnact>(fpp::words(fpp::ReleaseEnact{})))
               .read_members(body);
  if (!r) return fail<fpp::ReleaseCommand>(r);
  return out;
}

ReadResult<fpp::ClearDirectivesCommand> read_clear_directives_action(const Held& body) {
  fpp::ClearDirectivesCommand out;
  auto r = RecordReader("ClearDirectives")
               .required("command_id", out.command_id)
               .required("scope", out.scope, read_clear_scope)
               .required("reason", out.reason)
               .read_members(body);
  if (!r) return fail<fpp::ClearDirectivesCommand>(r);
  return out;
}

// The "action" tag: a word, or the variant's number (unlike "type").
ReadResult<std::size_t> read_action_tag(const Value& v) {
  if (v.is_string()) {
    for (std::size_t i = 0; i < kActionWords.size(); ++i) {
      if (kActionWords[i] == v.as_string()) return i;
    }
    return std::unexpected(wire::unknown_variant(v.as_string(), kActionWords));
  }
  if (v.is_number() && v.as_number().kind() == wire::NumberKind::u64) {
    if (v.as_number().u64() < kActionWords.size()) return static_cast<std::size_t>(v.as_number().u64());
    return std::unexpected(wire::invalid_value(v, "variant index 0 <= i < 4"));
  }
  return std::unexpected(wire::invalid_type(v, "variant identifier"));
}

ReadResult<SourcePlayDirective> read_source_play_directive(const Held& held) {
  // The envelope is read first and consumes its two members; the action sees
  // the rest.
  auto envelope = wire::read_control_envelope(held);
  if (!envelope) return std::unexpected(std::move(envelope.error()));
  const Member* tag = nullptr;
  Held body;
  for (const Member* m : held) {
    if (m->name == "schema" || m->name == "display_id") continue;
    if (m->name != "action") {
      body.push_back(m);
      continue;
    }
    if (tag) return std::unexpected(wire::duplicate_field("action"));
    tag = m;
    // A bad tag refuses the message at once, before the body is looked at.
    if (auto index = read_action_tag(m->value); !index) return std::unexpected(std::move(index.error()));
  }
  if (!tag) return std::unexpected(wire::missing_field("action"));
  SourcePlayDirective out{.envelope = std::move(*envelope), .action = {}};
  switch (*read_action_tag(tag->value)) {
    case 0: {
      auto d = fpp::read_play_directive_members(body);
      if (!d) return std::unexpected(std::move(d.error()));
      out.action = std::move(*d);
      break;
    }
    case 1: {
      auto c = read_cancel_action(body);
      if (!c) return std::unexpected(std::move(c.error()));
      out.action = std::move(*c);
      break;
    }
    case 2: {
      auto c = read_release_action(body);
      if (!c) return std::unexpected(std::move(c.error()));
      out.action = std::move(*c);
      break;
    }
    default: {
      auto c = read_clear_directives_action(body);
      if (!c) return std::unexpected(std::move(c.error()));
      out.action = std::move(*c);
      break;
    }
  }
  return out;
}

// ---- the frame

template <class T>
ReadResult<ControlMessage> as_message(ReadResult<T> r) {
  if (!r) return std::unexpected(unpositioned(std::move(r.error())));
  return ControlMessage(std::move(*r));
}

ReadResult<ControlMessage> read_record(std::size_t type, const Held& held) {
  switch (type) {
    case 0: return as_message(read_source_config(held));
    case 1: return as_message(read_source_resync_request(held));
    case 2: return as_message(read_source_upload_request(held));
    case 3: return as_message(read_source_media_ready(held));
    case 4: return as_message(read_source_media_status(held));
    case 5: return as_message(read_source_disconnect(held));
    default: return as_message(read_source_play_directive(held));
  }
}

// The tag's value: a string naming one of the seven types.
ReadResult<std::size_t> control_message_type_index(const Value& v) {
  if (!v.is_string()) return std::unexpected(wire::invalid_type(v, "variant identifier"));
  for (std::size_t i = 0; i < kTypeTexts.size(); ++i) {
    if (kTypeTexts[i] == v.as_string()) return i;
  }
  return std::unexpected(wire::located(wire::unknown_variant(v.as_string(), kTypeTexts), v.position()));
}

ReadResult<ControlMessage> read_control_message(const Value& doc) {
  if (doc.is_array()) {
    const wire::Array& elements = doc.as_array();
    if (elements.empty()) return std::unexpected(wire::located(wire::missing_field("type"), doc.position()));
    auto type = control_message_type_index(elements.front());
    if (!type) return std::unexpected(std::move(type.error()));
    // Every record needs the object form.
    return std::unexpected(ReadError{"invalid type: sequence, expected struct " + std::string(kRecordNames[*type]), {}});
  }
  if (!doc.is_object()) {
    return std::unexpected(wire::invalid_type(doc, "internally tagged enum ControlMessage"));
  }
  std::optional<std::size_t> type;
  Held held;
  held.reserve(doc.as_object().size());
  for (const Member& m : doc.as_object()) {
    if (m.name != "type") {
      held.push_back(&m);
      continue;
    }
    if (type) return std::unexpected(wire::located(wire::duplicate_field("type"), m.value.position()));
    auto index = control_message_type_index(m.value);
    if (!index) return std::unexpected(std::move(index.error()));
    type = *index;
  }
  if (!type) return std::unexpected(wire::located(wire::missing_field("type"), doc.position()));
  return read_record(*type, held);
}

// Byte offset of a 1-based line and column (the column counts the byte itself).
std::size_t offset_of(std::string_view text, wire::Position p) {
  std::size_t offset = 0;
  for (std::uint32_t line = 1; line < p.line; ++line) {
    const std::size_t newline = text.find('\n', offset);
    if (newline == std::string_view::npos) return text.size();
    offset = newline + 1;
  }
  return std::min(text.size(), offset + (p.column == 0 ? 0 : p.column - 1));
}

}  // namespace

std::string_view debug_name(ResyncReason reason) noexcept {
  static constexpr std::array<std::string_view, 5> kNames{"TakeoverProbe", "Recovery", "Operator", "PoolResync",
                                                          "Unknown"};
  return kNames[static_cast<std::size_t>(reason)];
}

std::string_view message_type(const ControlMessage& message) noexcept { return kTypeTexts[message.index()]; }

ReadResult<TimelinePolicy> read_timeline_policy(const Value& v) {
  TimelinePolicy out;
  auto r = RecordReader("TimelinePolicy")
               .optional("default_timeline_kind", out.default_timeline_kind,
                         wire::enum_reader<TimelineKind>(words(TimelineKind{})))
               .optional("correction_threshold_ms", out.correction_threshold_ms)
               .required("heartbeat_interval_ms", out.heartbeat_interval_ms)
               .required("freshness_slack_ms", out.freshness_slack_ms)
               .required("max_holdover_ms", out.max_holdover_ms)
               .optional("client_freq_bound_ppm", out.client_freq_bound_ppm)
               .read(v);
  if (!r) return fail<TimelinePolicy>(r);
  return out;
}

ReadResult<PreloadPolicy> read_preload_policy(const Value& v) {
  PreloadPolicy out;
  auto r = RecordReader("PreloadPolicy")
               .optional("send_candidates", out.send_candidates)
               .optional("max_candidates", out.max_candidates)
               .optional("candidate_refresh_interval_ms", out.candidate_refresh_interval_ms)
               .read(v);
  if (!r) return fail<PreloadPolicy>(r);
  return out;
}

ReadResult<ShowRef> read_show_ref(const Value& v) {
  ShowRef out;
  auto r = RecordReader("ShowRef").required("show_id", out.show_id).required("plan_version", out.plan_version).read(v);
  if (!r) return fail<ShowRef>(r);
  return out;
}

ReadResult<CommandedMediaMapping> read_commanded_media_mapping(const Value& v) {
  CommandedMediaMapping out;
  auto r = RecordReader("CommandedMediaMapping")
               .required("mapping_seq", out.mapping_seq)
               .required("mode", out.mode, wire::enum_reader<MappingMode>(words(MappingMode{}), null_unit_only()))
               .optional("media_id", out.media_id)
               .optional("timecode_offset_ms", out.timecode_offset_ms)
               .optional("frame_rate", out.frame_rate,
                         wire::enum_reader<FrameRate>(words(FrameRate{}), null_unit_only()))
               .optional("show_ref", out.show_ref, read_show_ref)
               .read(v);
  if (!r) return fail<CommandedMediaMapping>(r);
  return out;
}

std::optional<CommandedMediaMapping> read_media_mapping_leniently(const Value& v) {
  auto mapping = read_commanded_media_mapping(v);
  if (!mapping) return std::nullopt;  // deliberately not logged: the rest of the message stands
  return std::move(*mapping);
}

ReadResult<fpp::ClearScope> read_clear_scope(const Value& v) {
  fpp::ClearScope out;
  auto r = RecordReader("ClearScope")
               .required("include_committed_winner", out.include_committed_winner)
               .required("include_encore_hold", out.include_encore_hold)
               .read(v);
  if (!r) return fail<fpp::ClearScope>(r);
  return out;
}

ReadResult<ControlMessage> parse_control_message(std::string_view text) {
  Value doc;
  auto syntax = wire::parse_into(text, doc);
  if (!syntax) return read_control_message(doc);
  // The frame's value is complete before the text after it is looked at, so a
  // message that cannot be read is reported as such even when text follows.
  if (syntax->message == "trailing characters" && syntax->position) {
    Value complete;
    if (!wire::parse_into(text.substr(0, offset_of(text, *syntax->position)), complete)) {
      auto message = read_control_message(complete);
      if (!message) return message;
    }
  }
  return std::unexpected(std::move(*syntax));
}

ReadResult<Value> parse_json_document(std::string_view text) { return wire::parse(text); }

}  // namespace lw::uplink
