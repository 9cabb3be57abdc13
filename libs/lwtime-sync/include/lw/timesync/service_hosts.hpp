#pragma once
// The service's host names. Their values are build settings (CMake cache
// variables LWTIME_SYNC_HOST, LWTIME_WS_TIME_HOST, LWTIME_SECOND_SYNC_HOST and
// LWTIME_CLIENT_CONFIG_HOST, in cmake/LwServiceHosts.cmake with the other
// service hosts); the defaults are placeholders under ".invalid".
// What the program relies on is their relation:
//  - sync_host is the centre of the sync namespace and the host of the
//    default endpoint "anycast";
//  - ws_time_host is a second host the namespace admits by name;
//  - second_sync_host is the host of the default endpoint "fly": neither of
//    the two above nor a one-label sub-host of sync_host, so it lies outside
//    the namespace (an envelope cannot point at it, the default can).
#include <string>

namespace lw::timesync {

struct ServiceHosts {
  std::string sync_host;
  std::string ws_time_host;
  std::string second_sync_host;
};

// The hosts this build was configured with.
const ServiceHosts& compiled_service_hosts();

// The client-configuration document's URL on the configured host:
// "https://<host>/v1/client-config".
std::string compiled_client_config_url();

}  // namespace lw::timesync
