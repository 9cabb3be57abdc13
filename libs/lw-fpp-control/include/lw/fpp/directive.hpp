#pragma once
// The directive records: a play directive from the service, the stored life
// of one directive, the answers to the service's commands, and the whole
// content of `directives.json`, with their JSON writers and strict readers.
//
// Writing: compact, keys in field order, absent optional fields left out
// (never null), defaulted fields always written, enumerations as their words,
// the three maps of StoreFile with their keys in byte order.
//
// Reading: a record is a JSON object (keys in any order; unknown keys skipped
// with their values; a field key given twice fails; null only for optional
// fields) or an array of its field values in field order. Integers must be
// written as integers within their width; enumerations are their word or an
// object {"word": null}. Errors are lw::wire::ReadError with the value's
// position where known; ReadError::text() adds " at line L column C".
//
// Every time field named `..._lw_ms` holds milliseconds since the Unix epoch
// on the service's time base. The records are pure values; the store at
// the end of this header keeps them in directives.json (blocking file I/O,
// no locks: it has a single owner, the directive shell).
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <variant>
#include <vector>

#include "lw/wire/error.hpp"
#include "lw/wire/parse.hpp"
#include "lw/wire/read.hpp"
#include "lw/wire/value.hpp"
#include "lw/wire/write.hpp"
#include "lw/wire/words.hpp"

