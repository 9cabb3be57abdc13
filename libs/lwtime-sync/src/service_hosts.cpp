#include "lw/timesync/service_hosts.hpp"

// Set by this component's CMakeLists from its cache variables.
#ifndef LWTIME_SYNC_HOST
#error "LWTIME_SYNC_HOST is not defined"
#endif

namespace lw::timesync {

const ServiceHosts& compiled_service_hosts() {
  static const ServiceHosts hosts{LWTIME_SYNC_HOST, LWTIME_WS_TIME_HOST, LWTIME_SECOND_SYNC_HOST};
  return hosts;
}

std::string compiled_client_config_url() {
  return std::string("https://") + LWTIME_CLIENT_CONFIG_HOST + "/v1/client-config";
}

}  // namespace lw::timesync
