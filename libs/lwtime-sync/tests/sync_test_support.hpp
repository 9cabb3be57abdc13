#pragma once
// Small things the sync library's tests share: service hosts of their own
// namespace and envelope texts listing WebSocket endpoints.
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <utility>

#include "lw/test_support/temp_dir.hpp"
#include "lw/timesync/endpoints.hpp"
#include "lw/timesync/service_hosts.hpp"

namespace lw::timesync::test_support {

inline const ServiceHosts kHosts{"sync.lw.test", "time.lw.test", "fly.lw.test"};

// A WebSocket-only endpoint "<id>" on "<id>.sync.lw.test".
inline EnvelopeEndpoint ws_endpoint(const std::string& id, std::optional<std::uint32_t> group) {
  return EnvelopeEndpoint{id, std::nullopt, "wss://" + id + ".sync.lw.test/ws", 10, group};
}

// A version-1 envelope listing such endpoints by (id, group), with an
// optional profile object.
inline std::string envelope(std::initializer_list<std::pair<const char*, int>> endpoints,
                            const std::string& profile = "") {
  std::string out = R"({"v":1,"sync":{"endpoints":[)";
  bool first = true;
  for (auto [id, group] : endpoints) {
    if (!first) out += ",";
    first = false;
    out += std::string(R"({"id":")") + id + R"(","ws":"wss://)" + id + R"(.sync.lw.test/ws","group":)" +
           std::to_string(group) + "}";
  }
  out += "]";
  if (!profile.empty()) out += R"(,"profile":)" + profile;
  return out + "}}";
}

using lw::test_support::TempDir;

}  // namespace lw::timesync::test_support
