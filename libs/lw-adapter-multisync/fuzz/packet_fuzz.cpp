// Fuzzes the MultiSync datagram decoder with whole datagrams. Any byte
// string decodes to a sync packet, another kind of FPPD packet, or one error
// with a text; a sync packet names a non-empty base name in valid UTF-8, and
// encoding it gives a datagram that decodes to the same packet, bit for bit.
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <span>
#include <variant>

#include "lw/core/text.hpp"
#include "lw/multisync/packet.hpp"
#include "lw/multisync/show_media.hpp"

namespace {

void check_packet(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "lw_multisync_packet_fuzz: broken invariant: %s\n", what);
    std::abort();
  }
}

bool same_packet(const lw::multisync::SyncPacket& a, const lw::multisync::SyncPacket& b) {
  // Seconds by their bits: NaN is a value the decoder passes on as it came.
  return a.file == b.file && a.frame == b.frame && a.action == b.action && a.file_type == b.file_type &&
         std::bit_cast<std::uint32_t>(a.seconds) == std::bit_cast<std::uint32_t>(b.seconds);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace lw::multisync;
  const DecodedPacket decoded = decode_sync_packet(std::span<const std::uint8_t>(data, size));
  if (const auto* error = std::get_if<SyncPacketError>(&decoded)) {
    check_packet(!error->text().empty(), "an error has a text");
    return 0;
  }
  const auto* packet = std::get_if<SyncPacket>(&decoded);
  if (!packet) return 0;  // another kind of FPPD packet
  check_packet(!packet->file.empty(), "a sync packet names a file");
  check_packet(lw::core::is_valid_utf8(packet->file), "the name is valid UTF-8");
  check_packet(base_file_name(packet->file) == packet->file, "the name is a base name");
  check_packet(std::uint8_t(packet->action) < 4 && std::uint8_t(packet->file_type) < 2, "action and type are known");
  const std::vector<std::uint8_t> again = encode_sync_packet(*packet);
  const DecodedPacket reread = decode_sync_packet(again);
  const auto* same = std::get_if<SyncPacket>(&reread);
  check_packet(same != nullptr && same_packet(*same, *packet), "an encoded packet decodes to itself");
  return 0;
}
