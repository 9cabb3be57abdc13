/*
 * Checks the hosts and URLs compiled into the build by how they relate to each other, so the tests
 * hold for whatever names are configured.
 */
#include "lw/timesync/service_hosts.hpp"

#include <gtest/gtest.h>

#include "lw/timesync/endpoints.hpp"

namespace lw::timesync {
namespace {

// Whatever host names a build is configured with must keep the relation the
// endpoint logic relies on.
TEST(ServiceHosts, CompiledHostsKeepTheirRelation) {
  const ServiceHosts& compiled = compiled_service_hosts();
  EXPECT_FALSE(compiled.sync_host.empty());
  EXPECT_TRUE(endpoint_in_namespace(compiled.sync_host, compiled));
  EXPECT_TRUE(endpoint_in_namespace(compiled.ws_time_host, compiled));
  // This host must fall outside the namespace, yet the first default endpoint below is built on
  // it.
  EXPECT_FALSE(endpoint_in_namespace(compiled.second_sync_host, compiled));
  const auto defaults = default_endpoints();
  // Fatal on mismatch, because the indexing below would otherwise read past the end.
  ASSERT_EQ(defaults.size(), 2u);
  EXPECT_EQ(defaults[0].id, "fly");
  EXPECT_EQ(defaults[0].wt, "https://" + compiled.second_sync_host);
  EXPECT_EQ(defaults[1].id, "anycast");
  EXPECT_EQ(defaults[1].ws, "wss://" + compiled.sync_host + "/ws");
}

TEST(ServiceHosts, ClientConfigUrl) {
  const std::string url = compiled_client_config_url();
  EXPECT_TRUE(url.starts_with("https://")) << url;
  EXPECT_TRUE(url.ends_with("/v1/client-config")) << url;
  // With prefix and suffix already matched, being longer than the hostless URL proves the host is
  // not empty.
  EXPECT_GT(url.size(), std::string("https:///v1/client-config").size());
}

}  // namespace
}  // namespace lw::timesync
