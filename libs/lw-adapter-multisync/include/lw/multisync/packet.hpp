#pragma once
// The sync datagram that MultiSync masters (xSchedule, EZPlayer, FPP) send
// while they play, and its decoder. Layout, little-endian:
//   0  "FPPD"   4  packet type (1: sync)   5..6  not read
//   7  action   8  file type   9  frame (u32)   13  seconds (f32)
//   17 file name, to the first zero byte or the end of the datagram
#include <cstdint>
#include <span>
#include <string>
#include <variant>
#include <vector>

namespace lw::multisync {

enum class SyncAction : std::uint8_t { Start = 0, Stop = 1, Sync = 2, Open = 3 };
enum class SyncFileType : std::uint8_t { Sequence = 0, Media = 1 };

struct SyncPacket {
  std::string file;  // base name, never empty
  std::uint32_t frame = 0;
  float seconds = 0.0F;  // not judged here: may be NaN, infinite or negative
  SyncFileType file_type = SyncFileType::Sequence;
  SyncAction action = SyncAction::Sync;

  friend bool operator==(const SyncPacket&, const SyncPacket&) = default;
};

// An FPPD packet of another kind (not an error).
struct NotSync {
  std::uint8_t packet_type = 0;

  friend bool operator==(const NotSync&, const NotSync&) = default;
};

struct SyncPacketError {
  enum class Kind { NotFppd, TooShort, UnknownAction, UnknownFileType, NoFile };
  Kind kind;
  std::uint64_t value = 0;  // the length (TooShort) or the offending byte

  // "not an FPPD packet", "sync packet too short (16 bytes)", ...
  std::string text() const;

  friend bool operator==(const SyncPacketError&, const SyncPacketError&) = default;
};

using DecodedPacket = std::variant<SyncPacket, NotSync, SyncPacketError>;

// Total over any byte string: reads the bytes in place, checks magic, type,
// length, action (before the file type) and file type, then reduces the name
// (ill-formed UTF-8 becomes U+FFFD) to its base name.
DecodedPacket decode_sync_packet(std::span<const std::uint8_t> bytes);

// The datagram a master sends for `packet` (the name zero-terminated), for
// tools and tests that play the master: decode_sync_packet gives `packet`
// back for every name that is already a base name.
std::vector<std::uint8_t> encode_sync_packet(const SyncPacket& packet);

}  // namespace lw::multisync
