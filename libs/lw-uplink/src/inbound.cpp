/*
 * Reads a control frame into one of seven typed messages, or into the error that describes the
 * frame best. The text becomes a JSON value, its "type" member selects a record reader, and the
 * other members are passed on as pointers into that value. If parsing fails for a reason other
 * than a size limit, the text is examined again, because a fault in the tag or in a complete
 * message takes precedence over a syntax error after it. The type tables, the record switch and
 * the alternatives of ControlMessage share one index order and have to change together.
 */
#include "lw/uplink/inbound.hpp"

#include <boost/json/basic_parser_impl.hpp>

#include <array>
#include <limits>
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

// The position is the message's index: source_upload_request is entry 2 here, case 2 in
// read_record and alternative 2 of ControlMessage, which message_type relies on.
constexpr std::array<std::string_view, 7> kTypeTexts{
    "source_config",     "source_resync_request", "source_upload_request", "source_media_ready",
    "source_media_status", "source_disconnect",   "source_play_directive"};
// Used for the error text when a frame has the array form; the order must match kTypeTexts.
constexpr std::array<std::string_view, 7> kRecordNames{
    "SourceConfig",      "SourceResyncRequest", "SourceUploadRequest", "SourceMediaReady",
    "SourceMediaStatus", "SourceDisconnect",    "SourcePlayDirective"};
// The wire word is "operator", while the enumerator is operator_request, since operator is a C++
// keyword.
constexpr std::array<std::string_view, 4> kResyncWords{"takeover_probe", "recovery", "operator", "pool_resync"};
// The order is part of the wire format, because a frame may give the action as a number. It also
// fixes the case numbers in read_source_play_directive.
constexpr std::array<std::string_view, 4> kActionWords{"play", "cancel", "release", "clear_directives"};

// Errors met while a record is built from held members are logged without a
// position: the values came from the frame, but the message is about the record.
ReadError unpositioned(ReadError e) {
  e.position.reset();
  return e;
}

// Carries a reader's error over into a result of another type. The argument must hold an error,
// since this is not checked here.
template <class T>
ReadResult<T> fail(ReadResult<void>& r) {
  return std::unexpected(std::move(r.error()));
}

wire::EnumOptions null_unit_only() { return wire::EnumOptions{.unit_may_be_empty_object = false}; }

// ---- source_config

ReadResult<SourceConfig> read_source_config(const Held& held) {
  SourceConfig out;
  // Held as a plain value first, so that a malformed mapping does not fail the record while its
  // members are read.
  std::optional<Value> mapping;
  auto r = RecordReader("SourceConfig")
               .required("timeline_policy", out.timeline_policy, read_timeline_policy)
               .optional("media_mapping", mapping)
               .optional("preload_policy", out.preload_policy, read_preload_policy)
               .envelope(out.envelope)
               .read_members(held);
  if (!r) return fail<SourceConfig>(r);
  // A mapping that cannot be read leaves the field empty, and the rest of the config is still
  // applied.
  if (mapping) out.media_mapping = read_media_mapping_leniently(*mapping);
  return out;
}

// ---- the five small messages

