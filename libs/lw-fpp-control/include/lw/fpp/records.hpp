#pragma once
// fppd's JSON answers as the connector reads them: read-only copies of what
// FPP says, never written back.
//
// Strict records (FppSystemInfo, FppCommand, FppCommandArg, FppPlaylist,
// FppEntry, FppRunningPlaylist, FppScheduleEntry): a JSON object with keys
// matched exactly, unknown keys skipped, a key given twice refused; or an
// array of the fields in declaration order (missing trailing ones take their
// defaults), except FppRunningPlaylist, which must be an object. Texts are
// JSON strings only (absent: empty); optional texts and integers accept null;
// integers are signed 64-bit written without fraction or exponent; lists are
// arrays (absent: empty, null refused). One bad field fails the whole answer:
// a partly read answer is never kept.
//
// Lenient lookups (parse_fppd_status, local_hostnames, lenient_count,
// lenient_integer) never fail: a missing or mistyped member gives the empty
// text, 0 or nothing.
//
// Pure functions; no I/O, no locks.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lw/wire/parse.hpp"
#include "lw/wire/read.hpp"
#include "lw/wire/value.hpp"

namespace lw::fpp {

// The largest fppd answer read: the command list of FPP 9 is about 23 KB.
inline constexpr wire::ParseLimits kFppAnswerLimits{.max_bytes = 4u << 20, .max_elements = 200'000};

// Answer of /system/info.
struct FppSystemInfo {
  std::string version;                       // "Version"
  std::optional<std::int64_t> major_version;  // "majorVersion"
  std::optional<std::int64_t> minor_version;  // "minorVersion"
  friend bool operator==(const FppSystemInfo&, const FppSystemInfo&) = default;
};

struct FppCommandArg {
  std::string name;
  std::string type;
  std::optional<std::int64_t> min;
  std::optional<std::int64_t> max;
  friend bool operator==(const FppCommandArg&, const FppCommandArg&) = default;
};

// One element of /commands.
struct FppCommand {
  std::string name;
  std::optional<std::string> description;
  std::vector<FppCommandArg> args;
  friend bool operator==(const FppCommand&, const FppCommand&) = default;
};

// One playlist entry; `type` is fppd's word, kept as it is.
struct FppEntry {
  std::string type;
  std::optional<std::int64_t> enabled;
  std::optional<std::string> media_name;     // "mediaName"
  std::optional<std::string> sequence_name;  // "sequenceName"
  std::optional<std::string> command;
  std::optional<std::string> script_name;    // "scriptName"
  std::optional<std::string> name;
  std::optional<double> duration;            // seconds
  friend bool operator==(const FppEntry&, const FppEntry&) = default;
};

// Answer of /playlist/{name}.
struct FppPlaylist {
  std::string name;
  std::optional<std::int64_t> version;
  std::vector<FppEntry> lead_in;        // "leadIn"
  std::vector<FppEntry> main_playlist;  // "mainPlaylist"
  std::vector<FppEntry> lead_out;       // "leadOut"
  friend bool operator==(const FppPlaylist&, const FppPlaylist&) = default;
};

// Answer of /fppd/playlist/config: the playlist fppd runs.
struct FppRunningPlaylist {
  FppPlaylist playlist;
  std::optional<std::int64_t> repeat;
  std::optional<std::int64_t> random;
  friend bool operator==(const FppRunningPlaylist&, const FppRunningPlaylist&) = default;
};

// One element of /schedule.
struct FppScheduleEntry {
  std::optional<std::string> playlist;
  std::optional<std::int64_t> enabled;
  friend bool operator==(const FppScheduleEntry&, const FppScheduleEntry&) = default;
};

// What fppd's status says is playing; picked leniently.
struct FppNowPlaying {
  std::string status_name;
  std::string current_sequence;
  std::string playlist;  // current_playlist.playlist
  std::uint64_t index = 0;
  std::uint64_t count = 0;
  std::uint64_t seconds_remaining = 0;
  // How far into the running entry, when fppd says ("milliseconds_elapsed",
  // absent while idle). With seconds_remaining (whole seconds left, cut
  // down) it bounds the entry's length to within a second.
  std::optional<std::uint64_t> milliseconds_elapsed;
  // The running playlist repeats ("repeat_mode" not 0).
  bool repeats = false;
  friend bool operator==(const FppNowPlaying&, const FppNowPlaying&) = default;
};

// ---- Strict readers. The overloads of read_record let the client decode an
// answer into the type the caller asks for.

[[nodiscard]] wire::ReadResult<FppSystemInfo> read_system_info_record(const wire::Value& v);
[[nodiscard]] wire::ReadResult<FppCommandArg> read_command_arg_record(const wire::Value& v);
[[nodiscard]] wire::ReadResult<FppCommand> read_command_record(const wire::Value& v);
[[nodiscard]] wire::ReadResult<FppEntry> read_entry_record(const wire::Value& v);
[[nodiscard]] wire::ReadResult<FppPlaylist> read_playlist_record(const wire::Value& v);
[[nodiscard]] wire::ReadResult<FppRunningPlaylist> read_running_playlist_record(const wire::Value& v);
[[nodiscard]] wire::ReadResult<FppScheduleEntry> read_schedule_entry_record(const wire::Value& v);

[[nodiscard]] wire::ReadResult<void> read_record(const wire::Value& v, FppSystemInfo& out);
[[nodiscard]] wire::ReadResult<void> read_record(const wire::Value& v, FppPlaylist& out);
[[nodiscard]] wire::ReadResult<void> read_record(const wire::Value& v, FppRunningPlaylist& out);
[[nodiscard]] wire::ReadResult<void> read_record(const wire::Value& v, std::vector<FppCommand>& out);
[[nodiscard]] wire::ReadResult<void> read_record(const wire::Value& v, std::vector<FppScheduleEntry>& out);
[[nodiscard]] wire::ReadResult<void> read_record(const wire::Value& v, std::vector<std::string>& out);
// A JSON object kept whole (any other JSON value is refused: "expected a map").
[[nodiscard]] wire::ReadResult<void> read_record(const wire::Value& v, wire::Value& out);

// ---- Lenient lookups.

// A non-negative JSON integer; or a string that, trimmed of white space, is
// decimal digits with an optional leading "+" and fits 64 bits. Else 0.
std::uint64_t lenient_count(const wire::Value* v);

// A JSON integer within the signed 64-bit range; or a string of an optional
// "+" or "-" and decimal digits within that range (trimmed of white space
// first when `trim`). Anything else: nothing.
std::optional<std::int64_t> lenient_integer(const wire::Value* v, bool trim);

// A JSON string member's text, or nothing for any other kind or absence.
const std::string* string_member(const wire::Value& object, std::string_view name);

FppNowPlaying parse_fppd_status(const wire::Value& status);

// How long fppd has run, in whole seconds: the status's "uptimeTotalSeconds"
// (fppd's own uptime, not the box's), leniently read as lenient_integer does
// (trimmed). Nothing when absent, negative or unreadable. It starts over
// when fppd restarts.
std::optional<std::uint64_t> fppd_uptime_seconds(const wire::Value& status);

// The "hostname" of every entry of fppd's "systems" array whose "local" is
// present and non-zero (leniently signed, trimmed), in array order; entries
// without a string hostname are skipped.
std::vector<std::string> local_hostnames(const wire::Value& systems);

}  // namespace lw::fpp
