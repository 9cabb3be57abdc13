/*
 * Checks which senders a listener follows and how it keeps its multicast memberships. Setting text
 * goes through parse_multisync_master to a MasterPolicy, whose accepts() weighs a sender against
 * this host's addresses. ipv4_addresses_of turns an interface list into a set of the kind that
 * update_multicast_membership compares with the joined set, which it updates in place through a
 * GroupMembership. The membership tests record those calls, while the MulticastSocket tests open
 * real UDP sockets.
 */
#include "lw/multisync/listener.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/multicast.hpp>
#include <map>
#include <string>
#include <vector>

#include "lw/log/capture.hpp"

namespace lw::multisync {
namespace {

namespace ip = boost::asio::ip;

ip::address addr(const char* s) { return ip::make_address(s); }
ip::address_v4 v4(const char* s) { return ip::make_address_v4(s); }

struct ParseCase {
  // Becomes part of the test's name, so it must be unique in its table and hold only letters,
  // digits and underscores.
  std::string name;
  std::string text;
  // On failure the error is the rejected entry itself, without the blanks around it.
  std::expected<MasterPolicy, std::string> expected;
};

std::vector<ParseCase> parse_cases() {
  return {
      {"Empty", "", MasterPolicy::this_host()},
      {"Blanks", "  \t ", MasterPolicy::this_host()},
      {"AnyLower", "any", MasterPolicy::any()},
      {"AnyUpper", "ANY", MasterPolicy::any()},
      {"AnyMixedWithBlanks", "  Any ", MasterPolicy::any()},
      {"AnyWithCommaRejected", "any,", std::unexpected(std::string("any"))},
      {"TwoAddressesInOrder", "192.168.1.10, 10.0.0.5", MasterPolicy::only({addr("192.168.1.10"), addr("10.0.0.5")})},
      {"DuplicatesKept", "10.0.0.5,10.0.0.5", MasterPolicy::only({addr("10.0.0.5"), addr("10.0.0.5")})},
      {"CommasAloneFollowNobody", ",,", MasterPolicy::only({})},
      {"OutOfRangeRejected", "10.0.0.1, 192.168.1.300 ,x", std::unexpected(std::string("192.168.1.300"))},
      {"Ipv6Entry", "fe80::1", MasterPolicy::only({addr("fe80::1")})},
      {"HostNameRejected", "xschedule.local", std::unexpected(std::string("xschedule.local"))},
  };
}

class ParseMaster : public ::testing::TestWithParam<ParseCase> {};

TEST_P(ParseMaster, Parses) { EXPECT_EQ(parse_multisync_master(GetParam().text), GetParam().expected); }

INSTANTIATE_TEST_SUITE_P(MasterPolicy, ParseMaster, ::testing::ValuesIn(parse_cases()),
                         [](const auto& info) { return info.param.name; });

struct AcceptCase {
  std::string name;
  MasterPolicy policy;
  std::string sender;
  bool accepted;
};

std::vector<AcceptCase> accept_cases() {
  const MasterPolicy host = MasterPolicy::this_host();
  return {
      {"ThisHostLoopback", host, "127.0.0.1", true},
      {"ThisHostAnyLoopbackNet", host, "127.0.0.5", true},
      {"ThisHostIpv6Loopback", host, "::1", true},
      {"ThisHostMappedLoopback", host, "::ffff:127.0.0.9", true},
      {"ThisHostOwnAddress", host, "192.168.1.20", true},
      {"ThisHostMappedOwnAddress", host, "::ffff:192.168.1.20", true},
      {"ThisHostOtherHost", host, "192.168.1.21", false},
      {"ThisHostLinkLocalIpv6", host, "fe80::1", false},
      {"OnlyMappedEntryAcceptsIpv4", MasterPolicy::only({addr("::ffff:192.168.1.10")}), "192.168.1.10", true},
      {"OnlyIpv4EntryAcceptsMapped", MasterPolicy::only({addr("192.168.1.10")}), "::ffff:192.168.1.10", true},
      {"OnlyIpv6Entry", MasterPolicy::only({addr("fe80::1")}), "fe80::1", true},
      {"OnlyOtherAddress", MasterPolicy::only({addr("192.168.1.10")}), "192.168.1.11", false},
      {"OnlyLoopbackNotImplied", MasterPolicy::only({addr("192.168.1.10")}), "127.0.0.1", false},
      {"OnlyEmptyFollowsNobody", MasterPolicy::only({}), "127.0.0.1", false},
      {"AnyFollowsAll", MasterPolicy::any(), "8.8.8.8", true},
  };
}

class AcceptMaster : public ::testing::TestWithParam<AcceptCase> {};

TEST_P(AcceptMaster, Decides) {
  // fe80::1 is "this host" by interface, but only IPv4 addresses count.
  const AddressSet this_host{addr("192.168.1.20"), addr("127.0.0.1")};
  EXPECT_EQ(GetParam().policy.accepts(addr(GetParam().sender.c_str()), this_host), GetParam().accepted);
}

INSTANTIATE_TEST_SUITE_P(MasterPolicy, AcceptMaster, ::testing::ValuesIn(accept_cases()),
                         [](const auto& info) { return info.param.name; });

TEST(MasterPolicy, ThisHostWithEmptySetAcceptsOnlyLoopback) {
  EXPECT_TRUE(MasterPolicy::this_host().accepts(addr("127.1.2.3"), {}));
  EXPECT_FALSE(MasterPolicy::this_host().accepts(addr("192.168.1.20"), {}));
}

TEST(MasterPolicy, DebugText) {
  EXPECT_EQ(MasterPolicy::this_host().debug_text(), "ThisHost");
  EXPECT_EQ(MasterPolicy::any().debug_text(), "Any");
  EXPECT_EQ(MasterPolicy::only({}).debug_text(), "Only([])");
  EXPECT_EQ(MasterPolicy::only({addr("192.168.1.10"), addr("fe80::1")}).debug_text(), "Only([192.168.1.10, fe80::1])");
}

TEST(LocalAddresses, AlwaysHoldLoopback) {
  // A failed interface query still gives a usable set, with loopback in it.
  EXPECT_EQ(ipv4_addresses_of(std::unexpected(std::make_error_code(std::errc::permission_denied))),
            Ipv4Set{v4("127.0.0.1")});
  EXPECT_EQ(ipv4_addresses_of(std::vector<platform::Ipv4Interface>{}), Ipv4Set{v4("127.0.0.1")});
  std::vector<platform::Ipv4Interface> list(2);
  list[0].address = {192, 168, 1, 20};
  list[1].address = {10, 0, 0, 5};
  // The parentheses around the set keep the commas inside its braces from splitting the macro's
  // arguments.
  EXPECT_EQ(ipv4_addresses_of(list), (Ipv4Set{v4("10.0.0.5"), v4("127.0.0.1"), v4("192.168.1.20")}));
  EXPECT_TRUE(local_ipv4_addresses().contains(v4("127.0.0.1")));
}

// Records the calls and answers joins from a table.
class RecordingMembership final : public GroupMembership {
 public:
  std::vector<std::string> calls;
  std::map<std::string, boost::system::error_code> join_errors;
  boost::system::error_code join(const ip::address_v4& i) override {
    calls.push_back("join " + i.to_string());
    const auto it = join_errors.find(i.to_string());
    // An address without an entry in the table joins with success.
    return it == join_errors.end() ? boost::system::error_code() : it->second;
  }
  boost::system::error_code leave(const ip::address_v4& i) override {
    calls.push_back("leave " + i.to_string());
    // The failure must not keep the address in the joined set, as ChangedAddressLeftThenJoined
    // checks.
    return boost::asio::error::not_found;  // ignored
  }
};

TEST(Membership, ChangedAddressLeftThenJoined) {
  log::ScopedCapture capture;
  RecordingMembership m;
  Ipv4Set joined;
  update_multicast_membership(joined, m, {v4("127.0.0.1"), v4("192.168.1.20")});
  EXPECT_EQ(joined, (Ipv4Set{v4("127.0.0.1"), v4("192.168.1.20")}));
  m.calls.clear();
  update_multicast_membership(joined, m, {v4("127.0.0.1"), v4("192.168.1.30")});
  EXPECT_EQ(m.calls, (std::vector<std::string>{"leave 192.168.1.20", "join 192.168.1.30"}));
  EXPECT_EQ(joined, (Ipv4Set{v4("127.0.0.1"), v4("192.168.1.30")}));
  const auto gone = capture.with_message("multisync: interface gone; left 239.70.80.80");
  ASSERT_EQ(gone.size(), 1u);
  EXPECT_EQ(gone[0].field("interface"), "192.168.1.20");
  // Two joins from the first update and one from the second.
  EXPECT_EQ(capture.count("multisync: joined 239.70.80.80"), 3u);
}

TEST(Membership, InUseCountsAsJoinedOtherFailuresRetried) {
  log::ScopedCapture capture;
  RecordingMembership m;
  m.join_errors["10.0.0.1"] = boost::asio::error::address_in_use;
  m.join_errors["10.0.0.2"] = boost::asio::error::no_such_device;
  Ipv4Set joined;
  const Ipv4Set current{v4("10.0.0.1"), v4("10.0.0.2")};
  update_multicast_membership(joined, m, current);
  EXPECT_EQ(joined, Ipv4Set{v4("10.0.0.1")});
  EXPECT_EQ(capture.count("multisync: joined 239.70.80.80"), 0u);
  const auto refused = capture.with_message("multisync: cannot join 239.70.80.80 here");
  ASSERT_EQ(refused.size(), 1u);
  EXPECT_EQ(refused[0].field("interface"), "10.0.0.2");
  EXPECT_EQ(refused[0].level, log::Level::debug);
  m.calls.clear();
  update_multicast_membership(joined, m, current);
  EXPECT_EQ(m.calls, std::vector<std::string>{"join 10.0.0.2"});
}

TEST(MulticastSocket, BindsWithReuseAndJoinsOnLoopback) {
  boost::asio::io_context io;
  // Port 0 lets the system pick a free port, which the second socket then has to share.
  auto first = open_multisync_socket(io.get_executor(), 0);
  ASSERT_TRUE(first) << first.error().message();
  const std::uint16_t port = first->local_endpoint().port();
  EXPECT_TRUE(first->non_blocking());
  auto second = open_multisync_socket(io.get_executor(), port);  // address reuse
  ASSERT_TRUE(second) << second.error().message();

  SocketMembership membership(*first);
  Ipv4Set joined;
  update_multicast_membership(joined, membership, {v4("127.0.0.1")});
  // Whether loopback can join a group depends on the machine that runs the test, so a refusal
  // skips the rest instead of failing.
  if (!joined.contains(v4("127.0.0.1"))) GTEST_SKIP() << "no multicast on the loopback interface";
  // A second join on the same interface is refused as in use: counted, silent.
  log::ScopedCapture capture;
  // Starts empty although the socket is already a member, which forces the second join.
  Ipv4Set again;
  update_multicast_membership(again, membership, {v4("127.0.0.1")});
  EXPECT_EQ(again, Ipv4Set{v4("127.0.0.1")});
  EXPECT_TRUE(capture.records().empty());
}

TEST(MulticastSocket, BusyPortIsAnError) {
  boost::asio::io_context io;
  // The holder has to stay open until the check, since its hold on the port is what makes the bind
  // fail.
  ip::udp::socket holder(io, ip::udp::endpoint(ip::address_v4::any(), 0));  // no address reuse
  const auto opened = open_multisync_socket(io.get_executor(), holder.local_endpoint().port());
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error(), boost::asio::error::address_in_use);
}

}  // namespace
}  // namespace lw::multisync
