#pragma once
// The MultiSync datagrams FPP 9.5.3 sent while playing a 10 s sequence twice
// (fixtures/fpp-9.5.3/multisync-sync-packets.txt): seconds since the first
// packet, then the datagram.
#include <cstdint>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace lw::multisync::testing {

struct RecordedPacket {
  double at_s = 0.0;
  std::vector<std::uint8_t> bytes;
};

inline std::vector<std::uint8_t> from_hex(const std::string& hex) {
  std::vector<std::uint8_t> out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
    out.push_back(std::uint8_t(std::stoul(hex.substr(i, 2), nullptr, 16)));
  return out;
}

inline std::vector<RecordedPacket> fpp_recorded_packets() {
  std::ifstream in(std::string(LW_FIXTURES_DIR) + "/fpp-9.5.3/multisync-sync-packets.txt");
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

}  // namespace lw::multisync::testing
