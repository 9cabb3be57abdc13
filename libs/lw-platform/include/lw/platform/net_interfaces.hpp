#pragma once
#include <array>
#include <cstdint>
#include <expected>
#include <string>
#include <system_error>
#include <vector>

namespace lw::platform {

// An IPv4 address, most significant octet first (127.0.0.1 is {127, 0, 0, 1}).
using Ipv4Octets = std::array<std::uint8_t, 4>;

// "192.168.1.20".
std::string to_dotted(const Ipv4Octets& address);

struct Ipv4Interface {
  std::string name;  // as the system names it ("lo", "eth0")
  Ipv4Octets address{};
  Ipv4Octets netmask{};  // all zero when the system gives none
  bool up = false;
  bool loopback = false;
  bool multicast = false;
};

// Every IPv4 address of every interface, in the system's order; an interface
// with several addresses appears once per address. IPv6 and other families
// are left out. Blocking but short.
[[nodiscard]] std::expected<std::vector<Ipv4Interface>, std::error_code> ipv4_interfaces();

}  // namespace lw::platform
