#pragma once
// MultiSync datagrams a real FPP 9.5.3 master sent, with their timing
// (tests/fixtures/fpp-9.5.3 of the project):
// - multisync-sync-packets.txt: a 10 s sequence played twice, one datagram
//   per line as hex;
// - multisync-pause-resume-stop.txt: a sequence with its media played,
//   paused, resumed and stopped with Stop Now, one decoded packet per line,
//   turned back into datagrams here by the encoder.
#include <cstdint>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "lw/multisync/packet.hpp"
#include "lw/test_support/fixtures.hpp"

namespace lw::multisync::testing {

struct RecordedPacket {
  double at_s = 0.0;  // since the first packet
  std::vector<std::uint8_t> bytes;
};

inline std::vector<std::uint8_t> from_hex(const std::string& hex) {
  std::vector<std::uint8_t> out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
    out.push_back(std::uint8_t(std::stoul(hex.substr(i, 2), nullptr, 16)));
  return out;
}

inline std::vector<RecordedPacket> fpp_recorded_packets() {
  std::ifstream in(test_support::fixture_path("fpp-9.5.3/multisync-sync-packets.txt"));
  std::vector<RecordedPacket> out;
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    RecordedPacket p;
    std::string hex;
    if (fields >> p.at_s >> hex) {
      p.bytes = from_hex(hex);
      out.push_back(std::move(p));
    }
  }
  return out;
}

// Lines "<seconds> <open|start|sync|stop> <seq|media> <frame> <media seconds>
// <file name, spaces and all>", or "<seconds> pkt type <n>" for an FPPD
// packet of another kind; '#' starts a comment line.
inline std::vector<RecordedPacket> fpp_pause_resume_stop_packets() {
  std::ifstream in(test_support::fixture_path("fpp-9.5.3/multisync-pause-resume-stop.txt"));
  std::vector<RecordedPacket> out;
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty() || line.front() == '#') continue;
    std::istringstream fields(line);
    RecordedPacket p;
    std::string action, type;
    fields >> p.at_s >> action >> type;
    if (action == "pkt") {
      int packet_type = 0;
      fields >> packet_type;
      p.bytes = {'F', 'P', 'P', 'D', std::uint8_t(packet_type), 0, 0};
    } else {
      SyncPacket packet;
      if (action == "open") {
        packet.action = SyncAction::Open;
      } else if (action == "start") {
        packet.action = SyncAction::Start;
      } else if (action == "stop") {
        packet.action = SyncAction::Stop;
      } else if (action == "sync") {
        packet.action = SyncAction::Sync;
      } else {
        throw std::invalid_argument("unknown action in the fixture: " + line);
      }
      packet.file_type = type == "media" ? SyncFileType::Media : SyncFileType::Sequence;
      fields >> packet.frame >> packet.seconds;
      std::getline(fields >> std::ws, packet.file);
      p.bytes = encode_sync_packet(packet);
    }
    out.push_back(std::move(p));
  }
  return out;
}

}  // namespace lw::multisync::testing
