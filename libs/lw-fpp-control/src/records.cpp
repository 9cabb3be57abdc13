/*
 * Turns parsed values from fppd into typed records and picks single fields out of its status
 * answers. The record readers are strict: they declare their fields on a RecordReader and return
 * an error when the value does not fit. The lenient helpers report no error and fall back to zero,
 * null or nothing, which the status functions build on. The read_record overloads wrap the strict
 * readers and write to the caller's object only on success. No state is kept between calls.
 */
#include "lw/fpp/records.hpp"

#include "box_text.hpp"

#include <charconv>
#include <limits>

#include "lw/wire/error.hpp"
#include "lw/wire/record.hpp"

namespace lw::fpp {

using wire::ReadResult;
using wire::RecordReader;
using wire::Value;

namespace {

// Reads `v` into a fresh T through the fields `bind` declares on a reader
// named `name` (and the forms it allows); a failure gives the error and the
// partly read record is dropped.
template <class T, class Bind>
ReadResult<T> read_fields(const Value& v, std::string_view name, Bind bind) {
  T record;
  RecordReader reader(name);
  // `bind` returns the reader it was given with all fields declared, and only then does read()
  // fill them. The fields refer to `record`, so it has to exist before the reader does.
  ReadResult<void> done = bind(reader, record).read(v);
  if (!done) return std::unexpected(std::move(done.error()));
  return record;
}

// Makes the same entry reader for each of the three playlist sections, so their entries follow one
// set of rules.
auto entry_list() {
  return [](const Value& v) { return wire::read_list(v, read_entry_record); };
}

// The five playlist fields, shared by FppPlaylist and FppRunningPlaylist.
RecordReader& playlist_fields(RecordReader& reader, FppPlaylist& p) {
  return reader.defaulted("name", p.name)
      .optional("version", p.version)
      .defaulted("leadIn", p.lead_in, entry_list())
      .defaulted("mainPlaylist", p.main_playlist, entry_list())
      .defaulted("leadOut", p.lead_out, entry_list());
}

}  // namespace

ReadResult<FppSystemInfo> read_system_info_record(const Value& v) {
  return read_fields<FppSystemInfo>(v, "FppSystemInfo", [](RecordReader& reader, FppSystemInfo& r) -> RecordReader& {
    return reader.defaulted("Version", r.version)
        .optional("majorVersion", r.major_version)
        .optional("minorVersion", r.minor_version)
        .array_form(0);
  });
}

ReadResult<FppCommandArg> read_command_arg_record(const Value& v) {
  return read_fields<FppCommandArg>(v, "FppCommandArg", [](RecordReader& reader, FppCommandArg& r) -> RecordReader& {
    return reader.defaulted("name", r.name)
        .defaulted("type", r.type)
        .optional("min", r.min)
        .optional("max", r.max)
        .array_form(0);
  });
}

ReadResult<FppCommand> read_command_record(const Value& v) {
  return read_fields<FppCommand>(v, "FppCommand", [](RecordReader& reader, FppCommand& r) -> RecordReader& {
    // Nested records are read by handing their own reader to read_list, so an argument follows the
    // same rules here as when it is read alone.
    auto args = [](const Value& a) { return wire::read_list(a, read_command_arg_record); };
    return reader.defaulted("name", r.name)
        .optional("description", r.description)
        .defaulted("args", r.args, args)
        .array_form(0);
  });
}

ReadResult<FppEntry> read_entry_record(const Value& v) {
  return read_fields<FppEntry>(v, "FppEntry", [](RecordReader& reader, FppEntry& r) -> RecordReader& {
    return reader.defaulted("type", r.type)
        .optional("enabled", r.enabled)
        .optional("mediaName", r.media_name)
        .optional("sequenceName", r.sequence_name)
        .optional("command", r.command)
        .optional("scriptName", r.script_name)
        .optional("name", r.name)
        .optional("duration", r.duration)
        .array_form(0);
  });
}

ReadResult<FppPlaylist> read_playlist_record(const Value& v) {
  return read_fields<FppPlaylist>(v, "FppPlaylist", [](RecordReader& reader, FppPlaylist& r) -> RecordReader& {
    return playlist_fields(reader, r).array_form(0);
  });
}

ReadResult<FppRunningPlaylist> read_running_playlist_record(const Value& v) {
  return read_fields<FppRunningPlaylist>(v, "FppRunningPlaylist",
                                         [](RecordReader& reader, FppRunningPlaylist& r) -> RecordReader& {
                                           reader.optional("repeat", r.repeat).optional("random", r.random);
                                           // The playlist's fields sit in the same map as repeat
                                           // and random, although the struct nests them under
                                           // `playlist`. One reader therefore fills both levels.
                                           return playlist_fields(reader, r.playlist).object_only();
                                         });
}

ReadResult<FppScheduleEntry> read_schedule_entry_record(const Value& v) {
  return read_fields<FppScheduleEntry>(v, "FppScheduleEntry",
                                       [](RecordReader& reader, FppScheduleEntry& r) -> RecordReader& {
                                         return reader.optional("playlist", r.playlist)
                                             .optional("enabled", r.enabled)
                                             .array_form(0);
                                       });
}

namespace {
// On an error `out` keeps its former content, because the value is moved in only after the whole
// read succeeded.
template <class T>
ReadResult<void> assign(ReadResult<T> r, T& out) {
  if (!r) return std::unexpected(std::move(r.error()));
  out = std::move(*r);
  return {};
}
}  // namespace

// The type of `out` selects the reader in these overloads, so a caller needs only the target
// object to get the matching rules.
ReadResult<void> read_record(const Value& v, FppSystemInfo& out) {
  return assign<FppSystemInfo>(read_system_info_record(v), out);
}
ReadResult<void> read_record(const Value& v, FppPlaylist& out) {
  return assign<FppPlaylist>(read_playlist_record(v), out);
}
ReadResult<void> read_record(const Value& v, FppRunningPlaylist& out) {
  return assign<FppRunningPlaylist>(read_running_playlist_record(v), out);
}
ReadResult<void> read_record(const Value& v, std::vector<FppCommand>& out) {
  return assign<std::vector<FppCommand>>(wire::read_list(v, read_command_record), out);
}
ReadResult<void> read_record(const Value& v, std::vector<FppScheduleEntry>& out) {
  return assign<std::vector<FppScheduleEntry>>(wire::read_list(v, read_schedule_entry_record), out);
}
ReadResult<void> read_record(const Value& v, std::vector<std::string>& out) {
  return assign<std::vector<std::string>>(wire::read_text_list(v), out);
}
// Accepts a map as it stands and copies it whole; its members are not looked at, so callers must
// check each one they use.
ReadResult<void> read_record(const Value& v, Value& out) {
  if (!v.is_object()) return std::unexpected(wire::invalid_type(v, "a map"));
  out = v;
  return {};
}

// Takes a number held as u64, or a string of digits with blanks around it: 12 and " 12 " both give
// 12. Missing, negative, fractional or unreadable input gives 0, so a caller cannot tell those
// from a real zero.
std::uint64_t lenient_count(const Value* v) {
  if (v == nullptr) return 0;
  if (v->is_number()) {
    const wire::Number& n = v->as_number();
    return n.kind() == wire::NumberKind::u64 ? n.u64() : 0;
  }
  if (!v->is_string()) return 0;
  return detail::parse_plus_digits<std::uint64_t>(detail::trim_ascii_space(v->as_string())).value_or(0);
}

// Unlike lenient_count, this keeps "no usable value" apart from zero. Blanks around a string are
// removed only when `trim` is set.
std::optional<std::int64_t> lenient_integer(const Value* v, bool trim) {
  if (v == nullptr) return std::nullopt;
  if (v->is_number()) {
    const wire::Number& n = v->as_number();
    if (n.kind() == wire::NumberKind::i64) return n.i64();
    // A value above the signed maximum gives nothing, since the cast below would turn it negative:
    // 2^63 - 1 passes, 2^63 does not.
    if (n.kind() == wire::NumberKind::u64 && n.u64() <= std::uint64_t(std::numeric_limits<std::int64_t>::max()))
      return static_cast<std::int64_t>(n.u64());
    return std::nullopt;
  }
  if (!v->is_string()) return std::nullopt;
  std::string_view text = v->as_string();
  if (trim) text = detail::trim_ascii_space(text);
  return detail::parse_signed_digits(text);
}

// The pointer refers into `object`, so it must not outlive that value. Null stands for a missing
// member as well as for one that is not a string.
const std::string* string_member(const Value& object, std::string_view name) {
  const Value* v = object.find(name);
  return v != nullptr && v->is_string() ? &v->as_string() : nullptr;
}

// Fills what it can and reports no error: a missing or mistyped text member leaves its field at
// the default, and an unreadable count becomes 0.
FppNowPlaying parse_fppd_status(const Value& status) {
  FppNowPlaying out;
  if (const std::string* s = string_member(status, "status_name")) out.status_name = *s;
  if (const std::string* s = string_member(status, "current_sequence")) out.current_sequence = *s;
  // Index and count are read only from a map; any other kind of `current_playlist` leaves them and
  // the name at their defaults.
  if (const Value* playlist = status.find("current_playlist"); playlist != nullptr && playlist->is_object()) {
    if (const std::string* s = string_member(*playlist, "playlist")) out.playlist = *s;
    out.index = lenient_count(playlist->find("index"));
    out.count = lenient_count(playlist->find("count"));
  }
  out.seconds_remaining = lenient_count(status.find("seconds_remaining"));
  // The sign is tested before the cast, because -1 would otherwise become 2^64 - 1 milliseconds.
  if (const std::optional<std::int64_t> ms = lenient_integer(status.find("milliseconds_elapsed"), true); ms && *ms >= 0)
    out.milliseconds_elapsed = static_cast<std::uint64_t>(*ms);
  // Any non-zero count means repeating, so 1 and "2" both give true, while a missing member gives
  // false.
  out.repeats = lenient_count(status.find("repeat_mode")) != 0;
  return out;
}

// Returns nothing for a missing, unreadable or negative uptime, so that 0 still means a count of
// zero seconds.
std::optional<std::uint64_t> fppd_uptime_seconds(const Value& status) {
  const std::optional<std::int64_t> seconds = lenient_integer(status.find("uptimeTotalSeconds"), true);
  if (!seconds || *seconds < 0) return std::nullopt;
  return static_cast<std::uint64_t>(*seconds);
}

std::vector<std::string> local_hostnames(const Value& systems) {
  std::vector<std::string> out;
  if (!systems.is_array()) return out;
  for (const Value& system : systems.as_array()) {
    std::optional<std::int64_t> local = lenient_integer(system.find("local"), true);
    // Skips systems whose `local` is missing, unreadable or zero; any other integer, also as a
    // string, marks a local one.
    if (!local || *local == 0) continue;
    // A local system without a text hostname is left out. Names keep the order of the input, and
    // duplicates stay.
    if (const std::string* host = string_member(system, "hostname")) out.push_back(*host);
  }
  return out;
}

}  // namespace lw::fpp
