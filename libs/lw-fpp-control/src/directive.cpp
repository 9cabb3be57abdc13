/*
 * Reads and writes directives and command acks as JSON, and keeps them in a store backed by one
 * file. Each record type has a single field list, which the reader and the writer both run
 * through, so the two directions cannot drift apart. Store functions look up an entry, change it
 * in memory and then write the whole store through save_directive_store. load_directive_store
 * comes first and supplies the path that later saves use. Entries stay until prune_directive_store
 * removes the old ones. There is no locking here, so calls on one store must not overlap.
 */
#include "lw/fpp/directive.hpp"

#include <algorithm>
#include <array>
#include <climits>
#include <cstdint>
#include <utility>

#include "lw/core/atomic_file.hpp"
#include "lw/core/own_files.hpp"
#include "lw/core/saturating_time.hpp"
#include "lw/log/log.hpp"
#include "lw/wire/parse.hpp"
#include "lw/wire/record.hpp"
#include "state_file.hpp"
#include "shell_log_target.hpp"

namespace lw::fpp {
namespace {

using wire::ReadResult;
using wire::RecordReader;
using wire::Value;
using wire::Writer;

// These word lists are the JSON spellings handed to the enum readers. Store files already on disk
// hold these words, so changing one stops older files from being read.
constexpr std::array<std::string_view, 3> kEnactModeWords{"after_current", "immediate", "at_boundary"};
constexpr std::array<std::string_view, 5> kDirectiveReasonWords{"jukebox_request", "vote_winner",
                                                                "encore_winner", "psa", "operator"};
constexpr std::array<std::string_view, 1> kHoldBoundaryKindWords{"playlist_end"};
constexpr std::array<std::string_view, 8> kDirectiveStateWords{
    "accepted", "held", "resident", "inserted", "enacted", "cancelled", "superseded", "failed"};
constexpr std::array<std::string_view, 3> kCommandActionWords{"cancel", "release", "clear_directives"};
constexpr std::array<std::string_view, 4> kAckResultWords{"applied", "irrevocable", "no_op",
                                                          "unknown_directive"};
constexpr std::array<std::string_view, 2> kReleaseEnactWords{"immediate", "after_current"};

// The store file accepts {"word": null} only; inbound messages also accept
// {"word": {}}. Everything else about the two forms is the same.
struct Form {
  bool empty_object_unit;
  // Turns the form into the options of the enum reader, the only place where the two forms differ.
  wire::EnumOptions enums() const { return wire::EnumOptions{.unit_may_be_empty_object = empty_object_unit}; }
};
constexpr Form kStoreForm{false};
constexpr Form kInboundForm{true};

template <class E>
auto enum_of(Form form) {
  // E{} serves only to pick the words overload for the type; its value is ignored.
  return wire::enum_reader<E>(words(E{}), form.enums());
}

// Moves the error of a failed read into a result of the type the caller returns.
template <class T>
ReadResult<T> fail(wire::ReadResult<void>& r) {
  return std::unexpected(std::move(r.error()));
}

// Each record's fields, listed once: RecordReader reads them and
// RecordWriter writes them (Ref is the record, const when writing). Nested
// records and words name their reader; the writer finds their form by type.

struct SequenceRefFields {
  // Fields is a reader or a writer, and Ref is const when writing. The form is unnamed here
  // because this record contains no enum words, so both forms read alike.
  template <class Fields, class Ref>
  Fields& operator()(Fields& f, Ref& v, Form = kStoreForm) const {
    return f.required("playlist_name", v.playlist_name)
        .required("playlist_revision", v.playlist_revision)
        .required("index", v.index);
  }
};
constexpr SequenceRefFields sequence_ref_fields;

struct TargetBoundaryFields {
  template <class Fields, class Ref>
  Fields& operator()(Fields& f, Ref& v, Form = kStoreForm) const {
    return f.required("authority_epoch", v.authority_epoch)
        .required("timeline_id", v.timeline_id)
        .required("source_timeline_instance_id", v.source_timeline_instance_id)
        .required("boundary_lw_ms", v.boundary_lw_ms);
  }
};
constexpr TargetBoundaryFields target_boundary_fields;

struct HoldBoundaryFields {
  template <class Fields, class Ref>
  Fields& operator()(Fields& f, Ref& v, Form form = kStoreForm) const {
    // The form has to reach this field, since the kind is an enum word and may arrive as an
    // empty-object unit in inbound messages.
    return f.required("kind", v.kind, enum_of<HoldBoundaryKind>(form))
        .required("playlist_name", v.playlist_name)
        .required("ttl_ms", v.ttl_ms);
  }
};
constexpr HoldBoundaryFields hold_boundary_fields;

// Writes a record as a JSON object through its field list.
template <class T, class FieldList>
void write_record(Writer& w, const T& v, FieldList fields) {
  wire::RecordWriter f(w);
  fields(f, v);
}

// Reads a record through its field list, in the given form.
template <class T, class FieldList>
ReadResult<T> read_record(std::string_view name, const Value& v, FieldList fields, Form form = kStoreForm) {
  // Declared before the reader so that it outlives it: the field list hands the reader references
  // into this record, and read fills them in.
  T out;
  RecordReader reader(name);
  auto r = fields(reader, out, form).read(v);
  if (!r) return fail<T>(r);
  return out;
}

ReadResult<SequenceRef> sequence_ref(const Value& v) {
  return read_record<SequenceRef>("SequenceRef", v, sequence_ref_fields);
}

ReadResult<TargetBoundary> target_boundary(const Value& v) {
  return read_record<TargetBoundary>("TargetBoundary", v, target_boundary_fields);
}

ReadResult<HoldBoundary> hold_boundary(const Value& v, Form form) {
  return read_record<HoldBoundary>("HoldBoundary", v, hold_boundary_fields, form);
}

// The order of this list is shared by reading and writing. The form goes to each enum field and on
// into the hold boundary. The sequence reference and the target boundary are read without it,
// since they contain no enum words.
struct PlayDirectiveFields {
  template <class Fields, class Ref>
  Fields& operator()(Fields& f, Ref& v, Form form = kStoreForm) const {
    return f.required("directive_id", v.directive_id)
        .required("media_id", v.media_id)
        .required("source_item_id", v.source_item_id)
        .required("expected_sequence_name", v.expected_sequence_name)
        .required("sequence_ref", v.sequence_ref, sequence_ref)
        .required("enact", v.enact, enum_of<EnactMode>(form))
        .required("expires_at_lw_ms", v.expires_at_lw_ms)
        .required("reason", v.reason, enum_of<DirectiveReason>(form))
        .required("origin_ref", v.origin_ref)
        .optional("target_boundary", v.target_boundary, target_boundary)
        .optional("boundary", v.boundary, [form](const Value& b) { return hold_boundary(b, form); })
        .optional("not_before_lw_ms", v.not_before_lw_ms);
  }
};
constexpr PlayDirectiveFields play_directive_fields;

struct EnactedIdentityFields {
  template <class Fields, class Ref>
  Fields& operator()(Fields& f, Ref& v, Form = kStoreForm) const {
    return f.required("source_item_id", v.source_item_id)
        .required("sequence_name", v.sequence_name)
        .required("playlist_name", v.playlist_name)
        .required("playlist_revision", v.playlist_revision);
  }
};
constexpr EnactedIdentityFields enacted_identity_fields;

ReadResult<EnactedIdentity> enacted_identity(const Value& v) {
  return read_record<EnactedIdentity>("EnactedIdentity", v, enacted_identity_fields);
}

// Reads a JSON object into a map, using the given reader for the elements. One element that cannot
// be read fails the whole map, so callers do not get a partly filled one.
template <class T, class Reader>
ReadResult<std::map<std::string, T>> read_keyed(const Value& v, Reader&& reader) {
  std::map<std::string, T> out;
  auto r = wire::read_map(v, [&](std::string_view key, const Value& value) -> ReadResult<void> {
    auto element = reader(value);
    if (!element) return std::unexpected(std::move(element.error()));
    // A key given twice: the later entry replaces the earlier one.
    out.insert_or_assign(std::string(key), std::move(*element));
    return {};
  });
  if (!r) return std::unexpected(std::move(r.error()));
  return out;
}

// The store's own records, read only in the store's form.
struct DirectiveRecordFields {
  template <class Fields, class Ref>
  Fields& operator()(Fields& f, Ref& v, Form = kStoreForm) const {
    return f.required("directive", v.directive, read_play_directive)
        .required("state", v.state, enum_of<DirectiveState>(kStoreForm))
        .defaulted("cancel_refused", v.cancel_refused)
        .defaulted("cancel_requested", v.cancel_requested)
        .optional("detail", v.detail)
        .defaulted("accepted_at_lw_ms", v.accepted_at_lw_ms)
        .optional("observed_sequence_at_insert", v.observed_sequence_at_insert)
        .optional("enacted_identity", v.enacted_identity, enacted_identity)
        .array_form(2);
  }
};
constexpr DirectiveRecordFields directive_record_fields;

struct CommandAckFields {
  template <class Fields, class Ref>
  Fields& operator()(Fields& f, Ref& v, Form = kStoreForm) const {
    return f.required("action", v.action, enum_of<CommandAction>(kStoreForm))
        .required("result", v.result, enum_of<AckResult>(kStoreForm))
        .optional("target_directive_id", v.target_directive_id)
        .optional("resulting_state", v.resulting_state, enum_of<DirectiveState>(kStoreForm))
        .optional("cleared", v.cleared)
        .optional("detail", v.detail)
        .array_form(2);
  }
};
constexpr CommandAckFields command_ack_fields;

struct StoreFileFields {
  template <class Fields, class Ref>
  Fields& operator()(Fields& f, Ref& v, Form = kStoreForm) const {
    // The times of the acks sit in a map of their own, keyed by the same command id as acks.
    // record_command_ack fills both and prune_directive_store keeps them matched.
    return f
        .defaulted("directives", v.directives,
                   [](const Value& m) { return read_keyed<DirectiveRecord>(m, read_directive_record); })
        .defaulted("acks", v.acks, [](const Value& m) { return read_keyed<CommandAck>(m, read_command_ack); })
        .defaulted("ack_times", v.ack_times, [](const Value& m) { return read_keyed<std::int64_t>(m, wire::read_i64); })
        .array_form(0);
  }
};
constexpr StoreFileFields store_file_fields;

}  // namespace

// The argument only selects the overload, so any value of the enum gives the full list.
std::span<const std::string_view> words(EnactMode) noexcept { return kEnactModeWords; }
std::span<const std::string_view> words(DirectiveReason) noexcept { return kDirectiveReasonWords; }
std::span<const std::string_view> words(HoldBoundaryKind) noexcept { return kHoldBoundaryKindWords; }
std::span<const std::string_view> words(DirectiveState) noexcept { return kDirectiveStateWords; }
std::span<const std::string_view> words(CommandAction) noexcept { return kCommandActionWords; }
std::span<const std::string_view> words(AckResult) noexcept { return kAckResultWords; }
std::span<const std::string_view> words(ReleaseEnact) noexcept { return kReleaseEnactWords; }

// ---- Writers

void write_json(Writer& w, const SequenceRef& v) { write_record(w, v, sequence_ref_fields); }
void write_json(Writer& w, const TargetBoundary& v) { write_record(w, v, target_boundary_fields); }
void write_json(Writer& w, const HoldBoundary& v) { write_record(w, v, hold_boundary_fields); }
void write_json(Writer& w, const PlayDirective& v) { write_record(w, v, play_directive_fields); }
void write_json(Writer& w, const EnactedIdentity& v) { write_record(w, v, enacted_identity_fields); }
void write_json(Writer& w, const DirectiveRecord& v) { write_record(w, v, directive_record_fields); }
void write_json(Writer& w, const CommandAck& v) { write_record(w, v, command_ack_fields); }
void write_json(Writer& w, const StoreFile& v) { write_record(w, v, store_file_fields); }

// ---- Readers

ReadResult<SequenceRef> read_sequence_ref(const Value& v) { return sequence_ref(v); }
ReadResult<TargetBoundary> read_target_boundary(const Value& v) { return target_boundary(v); }
ReadResult<HoldBoundary> read_hold_boundary(const Value& v) { return hold_boundary(v, kStoreForm); }
ReadResult<EnactedIdentity> read_enacted_identity(const Value& v) { return enacted_identity(v); }

// Reads the strict store form, in which {"word": {}} is refused. Inbound messages go through
// read_play_directive_members instead.
ReadResult<PlayDirective> read_play_directive(const Value& v) {
  return read_record<PlayDirective>("PlayDirective", v, play_directive_fields);
}

// Takes members that the caller has already picked out of a larger message, so a directive can be
// read from an object that also holds other fields. This is the one reader here that uses the
// inbound form.
ReadResult<PlayDirective> read_play_directive_members(std::span<const wire::Member* const> members) {
  PlayDirective out;
  RecordReader reader("PlayDirective");
  auto r = play_directive_fields(reader, out, kInboundForm).read_members(members);
  if (!r) return fail<PlayDirective>(r);
  return out;
}

ReadResult<DirectiveRecord> read_directive_record(const Value& v) {
  return read_record<DirectiveRecord>("DirectiveRecord", v, directive_record_fields);
}

ReadResult<CommandAck> read_command_ack(const Value& v) {
  return read_record<CommandAck>("CommandAck", v, command_ack_fields);
}

ReadResult<StoreFile> read_store_file(const Value& v) {
  return read_record<StoreFile>("StoreFile", v, store_file_fields);
}

// Two kinds of failure share one error type: text that is not JSON within the limits, and JSON
// that does not fit the records. load_directive_store treats both as an unreadable file.
ReadResult<StoreFile> parse_store_file(std::string_view text, const wire::ParseLimits& limits) {
  auto value = wire::parse(text, limits);
  if (!value) return std::unexpected(std::move(value.error()));
  return read_store_file(*value);
}

ReadResult<EnactMode> read_enact_mode(const Value& v) { return enum_of<EnactMode>(kStoreForm)(v); }
ReadResult<DirectiveReason> read_directive_reason(const Value& v) {
  return enum_of<DirectiveReason>(kStoreForm)(v);
}
ReadResult<HoldBoundaryKind> read_hold_boundary_kind(const Value& v) {
  return enum_of<HoldBoundaryKind>(kStoreForm)(v);
}
ReadResult<DirectiveState> read_directive_state(const Value& v) {
  return enum_of<DirectiveState>(kStoreForm)(v);
}
ReadResult<CommandAction> read_command_action(const Value& v) {
  return enum_of<CommandAction>(kStoreForm)(v);
}
ReadResult<AckResult> read_ack_result(const Value& v) { return enum_of<AckResult>(kStoreForm)(v); }

// Hands out the active records one at a time, in the map's key order, and an empty optional once
// the end is reached. Calling it again after that gives empty again.
std::optional<DirectiveRecord> LiveDirectiveWalk::next_live_directive() {
  for (; it_ != end_; ++it_) {
    if (!is_active(it_->second.state)) continue;
    DirectiveRecord copy = it_->second;
    // Stepping on before returning means the next call starts after this record. It also keeps the
    // iterator valid if the entry just returned is erased from the map.
    ++it_;
    return copy;
  }
  return std::nullopt;
}

// Returns copies, so changes to them do not reach the store.
std::vector<DirectiveRecord> active_directives_by_age(const std::map<std::string, DirectiveRecord>& records) {
  std::vector<DirectiveRecord> out;
  LiveDirectiveWalk walk(records);
  while (std::optional<DirectiveRecord> next = walk.next_live_directive()) out.push_back(std::move(*next));
  // A stable sort leaves records with equal times in id order, as the map walk delivered them.
  // With a at 200, b at 100 and c at 100 the result is b, c, a.
  std::ranges::stable_sort(out, {}, &DirectiveRecord::accepted_at_lw_ms);
  return out;
}

}  // namespace lw::fpp

