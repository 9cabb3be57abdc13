/*
 * Converts between the bytes of an FPPD sync datagram and a SyncPacket. Decoding checks length and
 * value ranges before it reads the fields, and yields a packet, a NotSync for other packet types,
 * or an error that text() words for people. Encoding writes the same layout: a 17-byte header,
 * then the file name and a zero byte.
 */
#include "lw/multisync/packet.hpp"

#include <algorithm>
#include <bit>
#include <cstring>
#include <string_view>

#include "lw/core/unicode.hpp"
#include "lw/multisync/show_media.hpp"

namespace lw::multisync {

namespace {

constexpr std::size_t kHeaderSize = 17;

// Built byte by byte, so the result does not depend on the host's byte order: 10 27 00 00 in hex
// gives 10000.
std::uint32_t read_u32_le(const std::uint8_t* p) {
  return std::uint32_t(p[0]) | (std::uint32_t(p[1]) << 8) | (std::uint32_t(p[2]) << 16) | (std::uint32_t(p[3]) << 24);
}

}  // namespace

std::string SyncPacketError::text() const {
  switch (kind) {
    case Kind::NotFppd:
      return "not an FPPD packet";
    case Kind::TooShort:
      return "sync packet too short (" + std::to_string(value) + " bytes)";
    case Kind::UnknownAction:
      return "unknown sync action " + std::to_string(value);
    case Kind::UnknownFileType:
      return "unknown sync file type " + std::to_string(value);
    case Kind::NoFile:
      return "sync packet names no file";
  }
  return "invalid sync packet";
}

DecodedPacket decode_sync_packet(std::span<const std::uint8_t> bytes) {
  const std::size_t n = bytes.size();
  // The length test comes first and keeps memcmp and the read of bytes[4] within the data.
  if (n <= 6 || std::memcmp(bytes.data(), "FPPD", 4) != 0) return SyncPacketError{SyncPacketError::Kind::NotFppd};
  // Tested before the full header length, so a short packet of another type is NotSync and not
  // TooShort.
  if (bytes[4] != 1) return NotSync{bytes[4]};
  if (n < kHeaderSize) return SyncPacketError{SyncPacketError::Kind::TooShort, n};
  // Limits the value to 0 to 3 before the cast to SyncAction below.
  if (bytes[7] >= 4) return SyncPacketError{SyncPacketError::Kind::UnknownAction, bytes[7]};
  if (bytes[8] >= 2) return SyncPacketError{SyncPacketError::Kind::UnknownFileType, bytes[8]};

  const auto name_begin = bytes.begin() + kHeaderSize;
  // Without a zero byte the name runs to the end of the datagram.
  const auto name_end = std::find(name_begin, bytes.end(), std::uint8_t{0});
  const std::string_view raw(reinterpret_cast<const char*>(bytes.data()) + kHeaderSize,
                             std::size_t(name_end - name_begin));
  std::string file = base_file_name(core::to_valid_utf8(raw));
  if (file.empty()) return SyncPacketError{SyncPacketError::Kind::NoFile};

  SyncPacket packet;
  packet.file = std::move(file);
  packet.frame = read_u32_le(bytes.data() + 9);
  packet.seconds = std::bit_cast<float>(read_u32_le(bytes.data() + 13));
  packet.file_type = SyncFileType(bytes[8]);
  packet.action = SyncAction(bytes[7]);
  return packet;
}

std::vector<std::uint8_t> encode_sync_packet(const SyncPacket& packet) {
  // The zero fill supplies the name's terminator and bytes 5 and 6; "a.fseq" takes 17 + 6 + 1 = 24
  // bytes.
  std::vector<std::uint8_t> out(kHeaderSize + packet.file.size() + 1, 0);
  std::memcpy(out.data(), "FPPD", 4);
  out[4] = 1;
  out[7] = std::uint8_t(packet.action);
  out[8] = std::uint8_t(packet.file_type);
  const std::uint32_t seconds = std::bit_cast<std::uint32_t>(packet.seconds);
  for (int i = 0; i < 4; ++i) {
    out[std::size_t(9 + i)] = std::uint8_t(packet.frame >> (8 * i));
    out[std::size_t(13 + i)] = std::uint8_t(seconds >> (8 * i));
  }
  std::memcpy(out.data() + kHeaderSize, packet.file.data(), packet.file.size());
  return out;
}

}  // namespace lw::multisync
