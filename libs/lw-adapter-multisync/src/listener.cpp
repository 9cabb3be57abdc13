/*
 * Decides which senders count as the master, opens the UDP socket for sync packets and keeps its
 * multicast memberships in step with the host's interfaces. parse_multisync_master turns a setting
 * into a MasterPolicy, and accepts then judges a sender by its address alone. For membership,
 * local_ipv4_addresses supplies the current interface set, and update_multicast_membership
 * compares it with the joined set that the caller keeps between calls. It acts through the
 * GroupMembership passed in, while SocketMembership issues join and leave as socket options.
 */
#include "lw/multisync/listener.hpp"

#include <algorithm>
#include <boost/asio/ip/multicast.hpp>
#include <cctype>

#include "lw/core/text.hpp"
#include "lw/core/unicode.hpp"
#include "lw/log/log.hpp"

namespace lw::multisync {

namespace ip = boost::asio::ip;

namespace {

constexpr std::string_view kListenerTarget = "lw_adapter_multisync::listener";

// The IPv4 address an IPv4-mapped IPv6 address carries; others unchanged.
ip::address unmapped(const ip::address& a) {
  if (a.is_v6() && a.to_v6().is_v4_mapped()) return ip::make_address_v4(ip::v4_mapped, a.to_v6());
  return a;
}

}  // namespace

ip::address_v4 multisync_group() { return ip::make_address_v4("239.70.80.80"); }

bool MasterPolicy::accepts(const ip::address& sender, const AddressSet& this_host) const {
  const ip::address from = unmapped(sender);
  switch (kind_) {
    case Kind::ThisHost:
      if (from.is_v4() && from.to_v4().to_bytes()[0] == 127) return true;
      if (from.is_v6() && from.to_v6().is_loopback()) return true;
      return this_host.contains(from);
    case Kind::Only:
      return std::ranges::any_of(addresses_, [&](const ip::address& entry) { return unmapped(entry) == from; });
    case Kind::Any:
      return true;
  }
  return false;
}

std::string MasterPolicy::debug_text() const {
  switch (kind_) {
    case Kind::ThisHost:
      return "ThisHost";
    case Kind::Any:
      return "Any";
    case Kind::Only:
      break;
  }
  std::string out = "Only([";
  for (std::size_t i = 0; i < addresses_.size(); ++i) {
    if (i > 0) out += ", ";
    out += addresses_[i].to_string();
  }
  out += "])";
  return out;
}

std::expected<MasterPolicy, std::string> parse_multisync_master(std::string_view text) {
  const std::string trimmed = core::trim_white_space(text);
  if (trimmed.empty()) return MasterPolicy::this_host();
  if (core::ascii_iequals(trimmed, "any")) return MasterPolicy::any();
  std::vector<ip::address> addresses;
  std::string_view rest = trimmed;
  for (;;) {
    const std::size_t comma = rest.find(',');
    const std::string piece = core::trim_white_space(rest.substr(0, comma));
    if (!piece.empty()) {
      boost::system::error_code ec;
      const ip::address address = ip::make_address(piece, ec);
      if (ec) return std::unexpected(piece);
      addresses.push_back(address);
    }
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  return MasterPolicy::only(std::move(addresses));
}

std::expected<ip::udp::socket, boost::system::error_code> open_multisync_socket(boost::asio::any_io_executor ex,
                                                                                std::uint16_t port) {
  ip::udp::socket socket(ex);
  boost::system::error_code ec;
  socket.open(ip::udp::v4(), ec);
  // Address reuse has to be set before bind to have an effect on it. Each step runs only while ec
  // is clear, so the first failure is the one returned.
  if (!ec) socket.set_option(ip::udp::socket::reuse_address(true), ec);
  if (!ec) socket.non_blocking(true, ec);
  if (!ec) socket.bind(ip::udp::endpoint(ip::address_v4::any(), port), ec);
  if (ec) {
    // Closing reports into its own code, so the error that caused it is kept.
    boost::system::error_code ignored;
    socket.close(ignored);
    return std::unexpected(ec);
  }
  return socket;
}

Ipv4Set ipv4_addresses_of(const std::expected<std::vector<platform::Ipv4Interface>, std::error_code>& interfaces) {
  // Loopback goes in first, so the set is never empty, even when the interfaces cannot be listed.
  Ipv4Set out{ip::address_v4::loopback()};
  if (!interfaces) return out;
  for (const platform::Ipv4Interface& entry : *interfaces) out.insert(ip::address_v4(entry.address));
  return out;
}

Ipv4Set local_ipv4_addresses() { return ipv4_addresses_of(platform::ipv4_interfaces()); }

boost::system::error_code SocketMembership::join(const ip::address_v4& interface) {
  boost::system::error_code ec;
  socket_->set_option(ip::multicast::join_group(multisync_group(), interface), ec);
  return ec;
}

boost::system::error_code SocketMembership::leave(const ip::address_v4& interface) {
  boost::system::error_code ec;
  socket_->set_option(ip::multicast::leave_group(multisync_group(), interface), ec);
  return ec;
}

void update_multicast_membership(Ipv4Set& joined, GroupMembership& membership, const Ipv4Set& current) {
  const std::string group = multisync_group().to_string();
  // Collected before any erase, since joined cannot be changed while set_difference walks it. Both
  // sets must iterate in ascending order.
  std::vector<ip::address_v4> gone;
  std::ranges::set_difference(joined, current, std::back_inserter(gone));
  for (const ip::address_v4& interface : gone) {
    membership.leave(interface);  // the interface may already be gone with its membership
    joined.erase(interface);
    const std::string text = interface.to_string();
    log::info(kListenerTarget, "multisync: interface gone; left " + group, {{"interface", text}});
  }
  for (const ip::address_v4& interface : current) {
    if (joined.contains(interface)) continue;
    const boost::system::error_code ec = membership.join(interface);
    const std::string text = interface.to_string();
    if (!ec) {
      joined.insert(interface);
      log::info(kListenerTarget, "multisync: joined " + group, {{"interface", text}});
    } else if (ec == boost::system::errc::address_in_use) {
      joined.insert(interface);  // already a member here
    } else {
      // The interface stays out of joined, so the next call tries it again.
      const std::string error = ec.message();
      log::debug(kListenerTarget, "multisync: cannot join " + group + " here", {{"interface", text}, {"error", error}});
    }
  }
}

}  // namespace lw::multisync
