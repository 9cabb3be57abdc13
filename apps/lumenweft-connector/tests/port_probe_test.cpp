#include "lw/app/port_probe.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "lw/fakes/server.hpp"
#include "lw/test_support/emulator.hpp"

namespace port_probe_test {

using lw::app::LoopbackPort;
using lw::app::PortProbe;

struct LoopbackUrlCase {
  const char* name;
  const char* url;
  std::optional<LoopbackPort> port;
};

class LoopbackUrlTable : public testing::TestWithParam<LoopbackUrlCase> {};

TEST_P(LoopbackUrlTable, NamesThePortToProbe) {
  EXPECT_EQ(lw::app::loopback_port_of(GetParam().url), GetParam().port);
}

INSTANTIATE_TEST_SUITE_P(
    Urls, LoopbackUrlTable,
    testing::Values(
        LoopbackUrlCase{"DefaultHttpPort", "http://127.0.0.1/api", LoopbackPort{80, false}},
        LoopbackUrlCase{"WrittenPort", "http://127.0.0.1:32/api", LoopbackPort{32, false}},
        LoopbackUrlCase{"OtherLoopbackAddress", "http://127.0.0.5:8080/api", LoopbackPort{8080, false}},
        LoopbackUrlCase{"Localhost", "http://LocalHost:81/api", LoopbackPort{81, false}},
        LoopbackUrlCase{"Ipv6Loopback", "http://[::1]:82/api", LoopbackPort{82, true}},
        LoopbackUrlCase{"Https", "https://127.0.0.1/api", LoopbackPort{443, false}},
        LoopbackUrlCase{"LanAddressIsNotProbed", "http://192.168.1.5/api", std::nullopt},
        LoopbackUrlCase{"NameIsNotProbed", "http://fpp.local/api", std::nullopt},
        LoopbackUrlCase{"OtherScheme", "ftp://127.0.0.1/api", std::nullopt},
        LoopbackUrlCase{"NotAUrl", "127.0.0.1:80", std::nullopt}),
    [](const auto& info) { return std::string(info.param.name); });

// Both ways of probing, the connect and the kept probe (the kernel's
// listener lookup where it works), answer alike.
struct ProbeWayCase {
  const char* name;
  bool kept;
};

class ProbeWays : public testing::TestWithParam<ProbeWayCase> {
 protected:
  PortProbe probe(LoopbackPort port) {
    return GetParam().kept ? kept_.probe(port) : lw::app::probe_loopback_port(port);
  }
  lw::app::LoopbackProbe kept_;
};

TEST_P(ProbeWays, AReservedPortIsRefused) {
  lw::fakes::ReservedPort reserved;
  EXPECT_EQ(probe(LoopbackPort{reserved.port()}), PortProbe::refused);
}

TEST_P(ProbeWays, AListeningPortMayBeOpen) {
  lw::fakes::ReservedPort reserved;
  lw::fakes::Server server({.reserved = &reserved});
  EXPECT_EQ(probe(LoopbackPort{reserved.port()}), PortProbe::maybe_open);
}

TEST_P(ProbeWays, FollowsAPlayerThatStartsAndStops) {
  lw::fakes::ReservedPort reserved;
  const LoopbackPort port{reserved.port()};
  EXPECT_EQ(probe(port), PortProbe::refused);
  EXPECT_EQ(probe(port), PortProbe::refused);  // a kept probe asks again, as new
  std::optional<lw::fakes::Server> server(std::in_place, lw::fakes::Server::Options{.reserved = &reserved});
  EXPECT_EQ(probe(port), PortProbe::maybe_open);
  server.reset();
  EXPECT_EQ(probe(port), PortProbe::refused);
}

// A listener on every IPv6 address, as a player's web server may open:
// it takes connections to ::1, and on a dual-stack system to 127.0.0.1 too.
TEST_P(ProbeWays, AnIpv6ListenerOnEveryAddressMayBeOpenOnIpv6Loopback) {
  const int fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) GTEST_SKIP() << "no IPv6 here";
  sockaddr_in6 address{};
  address.sin6_family = AF_INET6;
  address.sin6_addr = in6addr_any;
  socklen_t length = sizeof address;
  ASSERT_EQ(::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length), 0);
  const LoopbackPort port{ntohs(address.sin6_port), true};
  EXPECT_EQ(probe(port), PortProbe::refused);  // bound, not listening
  ASSERT_EQ(::listen(fd, 1), 0);
  EXPECT_EQ(probe(port), PortProbe::maybe_open);
  ::close(fd);
  EXPECT_EQ(probe(port), PortProbe::refused);
}

