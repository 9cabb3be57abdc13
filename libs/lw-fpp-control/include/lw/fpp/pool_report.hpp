#pragma once
// The declared interactive pool as the service sees it: the directive shell
// plans against these records and the service link writes them on the wire.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace lw::fpp {

// An item's "type": "sequence", "command", "media", numbered in this order.
enum class PlaylistItemType : std::uint8_t { sequence, command, media };
std::span<const std::string_view> words(PlaylistItemType) noexcept;

struct PlaylistItemReport {
  std::string source_item_id;
  std::string sequence_name;
  PlaylistItemType type = PlaylistItemType::sequence;
  std::optional<std::string> media_ref;
  std::optional<std::uint64_t> duration_ms;
  friend bool operator==(const PlaylistItemReport&, const PlaylistItemReport&) = default;
};

struct PlaylistReport {
  std::string name;
  std::uint64_t playlist_revision = 0;
  std::vector<PlaylistItemReport> items;
  friend bool operator==(const PlaylistReport&, const PlaylistReport&) = default;
};

struct PlaylistAffirmation {
  std::string playlist_name;
  std::uint64_t playlist_revision = 0;
  friend bool operator==(const PlaylistAffirmation&, const PlaylistAffirmation&) = default;
};

// The lease on the declared pool: renewed by every successful read.
struct PoolAffirmation {
  std::vector<PlaylistAffirmation> playlists;
  std::string pool_digest;  // 64 lowercase hex digits
  friend bool operator==(const PoolAffirmation&, const PoolAffirmation&) = default;
};

// Which timeline a boundary directive was planned against.
struct BoundaryAudit {
  std::uint64_t authority_epoch = 0;
  std::string timeline_id;
  std::string source_timeline_instance_id;
  friend bool operator==(const BoundaryAudit&, const BoundaryAudit&) = default;
};

}  // namespace lw::fpp
