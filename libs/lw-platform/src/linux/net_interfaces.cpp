/*
 * Lists the machine's IPv4 addresses by walking the getifaddrs() list and turning each AF_INET
 * entry into a result item.
 */
#include "lw/platform/net_interfaces.hpp"

#include <cerrno>
#include <memory>

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

namespace lw::platform {
namespace {

Ipv4Octets octets_of(const sockaddr* address) {
  Ipv4Octets out{};
  if (address == nullptr || address->sa_family != AF_INET) return out;
  const auto* in = reinterpret_cast<const sockaddr_in*>(address);
  const std::uint32_t host = ntohl(in->sin_addr.s_addr);
  out = {std::uint8_t(host >> 24), std::uint8_t(host >> 16), std::uint8_t(host >> 8), std::uint8_t(host)};
  return out;
}

}  // namespace

std::string to_dotted(const Ipv4Octets& address) {
  std::string out;
  for (std::size_t i = 0; i < address.size(); ++i) {
    if (i != 0) out += '.';
    out += std::to_string(address[i]);
  }
  return out;
}

std::expected<std::vector<Ipv4Interface>, std::error_code> ipv4_interfaces() {
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return std::unexpected(std::error_code(errno, std::generic_category()));
  const std::unique_ptr<ifaddrs, decltype(&::freeifaddrs)> owner(list, &::freeifaddrs);

  std::vector<Ipv4Interface> out;
  for (const ifaddrs* entry = list; entry != nullptr; entry = entry->ifa_next) {
    // The list has one entry per address, so an interface with two IPv4 addresses appears twice,
    // and one without any is left out.
    if (entry->ifa_addr == nullptr || entry->ifa_addr->sa_family != AF_INET) continue;
    Ipv4Interface item;
    item.name = entry->ifa_name != nullptr ? entry->ifa_name : "";
    item.address = octets_of(entry->ifa_addr);
    // A missing netmask comes out as 0.0.0.0.
    item.netmask = octets_of(entry->ifa_netmask);
    item.up = (entry->ifa_flags & IFF_UP) != 0;
    item.loopback = (entry->ifa_flags & IFF_LOOPBACK) != 0;
    item.multicast = (entry->ifa_flags & IFF_MULTICAST) != 0;
    out.push_back(std::move(item));
  }
  return out;
}

}  // namespace lw::platform