ReadResult<SourceResyncRequest> read_source_resync_request(const Held& held) {
  SourceResyncRequest out;
  auto r = RecordReader("SourceResyncRequest")
               .required("reason", out.reason,
                         [](const Value& v) {
                           // Read with a fallback value, unlike the other enums here. The handler
                           // answers an unknown reason with a heartbeat alone, so the message is
                           // of use even then.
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
  // No envelope is asked for in the action readers: read_source_play_directive has read it already
  // and keeps its members out of the body.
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
  // Only a number held as unsigned counts as an index, so a negative or fractional one ends in the
  // type error below. For example, 2 selects release, while 4 is refused as out of range.
  if (v.is_number() && v.as_number().kind() == wire::NumberKind::u64) {
    if (v.as_number().u64() < kActionWords.size()) return static_cast<std::size_t>(v.as_number().u64());
    // The bound in this text is written out and has to follow the size of kActionWords.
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
    // Dropped by name because the envelope reader has taken them; passed on, they would reach the
    // action's reader as members of the action.
    if (m->name == "schema" || m->name == "display_id") continue;
    if (m->name != "action") {
      body.push_back(m);
      continue;
    }
    // A second tag is refused even if it repeats the first, and before its own value is read.
    if (tag) return std::unexpected(wire::duplicate_field("action"));
    tag = m;
    // A bad tag refuses the message at once, before the body is looked at.
    if (auto index = read_action_tag(m->value); !index) return std::unexpected(std::move(index.error()));
  }
  if (!tag) return std::unexpected(wire::missing_field("action"));
  SourcePlayDirective out{.envelope = std::move(*envelope), .action = {}};
  // The dereference relies on the loop above, which has already returned if this tag could not be
  // read.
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
    // Index 3, clear_directives. A word added to kActionWords would also land here until it gets a
    // case of its own.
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
  // Errors from the record readers lose their position here. Errors about the "type" tag do not
  // pass through this function and keep theirs.
  if (!r) return std::unexpected(unpositioned(std::move(r.error())));
  return ControlMessage(std::move(*r));
}

// The index comes from control_message_type_index and is below 7, so the default case stands for
// 6, the play directive.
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
  // The first element is judged as the tag before the form is refused, so a bad tag is the error
  // reported. ["source_disconnect"] has a good tag and gives "invalid type: sequence, expected
  // struct SourceDisconnect"; an empty array lacks its type.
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
  // Pointers into the document, which therefore has to outlive the reading of the record. The tag
  // may stand anywhere among the members, so they are collected first and read after the loop.
  Held held;
  held.reserve(doc.as_object().size());
  for (const Member& m : doc.as_object()) {
    if (m.name != "type") {
      held.push_back(&m);
      continue;
    }
    // Checked before the value, so a repeated tag is reported as a duplicate whatever it contains.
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

wire::Position position_at(std::string_view text, std::size_t offset) {
  std::uint32_t line = 1;
  std::size_t line_start = 0;
  for (std::size_t i = 0; i < offset && i < text.size(); ++i) {
    if (text[i] == '\n') {
      ++line;
      line_start = i + 1;
    }
  }
  return wire::Position{line, static_cast<std::uint32_t>(offset - line_start + 1)};
}

// Stops at the first syntax error; builds nothing.
class SyntaxOnly {
 public:
  // Boost.JSON requires these limits from a handler. They are set as high as possible so that size
  // does not end the prefix early; a frame over a size limit has been turned away before this
  // scan.
  static constexpr std::size_t max_object_size = std::numeric_limits<std::size_t>::max();
  static constexpr std::size_t max_array_size = std::numeric_limits<std::size_t>::max();
  static constexpr std::size_t max_key_size = std::numeric_limits<std::size_t>::max();
  static constexpr std::size_t max_string_size = std::numeric_limits<std::size_t>::max();

  // The parser stops when a handler returns false. Returning true throughout leaves syntax and the
  // depth limit as the reasons to stop.
  bool on_document_begin(boost::json::error_code&) { return true; }
  bool on_document_end(boost::json::error_code&) { return true; }
  bool on_array_begin(boost::json::error_code&) { return true; }
  bool on_array_end(std::size_t, boost::json::error_code&) { return true; }
  bool on_object_begin(boost::json::error_code&) { return true; }
  bool on_object_end(std::size_t, boost::json::error_code&) { return true; }
  bool on_string_part(boost::json::string_view, std::size_t, boost::json::error_code&) { return true; }
  bool on_string(boost::json::string_view, std::size_t, boost::json::error_code&) { return true; }
  bool on_key_part(boost::json::string_view, std::size_t, boost::json::error_code&) { return true; }
  bool on_key(boost::json::string_view, std::size_t, boost::json::error_code&) { return true; }
  bool on_number_part(boost::json::string_view, boost::json::error_code&) { return true; }
  bool on_int64(std::int64_t, boost::json::string_view, boost::json::error_code&) { return true; }
  bool on_uint64(std::uint64_t, boost::json::string_view, boost::json::error_code&) { return true; }
  bool on_double(double, boost::json::string_view, boost::json::error_code&) { return true; }
  bool on_bool(bool, boost::json::error_code&) { return true; }
  bool on_null(boost::json::error_code&) { return true; }
  bool on_comment_part(boost::json::string_view, boost::json::error_code&) { return true; }
  bool on_comment(boost::json::string_view, boost::json::error_code&) { return true; }
};

// The length of the longest prefix of `text` that the syntax rules (and the
// depth limit) accept as the start of one document: the offset of the first
// offending byte, of the first byte after a complete document, or the whole
// size when the text ends first.
std::size_t valid_prefix(std::string_view text, std::size_t max_depth) {
  boost::json::parse_options options;
  options.max_depth = max_depth;
  boost::json::basic_parser<SyntaxOnly> parser(options);
  boost::json::error_code ec;
  // Saying that more may follow keeps the end of the text from being an error, so a frame that is
  // cut off counts as accepted in full. The error code is dropped because only the number of
  // accepted bytes matters.
  return parser.write_some(/*more=*/true, text.data(), text.size(), ec);
}

bool is_json_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Finds the error of a frame's tag in a frame with a syntax error: the tag is
// judged as soon as it is complete, so a bad tag is the error even when the
// text goes wrong after it. One pass over the part of the text the syntax
// rules accept (which is why it needs no checks of its own): the top level's
// members are followed, deeper values only skipped.
//
// A value counts as complete once the byte that ends it has been accepted:
// the closing quote of a string, the last letter of a literal, the bracket of
// a container; a number needs the byte after it, which may be the offending
// one, or the end of the text.
class TagScan {
 public:
  // The text and the limits are referred to, not copied, and must outlive the scan. The syntax
  // pass runs here, before run() is called.
  TagScan(std::string_view text, const wire::ParseLimits& limits)
      : text_(text), limits_(limits), end_(valid_prefix(text, limits.max_depth)) {}

  // Returns the tag's error, or nothing if the tag is good, absent or incomplete; the caller then
  // reports the syntax error. In {"type":"bogus",] the brace sets depth 1, the key marks the next
  // value as the tag, and "bogus" is refused as an unknown variant before the stray bracket is
  // reached.
  std::optional<ReadError> run() {
    std::size_t i = 0;
    while (i < end_) {
      const char c = text_[i];
      if (is_json_space(c)) {
        ++i;
        continue;
      }
      std::optional<ReadError> error;
      switch (c) {
        case '{':
        case '[':
          error = open(i, c == '{');
          ++i;
          break;
        case '}':
        case ']':
          // Cannot go below zero: the accepted prefix ends before a bracket that closes nothing.
          --depth_;
          ++i;
          break;
        case ',':
          // Only a comma directly inside the top-level object is followed by a member name; deeper
          // ones and those of a top-level array are not.
          if (depth_ == 1 && top_is_object_) expect_key_ = true;
          ++i;
          break;
        case ':':
          // From here to the next top-level comma a string is a value. Otherwise the value in
          // {"a":"type"} would be taken for the tag's name.
          if (depth_ == 1) expect_key_ = false;
          ++i;
          break;
        case '"': {
          // Looks for the closing quote. A backslash takes the next byte with it, so an escaped
          // quote does not end the string. The search may run past the accepted prefix, and the
          // test after it gives up on a string whose closing quote was not accepted.
          std::size_t close = i + 1;
          while (close < text_.size() && text_[close] != '"') close += text_[close] == '\\' ? 2 : 1;
          if (close >= end_) return std::nullopt;
          error = depth_ == 1 && top_is_object_ && expect_key_ ? key(i, close + 1) : scalar(i, close + 1);
          i = close + 1;
          break;
        }
        case 't':
        case 'f':
        case 'n': {
          const std::size_t length = c == 'f' ? 5 : 4;
          // A literal cut short or misspelt is not complete, so it is not judged as a tag.
          if (i + length > end_) return std::nullopt;
          error = scalar(i, i + length);
          i += length;
          break;
        }
        default: {
          const wire::NumberToken number = wire::scan_number_token(text_, i);
          // Complete once the byte after it has been accepted, or at the end
          // of the text: a tag followed by nothing is judged like the same
          // tag followed by anything.
          if (!number.complete || number.end > end_) return std::nullopt;
          error = scalar(i, number.end);
          i = number.end;
          break;
        }
      }
      if (error) return error;
    }
    return std::nullopt;
  }

 private:
  // Whether the value now starting (at depth 1) is the tag.
  bool value_is_tag() const {
    if (depth_ != 1) return false;
    // In an object the tag is the value after the "type" name; in an array it is the first
    // element, after which tag_seen_ is set and later elements are passed over.
    return top_is_object_ ? awaiting_tag_ : !tag_seen_;
  }

  std::optional<ReadError> open(std::size_t at, bool object) {
    // The outermost bracket decides whether members or elements are followed. It is not itself a
    // candidate for the tag.
    if (depth_ == 0) {
      top_is_object_ = object;
      expect_key_ = object;
      depth_ = 1;
      return std::nullopt;
    }
    // An object or array can never be a tag, so it is refused at its opening bracket without
    // waiting for its end.
    if (value_is_tag()) {
      return ReadError{"invalid type: " + std::string(object ? "map" : "sequence") + ", expected variant identifier",
                       position_at(text_, at)};
    }
    ++depth_;
    return std::nullopt;
  }

  // A member name of the top-level object, [from, to) with its quotes.
  std::optional<ReadError> key(std::size_t from, std::size_t to) {
    // Cuts off both quotes: for {"type":1} the name spans offsets 1 to 7, and four bytes from
    // offset 2 are "type".
    const std::string_view raw = text_.substr(from + 1, to - from - 2);
    bool is_tag = raw == "type";
    if (!is_tag && raw.find('\\') != std::string_view::npos) {
      Value name;
      is_tag = !wire::parse_into(text_.substr(from, to - from), limits_, name) && name.as_string() == "type";
    }
    if (!is_tag) return std::nullopt;
    // Finds where the value begins, because read_control_message also places a duplicate tag's
    // error at the value and not at the name.
    std::size_t value_at = to;
    while (value_at < text_.size() && (is_json_space(text_[value_at]) || text_[value_at] == ':')) ++value_at;
    if (tag_seen_) return located(wire::duplicate_field("type"), position_at(text_, value_at));
    tag_seen_ = true;
    awaiting_tag_ = true;
    return std::nullopt;
  }

  // A string, literal or number value at [from, to).
  std::optional<ReadError> scalar(std::size_t from, std::size_t to) {
    // Strings, literals and numbers that are not the tag are skipped without being parsed.
    if (!value_is_tag()) return std::nullopt;
    awaiting_tag_ = false;
    tag_seen_ = true;
    Value tag;
    if (wire::parse_into(text_.substr(from, to - from), limits_, tag)) return std::nullopt;  // judged by the full reader
    // The slice was parsed on its own, so its position counts from the slice; this puts back the
    // place in the whole frame before an error can quote it.
    tag.set_position(position_at(text_, from));
    // The same check as for a well-formed frame, so both ways give the same error for the same
    // tag.
    auto index = control_message_type_index(tag);
    if (!index) return std::move(index.error());
    return std::nullopt;
  }

  std::string_view text_;
  const wire::ParseLimits& limits_;
  // End of the accepted prefix; a token that reaches past it is not judged.
  std::size_t end_;
  // Number of containers open at the current byte; 1 means directly inside the outermost one.
  std::size_t depth_ = 0;
  bool top_is_object_ = false;
  // True while the next string at depth 1 of a top-level object is a member name.
  bool expect_key_ = false;
  // Set by the "type" name in an object and by the first scalar element in an array.
  bool tag_seen_ = false;
  // True between the "type" name and its value.
  bool awaiting_tag_ = false;
};

}  // namespace

std::string_view debug_name(ResyncReason reason) noexcept {
  // Indexed by the enumerator's value, so the entries must follow the order of ResyncReason, and a
  // new reason needs a name at the matching place.
  static constexpr std::array<std::string_view, 5> kNames{"TakeoverProbe", "Recovery", "Operator", "PoolResync",
                                                          "Unknown"};
  return kNames[static_cast<std::size_t>(reason)];
}

std::string_view message_type(const ControlMessage& message) noexcept { return kTypeTexts[message.index()]; }

ReadResult<TimelinePolicy> read_timeline_policy(const Value& v) {
  // A short heartbeat interval is not refused here; it is raised to kMinHeartbeatIntervalMs when
  // the config is applied.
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
  // This reader is strict: one bad member, or a bad show_ref inside it, fails the whole mapping.
  // The lenient reader below turns that failure into an empty value.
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
  // Both flags are required, so a scope that lacks one refuses the directive instead of taking a
  // default.
  fpp::ClearScope out;
  auto r = RecordReader("ClearScope")
               .required("include_committed_winner", out.include_committed_winner)
               .required("include_encore_hold", out.include_encore_hold)
               .read(v);
  if (!r) return fail<fpp::ClearScope>(r);
  return out;
}

ReadResult<ControlMessage> parse_control_message(std::string_view text, const wire::ParseLimits& limits) {
  Value doc;
  // Yields an error or nothing, so an empty result means that the document was read.
  auto syntax = wire::parse_into(text, limits, doc);
  if (!syntax) return read_control_message(doc);
  // Past a size limit nothing more of the frame is looked at.
  if (wire::is_size_limit_error(*syntax)) return std::unexpected(std::move(*syntax));
  // The frame's value is complete before the text after it is looked at, so a
  // message that cannot be read is reported as such even when text follows.
  if (syntax->kind == wire::ReadErrorKind::trailing_characters && syntax->position) {
    // For {"type":"bogus"} x the error points at the x, column 18, so the first 17 bytes are
    // parsed again and the unknown type is reported instead of the trailing text.
    Value complete;
    if (!wire::parse_into(text.substr(0, offset_of(text, *syntax->position)), limits, complete)) {
      auto message = read_control_message(complete);
      // A message that reads well is still not accepted, because the text after it makes the frame
      // invalid; the syntax error below is returned.
      if (!message) return message;
    }
  } else if (auto tag = TagScan(text, limits).run()) {
    return std::unexpected(std::move(*tag));
  }
  return std::unexpected(std::move(*syntax));
}

ReadResult<Value> parse_json_document(std::string_view text, const wire::ParseLimits& limits) {
  return wire::parse(text, limits);
}

}  // namespace lw::uplink