namespace lw::fpp {

// Enumerations: the value's number is its place in declaration order.
enum class EnactMode : std::uint8_t { after_current, immediate, at_boundary };
enum class DirectiveReason : std::uint8_t { jukebox_request, vote_winner, encore_winner, psa, operator_choice };
enum class HoldBoundaryKind : std::uint8_t { playlist_end };
// accepted..inserted are active; enacted..failed are terminal.
enum class DirectiveState : std::uint8_t { accepted, held, resident, inserted, enacted, cancelled, superseded, failed };
enum class CommandAction : std::uint8_t { cancel, release, clear_directives };
enum class AckResult : std::uint8_t { applied, irrevocable, no_op, unknown_directive };

// The wire words in declaration order ("operator_choice" is "operator").
std::span<const std::string_view> words(EnactMode) noexcept;
std::span<const std::string_view> words(DirectiveReason) noexcept;
std::span<const std::string_view> words(HoldBoundaryKind) noexcept;
std::span<const std::string_view> words(DirectiveState) noexcept;
std::span<const std::string_view> words(CommandAction) noexcept;
std::span<const std::string_view> words(AckResult) noexcept;

using wire::wire_word;

// True for accepted, held, resident and inserted.
constexpr bool is_active(DirectiveState s) noexcept { return s < DirectiveState::enacted; }

struct SequenceRef {
  std::string playlist_name;
  std::uint64_t playlist_revision = 0;
  std::uint64_t index = 0;
  friend bool operator==(const SequenceRef&, const SequenceRef&) = default;
};

struct TargetBoundary {
  std::uint64_t authority_epoch = 0;
  std::string timeline_id;
  std::string source_timeline_instance_id;
  std::int64_t boundary_lw_ms = 0;
  friend bool operator==(const TargetBoundary&, const TargetBoundary&) = default;
};

struct HoldBoundary {
  HoldBoundaryKind kind = HoldBoundaryKind::playlist_end;
  std::string playlist_name;
  std::uint64_t ttl_ms = 0;  // counted from the record's accepted_at_lw_ms
  friend bool operator==(const HoldBoundary&, const HoldBoundary&) = default;
};

// One directive from the service. The nine first fields are required; the
// last three are optional and have no default other than absent.
struct PlayDirective {
  std::string directive_id;
  std::string media_id;
  std::string source_item_id;
  std::string expected_sequence_name;
  SequenceRef sequence_ref;
  EnactMode enact = EnactMode::after_current;
  std::int64_t expires_at_lw_ms = 0;
  DirectiveReason reason = DirectiveReason::jukebox_request;
  std::string origin_ref;
  std::optional<TargetBoundary> target_boundary;
  std::optional<HoldBoundary> boundary;
  std::optional<std::int64_t> not_before_lw_ms;
  friend bool operator==(const PlayDirective&, const PlayDirective&) = default;
};

struct EnactedIdentity {
  std::string source_item_id;
  std::string sequence_name;
  std::string playlist_name;
  std::uint64_t playlist_revision = 0;
  friend bool operator==(const EnactedIdentity&, const EnactedIdentity&) = default;
};

struct DirectiveRecord {
  PlayDirective directive;
  DirectiveState state = DirectiveState::accepted;
  bool cancel_refused = false;
  bool cancel_requested = false;
  std::optional<std::string> detail;
  std::int64_t accepted_at_lw_ms = 0;
  std::optional<std::string> observed_sequence_at_insert;
  std::optional<EnactedIdentity> enacted_identity;
  friend bool operator==(const DirectiveRecord&, const DirectiveRecord&) = default;
};

// `cleared` comes before `detail`, in memory and on the wire.
struct CommandAck {
  CommandAction action = CommandAction::cancel;
  AckResult result = AckResult::applied;
  std::optional<std::string> target_directive_id;
  std::optional<DirectiveState> resulting_state;
  std::optional<std::vector<std::string>> cleared;
  std::optional<std::string> detail;
  friend bool operator==(const CommandAck&, const CommandAck&) = default;
};

// The whole content of directives.json. std::map keeps the keys in byte
// order, which is the order they are written in.
struct StoreFile {
  std::map<std::string, DirectiveRecord> directives;
  std::map<std::string, CommandAck> acks;
  std::map<std::string, std::int64_t> ack_times;
  friend bool operator==(const StoreFile&, const StoreFile&) = default;
};

// ---- The commands about directives the shell already holds, and the action
// the service link hands the shell for each "source_play_directive".

// How a released directive is enacted.
enum class ReleaseEnact : std::uint8_t { immediate, after_current };
std::span<const std::string_view> words(ReleaseEnact) noexcept;

struct ClearScope {
  bool include_committed_winner = false;
  bool include_encore_hold = false;
  friend bool operator==(const ClearScope&, const ClearScope&) = default;
};

struct CancelCommand {
  std::string command_id;
  std::string target_directive_id;
  std::string reason;
  friend bool operator==(const CancelCommand&, const CancelCommand&) = default;
};

struct ReleaseCommand {
  std::string command_id;
  std::string target_directive_id;
  ReleaseEnact enact = ReleaseEnact::immediate;
  friend bool operator==(const ReleaseCommand&, const ReleaseCommand&) = default;
};

struct ClearDirectivesCommand {
  std::string command_id;
  ClearScope scope;
  std::string reason;
  friend bool operator==(const ClearDirectivesCommand&, const ClearDirectivesCommand&) = default;
};

// Variant order is the "action" tag's number: play 0, cancel 1, release 2,
// clear_directives 3.
using DirectiveAction = std::variant<PlayDirective, CancelCommand, ReleaseCommand, ClearDirectivesCommand>;

// ---- Writers: each writes one JSON object as the value being written.
void write_json(wire::Writer& w, const SequenceRef& v);
void write_json(wire::Writer& w, const TargetBoundary& v);
void write_json(wire::Writer& w, const HoldBoundary& v);
void write_json(wire::Writer& w, const PlayDirective& v);
void write_json(wire::Writer& w, const EnactedIdentity& v);
void write_json(wire::Writer& w, const DirectiveRecord& v);
void write_json(wire::Writer& w, const CommandAck& v);
void write_json(wire::Writer& w, const StoreFile& v);

// The compact text of one record.
template <class T>
std::string to_json(const T& record) {
  wire::Writer w;
  write_json(w, record);
  return w.take();
}

// ---- Readers of one parsed value.
[[nodiscard]] wire::ReadResult<SequenceRef> read_sequence_ref(const wire::Value& v);
[[nodiscard]] wire::ReadResult<TargetBoundary> read_target_boundary(const wire::Value& v);
[[nodiscard]] wire::ReadResult<HoldBoundary> read_hold_boundary(const wire::Value& v);
[[nodiscard]] wire::ReadResult<PlayDirective> read_play_directive(const wire::Value& v);
[[nodiscard]] wire::ReadResult<EnactedIdentity> read_enacted_identity(const wire::Value& v);
[[nodiscard]] wire::ReadResult<DirectiveRecord> read_directive_record(const wire::Value& v);
[[nodiscard]] wire::ReadResult<CommandAck> read_command_ack(const wire::Value& v);
[[nodiscard]] wire::ReadResult<StoreFile> read_store_file(const wire::Value& v);

// A play directive from members held aside by a caller (the body of an
// inbound message, already without its tag and envelope), read as the object
// form. Unknown members are skipped.
[[nodiscard]] wire::ReadResult<PlayDirective> read_play_directive_members(std::span<const wire::Member* const> members);

// What reading directives.json may cost: 16 MiB and 2^20 values (a directive
// record holds a few dozen; the store keeps a bounded history of them).
inline constexpr wire::ParseLimits store_file_limits{.max_bytes = 16u << 20, .max_elements = 1u << 20};

// The whole text of directives.json: one JSON value followed by nothing but
// white space (an empty text fails), within `limits`.
[[nodiscard]] wire::ReadResult<StoreFile> parse_store_file(std::string_view text,
                                             const wire::ParseLimits& limits = store_file_limits);

// Enumeration readers (the word, or {"word": null} / {"word": {}}).
[[nodiscard]] wire::ReadResult<EnactMode> read_enact_mode(const wire::Value& v);
[[nodiscard]] wire::ReadResult<DirectiveReason> read_directive_reason(const wire::Value& v);
[[nodiscard]] wire::ReadResult<HoldBoundaryKind> read_hold_boundary_kind(const wire::Value& v);
[[nodiscard]] wire::ReadResult<DirectiveState> read_directive_state(const wire::Value& v);
[[nodiscard]] wire::ReadResult<CommandAction> read_command_action(const wire::Value& v);
[[nodiscard]] wire::ReadResult<AckResult> read_ack_result(const wire::Value& v);

// ---- Listing the live records of the store.

// A walk over the store's records in ascending directive_id byte order that
// yields a full, independent copy of each live one (accepted, held, resident,
// inserted) and passes over the terminal ones without copying them. Once it
// has returned nothing it keeps returning nothing. The records must not
// change during the walk; it takes no lock.
class LiveDirectiveWalk {
 public:
  explicit LiveDirectiveWalk(const std::map<std::string, DirectiveRecord>& records)
      : it_(records.begin()), end_(records.end()) {}
  std::optional<DirectiveRecord> next_live_directive();