// A player's web server usually listens on every address (FPP's on every
// IPv6 address of a dual-stack system): a poll of 127.0.0.1 must see it,
// and must not see an IPv6-only one, exactly as a connect would.
struct WildcardCase {
  const char* name;
  int family;
  bool v6only;
  PortProbe on_ipv4_loopback;
};

TEST_P(ProbeWays, AListenerOnEveryAddressIsSeenWhereAConnectWouldReachIt) {
  const WildcardCase cases[] = {
      {"IPv4", AF_INET, false, PortProbe::maybe_open},
      {"dual-stack IPv6", AF_INET6, false, PortProbe::maybe_open},
      {"IPv6 only", AF_INET6, true, PortProbe::refused},
  };
  for (const WildcardCase& c : cases) {
    SCOPED_TRACE(c.name);
    const int fd = ::socket(c.family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) GTEST_SKIP() << "no socket of this family here";
    sockaddr_storage address{};
    socklen_t length = 0;
    if (c.family == AF_INET6) {
      const int only = c.v6only ? 1 : 0;
      ASSERT_EQ(::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &only, sizeof only), 0);
      auto* six = reinterpret_cast<sockaddr_in6*>(&address);
      six->sin6_family = AF_INET6;
      six->sin6_addr = in6addr_any;
      length = sizeof *six;
    } else {
      auto* four = reinterpret_cast<sockaddr_in*>(&address);
      four->sin_family = AF_INET;
      four->sin_addr.s_addr = htonl(INADDR_ANY);
      length = sizeof *four;
    }
    ASSERT_EQ(::bind(fd, reinterpret_cast<const sockaddr*>(&address), length), 0);
    ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length), 0);
    ASSERT_EQ(::listen(fd, 1), 0);
    const std::uint16_t port = ntohs(c.family == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(&address)->sin6_port
                                                          : reinterpret_cast<sockaddr_in*>(&address)->sin_port);
    EXPECT_EQ(probe(LoopbackPort{port}), c.on_ipv4_loopback);
    ::close(fd);
    EXPECT_EQ(probe(LoopbackPort{port}), PortProbe::refused);
  }
}

INSTANTIATE_TEST_SUITE_P(Probes, ProbeWays,
                         testing::Values(ProbeWayCase{"Connect", false}, ProbeWayCase{"Kept", true}),
                         [](const auto& info) { return std::string(info.param.name); });

// A listener of the test's own on 127.0.0.1, whose accept queue tells
// whether a probe connected.
class QueueListener {
 public:
  QueueListener() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0 || ::listen(fd_, 4) != 0) {
      throw std::runtime_error("no loopback listener");
    }
    port_ = ntohs(address.sin_port);
  }
  ~QueueListener() { ::close(fd_); }
  QueueListener(const QueueListener&) = delete;
  QueueListener& operator=(const QueueListener&) = delete;
  std::uint16_t port() const { return port_; }
  // Whether a connection waits to be accepted (taking it).
  bool connected_to() {
    const int accepted = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (accepted < 0) return false;
    ::close(accepted);
    return true;
  }

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
};

TEST(PortProbe, TheConnectProbeConnectsToAListener) {
  QueueListener listener;
  EXPECT_EQ(lw::app::probe_loopback_port(LoopbackPort{listener.port()}), PortProbe::maybe_open);
  EXPECT_TRUE(listener.connected_to());
}

#ifdef __linux__
// On Linux the kept probe asks the kernel's lookup instead of connecting,
// where the kernel offers it (as it does wherever `ss` lists sockets): a
// player's web server sees no connection from an idle poll.
TEST(LoopbackProbe, LooksUpAListenerWithoutConnecting) {
  QueueListener listener;
  lw::app::LoopbackProbe probe;
  EXPECT_FALSE(probe.looks_up_listeners());  // checked at the first probe
  EXPECT_EQ(probe.probe(LoopbackPort{listener.port()}), PortProbe::maybe_open);
  if (!probe.looks_up_listeners() && lw::test_support::emulator())
    GTEST_SKIP() << lw::test_support::skip_reason("carry sock_diag requests (qemu-user 7.2 does not translate them)");
  if (!probe.looks_up_listeners()) GTEST_SKIP() << "this kernel offers no TCP socket lookup (inet_diag)";
  EXPECT_FALSE(listener.connected_to());
}
#endif

}  // namespace port_probe_test
