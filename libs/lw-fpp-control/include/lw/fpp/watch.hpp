#pragma once
// The interactive pool: the one FPP playlist (named by the [audience]
// playlist setting) from which the service may pick the items that the
// audience's requests and votes play.
//
// list_pool_entries flattens fppd's playlist document into pool entries;
// validate_pool finds what the show owner should fix; the pool watch task
// reads the playlist (and the schedule) after every wait, gives every entry
// its stable item identity (identity.hpp) and declares the pool on a channel
// whenever its names change or a re-declaration is asked for. After every
// successful read it renews the pool affirmation (a watch value carried in
// connector_status); after a failed read it withdraws it while the declared
// pool stands.
//
// The pure functions take no locks and do no I/O. The task owns its item
// table alone; see run_pool_watch for its waits and stops.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "lw/core/blocking_pool.hpp"
#include "lw/core/cancel.hpp"
#include "lw/core/channel.hpp"
#include "lw/core/task.hpp"
#include "lw/core/watch.hpp"
#include "lw/fpp/client.hpp"
#include "lw/fpp/pool_report.hpp"
#include "lw/fpp/records.hpp"

namespace lw::fpp {

// ---- What the service sees of the pool.

// The records themselves are in pool_report.hpp (the directive shell reads
// them too).

// ---- Pool entries.

enum class PoolSection : std::uint8_t { lead_in, main, lead_out };

// One entry of the pool playlist, in the flat order lead-in, main, lead-out.
struct PoolEntry {
  std::uint64_t index = 0;  // position in the flat list, from 0
  PoolSection section = PoolSection::main;
  PlaylistItemType kind = PlaylistItemType::command;
  std::string name;                        // display name, never empty
  std::string fpp_type;                    // FPP's type word, "unknown" when empty
  std::optional<std::string> media_name;   // of "media" and "both" entries, never empty
  std::optional<std::uint64_t> duration_ms;
  friend bool operator==(const PoolEntry&, const PoolEntry&) = default;
};

// Every entry of every section, enabled or not, in playlist order.
std::vector<PoolEntry> list_pool_entries(const FppPlaylist& playlist);

// Seconds to whole milliseconds, halves away from zero, saturating; nothing
// for a missing, zero, negative or non-finite duration.
std::optional<std::uint64_t> duration_ms_of(std::optional<double> seconds);

// ---- Validation: what needs the show owner's attention. Never stops a
// declaration.

struct LeadInPresent {
  std::uint64_t count = 0;
  std::vector<std::uint64_t> indices;
  friend bool operator==(const LeadInPresent&, const LeadInPresent&) = default;
};
struct Scheduled {
  friend bool operator==(const Scheduled&, const Scheduled&) = default;
};
struct AmbiguousSequence {
  std::string sequence_name;
  std::uint64_t occurrences = 0;
  friend bool operator==(const AmbiguousSequence&, const AmbiguousSequence&) = default;
};
struct BeyondDeclaredIndexRange {
  std::uint64_t first_unreachable_index = 0;
  friend bool operator==(const BeyondDeclaredIndexRange&, const BeyondDeclaredIndexRange&) = default;
};
struct SubPlaylistEntry {
  std::uint64_t index = 0;
  std::string name;
  friend bool operator==(const SubPlaylistEntry&, const SubPlaylistEntry&) = default;
};
struct Empty {
  friend bool operator==(const Empty&, const Empty&) = default;
};

using PoolProblem =
    std::variant<LeadInPresent, Scheduled, AmbiguousSequence, BeyondDeclaredIndexRange, SubPlaylistEntry, Empty>;

// Insert commands address at most this many entries.
inline constexpr std::uint64_t kPoolIndexRange = 100;

// The problems in the order: Empty, LeadInPresent, Scheduled,
// AmbiguousSequence (by first occurrence), BeyondDeclaredIndexRange,
// SubPlaylistEntry (by index).
std::vector<PoolProblem> validate_pool(const FppPlaylist& playlist, const std::vector<PoolEntry>& entries,
                                       bool scheduled);

// The debug form the owner-attention warning shows, for example
// [LeadInPresent { count: 2, indices: [0, 1] }, Scheduled].
std::string problem_text(const PoolProblem& problem);
std::string problems_text(const std::vector<PoolProblem>& problems);

// ---- Digest and declaration.

// SHA-256 over the playlists' names and their entries' names and media
// names (ordered by playlist name), in lowercase hex. Types, durations and
// the schedule do not enter it.
std::string compute_pool_digest(std::span<const std::pair<std::string, FppPlaylist>> playlists);

// Whether an enabled (present, non-zero) schedule entry names the playlist,
// byte for byte.
bool schedule_enables(const std::vector<FppScheduleEntry>& schedule, std::string_view playlist);

struct ItemStore;  // identity.hpp

struct DeclaredPool {
  PlaylistReport playlist;
  std::vector<PoolProblem> problems;
  friend bool operator==(const DeclaredPool&, const DeclaredPool&) = default;
};

// Lists, validates and assigns identities (the table changes in memory, it
// is not saved).
DeclaredPool declare_interactive_pool(ItemStore& items, const FppPlaylist& playlist, const std::string& name,
                                      bool scheduled);

// ---- The watch task.

enum class PoolCommand : std::uint8_t {
  redeclare = 0,  // a pass at once that declares even an unchanged pool
  reread = 1,     // a pass at once that declares only a change
};

struct PoolDeclaration {
  std::vector<PlaylistReport> playlists;  // always exactly one
  std::vector<PoolProblem> problems;
  std::string pool_digest;
  friend bool operator==(const PoolDeclaration&, const PoolDeclaration&) = default;
};

inline constexpr std::size_t kPoolCommandCapacity = 4;
inline constexpr std::size_t kPoolDeclarationCapacity = 8;
inline constexpr std::chrono::seconds kPoolPassInterval{30};
inline constexpr std::chrono::seconds kPoolRetryDelay{2};

struct PoolWatchSettings {
  std::string playlist;              // used unchanged as the declared name
  std::filesystem::path items_file;  // the item table (pool_items.json)
  std::chrono::nanoseconds pass_interval = kPoolPassInterval;
  // Runs the item table's file reads and writes off the runtime's threads;
  // null runs them on the task itself. Must outlive the task.
  core::BlockingPool* blocking = nullptr;
};

using PoolAffirmationSender = core::WatchSender<std::optional<PoolAffirmation>>;

// The task body. Waits on the client's TimeSource. Passes run at the start,
// after each received command (each queued command starts a pass of its
// own), after pass_interval, and 2 s after a failed playlist read. While
// waiting it stops on the token (checked first) or when every command sender
// is gone; it also stops when the declaration receiver is gone at a send.
// Nothing interrupts a pass.
boost::asio::awaitable<void> run_pool_watch(PoolWatchSettings settings, FppClientPtr client,
                                            core::Receiver<PoolCommand> commands,
                                            core::Sender<PoolDeclaration> declarations,
                                            PoolAffirmationSender affirmation, core::CancelToken stop);

// Starts run_pool_watch with exactly these inputs.
core::Task<void> spawn_pool_watch(boost::asio::any_io_executor executor, PoolWatchSettings settings,
                                  FppClientPtr client, core::Receiver<PoolCommand> commands,
                                  core::Sender<PoolDeclaration> declarations, PoolAffirmationSender affirmation,
                                  core::CancelToken stop);

}  // namespace lw::fpp