 private:
  std::map<std::string, DirectiveRecord>::const_iterator it_, end_;
};

// Copies of the live records, oldest accepted first (stable: records accepted
// in the same millisecond keep directive_id order).
std::vector<DirectiveRecord> active_directives_by_age(const std::map<std::string, DirectiveRecord>& records);

// ---- The directive store: every accepted directive and every answer given
// to a command, kept whole in directives.json and rewritten on each change.

struct DirectiveStore {
  std::filesystem::path path;  // <state dir>/directives.json
  StoreFile content;

  // A copy of the stored record, or nullopt.
  std::optional<DirectiveRecord> find(std::string_view directive_id) const;
};

enum class StoreErrorKind : std::uint8_t { unknown_directive, already_known, save_failed };

struct StoreError {
  StoreErrorKind kind = StoreErrorKind::save_failed;
  std::error_code error;  // set for save_failed
  // "unknown directive", "already known", or the save error's message.
  std::string text() const;
};

template <class T>
using StoreResult = std::expected<T, StoreError>;

// Reads the file; a missing file gives an empty store silently. A file that
// exists but cannot be read or parsed also gives an empty store: it is logged
// at warn level and moved aside to "directives.json.corrupt-<now_ms>" so the
// first save cannot destroy what a person may still want to look at.
DirectiveStore load_directive_store(const std::filesystem::path& path, std::int64_t now_ms);

// Creates the missing folders, then writes the whole store through
// "directives.tmp", flushed to the device before the rename. Memory is never
// changed by a save.
[[nodiscard]] std::error_code save_directive_store(const DirectiveStore& store);

// Stores a new directive as "held" (at_boundary) or "accepted", stamped with
// `now`. A known id is already_known and changes nothing. When the save fails
// the new record is taken out again (save_failed): a directive the service was
// not told about must never reach fppd.
[[nodiscard]] StoreResult<DirectiveRecord> accept_directive(DirectiveStore& store, const PlayDirective& directive, std::int64_t now);

// Sets the state (and with a new state the detail, absent removing it), or
// with the same state only a different detail; a given identity replaces the
// stored one. Saves only when something changed; the change stays in memory
// when the save fails.
[[nodiscard]] StoreResult<DirectiveRecord> set_directive_state(DirectiveStore& store, std::string_view directive_id,
                                                 DirectiveState state, std::optional<std::string> detail,
                                                 std::optional<EnactedIdentity> identity = std::nullopt);

// Sets (and always saves) / removes (saving only when one was held) the
// sequence fppd was playing when the insert was posted. Unknown ids succeed
// without writing.
[[nodiscard]] std::error_code set_insert_observation(DirectiveStore& store, std::string_view directive_id, std::string sequence);
[[nodiscard]] std::error_code clear_insert_observation(DirectiveStore& store, std::string_view directive_id);

// Turns a held directive into an accepted one with the given enact mode and
// no hold. When the save fails the previous record is restored, so the caller
// can truthfully answer that nothing changed.
[[nodiscard]] StoreResult<DirectiveRecord> release_held_directive(DirectiveStore& store, std::string_view directive_id,
                                                    EnactMode enact);

// Stores the first answer to a command with its time; a repeated command id
// gets the first answer back and writes nothing. After a failed save both
// entries stay in memory.
[[nodiscard]] StoreResult<CommandAck> record_command_ack(DirectiveStore& store, const std::string& command_id,
                                           const CommandAck& ack, std::int64_t now);

inline std::vector<DirectiveRecord> active_directives_by_age(const DirectiveStore& store) {
  return active_directives_by_age(store.content.directives);
}

// Removes terminal directives accepted at least `retention_ms` before `now`,
// answers without a time or with a time that old, and times without an
// answer. Saves only when a directive or an answer went; returns how many.
[[nodiscard]] StoreResult<std::size_t> prune_directive_store(DirectiveStore& store, std::int64_t now, std::uint64_t retention_ms);

}  // namespace lw::fpp
