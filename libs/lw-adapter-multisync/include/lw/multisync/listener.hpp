#pragma once
// The network side of the MultiSync adapter: the UDP socket that receives the
// masters' sync datagrams (unicast, broadcast and multicast alike), its
// membership in the MultiSync group on every IPv4 interface of the host, the
// host's own addresses, and the policy that says whose packets are followed.
// Log target "lw_adapter_multisync::listener".
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/system/error_code.hpp>
#include <cstdint>
#include <expected>
#include <set>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "lw/platform/net_interfaces.hpp"

namespace lw::multisync {

// 239.70.80.80, the one group that is joined.
boost::asio::ip::address_v4 multisync_group();

inline constexpr std::uint16_t kDefaultMultisyncPort = 32320;

// Ordered by numeric value.
using Ipv4Set = std::set<boost::asio::ip::address_v4>;
using AddressSet = std::set<boost::asio::ip::address>;

// Which MultiSync masters are followed.
class MasterPolicy {
 public:
  enum class Kind { ThisHost, Only, Any };

  static MasterPolicy this_host() { return MasterPolicy(Kind::ThisHost, {}); }
  static MasterPolicy any() { return MasterPolicy(Kind::Any, {}); }
  // Exactly these senders, in the order given (duplicates kept); an empty
  // list follows nobody.
  static MasterPolicy only(std::vector<boost::asio::ip::address> addresses) {
    return MasterPolicy(Kind::Only, std::move(addresses));
  }

  Kind kind() const { return kind_; }
  const std::vector<boost::asio::ip::address>& addresses() const { return addresses_; }

  // Whether a datagram from `sender` is followed. An IPv4-mapped IPv6 sender
  // counts as its IPv4 address. ThisHost accepts 127.0.0.0/8 and ::1 always,
  // otherwise exactly the members of `this_host` (no other IPv6 sender).
  bool accepts(const boost::asio::ip::address& sender, const AddressSet& this_host) const;

  // "ThisHost", "Any", or "Only([192.168.1.10, fe80::1])".
  std::string debug_text() const;

  friend bool operator==(const MasterPolicy&, const MasterPolicy&) = default;

 private:
  MasterPolicy(Kind kind, std::vector<boost::asio::ip::address> addresses)
      : kind_(kind), addresses_(std::move(addresses)) {}
  Kind kind_;
  std::vector<boost::asio::ip::address> addresses_;
};

// The setting `multisync_master`: empty or blank gives ThisHost, "any" (any
// letter case) gives Any, otherwise a comma-separated list of IPv4 or IPv6
// addresses (blank pieces skipped) gives Only. The error is the first
// trimmed piece that is no address.
std::expected<MasterPolicy, std::string> parse_multisync_master(std::string_view text);

// A UDP/IPv4 socket on `ex` with address reuse on, non-blocking, bound to
// 0.0.0.0:`port`. The first step that fails closes the socket and returns
// its error.
std::expected<boost::asio::ip::udp::socket, boost::system::error_code> open_multisync_socket(
    boost::asio::any_io_executor ex, std::uint16_t port);

// The IPv4 address of every interface entry that has one, plus 127.0.0.1
// always; just {127.0.0.1} when the enumeration failed (its error dropped).
Ipv4Set local_ipv4_addresses();
Ipv4Set ipv4_addresses_of(const std::expected<std::vector<platform::Ipv4Interface>, std::error_code>& interfaces);

// Joining and leaving the group on one interface address; the seam between
// the membership bookkeeping and the socket.
class GroupMembership {
 public:
  virtual ~GroupMembership() = default;
  virtual boost::system::error_code join(const boost::asio::ip::address_v4& interface) = 0;
  virtual boost::system::error_code leave(const boost::asio::ip::address_v4& interface) = 0;
};

// The group membership of a socket (which must outlive it).
class SocketMembership final : public GroupMembership {
 public:
  explicit SocketMembership(boost::asio::ip::udp::socket& socket) : socket_(&socket) {}
  boost::system::error_code join(const boost::asio::ip::address_v4& interface) override;
  boost::system::error_code leave(const boost::asio::ip::address_v4& interface) override;

 private:
  boost::asio::ip::udp::socket* socket_;
};

// Brings the membership in line with `current`: first leaves (and forgets)
// every joined address no longer present, in ascending order, whatever the
// leave answers; then joins every new address in ascending order. A join
// refused as address-in-use counts as joined; any other refusal leaves the
// address out, so the next refresh tries again. Logs each change.
void update_multicast_membership(Ipv4Set& joined, GroupMembership& membership, const Ipv4Set& current);

}  // namespace lw::multisync
