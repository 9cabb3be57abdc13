/*
 * Checks decoding and encoding of FPPD sync datagrams against recorded traffic and hand-built byte
 * strings. header() lays down the 17 fixed bytes and with_name() appends a file name, so a table
 * entry can differ from a valid packet in just the bytes it is about. Decoding yields a variant
 * holding a sync packet, a packet of another type, or an error with its kind and value, and the
 * table compares the whole variant. The remaining tests cover error texts, an encode and decode
 * round trip, and a NaN position.
 */
#include "lw/multisync/packet.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "fixture_packets.hpp"

namespace lw::multisync {
namespace {

using testing::fpp_recorded_packets;
using PacketKind = SyncPacketError::Kind;

// A plain literal becomes a string_view that stops at its first zero byte, so input with embedded
// zeros is passed as a std::string with an explicit length.
std::vector<std::uint8_t> bytes_of(std::string_view s) { return {s.begin(), s.end()}; }

// Magic, packet type, two unread bytes, action, file type, frame 7, 2.5 s.
std::vector<std::uint8_t> header(std::uint8_t type, std::uint8_t action, std::uint8_t file_type) {
  std::vector<std::uint8_t> b = bytes_of("FPPD");
  // After the magic, the type is at offset 4, the action at 7, the file type at 8, the
  // little-endian frame at 9 to 12 and the float seconds at 13 to 16. Bytes 00 00 20 40 are
  // 0x40200000, which is 2.5F.
  b.insert(b.end(), {type, 0x14, 0x00, action, file_type, 7, 0, 0, 0, 0x00, 0x00, 0x20, 0x40});
  return b;
}

// Adds no terminating zero; cases that need one carry it inside the name.
std::vector<std::uint8_t> with_name(std::vector<std::uint8_t> b, std::string_view name) {
  b.insert(b.end(), name.begin(), name.end());
  return b;
}

TEST(SyncPacketFixture, EveryRecordedDatagramDecodes) {
  const auto packets = fpp_recorded_packets();
  ASSERT_EQ(packets.size(), 97u);
  int opens = 0, starts = 0, syncs = 0, stops = 0, others = 0;
  for (const auto& p : packets) {
    const DecodedPacket d = decode_sync_packet(p.bytes);
    if (const auto* n = std::get_if<NotSync>(&d)) {
      EXPECT_EQ(n->packet_type, 3);
      ++others;
      continue;
    }
    // Ends the test on an error result, because std::get below would throw.
    ASSERT_TRUE(std::holds_alternative<SyncPacket>(d)) << "at " << p.at_s;
    const auto& s = std::get<SyncPacket>(d);
    EXPECT_EQ(s.file, "test.fseq");
    EXPECT_EQ(s.file_type, SyncFileType::Sequence);
    EXPECT_TRUE(std::isfinite(s.seconds) && s.seconds >= 0.0F);
    switch (s.action) {
      case SyncAction::Open:
        ++opens;
        break;
      case SyncAction::Start:
        ++starts;
        break;
      case SyncAction::Sync:
        ++syncs;
        break;
      case SyncAction::Stop:
        ++stops;
        break;
    }
  }
  // 2 opens, 2 starts, 2 stops and 1 other packet make 7, which leaves 90 of the 97 as syncs.
  EXPECT_EQ(opens, 2);
  EXPECT_EQ(starts, 2);
  EXPECT_EQ(stops, 2);
  EXPECT_EQ(others, 1);
  EXPECT_EQ(syncs, 97 - 7);
}

TEST(SyncPacketFixture, FrameAndSecondsAsStored) {
  // 0.151 s into the recording: frame 4 at 0.1 s (25 ms frames).
  const DecodedPacket d =
      decode_sync_packet(testing::from_hex("46505044011400020004000000cdcccc3d746573742e6673657100"));
  ASSERT_TRUE(std::holds_alternative<SyncPacket>(d));
  const auto& s = std::get<SyncPacket>(d);
  EXPECT_EQ(s.frame, 4u);
  EXPECT_EQ(s.seconds, 0.1F);
  EXPECT_EQ(s.action, SyncAction::Sync);
}

struct DecodeCase {
  std::string name;
  std::vector<std::uint8_t> bytes;
  DecodedPacket expected;
};

SyncPacket packet(std::string file, SyncAction action = SyncAction::Sync, SyncFileType type = SyncFileType::Media) {
  // Frame 7 and 2.5 s are what header() writes, and the default arguments match header(1, 2, 1).
  return SyncPacket{std::move(file), 7, 2.5F, type, action};
}

std::vector<DecodeCase> decode_cases() {
  std::vector<DecodeCase> c;
  c.push_back({"Empty", {}, SyncPacketError{PacketKind::NotFppd}});
  // One byte short of the seven at which the packet type is reported, as the
  // OtherPacketTypeSevenBytes case shows.
  c.push_back({"SixBytesWithMagicAndType", bytes_of(std::string("FPPD\x01\x00", 6)),
               SyncPacketError{PacketKind::NotFppd}});
  c.push_back({"WrongMagic", with_name(header(1, 2, 1), "a.mp3"), SyncPacketError{PacketKind::NotFppd}});
  c.back().bytes[0] = 'X';
  c.push_back({"OtherPacketTypeSevenBytes", bytes_of(std::string("FPPD\x04\x00\x00", 7)), NotSync{4}});
  c.push_back({"OtherPacketTypeLong", with_name(header(4, 9, 9), "x"), NotSync{4}});
  {
    auto b = header(1, 2, 1);
    b.pop_back();
    c.push_back({"SixteenBytes", b, SyncPacketError{PacketKind::TooShort, 16}});
  }
  // Action 5 and file type 7 are both unknown, so the error shows which check runs first.
  c.push_back(
      {"ActionCheckedBeforeFileType", with_name(header(1, 5, 7), "a"), SyncPacketError{PacketKind::UnknownAction, 5}});
  c.push_back({"UnknownFileType", with_name(header(1, 2, 2), "a"), SyncPacketError{PacketKind::UnknownFileType, 2}});
  c.push_back({"HeaderOnlyNamesNoFile", header(1, 2, 1), SyncPacketError{PacketKind::NoFile}});
  // The name ends at the zero, leaving space, tab, space; the x after it must not count as a name.
  c.push_back({"BlankName", with_name(header(1, 2, 1), std::string(" \t \0x", 5)),
               SyncPacketError{PacketKind::NoFile}});
  c.push_back({"OnlySeparators", with_name(header(1, 2, 1), "/\\//"), SyncPacketError{PacketKind::NoFile}});
  c.push_back({"WindowsPath", with_name(header(1, 0, 1), std::string("C:\\Show\\Songs\\Intro.mp3\0\0\0", 26)),
               packet("Intro.mp3", SyncAction::Start)});
  // The trailing slash has to go before the last component is taken, otherwise the name would come
  // out empty instead of "music".
  c.push_back({"TrailingSeparatorStrippedFirst",
               with_name(header(1, 1, 0), std::string("/home/fpp/media/music/\0", 23)),
               packet("music", SyncAction::Stop, SyncFileType::Sequence)});
  c.push_back(
      {"NameWithoutZeroRunsToEnd", with_name(header(1, 3, 1), "song.mp3"), packet("song.mp3", SyncAction::Open)});
  c.push_back({"NameEndsAtFirstZero", with_name(header(1, 2, 1), std::string("a.mp3\0b.mp3", 11)), packet("a.mp3")});
  // Each of the two invalid bytes turns into the three-byte UTF-8 form of U+FFFD.
  c.push_back({"InvalidUtf8BecomesReplacement", with_name(header(1, 2, 1), "caf\xE9 \xFF.mp3"),
               packet("caf\xEF\xBF\xBD \xEF\xBF\xBD.mp3")});
  return c;
}

class DecodeTable : public ::testing::TestWithParam<DecodeCase> {};

TEST_P(DecodeTable, Decodes) { EXPECT_EQ(decode_sync_packet(GetParam().bytes), GetParam().expected); }

// The case names become test names, so they must be unique and free of spaces or punctuation.
INSTANTIATE_TEST_SUITE_P(SyncPacket, DecodeTable, ::testing::ValuesIn(decode_cases()),
                         [](const auto& info) { return info.param.name; });

TEST(SyncPacketError, Texts) {
  EXPECT_EQ(SyncPacketError{PacketKind::NotFppd}.text(), "not an FPPD packet");
  // The extra parentheses keep the macro from splitting its arguments at the comma inside the
  // braces.
  EXPECT_EQ((SyncPacketError{PacketKind::TooShort, 16}.text()), "sync packet too short (16 bytes)");
  EXPECT_EQ((SyncPacketError{PacketKind::UnknownAction, 5}.text()), "unknown sync action 5");
  EXPECT_EQ((SyncPacketError{PacketKind::UnknownFileType, 7}.text()), "unknown sync file type 7");
  EXPECT_EQ(SyncPacketError{PacketKind::NoFile}.text(), "sync packet names no file");
}

TEST(SyncPacket, EncodeRoundTrips) {
  const SyncPacket p{"song.mp3", 0x01020304, -2.75F, SyncFileType::Media, SyncAction::Stop};
  const auto bytes = encode_sync_packet(p);
  EXPECT_EQ(bytes.size(), 17u + 8u + 1u);
  EXPECT_EQ(bytes[9], 0x04);  // little-endian frame
  EXPECT_EQ(decode_sync_packet(bytes), DecodedPacket(p));
}

TEST(SyncPacket, NonFinitePositionPassesThrough) {
  auto b = with_name(header(1, 2, 1), "a.mp3");
  // Little-endian 0x7FC00000 over the seconds field. NaN is unequal to itself, hence isnan below
  // instead of a comparison of whole packets.
  b[13] = 0x00;
  b[14] = 0x00;
  b[15] = 0xC0;
  b[16] = 0x7F;  // NaN
  const DecodedPacket d = decode_sync_packet(b);
  ASSERT_TRUE(std::holds_alternative<SyncPacket>(d));
  EXPECT_TRUE(std::isnan(std::get<SyncPacket>(d).seconds));
}

}  // namespace
}  // namespace lw::multisync
