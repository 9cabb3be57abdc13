#pragma once
// The FPP plugin's mirror of fppd's pending playlist insert, one JSON
// document served at <api>/plugin-apis/Lumenweft/pending-insert. Reading it
// keeps no state and logs nothing: every failure is simply "no mirror", and a
// document that reads but is not understood comes back marked so; the callers
// decide what either is worth.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "lw/fpp/client.hpp"

namespace lw::fpp {

inline constexpr std::string_view kPendingInsertMirrorPath = "/plugin-apis/Lumenweft/pending-insert";

// Values in this order; Unknown for any other word.
enum class MirrorState : std::uint8_t { Empty, Announced, Pending, AwaitingStart, UnresolvedPending, Unknown };
enum class MirrorConfidence : std::uint8_t { Exact, Unresolved };
enum class ResolutionKind : std::uint8_t { ImmediatePlayed, Consumed, Superseded, Unresolved, Unknown };

// The member's name, as log lines write it ("Pending", "Exact").
std::string_view mirror_state_name(MirrorState state) noexcept;
std::string_view mirror_confidence_name(MirrorConfidence confidence) noexcept;

struct Announcement {
  std::string playlist;
  std::int64_t position = 0;
  std::int64_t end_position = 0;
  bool immediate = false;
  std::int64_t announced_at_ms = 0;
  std::uint64_t seq = 0;
  friend bool operator==(const Announcement&, const Announcement&) = default;
};

struct MirrorResolution {
  Announcement announcement;
  std::int64_t resolved_at_ms = 0;
  ResolutionKind kind = ResolutionKind::Unknown;
  friend bool operator==(const MirrorResolution&, const MirrorResolution&) = default;
};

struct PendingMirror {
  std::optional<Announcement> pending;
  std::optional<MirrorResolution> last_resolution;
  std::int64_t mirror_epoch_ms = 0;
  std::int64_t uptime_ms = 0;
  std::uint64_t announcement_seq = 0;
  MirrorConfidence confidence = MirrorConfidence::Unresolved;
  // Version 0 or 1, a known state word and a known resolution word (if any).
  bool understood = false;
  MirrorState state = MirrorState::Unknown;
  friend bool operator==(const PendingMirror&, const PendingMirror&) = default;
};

// The document, strictly: one object (trailing white space only), required
// keys present, a key given twice fails, integers plain and within range,
// unknown keys ignored. Nullopt when it is not such a document.
std::optional<PendingMirror> parse_pending_insert_mirror(std::string_view text);

// One GET with the client's own settings; nullopt on a transport failure, a
// time-out, a status outside 2xx, an unreadable body or a document that does
// not parse.
boost::asio::awaitable<std::optional<PendingMirror>> read_pending_insert_mirror(FppClientPtr client);

}  // namespace lw::fpp
