#include "lw/app/port_probe.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "lw/fakes/server.hpp"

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

TEST(PortProbe, AReservedPortIsRefused) {
  lw::fakes::ReservedPort reserved;
  EXPECT_EQ(lw::app::probe_loopback_port(LoopbackPort{reserved.port()}), PortProbe::refused);
}

TEST(PortProbe, AListeningPortMayBeOpen) {
  lw::fakes::ReservedPort reserved;
  lw::fakes::Server server({.reserved = &reserved});
  EXPECT_EQ(lw::app::probe_loopback_port(LoopbackPort{reserved.port()}), PortProbe::maybe_open);
}

}  // namespace port_probe_test
