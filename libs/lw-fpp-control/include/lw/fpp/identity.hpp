#pragma once
// Stable identities for the interactive pool's items, kept in the item table
// (pool_items.json in the state folder).
//
// An item's identity is made from its own name, its occurrence among the
// entries with the same name and media file, and how often it came back:
// "Intro", its second occurrence "Intro#2", after coming back once
// "Intro@2"; a fresh identity that collides with one the table remembers
// takes "~N". No clock and no random source take part: the same table and
// the same playlist always give the same identities. An entry keeps its
// identity wherever it moves, and an identity once given is never handed to
// another item while the table remembers it.
//
// Each playlist name keeps a revision that rises by one whenever the
// playlist's content digest (names, media, types, durations, in order)
// changes.
//
// The table belongs to the pool watch task alone; no locks. load and save
// are blocking file operations; they never fail to the caller (failures are
// logged at warn, target lw_fpp_control::identity).
#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "lw/fpp/watch.hpp"
#include "lw/wire/error.hpp"

namespace lw::fpp {

struct ItemRecord {
  std::string source_item_id;
  std::string key;  // name, U+0001, media name
  std::uint64_t occurrence = 1;
  std::uint32_t generation = 1;
  bool present = true;
  friend bool operator==(const ItemRecord&, const ItemRecord&) = default;
};

struct PlaylistRecord {
  std::uint64_t revision = 0;  // 0 only before the first assignment
  std::string content_digest;
  // The playlist's items as last assigned, in entry order, then the absent
  // items remembered from earlier revisions.
  std::vector<ItemRecord> items;
  friend bool operator==(const PlaylistRecord&, const PlaylistRecord&) = default;
};

inline constexpr std::uint32_t kItemStoreVersion = 1;

struct ItemStore {
  std::filesystem::path file;
  std::uint32_t version = kItemStoreVersion;
  std::map<std::string, PlaylistRecord> playlists;  // ordered by the names' bytes
  bool dirty = false;  // changed since the last successful save
};

struct AssignedIdentities {
  std::vector<std::string> identities;  // one per entry, in entry order
  std::uint64_t revision = 0;
};

// The table in the file, or an empty one; keeps `file` for saving.
ItemStore load_item_store(std::filesystem::path file);

// Matches the entries against the playlist's record, replaces the record and
// marks the table dirty.
AssignedIdentities assign_item_identities(ItemStore& store, const std::string& playlist,
                                          const std::vector<PoolEntry>& entries);

// Writes the table (compact JSON, through pool_items.json.tmp) when dirty.
void save_item_store(ItemStore& store);

// The file's text and its strict reading.
std::string item_store_json(const ItemStore& store);
[[nodiscard]] wire::ReadResult<ItemStore> parse_item_store(std::string_view text);

// The content digest of an entry list: SHA-256 in lowercase hex.
std::string pool_content_digest(const std::vector<PoolEntry>& entries);

std::string hex_lower(std::span<const unsigned char> bytes);
std::string sha256_hex(std::string_view bytes);

void append_u32_be(std::string& out, std::uint32_t n);
// Appends the text's length (32-bit big-endian) and its bytes: the framing
// of every field the digests hash.
void append_framed(std::string& out, std::string_view text);

}  // namespace lw::fpp