// ---- The directive store

namespace lw::fpp {
namespace {


// Only for functions that return a DirectiveRecord; the others build their StoreError themselves.
// The error code stays empty for refusals that do not come from the file system.
StoreResult<DirectiveRecord> store_refusal(StoreErrorKind kind, std::error_code ec = {}) {
  return std::unexpected(StoreError{kind, ec});
}

}  // namespace

// Returns a copy, so the caller's record stays as it was when the store changes later.
std::optional<DirectiveRecord> DirectiveStore::find(std::string_view directive_id) const {
  auto it = content.directives.find(std::string(directive_id));
  if (it == content.directives.end()) return std::nullopt;
  return it->second;
}

std::string StoreError::text() const {
  switch (kind) {
    case StoreErrorKind::unknown_directive: return "unknown directive";
    case StoreErrorKind::already_known: return "already known";
    case StoreErrorKind::save_failed: break;
  }
  // Only a failed save carries an error code, so its system message is the text for that kind.
  return error.message();
}

// Always returns a usable store. A missing file is the normal first start and gives an empty store
// without a warning. A file that cannot be read or parsed is renamed out of the way, a warning is
// logged, and the store starts empty.
DirectiveStore load_directive_store(const std::filesystem::path& path, std::int64_t now_ms) {
  DirectiveStore store{.path = path, .content = {}};
  auto text = detail::read_state_file(path, store_file_limits.max_bytes);
  std::string problem;
  if (!text) {
    if (detail::is_missing(text.error())) return store;
    problem = text.error().message();
  } else {
    auto parsed = parse_store_file(*text);
    if (parsed) {
      store.content = std::move(*parsed);
      return store;
    }
    problem = parsed.error().text();
  }
  // Later saves write to the original path, so the rename is what preserves the unreadable
  // content. The time in the suffix keeps files set aside at different times apart: at 1700 the
  // name ends in ".corrupt-1700".
  const std::filesystem::path aside = core::sibling_with_suffix(path, ".corrupt-" + std::to_string(now_ms));
  // Within the store's folder, by its descriptor.
  std::error_code moved;
  // A bare file name has an empty parent path, which cannot be opened as a folder, so the current
  // folder stands in.
  const std::filesystem::path folder = path.has_parent_path() ? path.parent_path() : std::filesystem::path(".");
  if (auto own = core::OwnFolder::open(folder)) {
    moved = own->rename(path.filename().string(), aside.filename().string());
  } else {
    moved = own.error();
  }
  const std::string aside_text = moved ? std::string() : aside.string();
  // Of moved_to and move_error one is filled and the other is null, depending on whether the
  // rename worked.
  log::warn(kShellLogTarget, "directives.json is unreadable; starting with an empty store",
            {{"path", path.string()},
             {"error", problem},
             {"moved_to", moved ? log::Value() : log::Value(aside_text)},
             {"move_error", moved ? log::Value(moved.message()) : log::Value()}});
  return store;
}

// Writes the complete content on each call, so its cost grows with the whole store and not with
// the size of the change.
std::error_code save_directive_store(const DirectiveStore& store) {
  return detail::write_state_file(store.path, to_json(store.content));
}

// Registers a new directive. It starts as held when it waits for a boundary and as accepted in the
// other modes. An id still in the store is refused whatever its state, so a finished directive
// blocks its id until it is pruned.
StoreResult<DirectiveRecord> accept_directive(DirectiveStore& store, const PlayDirective& directive,
                                              std::int64_t now) {
  // Does the lookup and the insertion in one step. When the id is known, the existing record is
  // left untouched.
  auto [it, inserted] = store.content.directives.try_emplace(directive.directive_id);
  if (!inserted) return store_refusal(StoreErrorKind::already_known);
  DirectiveRecord& record = it->second;
  record.directive = directive;
  record.state = directive.enact == EnactMode::at_boundary ? DirectiveState::held : DirectiveState::accepted;
  record.accepted_at_lw_ms = now;
  if (std::error_code ec = save_directive_store(store)) {
    // Memory must match the file, so the entry is taken out again; a later attempt with the same
    // id is then not refused as already known.
    store.content.directives.erase(it);
    return store_refusal(StoreErrorKind::save_failed, ec);
  }
  return record;
}

// The two optional arguments behave differently when empty: an empty identity keeps the stored
// one, while an empty detail clears the stored detail.
StoreResult<DirectiveRecord> set_directive_state(DirectiveStore& store, std::string_view directive_id,
                                                 DirectiveState state, std::optional<std::string> detail,
                                                 std::optional<EnactedIdentity> identity) {
  auto it = store.content.directives.find(std::string(directive_id));
  if (it == store.content.directives.end()) return store_refusal(StoreErrorKind::unknown_directive);
  DirectiveRecord& record = it->second;
  bool changed = false;
  // The comparison has to come before the move, which empties the argument.
  if (identity && record.enacted_identity != identity) {
    record.enacted_identity = std::move(identity);
    changed = true;
  }
  if (record.state != state || record.detail != detail) {
    record.state = state;
    record.detail = std::move(detail);
    changed = true;
  }
  // Repeating the same state and detail writes nothing, so callers can report a state again
  // without causing disk writes.
  if (changed) {
    if (std::error_code ec = save_directive_store(store)) return store_refusal(StoreErrorKind::save_failed, ec);
  }
  return record;
}

std::error_code set_insert_observation(DirectiveStore& store, std::string_view directive_id, std::string sequence) {
  auto it = store.content.directives.find(std::string(directive_id));
  // An unknown id returns an empty error code, the same as success, and nothing is written.
  if (it == store.content.directives.end()) return {};
  it->second.observed_sequence_at_insert = std::move(sequence);
  return save_directive_store(store);
}

std::error_code clear_insert_observation(DirectiveStore& store, std::string_view directive_id) {
  auto it = store.content.directives.find(std::string(directive_id));
  // Skips the write when there is nothing to clear, so repeated calls cost no disk access.
  if (it == store.content.directives.end() || !it->second.observed_sequence_at_insert) return {};
  it->second.observed_sequence_at_insert.reset();
  return save_directive_store(store);
}

// Turns a held directive into an accepted one with a new enact mode. The boundary is dropped
// because the directive no longer waits for it. The current state is not examined, so the caller
// decides whether a release is in order.
StoreResult<DirectiveRecord> release_held_directive(DirectiveStore& store, std::string_view directive_id,
                                                    EnactMode enact) {
  auto it = store.content.directives.find(std::string(directive_id));
  if (it == store.content.directives.end()) return store_refusal(StoreErrorKind::unknown_directive);
  // A full copy is needed because the boundary is wiped below and could not be restored from the
  // arguments if the save fails.
  DirectiveRecord before = it->second;
  it->second.directive.enact = enact;
  it->second.directive.boundary.reset();
  it->second.state = DirectiveState::accepted;
  if (std::error_code ec = save_directive_store(store)) {
    it->second = std::move(before);
    return store_refusal(StoreErrorKind::save_failed, ec);
  }
  return it->second;
}

// The first ack for a command id wins. A repeated command gets the stored ack back, even if a
// different one is passed in, and neither the time nor the file changes.
StoreResult<CommandAck> record_command_ack(DirectiveStore& store, const std::string& command_id,
                                           const CommandAck& ack, std::int64_t now) {
  auto [it, inserted] = store.content.acks.try_emplace(command_id, ack);
  if (!inserted) return it->second;
  // Pruning treats an ack without a time as expired, so the time must be stored along with the
  // ack.
  store.content.ack_times[command_id] = now;
  if (std::error_code ec = save_directive_store(store))
    return std::unexpected(StoreError{StoreErrorKind::save_failed, ec});
  return ack;
}

// Removes finished directives and acks that have reached the retention age and returns how many
// went. With now at 5000 and a retention of 1000, an entry from 4000 goes and one from 4001 stays.
StoreResult<std::size_t> prune_directive_store(DirectiveStore& store, std::int64_t now, std::uint64_t retention_ms) {
  // Signed arithmetic, as every _lw_ms time; a retention beyond i64 keeps everything.
  const auto old_enough = [&](std::int64_t at) {
    // The cast is compared first because such a retention has no signed equivalent.
    if (retention_ms > std::uint64_t(INT64_MAX)) return false;
    return core::compare_elapsed(now, at, retention_ms) >= 0;
  };
  // An active directive stays however old it is. Age counts from acceptance, not from the moment
  // the directive finished.
  std::size_t removed = std::erase_if(store.content.directives, [&](const auto& entry) {
    return !is_active(entry.second.state) && old_enough(entry.second.accepted_at_lw_ms);
  });
  removed += std::erase_if(store.content.acks, [&](const auto& entry) {
    auto at = store.content.ack_times.find(entry.first);
    // An ack without a recorded time has no age to compare and is removed at once.
    return at == store.content.ack_times.end() || old_enough(at->second);
  });
  // Has to run after the acks are pruned, since it drops the times whose ack is gone. These
  // removals are not part of the returned count.
  std::erase_if(store.content.ack_times,
                [&](const auto& entry) { return !store.content.acks.contains(entry.first); });
  // Without a removed directive or ack the file is left alone, so regular pruning of a quiet store
  // does not write to disk.
  if (removed != 0) {
    if (std::error_code ec = save_directive_store(store))
      return std::unexpected(StoreError{StoreErrorKind::save_failed, ec});
  }
  return removed;
}

}  // namespace lw::fpp
